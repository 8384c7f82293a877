#include "logfileopen_p.h"
#include "processrunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Whose links a log follows, judged from either side (the test as root, the helper as nobody),
// and what is at the name between the look and the open.
class tst_LogFileOpen : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void linkOwners_data();
    void linkOwners();
    void swappedBetweenLookAndOpen_data();
    void swappedBetweenLookAndOpen();

private:
    std::unique_ptr<QTemporaryDir> directory;
};

namespace {

constexpr uid_t nobody = 65534;
// A user with no processes and no files of its own on this machine: a third party.
constexpr uid_t stranger = 4242;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
            file.write(bytes) == bytes.size();
}

// A symbolic link at name, to target, that belongs to owner (root may give it away).
bool linkOf(uid_t owner, const QString &target, const QString &name)
{
    const QByteArray linkName = QFile::encodeName(name);
    return ::symlink(QFile::encodeName(target).constData(), linkName.constData()) == 0 &&
            ::lchown(linkName.constData(), owner, owner) == 0;
}

} // namespace

void tst_LogFileOpen::init()
{
    QVERIFY2(::geteuid() == 0, "needs root to give links and directories to other users");
    directory = std::make_unique<QTemporaryDir>();
    QVERIFY(directory->isValid());
    // nobody, the helper's user, must reach what lies below.
    QVERIFY(::chmod(QFile::encodeName(directory->path()).constData(), 0755) == 0);
}

void tst_LogFileOpen::cleanup()
{
    betweenLogLookAndOpen = nullptr;
    directory.reset();
}

void tst_LogFileOpen::linkOwners_data()
{
    QTest::addColumn<uid_t>("opener");
    QTest::addColumn<uid_t>("linkOwner");
    QTest::addColumn<uid_t>("directoryOwner");
    QTest::addColumn<bool>("sticky");
    QTest::addColumn<bool>("followed");
    // A directory that another user owns outright is theirs to fill with links: that its owner
    // made the link says nothing about where our log may go.
    QTest::newRow("the directory owner's link, opened by root")
            << uid_t(0) << nobody << nobody << false << false;
    QTest::newRow("the directory owner's link, sticky, opened by root")
            << uid_t(0) << nobody << nobody << true << false;
    QTest::newRow("the directory owner's link, opened by nobody")
            << nobody << stranger << stranger << false << false;
    QTest::newRow("a third user's link in a sticky directory of root's")
            << nobody << stranger << uid_t(0) << true << false;
    QTest::newRow("a third user's link in the opener's directory")
            << nobody << stranger << nobody << false << false;
    // Root can already write anywhere: its link gives nobody anything (/dev/stderr is one).
    QTest::newRow("root's link in nobody's directory, opened by nobody")
            << nobody << uid_t(0) << nobody << false << true;
    QTest::newRow("the opener's own link in a sticky directory of root's")
            << nobody << nobody << uid_t(0) << true << true;
    QTest::newRow("the opener's own link in a third user's directory")
            << nobody << nobody << stranger << false << true;
    QTest::newRow("root's own link in nobody's directory")
            << uid_t(0) << uid_t(0) << nobody << false << true;
}

void tst_LogFileOpen::linkOwners()
{
    QFETCH(uid_t, opener);
    QFETCH(uid_t, linkOwner);
    QFETCH(uid_t, directoryOwner);
    QFETCH(bool, sticky);
    QFETCH(bool, followed);
    // The target is a file of the opener's, which it may write: only the link's owner decides.
    const QString targets = directory->filePath(QStringLiteral("targets"));
    QVERIFY(QDir().mkdir(targets));
    QVERIFY(::chmod(QFile::encodeName(targets).constData(), 0755) == 0);
    const QString target = targets + QStringLiteral("/own.log");
    QVERIFY(writeFile(target, "before\n"));
    QVERIFY(::chown(QFile::encodeName(target).constData(), opener, opener) == 0);
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0600) == 0);

    const QString logs = directory->filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkdir(logs));
    const QByteArray logsName = QFile::encodeName(logs);
    QVERIFY(::chmod(logsName.constData(), sticky ? 01777 : 0777) == 0);
    QVERIFY(::chown(logsName.constData(), directoryOwner, directoryOwner) == 0);
    const QString log = logs + QStringLiteral("/run.log");
    QVERIFY(linkOf(linkOwner, target, log));

    const QString helper = QStringLiteral(ORVEX_LOGOPEN_HELPER);
    const ProcessResult result = opener == 0
            ? runProgram(helper, {log}, QProcessEnvironment::systemEnvironment())
            : runProgram(QStringLiteral("setpriv"),
                         {QStringLiteral("--reuid=%1").arg(opener),
                          QStringLiteral("--regid=%1").arg(opener),
                          QStringLiteral("--clear-groups"), QStringLiteral("--"), helper, log},
                         QProcessEnvironment::systemEnvironment());
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
    if (followed) {
        QCOMPARE(result.standardOutput, QByteArray("opened\n"));
        QCOMPARE(contents(target), "before\nwritten by " + QByteArray::number(opener) + '\n');
    } else {
        QCOMPARE(result.standardOutput,
                 QByteArray("refused: it is a symbolic link of another user\n"));
        QCOMPARE(contents(target), QByteArray("before\n"));
    }
}

void tst_LogFileOpen::swappedBetweenLookAndOpen_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("swapped");
    QTest::addColumn<QString>("reason"); // empty: the log goes where our own link led
    const QString link = QStringLiteral("it is a symbolic link of another user");
    QTest::newRow("nothing, then their link to our file") << "nothing"
                                                          << "precious" << link;
    QTest::newRow("nothing, then their link to a missing file of ours") << "nothing"
                                                                        << "missing" << link;
    QTest::newRow("our file, then their link to our file") << "our file"
                                                           << "precious" << link;
    // The link judged is the one followed: its target was read from it, not from the name.
    QTest::newRow("our link, then their link to our file") << "our link"
                                                           << "precious" << QString();
    QTest::newRow("our link, then their link to a missing file of ours") << "our link"
                                                                         << "missing" << QString();
}

// In a directory where anyone may write, another user replaces what the log looked at with a
// link of theirs just before the open. Where it leads, our file is truncated or a file of ours
// made; neither may happen.
void tst_LogFileOpen::swappedBetweenLookAndOpen()
{
    QFETCH(QString, before);
    QFETCH(QString, swapped);
    QFETCH(QString, reason);
    const QString ours = directory->filePath(QStringLiteral("ours"));
    QVERIFY(QDir().mkdir(ours));
    QVERIFY(::chmod(QFile::encodeName(ours).constData(), 0700) == 0);
    const QString precious = ours + QStringLiteral("/precious");
    QVERIFY(writeFile(precious, "precious\n"));
    const QString missing = ours + QStringLiteral("/authorized_keys");
    const QString ownLog = ours + QStringLiteral("/own.log");
    QVERIFY(writeFile(ownLog, "old lines\n"));

    const QString shared = directory->filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    // Not sticky: there the kernel itself refuses to open another user's link with O_CREAT on
    // some versions, whatever protected_symlinks says, and the library's own guard would go
    // untried.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0777) == 0);
    const QString log = shared + QStringLiteral("/run.log");
    if (before == QLatin1String("our file"))
        QVERIFY(writeFile(log, "our old log\n"));
    else if (before == QLatin1String("our link"))
        QVERIFY(QFile::link(ownLog, log));

    int calls = 0;
    betweenLogLookAndOpen = [&](const QString &path) {
        ++calls;
        const QString theirs = shared + QStringLiteral("/theirs");
        QVERIFY(linkOf(nobody, swapped == QLatin1String("precious") ? precious : missing, theirs));
        QVERIFY(::rename(QFile::encodeName(theirs).constData(),
                         QFile::encodeName(path).constData()) == 0);
    };
    QString error;
    const int fd = openLogDescriptor(log, true, &error);
    betweenLogLookAndOpen = nullptr;
    QCOMPARE(calls, 1);
    if (fd >= 0) {
        QCOMPARE(::write(fd, "marker\n", 7), ssize_t(7));
        ::close(fd);
    }
    QCOMPARE(error, reason);
    QCOMPARE(fd >= 0, reason.isEmpty());
    QCOMPARE(contents(precious), QByteArray("precious\n"));
    QVERIFY(!QFileInfo::exists(missing));
    QCOMPARE(contents(ownLog),
             before == QLatin1String("our link") ? QByteArray("marker\n")
                                                 : QByteArray("old lines\n"));
}

QTEST_GUILESS_MAIN(tst_LogFileOpen)
#include "tst_logfileopen.moc"
