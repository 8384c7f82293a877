#include "gzipmembers.h"
#include "tar.h"
#include "treefixtures.h"

#include <QTemporaryDir>
#include <QtTest>

// Our own compressed payloads: what other readers make of them, and what Tar makes of them
// when their index lies or their data is damaged. Payloads with chosen lies are written by
// fixtures/payload.py, from the layout alone.
class tst_Payload : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readersTakeItAsPlainGzip();
    void sameAsPlainGzip_data();
    void sameAsPlainGzip();
    void lyingIndex_data();
    void lyingIndex();
    void damagedDataIsFound();
    void cancelWhileInflating();
    void noThreadsAllowed();

private:
    QString path(const QString &name) const { return directory->filePath(name); }
    // A tree of small files and one of three mebibytes (several members), and its tar file.
    void makeTree(const QString &tree);
    bool payload(const QString &tar, const QString &out, const QStringList &options = {});
    int entriesOf(const QString &archive);

    std::unique_ptr<QTemporaryDir> directory;
};

namespace {

struct Outcome
{
    int count = -2;
    bool extracted = false;
    QStringList errors;
    QStringList status;
    QVariantList progress;
    QStringList tree;
};

Outcome install(const QString &archive, const QString &destination)
{
    Outcome outcome;
    Tar tar(nullptr);
    Spies spies(&tar);
    outcome.count = tar.countEntries(archive);
    QDir().mkpath(destination);
    if (outcome.count >= 0)
        outcome.extracted = tar.extract(archive, destination, outcome.count);
    outcome.errors = texts(spies.error);
    outcome.status = texts(spies.status);
    outcome.progress = progressValues(spies.progress);
    outcome.tree = describeTree(destination);
    return outcome;
}

QByteArray runPython(const QString &script, const QStringList &arguments)
{
    QProcess python;
    python.start(QStringLiteral("python3"), QStringList {QStringLiteral("-c"), script} + arguments);
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return QByteArray("failed: ") + python.readAllStandardError();
    return python.readAllStandardOutput();
}

// Writes a tar file of the given entries with Python's tarfile: "name" a file, "name>target" a
// symbolic link.
bool writeTar(const QString &tar, const QStringList &entries)
{
    const QString script =
            QStringLiteral("import io, sys, tarfile\n"
                           "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:\n"
                           "    for spec in sys.argv[2:]:\n"
                           "        name, _, target = spec.partition('>')\n"
                           "        info = tarfile.TarInfo(name)\n"
                           "        if target:\n"
                           "            info.type = tarfile.SYMTYPE\n"
                           "            info.linkname = target\n"
                           "            t.addfile(info)\n"
                           "        else:\n"
                           "            info.size = 5\n"
                           "            t.addfile(info, io.BytesIO(b'data\\n'))\n");
    return runPython(script, QStringList {tar} + entries).isEmpty();
}

} // namespace

void tst_Payload::init()
{
    directory = std::make_unique<QTemporaryDir>();
    QVERIFY(directory->isValid());
}

void tst_Payload::makeTree(const QString &tree)
{
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub/deeper")));
    QByteArray large;
    for (int i = 0; large.size() < 3 * (1 << 20); ++i)
        large += QByteArray::number(i * 2654435761u) + '\n';
    QVERIFY(writeFile(tree + QStringLiteral("/large"), large));
    for (int i = 0; i < 20; ++i)
        QVERIFY(writeFile(tree + QStringLiteral("/sub/file%1").arg(i), QByteArray(i * 100, 'x')));
    QVERIFY(writeFile(tree + QStringLiteral("/sub/deeper/last"), "last\n", 0755));
    QCOMPARE(::symlink("../large", encoded(tree + QStringLiteral("/sub/link")).constData()), 0);
}

bool tst_Payload::payload(const QString &tar, const QString &out, const QStringList &options)
{
    return run(QStringLiteral("python3"),
               QStringList {QStringLiteral(ORVEX_PAYLOAD_SCRIPT), tar, out} + options);
}

int tst_Payload::entriesOf(const QString &archive)
{
    QProcess bsdtar;
    bsdtar.start(QStringLiteral("bsdtar"), {QStringLiteral("-tzf"), archive});
    if (!bsdtar.waitForFinished(60000) || bsdtar.exitCode() != 0)
        return -1;
    return bsdtar.readAllStandardOutput().count('\n');
}

void tst_Payload::readersTakeItAsPlainGzip()
{
    const QString tree = path(QStringLiteral("tree"));
    makeTree(tree);
    const QString archive = path(QStringLiteral("suite.tgz"));
    Tar tar(nullptr);
    QVERIFY(tar.createArchive(archive, {{tree, QStringLiteral("suite")}}, true, QString()));

    // gzip, GNU tar and bsdtar read it without a word.
    for (const QStringList &command :
         {QStringList {QStringLiteral("gzip"), QStringLiteral("-t"), archive},
          QStringList {QStringLiteral("tar"), QStringLiteral("-tzf"), archive},
          QStringList {QStringLiteral("bsdtar"), QStringLiteral("-tzf"), archive}}) {
        QProcess reader;
        reader.start(command.first(), command.mid(1));
        QVERIFY(reader.waitForFinished(60000));
        QCOMPARE(reader.exitCode(), 0);
        QCOMPARE(reader.readAllStandardError(), QByteArray());
    }

    // The index at its end describes it.
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    GzipMembers::Index index;
    QVERIFY(GzipMembers::parseIndexMember(
            reinterpret_cast<const unsigned char *>(bytes.constData()) + bytes.size() -
                    GzipMembers::indexMemberBytes,
            &index));
    const int entries = entriesOf(archive);
    QCOMPARE(index.entries, quint64(entries));
    QProcess inflate;
    inflate.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), archive});
    QVERIFY(inflate.waitForFinished(60000));
    const QByteArray stream = inflate.readAllStandardOutput();
    QCOMPARE(index.streamBytes, quint64(stream.size()));
    QCOMPARE(index.members, quint32((stream.size() + (1 << 20) - 1) / (1 << 20)));
    QVERIFY(index.members >= 3);

    const Outcome outcome = install(archive, path(QStringLiteral("out")));
    QCOMPARE(outcome.count, entries);
    QVERIFY(outcome.extracted);
    QCOMPARE(outcome.errors, QStringList());
    QCOMPARE(describeTree(path(QStringLiteral("out/suite"))), describeTree(tree));
    QCOMPARE(outcome.progress.size(), entries);
    QCOMPARE(outcome.progress.last().toInt(), 100);
}

void tst_Payload::sameAsPlainGzip_data()
{
    // Entries as writeTar takes them; "OUTSIDE" stands for a directory beside the destination.
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("extracts");
    QTest::newRow("the test tree") << QStringList() << true;
    QTest::newRow("a name with ..")
            << QStringList {QStringLiteral("fine"), QStringLiteral("../escaped")} << false;
    QTest::newRow("an absolute name") << QStringList {QStringLiteral("OUTSIDE/absolute")} << false;
    QTest::newRow("a file through a link")
            << QStringList {QStringLiteral("way>OUTSIDE"), QStringLiteral("way/through")} << false;
    // The link is replaced by the file, and what it pointed to is left alone.
    QTest::newRow("a link, then a file in its place")
            << QStringList {QStringLiteral("here>OUTSIDE/target"), QStringLiteral("here")} << true;
}

void tst_Payload::sameAsPlainGzip()
{
    // The same tar stream as our payload and as one plain gzip member: every count, status
    // line, percentage and error is the same, and neither writes outside the destination.
    QFETCH(QStringList, entries);
    QFETCH(bool, extracts);
    const QString outside = path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    const QString tar = path(QStringLiteral("stream.tar"));
    if (entries.isEmpty()) {
        makeTree(path(QStringLiteral("tree")));
        QVERIFY(run(QStringLiteral("tar"),
                    {QStringLiteral("-cf"), tar, QStringLiteral("-C"), path(QStringLiteral("tree")),
                     QStringLiteral(".")}));
    } else {
        entries.replaceInStrings(QStringLiteral("OUTSIDE"), outside);
        QVERIFY(writeTar(tar, entries));
    }
    const QString ours = path(QStringLiteral("ours.tgz"));
    const QString plain = path(QStringLiteral("plain.tgz"));
    QVERIFY(payload(tar, ours));
    QVERIFY(payload(tar, plain, {QStringLiteral("--gzip")}));

    // The same destination path for both, so that the status lines can be compared whole.
    const QString destination = path(QStringLiteral("destination"));
    Outcome fromOurs = install(ours, destination);
    QVERIFY(QDir(destination).removeRecursively());
    Outcome fromPlain = install(plain, destination);
    fromOurs.errors.replaceInStrings(ours, QStringLiteral("ARCHIVE"));
    fromPlain.errors.replaceInStrings(plain, QStringLiteral("ARCHIVE"));
    QCOMPARE(fromOurs.count, fromPlain.count);
    QCOMPARE(fromOurs.extracted, fromPlain.extracted);
    QCOMPARE(fromOurs.errors, fromPlain.errors);
    QCOMPARE(fromOurs.status, fromPlain.status);
    QCOMPARE(fromOurs.progress, fromPlain.progress);
    QCOMPARE(fromOurs.tree, fromPlain.tree);
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(fromOurs.extracted, extracts);
}

void tst_Payload::lyingIndex_data()
{
    // Options of payload.py; the count expected, relative to the real one; whether extraction
    // succeeds; its error (%A the archive).
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("countOff");
    QTest::addColumn<QString>("error");
    const QString mismatch = QStringLiteral(
            "Error reading \"%A\": the archive's index does not match its contents.");
    QTest::newRow("honest") << QStringList() << 0 << QString();
    QTest::newRow("one entry more")
            << QStringList {QStringLiteral("--entries"), QStringLiteral("+1")} << 1 << mismatch;
    QTest::newRow("one entry less")
            << QStringList {QStringLiteral("--entries"), QStringLiteral("-1")} << -1 << mismatch;
    QTest::newRow("no entries") << QStringList {QStringLiteral("--entries"), QStringLiteral("0")}
                                << -999 << mismatch;
    QTest::newRow("a longer stream")
            << QStringList {QStringLiteral("--stream-bytes"), QStringLiteral("+512")} << 0
            << mismatch;
    // Found when the last member gives more than the index allows, which the reader asks for
    // while the large file's data is read.
    QTest::newRow("a shorter stream")
            << QStringList {QStringLiteral("--stream-bytes"), QStringLiteral("-1")} << 0
            << QStringLiteral("Error reading \"large\" from \"%A\": the archive's index does not "
                              "match its contents");
    // The sizes add up, the stream is the same, but a block in the middle is short: the layout
    // has every block but the last whole, so this index does not describe the file.
    QTest::newRow("a short block in the middle")
            << QStringList {QStringLiteral("--short-block"), QStringLiteral("1")} << 0
            << QStringLiteral("Error reading \"large\" from \"%A\": the archive's index does not "
                              "match its contents");
    // What the members show cannot be this file: it is read as any gzip file is.
    QTest::newRow("more members") << QStringList {QStringLiteral("--members"), QStringLiteral("+1")}
                                  << 0 << QString();
    QTest::newRow("fewer members")
            << QStringList {QStringLiteral("--members"), QStringLiteral("-1")} << 0 << QString();
    QTest::newRow("a member's size wrong")
            << QStringList {QStringLiteral("--member-size-off"), QStringLiteral("1")} << 0
            << QString();
    // A member whose size counts bytes after its trailer: not the member its header says.
    QTest::newRow("bytes after a member's trailer")
            << QStringList {QStringLiteral("--member-junk"), QStringLiteral("1")} << 0
            << QStringLiteral("Error reading \"large\" from \"%A\": gzip decompression failed");
    // Far more after the tar stream's end than the padding of its last record.
    QTest::newRow("megabytes after the end")
            << QStringList {QStringLiteral("--append-zeros"), QStringLiteral("5000000")} << 0
            << mismatch;
    // Blocks of other sizes than the layout's: not one of ours.
    QTest::newRow("smaller blocks")
            << QStringList {QStringLiteral("--block"), QStringLiteral("65536")} << 0 << QString();
    QTest::newRow("the index's checksum wrong")
            << QStringList {QStringLiteral("--bad-index-crc"), QStringLiteral("--entries"),
                            QStringLiteral("+5")}
            << 0 << QString();
    // A member whose contents do not match its checksum: found while inflating it.
    QTest::newRow("a member's checksum wrong")
            << QStringList {QStringLiteral("--bad-member-crc"), QStringLiteral("1")} << 0
            << QStringLiteral("Error reading \"large\" from \"%A\": gzip decompression failed");
}

void tst_Payload::lyingIndex()
{
    QFETCH(QStringList, options);
    QFETCH(int, countOff);
    QFETCH(QString, error);
    const QString tree = path(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree));
    QByteArray large;
    for (int i = 0; large.size() < 3 * (1 << 20); ++i)
        large += QByteArray::number(i * 2654435761u) + '\n';
    QVERIFY(writeFile(tree + QStringLiteral("/large"), large));
    for (int i = 0; i < 5; ++i)
        QVERIFY(writeFile(tree + QStringLiteral("/small%1").arg(i), "small\n"));
    const QString tar = path(QStringLiteral("stream.tar"));
    QVERIFY(run(QStringLiteral("tar"),
                {QStringLiteral("-cf"), tar, QStringLiteral("-C"), tree, QStringLiteral("large"),
                 QStringLiteral("small0"), QStringLiteral("small1"), QStringLiteral("small2"),
                 QStringLiteral("small3"), QStringLiteral("small4")}));
    const int entries = 6;
    const qint64 streamBytes = QFileInfo(tar).size();
    // Relative values are resolved against the truth.
    for (int i = 0; i + 1 < options.size(); ++i) {
        const QString value = options.at(i + 1);
        if (!value.startsWith(QLatin1Char('+')) && !value.startsWith(QLatin1Char('-')))
            continue;
        const qint64 off = value.toLongLong();
        if (options.at(i) == QLatin1String("--entries"))
            options[i + 1] = QString::number(entries + off);
        else if (options.at(i) == QLatin1String("--stream-bytes"))
            options[i + 1] = QString::number(streamBytes + off);
        else if (options.at(i) == QLatin1String("--members"))
            options[i + 1] = QString::number((streamBytes + (1 << 20) - 1) / (1 << 20) + off);
    }
    const QString archive = path(QStringLiteral("suite.tgz"));
    QVERIFY(payload(tar, archive, options));
    QCOMPARE(entriesOf(archive), entries);

    const QString destination = path(QStringLiteral("out"));
    const Outcome outcome = install(archive, destination);
    QCOMPARE(outcome.count, countOff == -999 ? 0 : entries + countOff);
    QCOMPARE(outcome.extracted, error.isEmpty());
    QCOMPARE(outcome.errors,
             error.isEmpty() ? QStringList()
                             : QStringList {QString(error).replace(QStringLiteral("%A"), archive)});
    if (error.isEmpty())
        QCOMPARE(describeTree(destination), describeTree(tree));
    // An entry beyond the number promised is refused, not written.
    if (countOff == -1)
        QVERIFY(!QFile::exists(destination + QStringLiteral("/small4")));
}

void tst_Payload::damagedDataIsFound()
{
    // A byte of deflate data changed in the first member (its header intact): the entries are
    // still counted from the index, without inflating anything, and extraction finds the damage.
    const QString tree = path(QStringLiteral("tree"));
    makeTree(tree);
    const QString archive = path(QStringLiteral("suite.tgz"));
    Tar writer(nullptr);
    QVERIFY(writer.createArchive(archive, {{tree, QStringLiteral("suite")}}, true, QString()));
    const int entries = entriesOf(archive);
    QFile file(archive);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(GzipMembers::dataHeaderBytes + 100));
    char byte = 0;
    QVERIFY(file.getChar(&byte));
    QVERIFY(file.seek(GzipMembers::dataHeaderBytes + 100));
    QVERIFY(file.putChar(char(byte ^ 0x55)));
    file.close();
    QVERIFY(!run(QStringLiteral("gzip"), {QStringLiteral("-t"), archive}));

    const Outcome outcome = install(archive, path(QStringLiteral("out")));
    QCOMPARE(outcome.count, entries);
    QVERIFY(!outcome.extracted);
    // The reader inflates the first block as it opens the archive, to see its format.
    QCOMPARE(
            outcome.errors,
            QStringList {QStringLiteral("Can't open \"%1\" for reading: gzip decompression failed.")
                                 .arg(archive)});
}

void tst_Payload::cancelWhileInflating()
{
    const QString tree = path(QStringLiteral("tree"));
    makeTree(tree);
    const QString archive = path(QStringLiteral("suite.tgz"));
    Tar writer(nullptr);
    QVERIFY(writer.createArchive(archive, {{tree, QStringLiteral("suite")}}, true, QString()));
    Tar tar(nullptr);
    Spies spies(&tar);
    const int entries = tar.countEntries(archive);
    QVERIFY(entries > 5);
    connect(&tar, &Tar::status, &tar, [&tar, &spies] {
        if (spies.status.size() == 3)
            tar.cancel();
    });
    QVERIFY(!tar.extract(archive, path(QStringLiteral("out")), entries));
    QCOMPARE(spies.cancelled.size(), 1);
    QCOMPARE(spies.error.size(), 0);
    QCOMPARE(spies.status.size(), 3);
}

void tst_Payload::noThreadsAllowed()
{
    // Where the system gives no further thread (a limit on processes), the payload is still
    // inflated, on the reading thread. The limit holds for an ordinary user only: the helper
    // runs as nobody, alone under that user.
    QVERIFY2(::geteuid() == 0, "needs root to run a helper as another user");
    const QString tree = path(QStringLiteral("tree"));
    makeTree(tree);
    const QString archive = path(QStringLiteral("suite.tgz"));
    const QString destination = path(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(destination));
    QVERIFY(run(QStringLiteral("chmod"),
                {QStringLiteral("-R"), QStringLiteral("a+rwX"), directory->path()}));
    const auto withoutThreads = [](const QStringList &arguments) {
        QProcess helper;
        // Under AddressSanitizer the leak check at exit needs a thread of its own, which the
        // limit refuses; the leak check is not what this test is about.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                   QStringLiteral(":detect_leaks=0"));
        helper.setProcessEnvironment(environment);
        helper.start(QStringLiteral("setpriv"),
                     QStringList {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                  QStringLiteral("--clear-groups"), QStringLiteral("prlimit"),
                                  QStringLiteral("--nproc=1"),
                                  QStringLiteral(ORVEX_PAYLOAD_HELPER)} +
                             arguments);
        if (!helper.waitForFinished(60000) || helper.exitCode() != 0)
            return QStringLiteral("failed: ") +
                    QString::fromLocal8Bit(helper.readAllStandardError());
        return QString::fromLocal8Bit(helper.readAllStandardOutput());
    };
    QCOMPARE(withoutThreads({QStringLiteral("--pack"), tree, archive}), QStringLiteral("packed\n"));
    QVERIFY(run(QStringLiteral("gzip"), {QStringLiteral("-t"), archive}));
    QCOMPARE(withoutThreads({archive, destination}),
             QStringLiteral("%1\nok\n").arg(entriesOf(archive)));
    QCOMPARE(describeTree(destination + QStringLiteral("/suite")), describeTree(tree));
}

QTEST_GUILESS_MAIN(tst_Payload)
#include "tst_payload.moc"
