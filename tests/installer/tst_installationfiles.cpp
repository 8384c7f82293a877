#include "installationfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_InstallationFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void find_data();
    void find();
    void programInRoot();
    void candidates();
    void licenceTerms_data();
    void licenceTerms();
    void destinations_data();
    void destinations();

private:
    QScopedPointer<QTemporaryDir> root;
};

// Creates a file-system entry at a path below the test's root ("link:" makes a dangling
// symbolic link instead of a file).
static bool createEntry(const QString &root, const QString &relative)
{
    const bool link = relative.startsWith(QLatin1String("link:"));
    const QString path = root + QLatin1Char('/') + (link ? relative.mid(5) : relative);
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    if (link)
        return QFile::link(root + QLatin1String("/nowhere"), path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

void tst_InstallationFiles::init()
{
    root.reset(new QTemporaryDir);
    QVERIFY(root->isValid());
}

void tst_InstallationFiles::find_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("programDirectory");
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<QString>("expected"); // relative to the root; "-" for none

    QTest::newRow("archive beside the program")
            << QStringList {QStringLiteral("D/setup/orvex.tgz"), QStringLiteral("D/bin/zuv")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D/setup");
    QTest::newRow("parent of the program holds bin/zuv")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D");
    QTest::newRow("program directory wins over its parent")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("D/setup/bin/hok")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D/setup");
    QTest::newRow("working directory")
            << QStringList {QStringLiteral("W/orvex.tgz"), QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("W");
    QTest::newRow("parent of the working directory")
            << QStringList {QStringLiteral("P/bin/zuv"), QStringLiteral("P/W/readme"),
                            QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("P/W") << QStringLiteral("P");
    QTest::newRow("program candidates come before the working directory")
            << QStringList {QStringLiteral("D/bin/zuv"), QStringLiteral("W/orvex.tgz"),
                            QStringLiteral("D/setup/readme")}
            << QStringLiteral("D/setup") << QStringLiteral("W") << QStringLiteral("D");
    QTest::newRow("only bin/hok qualifies")
            << QStringList {QStringLiteral("D/bin/hok")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    QTest::newRow("a dangling link counts as an entry")
            << QStringList {QStringLiteral("link:D/orvex.tgz")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    QTest::newRow("a directory named like the archive counts")
            << QStringList {QStringLiteral("D/orvex.tgz/x")} << QStringLiteral("D")
            << QStringLiteral("W") << QStringLiteral("D");
    QTest::newRow("other names do not count")
            << QStringList {QStringLiteral("D/orvex.tar.gz"), QStringLiteral("D/bin/orvex"),
                            QStringLiteral("D/zuv"), QStringLiteral("W/readme")}
            << QStringLiteral("D") << QStringLiteral("W") << QStringLiteral("-");
}

void tst_InstallationFiles::find()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, programDirectory);
    QFETCH(QString, workingDirectory);
    QFETCH(QString, expected);

    // Everything lies two levels below the temporary directory, so that no candidate (the
    // parents included) reaches outside the fixture.
    const QString base = root->filePath(QStringLiteral("a/b"));
    QVERIFY(QDir().mkpath(base));
    for (const QString &entry : entries)
        QVERIFY2(createEntry(base, entry), qPrintable(entry));
    QDir().mkpath(base + QLatin1Char('/') + programDirectory);
    QDir().mkpath(base + QLatin1Char('/') + workingDirectory);

    const QString found = findInstallationFiles(base + QLatin1Char('/') + programDirectory,
                                                base + QLatin1Char('/') + workingDirectory);
    if (expected == QLatin1String("-"))
        QVERIFY2(found.isNull(), qPrintable(found));
    else
        QCOMPARE(found, base + QLatin1Char('/') + expected);
}

void tst_InstallationFiles::programInRoot()
{
    // "/" is its own parent: it is looked at twice, then the working directory is.
    QVERIFY(createEntry(root->path(), QStringLiteral("W/bin/zuv")));
    const QString working = root->filePath(QStringLiteral("W"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/orvex.tgz")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/bin/zuv")) &&
            !QFileInfo::exists(QStringLiteral("/bin/hok")));
    QCOMPARE(findInstallationFiles(QStringLiteral("/"), working), working);
}

void tst_InstallationFiles::candidates()
{
    QCOMPARE(installationCandidates(QStringLiteral("/"), QStringLiteral("/home/u")),
             (QStringList {QStringLiteral("/"), QStringLiteral("/"), QStringLiteral("/home/u"),
                           QStringLiteral("/home")}));
    QCOMPARE(installationCandidates(QStringLiteral("/x/setup"), QStringLiteral("/w")),
             (QStringList {QStringLiteral("/x/setup"), QStringLiteral("/x"), QStringLiteral("/w"),
                           QStringLiteral("/")}));
}

void tst_InstallationFiles::licenceTerms_data()
{
    // What stands at license_agreement.txt; the supplementary terms are a plain file.
    QTest::addColumn<QString>("agreement"); // "text", "none", "fifo", "zero", "huge", "dangling"
    QTest::addColumn<int>("result");
    QTest::newRow("both there") << QStringLiteral("text") << int(LicenceTerms::Read);
    QTest::newRow("agreement missing") << QStringLiteral("none") << int(LicenceTerms::Missing);
    QTest::newRow("dangling link") << QStringLiteral("dangling") << int(LicenceTerms::Missing);
    // A pipe nobody writes to would keep the reader waiting for ever; an endless device, or a
    // file of gigabytes, would be read whole into memory.
    QTest::newRow("a pipe") << QStringLiteral("fifo") << int(LicenceTerms::Unreadable);
    QTest::newRow("a link to /dev/zero") << QStringLiteral("zero") << int(LicenceTerms::Unreadable);
    QTest::newRow("five mebibytes") << QStringLiteral("huge") << int(LicenceTerms::Unreadable);
}

void tst_InstallationFiles::licenceTerms()
{
    QFETCH(QString, agreement);
    QFETCH(int, result);
    const QString terms = root->filePath(QStringLiteral("license_terms"));
    QVERIFY(QDir().mkpath(terms));
    QFile supplementary(terms + QLatin1String("/supplementary_terms.txt"));
    QVERIFY(supplementary.open(QIODevice::WriteOnly));
    supplementary.write("Supplementary.\n");
    supplementary.close();
    const QString path = terms + QLatin1String("/license_agreement.txt");
    const QByteArray encoded = QFile::encodeName(path);
    if (agreement == QLatin1String("text") || agreement == QLatin1String("huge")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Agreement.\n");
        if (agreement == QLatin1String("huge"))
            QVERIFY(file.resize(5 << 20));
    } else if (agreement == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(encoded.constData(), 0644), 0);
    } else if (agreement == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (agreement == QLatin1String("dangling")) {
        QVERIFY(QFile::link(root->filePath(QStringLiteral("nowhere")), path));
    }
    QString text = QStringLiteral("left over");
    QCOMPARE(int(readLicenceTerms(root->path(), &text)), result);
    QCOMPARE(text,
             result == int(LicenceTerms::Read) ? QStringLiteral("Agreement.\n\n\nSupplementary.\n")
                                               : QString());
    QCOMPARE(licenceTermFiles(root->path()),
             QStringList({path, terms + QLatin1String("/supplementary_terms.txt")}));
}

void tst_InstallationFiles::destinations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("acceptable");
    QTest::addColumn<QString>("absolute"); // ~ for the home directory, . for the working one
    QTest::newRow("absolute") << QStringLiteral("/opt/orvex") << true
                              << QStringLiteral("/opt/orvex");
    QTest::newRow("cleaned") << QStringLiteral("/opt/./a/../orvex/") << true
                             << QStringLiteral("/opt/orvex");
    QTest::newRow("relative") << QStringLiteral("orvex") << true << QStringLiteral("./orvex");
    QTest::newRow("home") << QStringLiteral("~") << true << QStringLiteral("~");
    QTest::newRow("below home") << QStringLiteral("~/tavrin") << true << QStringLiteral("~/tavrin");
    // Another user's home is not looked up: the name stays a name.
    QTest::newRow("tilde user") << QStringLiteral("~ada/x") << true << QStringLiteral("./~ada/x");
    QTest::newRow("a space") << QStringLiteral("/opt/my orvex") << false << QString();
    QTest::newRow("a tab") << QStringLiteral("/opt/my\torvex") << false << QString();
    QTest::newRow("empty") << QString() << false << QString();
}

void tst_InstallationFiles::destinations()
{
    QFETCH(QString, text);
    QFETCH(bool, acceptable);
    QFETCH(QString, absolute);
    QCOMPARE(acceptableDestination(text), acceptable);
    if (!acceptable)
        return;
    if (absolute.startsWith(QLatin1Char('~')))
        absolute.replace(0, 1, QDir::homePath());
    else if (absolute.startsWith(QLatin1Char('.')))
        absolute.replace(0, 1, QDir::currentPath());
    QCOMPARE(absoluteDestination(text), absolute);
}

QTEST_APPLESS_MAIN(tst_InstallationFiles)
#include "tst_installationfiles.moc"
