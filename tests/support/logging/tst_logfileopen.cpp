#include "logfileopen_p.h"
#include "processrunner.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdlib>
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
    void linksOnTheWay_data();
    void linksOnTheWay();
    void devices_data();
    void devices();
    void kernelLinks_data();
    void kernelLinks();

private:
    // Runs the shell commands in the test's directory as root; "$N" runs a command as nobody.
    void setUp(const QString &commands);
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

// What the helper says when it opens path as opener (its standard input from input, when given).
QByteArray openedBy(uid_t opener, const QString &path, const QString &input = QString())
{
    QStringList command;
    if (opener != 0)
        command << QStringLiteral("setpriv") << QStringLiteral("--reuid=%1").arg(opener)
                << QStringLiteral("--regid=%1").arg(opener) << QStringLiteral("--clear-groups")
                << QStringLiteral("--");
    command << QStringLiteral("sh") << QStringLiteral("-c")
            << QStringLiteral("if [ -n \"$2\" ]; then exec \"$0\" \"$1\" < \"$2\"; fi; "
                              "exec \"$0\" \"$1\"")
            << QStringLiteral(ORVEX_LOGOPEN_HELPER) << path << input;
    const ProcessResult result =
            runProgram(command.first(), command.mid(1), QProcessEnvironment::systemEnvironment());
    if (!result.finished || result.exitCode != 0)
        return "failed: " + result.standardError;
    return result.standardOutput;
}

} // namespace

void tst_LogFileOpen::setUp(const QString &commands)
{
    const ProcessResult result = runProgram(
            QStringLiteral("sh"),
            {QStringLiteral("-ec"),
             QStringLiteral("N='setpriv --reuid=65534 --regid=65534 --clear-groups --'\n") +
                     commands},
            QProcessEnvironment::systemEnvironment(), directory->path());
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
}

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
    QTest::addColumn<int>("mode");       // the log directory's
    QTest::addColumn<QString>("reason"); // empty: followed
    const QString theirs = QStringLiteral("it is a symbolic link of another user");
    const QString shared =
            QStringLiteral("it is a symbolic link in a directory others may write to");
    // A directory that another user owns outright is theirs to fill with links: that its owner
    // made the link says nothing about where our log may go.
    QTest::newRow("the directory owner's link, opened by root")
            << uid_t(0) << nobody << nobody << 0777 << theirs;
    QTest::newRow("the directory owner's link, sticky, opened by root")
            << uid_t(0) << nobody << nobody << 01777 << theirs;
    QTest::newRow("the directory owner's link, opened by nobody")
            << nobody << stranger << stranger << 0777 << theirs;
    QTest::newRow("a third user's link in a sticky directory of root's")
            << nobody << stranger << uid_t(0) << 01777 << theirs;
    QTest::newRow("a third user's link in the opener's directory")
            << nobody << stranger << nobody << 0777 << theirs;
    // Root's links lie in every tree root has installed into, where their owners may move them
    // to any name they like: one is followed only where no one else may write.
    QTest::newRow("root's link in nobody's own directory, opened by nobody")
            << nobody << uid_t(0) << nobody << 0755 << QString();
    QTest::newRow("root's link in nobody's directory that others may write to, opened by nobody")
            << nobody << uid_t(0) << nobody << 0777 << shared;
    QTest::newRow("root's own link in nobody's directory, opened by root")
            << uid_t(0) << uid_t(0) << nobody << 0755 << shared;
    QTest::newRow("root's own link in a sticky directory of root's, opened by root")
            << uid_t(0) << uid_t(0) << uid_t(0) << 01777 << shared;
    QTest::newRow("root's own link in its own directory, opened by root")
            << uid_t(0) << uid_t(0) << uid_t(0) << 0755 << QString();
    // Another user's links only ever lead where that user pointed them.
    QTest::newRow("the opener's own link in a sticky directory of root's")
            << nobody << nobody << uid_t(0) << 01777 << QString();
    QTest::newRow("the opener's own link in a third user's directory")
            << nobody << nobody << stranger << 0777 << QString();
}

void tst_LogFileOpen::linkOwners()
{
    QFETCH(uid_t, opener);
    QFETCH(uid_t, linkOwner);
    QFETCH(uid_t, directoryOwner);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    // The target is a file of the opener's, which it may write: only the link decides.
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
    QVERIFY(::chmod(logsName.constData(), mode_t(mode)) == 0);
    QVERIFY(::chown(logsName.constData(), directoryOwner, directoryOwner) == 0);
    const QString log = logs + QStringLiteral("/run.log");
    QVERIFY(linkOf(linkOwner, target, log));

    const QByteArray outcome = openedBy(opener, log);
    if (reason.isEmpty()) {
        QCOMPARE(outcome, QByteArray("opened\n"));
        QCOMPARE(contents(target), "before\nwritten by " + QByteArray::number(opener) + '\n');
    } else {
        QCOMPARE(outcome, "refused: " + reason.toLocal8Bit() + '\n');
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

// Another user replaces what the log looked at with a link of theirs just before the open. Where it
// leads, our file is truncated or a file of ours made; neither may happen.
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
    // Root's alone (the test plays the other user's move itself), so that our own link there is
    // followed: in a directory others may write to, a link of root's would not be. Not sticky
    // either: there the kernel itself refuses to open another user's link with O_CREAT on some
    // versions, whatever protected_symlinks says, and the library's own guard would go untried.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 0755) == 0);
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

void tst_LogFileOpen::linksOnTheWay_data()
{
    // The scene: bob/ is nobody's own directory, into which root once installed a package (its
    // links are root's); rootonly/ (0700) and rootdir/ (0755) are root's alone. The log is opened
    // by root unless the row says nobody.
    QTest::addColumn<QString>("scene");
    QTest::addColumn<QString>("log");
    QTest::addColumn<uid_t>("opener");
    QTest::addColumn<QString>("reason");  // empty: opened
    QTest::addColumn<QString>("written"); // the file that gets the line, when opened
    const QString inTheirs =
            QStringLiteral("it is a symbolic link in a directory others may write to");
    // A link of root's that nobody moved from the package into the log directory, and his own
    // link where its relative target leads: root's file is truncated or made where he chose.
    QTest::newRow("root's link moved into nobody's directory, on to his link to root's file")
            << "ln -s libx.so.1 bob/pkg/libx.so\n"
               "$N mv bob/pkg/libx.so bob/logs/run.log\n"
               "$N ln -s \"$PWD/rootonly/secret\" bob/logs/libx.so.1"
            << "bob/logs/run.log" << uid_t(0) << inTheirs << QString();
    QTest::newRow("the same, on to a missing file of root's")
            << "ln -s libx.so.1 bob/pkg/libx.so\n"
               "$N mv bob/pkg/libx.so bob/logs/run.log\n"
               "$N ln -s \"$PWD/rootonly/cronjob\" bob/logs/libx.so.1"
            << "bob/logs/run.log" << uid_t(0) << inTheirs << QString();
    QTest::newRow("root's absolute link moved into nobody's directory")
            << "ln -s \"$PWD/rootonly/secret\" bob/pkg/secret.link\n"
               "$N mv bob/pkg/secret.link bob/logs/run.log"
            << "bob/logs/run.log" << uid_t(0) << inTheirs << QString();
    QTest::newRow("root's link in its own directory, on to nobody's link")
            << "ln -s ../bob/logs/libx.so.1 rootdir/run.log\n"
               "$N ln -s \"$PWD/rootonly/secret\" bob/logs/libx.so.1"
            << "rootdir/run.log" << uid_t(0)
            << "the way to it passes a symbolic link of another user (libx.so.1)" << QString();
    QTest::newRow("root's link in its own directory, on to root's link in nobody's")
            << "ln -s ../bob/logs/libx.so.1 rootdir/run.log\n"
               "ln -s \"$PWD/rootonly/secret\" bob/pkg/secret.link\n"
               "$N mv bob/pkg/secret.link bob/logs/libx.so.1"
            << "rootdir/run.log" << uid_t(0)
            << "the way to it passes a symbolic link in a directory others may write to "
               "(libx.so.1)"
            << QString();
    QTest::newRow("root's relative links in root's directories, to root's file")
            << "ln -s next rootdir/run.log\n"
               "ln -s ../rootonly/own.log rootdir/next"
            << "rootdir/run.log" << uid_t(0) << QString() << "rootonly/own.log";
    QTest::newRow("nobody's own links in his directory, to his file")
            << "$N ln -s ../pkg/own.log bob/logs/run.log\n"
               "$N touch bob/pkg/own.log"
            << "bob/logs/run.log" << uid_t(65534) << QString() << "bob/pkg/own.log";
    // A second name for nobody's own link, made by someone else where others may write (as
    // anyone can where protected_hardlinks is off), leads nobody's log where that one chose.
    QTest::newRow("nobody's own link with a second name, in a directory others may write to")
            << "$N ln -s ../bob/pkg/own.log bob/pkg/mine\n"
               "$N touch bob/pkg/own.log\n"
               "mkdir -m 01777 shared\n"
               "ln bob/pkg/mine shared/run.log"
            << "shared/run.log" << uid_t(65534) << "it is a symbolic link with other hard links"
            << QString();
    QTest::newRow("nobody's own link, in a directory others may write to")
            << "$N touch bob/pkg/own.log\n"
               "mkdir -m 01777 shared\n"
               "$N ln -s ../bob/pkg/own.log shared/run.log"
            << "shared/run.log" << uid_t(65534) << QString() << "bob/pkg/own.log";
    // The kernel's own bound on the links of one lookup.
    const auto chain = [](int links) {
        QString commands = QStringLiteral("ln -s link1 rootdir/run.log\n");
        for (int link = 1; link < links; ++link)
            commands += QStringLiteral("ln -s link%1 rootdir/link%2\n").arg(link + 1).arg(link);
        return commands + QStringLiteral("ln -s ../rootonly/own.log rootdir/link%1").arg(links);
    };
    QTest::newRow("a chain of 40 links")
            << chain(39) << "rootdir/run.log" << uid_t(0) << QString() << "rootonly/own.log";
    QTest::newRow("a chain of 41 links") << chain(40) << "rootdir/run.log" << uid_t(0)
                                         << "Too many levels of symbolic links" << QString();
    QTest::newRow("a link to itself")
            << "ln -s run.log rootdir/run.log"
            << "rootdir/run.log" << uid_t(0) << "Too many levels of symbolic links" << QString();
    // The directory part of the path: LOGS that nobody has swapped for a link of his.
    QTest::newRow("the log directory swapped for nobody's link to root's directory")
            << "$N mv bob/logs bob/logs.old\n"
               "$N ln -s \"$PWD/rootonly\" bob/logs"
            << "bob/logs/run.log" << uid_t(0)
            << "the way to it passes a symbolic link of another user (logs)" << QString();
    QTest::newRow("the log directory swapped for root's link moved there")
            << "ln -s \"$PWD/rootonly\" bob/pkg/dir.link\n"
               "$N mv bob/logs bob/logs.old\n"
               "$N mv bob/pkg/dir.link bob/logs"
            << "bob/logs/run.log" << uid_t(0)
            << "the way to it passes a symbolic link in a directory others may write to (logs)"
            << QString();
    QTest::newRow("nobody's link further up the path")
            << "$N ln -s \"$PWD/rootonly\" bob/up"
            << "bob/up/run.log" << uid_t(0)
            << "the way to it passes a symbolic link of another user (up)" << QString();
    QTest::newRow("root's link in its own directory on the way")
            << "ln -s ../rootonly rootdir/logs"
            << "rootdir/logs/run.log" << uid_t(0) << QString() << "rootonly/run.log";
    QTest::newRow("nobody's own link on the way, opened by nobody")
            << "$N ln -s logs bob/current"
            << "bob/current/run.log" << uid_t(65534) << QString() << "bob/logs/run.log";
    QTest::newRow("a way back up through ..")
            << ""
            << "bob/logs/../../rootonly/run.log" << uid_t(0) << QString() << "rootonly/run.log";
}

// Every link met on the way to the log, in its name's chain or in its directory's path, is judged
// as the name's own link is: the user's or root's, and root's only where no one else may write,
// since anyone can move a link of root's out of a directory of their own (root leaves links in
// the trees it installs into). Nothing of root's is written or made where nobody chose.
void tst_LogFileOpen::linksOnTheWay()
{
    QFETCH(QString, scene);
    QFETCH(QString, log);
    QFETCH(uid_t, opener);
    QFETCH(QString, reason);
    QFETCH(QString, written);
    setUp(QStringLiteral("mkdir -m 0700 rootonly\n"
                         "echo secret > rootonly/secret\n"
                         "touch rootonly/own.log\n"
                         "mkdir -m 0755 rootdir bob\n"
                         "chown 65534:65534 bob\n"
                         "$N mkdir bob/pkg bob/logs\n") +
          scene);
    const QByteArray outcome = openedBy(opener, directory->filePath(log));
    QStringList rootFiles {QStringLiteral("own.log"), QStringLiteral("secret")};
    if (reason.isEmpty()) {
        QCOMPARE(outcome, QByteArray("opened\n"));
        QCOMPARE(contents(directory->filePath(written)),
                 "written by " + QByteArray::number(opener) + '\n');
        if (written == QLatin1String("rootonly/run.log"))
            rootFiles << QStringLiteral("run.log");
    } else {
        QCOMPARE(outcome, "refused: " + reason.toLocal8Bit() + '\n');
    }
    QCOMPARE(contents(directory->filePath(QStringLiteral("rootonly/secret"))),
             QByteArray("secret\n"));
    rootFiles.sort();
    QCOMPARE(QDir(directory->filePath(QStringLiteral("rootonly")))
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             rootFiles);
}

void tst_LogFileOpen::devices_data()
{
    QTest::addColumn<QString>("device"); // "terminal": a pseudo-terminal of nobody's
    QTest::addColumn<uid_t>("opener");
    QTest::addColumn<bool>("asInput"); // the device is the opener's standard input
    QTest::addColumn<QString>("reason");
    const QString theirs = QStringLiteral("it is a device of another user");
    // Output to a terminal its owner has stopped (Ctrl-S) holds the writer: root's program would
    // hang in its log.
    QTest::newRow("another user's terminal") << "terminal" << uid_t(0) << false << theirs;
    QTest::newRow("the opener's own terminal") << "terminal" << uid_t(65534) << false << QString();
    QTest::newRow("another user's terminal that the opener was started on")
            << "terminal" << uid_t(0) << true << QString();
    QTest::newRow("/dev/null, opened by nobody")
            << "/dev/null" << uid_t(65534) << false << QString();
    QTest::newRow("root's /dev/zero, opened by nobody")
            << "/dev/zero" << uid_t(65534) << false << theirs;
    QTest::newRow("root's /dev/zero, opened by root")
            << "/dev/zero" << uid_t(0) << false << QString();
}

// A character device is written only when it is the user's own, /dev/null, or the terminal the
// process runs on: another user's terminal is theirs to read, and to stop.
void tst_LogFileOpen::devices()
{
    QFETCH(QString, device);
    QFETCH(uid_t, opener);
    QFETCH(bool, asInput);
    QFETCH(QString, reason);
    int master = -1;
    const auto closeMaster = qScopeGuard([&master] {
        if (master >= 0)
            ::close(master);
    });
    QString path = device;
    if (device == QLatin1String("terminal")) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        path = QFile::decodeName(::ptsname(master));
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        // Held open here, so that the terminal stays while the helper opens it and goes after.
        QVERIFY(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) == 0);
    }
    const QByteArray outcome = openedBy(opener, path, asInput ? path : QString());
    if (!reason.isEmpty()) {
        QCOMPARE(outcome, "refused: " + reason.toLocal8Bit() + '\n');
    } else {
        QCOMPARE(outcome, QByteArray("opened\n"));
    }
    if (master >= 0) {
        char received[256] = {};
        const ssize_t got = ::read(master, received, sizeof received - 1);
        const QByteArray line = got > 0 ? QByteArray(received, int(got)) : QByteArray();
        QCOMPARE(line.contains("written by"), reason.isEmpty());
    }
}

void tst_LogFileOpen::kernelLinks_data()
{
    QTest::addColumn<QString>("name"); // %1: the pipe's descriptor
    QTest::newRow("/proc/self/fd") << "/proc/self/fd/%1";
    QTest::newRow("/dev/fd") << "/dev/fd/%1";
    QTest::newRow("/proc/<pid>/fd") << "/proc/%2/fd/%1";
}

// The kernel's own links in /proc name what no text names (a pipe, a deleted file): they are
// followed by the kernel, so that a log named /dev/stderr goes where standard error goes.
void tst_LogFileOpen::kernelLinks()
{
    QFETCH(QString, name);
    int ends[2];
    QVERIFY(::pipe2(ends, O_CLOEXEC) == 0);
    const auto closeEnds = qScopeGuard([&ends] {
        ::close(ends[0]);
        ::close(ends[1]);
    });
    QString error;
    const int fd = openLogDescriptor(name.arg(ends[1]).arg(::getpid()), false, &error);
    QVERIFY2(fd >= 0, qPrintable(error));
    QCOMPARE(::write(fd, "through\n", 8), ssize_t(8));
    ::close(fd);
    char received[16] = {};
    QCOMPARE(::read(ends[0], received, sizeof received), ssize_t(8));
    QCOMPARE(QByteArray(received), QByteArray("through\n"));
}

QTEST_GUILESS_MAIN(tst_LogFileOpen)
#include "tst_logfileopen.moc"
