/*
 * Checks DirectoryAllocator's choice of temporary places: the system directory from TMPDIR, the
 * per-user name from environment variables, the per-user directory with its mode, owner and type
 * checks, the fallback private directory when another user holds the name, temporary files and the
 * platform path. init sends every error to the errors list in place of the default handler and
 * sets LOGNAME=tester, so most expected names end in tavrin-orvex-tester; cleanup restores the
 * environment and clears the two look hooks. Each environment change is followed by
 * EnvironmentCache::invalidate so it is seen. main also serves as a helper child that runs the
 * allocator under the default handler.
 */
#include "buildinfo.h"
#include "capturedmessages.h"
#include "directoryallocator.h"
#include "directoryallocator_p.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "networkaddresses.h"
#include "processrunner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Given as the first of exactly two arguments, this makes main run fatalChild on the second
// instead of the tests.
const char childModeArgument[] = "--fatal-child";

// Runs in the helper process: the default handler must end it on the first failure.
int fatalChild(const char *base)
{
    // No test has replaced the handler in the helper, so the default one is in force; reaching
    // return 0 means the call came back, while the tests expect a crash exit.
    DirectoryAllocator::userTemporaryDirectory(QString::fromLocal8Bit(base));
    return 0;
}

// lstat, not stat, so a link reports S_IFLNK rather than its target's mode; a path that cannot be
// examined gives mode_t(-1), which matches no real entry's mode.
mode_t modeOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return mode_t(-1);
    return status.st_mode;
}

// Every entry under a directory, the directory itself included, with its full mode as lstat
// gives it: a comparison of two of these shows anything made, removed or chmod'ed in between.
QMap<QString, mode_t> treeOf(const QString &root)
{
    QMap<QString, mode_t> tree;
    // The root is kept under "." so a change of its own mode shows; the QMap is ordered by path,
    // so two trees compare equal however the iterator walked them.
    tree.insert(QStringLiteral("."), modeOf(root));
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), modeOf(path));
    }
    return tree;
}

// A tree in which a name that leaves its directory would find something to make or chmod:
// <root>/tmp, the system temporary directory, beside <root>/x, with <root>/tmp/a in it, all
// open to others so that a chmod to 0700 shows.
bool makeEscapeTree(const QString &root)
{
    // tmp is made before tmp/a; any failing mkdir, such as one on an existing name, ends with
    // false.
    for (const char *directory : {"tmp", "x", "tmp/a"}) {
        if (!QDir(root).mkdir(QLatin1String(directory)))
            return false;
    }
    // The empty entry is the root itself. Each is set to 0755 explicitly because mkdir modes are
    // cut by the umask and QTemporaryDir makes its directory 0700, where a later chmod to 0700
    // could not be seen.
    for (const char *directory : {"", "/tmp", "/x", "/tmp/a"}) {
        if (::chmod(QFile::encodeName(root + QLatin1String(directory)).constData(), 0755) != 0)
            return false;
    }
    return true;
}

// The refusal text, shared by the in-process check and the helper-child check so both expect the
// same wording.
QString unsafeNameMessage(const QString &name)
{
    return QStringLiteral("Temporary directory name is not a single path component: \"%1\"")
            .arg(name);
}

} // namespace

class tst_DirectoryAllocator : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void systemTemporaryDirectory_data();
    void systemTemporaryDirectory();
    void userTempName_data();
    void userTempName();
    void createsPrivateDirectory();
    void tightensExistingDirectory();
    void rejectsSymbolicLink();
    void rejectsOtherOwner();
    void reportsCreationFailure();
    void privateDirectory_data();
    void privateDirectory();
    void fallbackIsKept_data();
    void fallbackIsKept();
    void squatComesAndGoes_data();
    void squatComesAndGoes();
    void unsafeName_data();
    void unsafeName();
    void makeTemporaryFile();
    void makeTemporaryFileFails();
    void platformPath();
    void defaultHandlerEndsProcess();
    void defaultHandlerRefusesUnsafeName_data();
    void defaultHandlerRefusesUnsafeName();

private:
    // A null value unsets the variable; environment keeps the earlier state for restore.
    void setVariable(const char *name, const QByteArray *value);
    EnvironmentGuard environment;
    // Messages given to DirectoryAllocator::errorHandler by init's lambda, in order; emptied
    // before each test.
    QStringList errors;
};

void tst_DirectoryAllocator::setVariable(const char *name, const QByteArray *value)
{
    environment.set(name, value);
}

// Qt Test calls this before each test function. The handler is replaced so failures are collected
// instead of reaching the default handler, which ends the process as defaultHandlerEndsProcess
// shows. Every name variable the rows use is unset first, so the host's values cannot change
// results, and then only LOGNAME is set.
void tst_DirectoryAllocator::init()
{
    errors.clear();
    DirectoryAllocator::errorHandler = [this](const QString &message) { errors << message; };
    for (const char *name :
         {"ZUV_USER_TEMP_NAME", "HOK_USER_TEMP_NAME", "BRESKAN_USER_TEMP_NAME",
          "ORVEX_USER_TEMP_NAME", "BG_JOBID", "LOGNAME", "USER", "USERNAME", "SLURM_JOB_USER"})
        setVariable(name, nullptr);
    const QByteArray tester("tester");
    setVariable("LOGNAME", &tester);
    EnvironmentCache::invalidate();
}

// The hooks are lambdas holding references to squatComesAndGoes's locals; clearing them keeps a
// later call from running them after those locals are gone. The environment is restored before the
// cache is invalidated so the restored values are the ones read next.
void tst_DirectoryAllocator::cleanup()
{
    beforeLookingAtPrivateName = nullptr;
    afterLookingAtPrivateName = nullptr;
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_DirectoryAllocator::systemTemporaryDirectory_data()
{
    QTest::addColumn<QString>("tmpdir"); // "<unset>", "<dir>", "<file>" or a path
    QTest::addColumn<bool>("expectFallback");

    // Unset and a missing directory fall back to /tmp; an existing directory, or a file, comes
    // back as given.
    QTest::newRow("unset") << QStringLiteral("<unset>") << true;
    QTest::newRow("missing") << QStringLiteral("/nonexistent/orvex-tmp") << true;
    QTest::newRow("existing") << QStringLiteral("<dir>") << false;
    QTest::newRow("a file") << QStringLiteral("<file>") << false;
}

void tst_DirectoryAllocator::systemTemporaryDirectory()
{
    QFETCH(QString, tmpdir);
    QFETCH(bool, expectFallback);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = tmpdir;
    QStringList expectedErrors;
    if (tmpdir == QLatin1String("<dir>")) {
        path = dir.path();
    } else if (tmpdir == QLatin1String("<file>")) {
        // Exists and is writable, so there is no fallback; the handler hears of it and the path
        // comes back unchecked.
        path = dir.filePath(QStringLiteral("file"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        expectedErrors << QStringLiteral("Temporary directory is really a file: %1").arg(path);
    }
    const QByteArray value = QFile::encodeName(path);
    setVariable("TMPDIR", tmpdir == QLatin1String("<unset>") ? nullptr : &value);
    QCOMPARE(DirectoryAllocator::systemTemporaryDirectory(),
             expectFallback ? QStringLiteral("/tmp") : path);
    QCOMPARE(errors, expectedErrors);
}

void tst_DirectoryAllocator::userTempName_data()
{
    // Each row sets "NAME=value" pairs on top of LOGNAME=tester.
    QTest::addColumn<QStringList>("variables");
    QTest::addColumn<QString>("expected");

    // With only LOGNAME set the name is the tavrin-orvex- prefix and the login name.
    QTest::newRow("login name") << QStringList() << QStringLiteral("tavrin-orvex-tester");
    // BG_JOBID is taken before the login name.
    QTest::newRow("job id first") << QStringList {QStringLiteral("BG_JOBID=42")}
                                  << QStringLiteral("tavrin-orvex-42");
    // An empty BG_JOBID is still a set variable and wins, leaving the bare prefix.
    QTest::newRow("empty job id counts")
            << QStringList {QStringLiteral("BG_JOBID=")} << QStringLiteral("tavrin-orvex-");
    // HOK_USER_TEMP_NAME replaces the whole name, with no prefix, and beats BG_JOBID.
    QTest::newRow("setting wins") << QStringList {QStringLiteral("BG_JOBID=42"),
                                                  QStringLiteral("HOK_USER_TEMP_NAME=mine")}
                                  << QStringLiteral("mine");
    // Without LOGNAME, USERNAME is taken before SLURM_JOB_USER.
    QTest::newRow("no login name")
            << QStringList {QStringLiteral("-LOGNAME"), QStringLiteral("USERNAME=carol"),
                            QStringLiteral("SLURM_JOB_USER=dave")}
            << QStringLiteral("tavrin-orvex-carol");
    // SLURM_JOB_USER is used when it is the only one left.
    QTest::newRow("slurm last") << QStringList {QStringLiteral("-LOGNAME"),
                                                QStringLiteral("SLURM_JOB_USER=dave")}
                                << QStringLiteral("tavrin-orvex-dave");
    // With none of them set the suffix is unknown.
    QTest::newRow("nobody") << QStringList {QStringLiteral("-LOGNAME")}
                            << QStringLiteral("tavrin-orvex-unknown");
}

void tst_DirectoryAllocator::userTempName()
{
    QFETCH(QStringList, variables);
    QFETCH(QString, expected);
    for (const QString &variable : variables) {
        // A leading '-' unsets the named variable.
        if (variable.startsWith(QLatin1Char('-'))) {
            setVariable(variable.mid(1).toLatin1().constData(), nullptr);
            continue;
        }
        // Split at the first '=': "BG_JOBID=" gives the name BG_JOBID and an empty value that
        // still counts as set.
        const int equals = variable.indexOf(QLatin1Char('='));
        const QByteArray value = variable.mid(equals + 1).toLocal8Bit();
        setVariable(variable.left(equals).toLatin1().constData(), &value);
    }
    EnvironmentCache::invalidate();
    QCOMPARE(DirectoryAllocator::userTempName(), expected);
}

// With no name variable but LOGNAME the directory is <base>/tavrin-orvex-tester.
void tst_DirectoryAllocator::createsPrivateDirectory()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString path = DirectoryAllocator::userTemporaryDirectory(base.path());
    QCOMPARE(path, base.path() + QStringLiteral("/tavrin-orvex-tester"));
    QVERIFY(S_ISDIR(modeOf(path)));
    // 0700 & ~0022 is 0700: a 0022 umask takes nothing from 0700, and only permission bits are
    // compared.
    QCOMPARE(modeOf(path) & 0777, mode_t(0700) & ~mode_t(0022) & 0777);
    // A second call finds and accepts it.
    QCOMPARE(DirectoryAllocator::userTemporaryDirectory(base.path()), path);
    QCOMPARE(errors, QStringList());
}

// An existing directory of the test's own at 0755 is accepted and narrowed; 07777 also covers
// setuid, setgid and sticky bits, so none may remain.
void tst_DirectoryAllocator::tightensExistingDirectory()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString path = base.path() + QStringLiteral("/tavrin-orvex-tester");
    QVERIFY(QDir().mkdir(path));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0755) == 0);
    QCOMPARE(DirectoryAllocator::userTemporaryDirectory(base.path()), path);
    QCOMPARE(modeOf(path) & 07777, mode_t(0700));
    QCOMPARE(errors, QStringList());
}

// A link to a real directory is refused all the same: %2 is the S_IFLNK file type, so the name
// itself is examined, not what it points to.
void tst_DirectoryAllocator::rejectsSymbolicLink()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString target = base.path() + QStringLiteral("/target");
    QVERIFY(QDir().mkdir(target));
    const QString path = base.path() + QStringLiteral("/tavrin-orvex-tester");
    QVERIFY(QFile::link(target, path));
    QVERIFY(DirectoryAllocator::userTemporaryDirectory(base.path()).isNull());
    QCOMPARE(errors,
             QStringList {QStringLiteral("Temporary directory is not a directory: %1 (%2)")
                                  .arg(path)
                                  .arg(S_IFLNK)});
}

// Skipped without root, since only root can make a directory owned by another user.
void tst_DirectoryAllocator::rejectsOtherOwner()
{
    if (::getuid() != 0)
        QSKIP("Needs root to make a directory as another user");
    const passwd *nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // 0777 lets the other user create the name inside base.
    QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0777) == 0);
    const QString path = base.path() + QStringLiteral("/tavrin-orvex-tester");
    const QByteArray encoded = QFile::encodeName(path);
    // The directory is made by a child that has become the other user, as an attacker would.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // setgid comes first because after setuid the process can no longer change its group;
        // _exit leaves the test framework's exit path to the parent.
        const bool made = ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0 &&
                ::mkdir(encoded.constData(), 0700) == 0;
        ::_exit(made ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // Refused with the owner's uid in the message, and the directory still has the 0700 its owner
    // gave it.
    QVERIFY(DirectoryAllocator::userTemporaryDirectory(base.path()).isNull());
    QCOMPARE(errors,
             QStringList {QStringLiteral("Temporary directory is owned by someone else: %1 (%2)")
                                  .arg(path)
                                  .arg(nobody->pw_uid)});
    QCOMPARE(modeOf(path) & 07777, mode_t(0700));
}

// The parent does not exist, so mkdir fails with ENOENT, whose strerror text ends the message, and
// the result is a null string.
void tst_DirectoryAllocator::reportsCreationFailure()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString missing = base.path() + QStringLiteral("/missing");
    QVERIFY(DirectoryAllocator::userTemporaryDirectory(missing).isNull());
    QCOMPARE(errors,
             QStringList {QStringLiteral("Failed to create temporary directory: %1 (%2)")
                                  .arg(missing + QStringLiteral("/tavrin-orvex-tester"),
                                       QStringLiteral("No such file or directory"))});
}

void tst_DirectoryAllocator::privateDirectory_data()
{
    QTest::addColumn<QString>("taken");    // what is at the name in the temporary directory
    QTest::addColumn<QString>("runtime");  // XDG_RUNTIME_DIR: private, open, link, relative, unset
    QTest::addColumn<QString>("home");     // HOME: private, open, theirs, missing
    QTest::addColumn<QString>("fallback"); // where the directory goes: runtime, home, none
    QTest::addColumn<QString>("reasons");  // after "; no private directory ...: ", for none
    // A free name is used in the shared directory with no fallback.
    QTest::newRow("nothing there") << "nothing"
                                   << "private"
                                   << "private"
                                   << "none" << QString();
    // A directory of this host's under the home, which every program of the user on the host
    // finds (the runtime directory only those of a login session).
    QTest::newRow("their directory") << "their directory"
                                     << "private"
                                     << "private"
                                     << "home" << QString();
    // A link or a file of another user's at the name counts as taken, like their directory.
    QTest::newRow("their link") << "their link"
                                << "private"
                                << "private"
                                << "home" << QString();
    QTest::newRow("their file") << "their file"
                                << "private"
                                << "private"
                                << "home" << QString();
    // A home that cannot hold it: the runtime directory, where there is a private one.
    QTest::newRow("their directory, home open to others") << "their directory"
                                                          << "private"
                                                          << "open"
                                                          << "runtime" << QString();
    // A home owned by another user cannot hold it either, so the runtime directory is used.
    QTest::newRow("their directory, home of another user") << "their directory"
                                                           << "private"
                                                           << "theirs"
                                                           << "runtime" << QString();
    // Without a safe runtime directory (batch jobs, cron, nodes without a login session), the
    // home all the same.
    QTest::newRow("their directory, no runtime directory") << "their directory"
                                                           << "unset"
                                                           << "private"
                                                           << "home" << QString();
    // A runtime directory open to others, a link, a relative path or owned by another user is
    // passed over, and the home used.
    QTest::newRow("their directory, runtime directory open to others") << "their directory"
                                                                       << "open"
                                                                       << "private"
                                                                       << "home" << QString();
    QTest::newRow("their directory, runtime directory a link") << "their directory"
                                                               << "link"
                                                               << "private"
                                                               << "home" << QString();
    QTest::newRow("their directory, runtime directory relative") << "their directory"
                                                                 << "relative"
                                                                 << "private"
                                                                 << "home" << QString();
    QTest::newRow("their directory, runtime directory of another user") << "their directory"
                                                                        << "theirs"
                                                                        << "private"
                                                                        << "home" << QString();
    // No place that is the user's alone: the failure, with the reasons.
    QTest::newRow("their directory, no runtime directory, home open to others")
            << "their directory"
            << "unset"
            << "open"
            << "none"
            << "XDG_RUNTIME_DIR is not set; others may write to <home>";
    // Reasons come runtime first, home second, joined by "; ".
    QTest::newRow("their directory, runtime directory open, home of another user")
            << "their directory"
            << "open"
            << "theirs"
            << "none"
            << "XDG_RUNTIME_DIR is not a directory of the user's with mode 0700; <home> is not a "
               "directory of the user's";
    // A missing home gives its path with the strerror text.
    QTest::newRow("their directory, no runtime directory, no home")
            << "their directory"
            << "unset"
            << "missing"
            << "none"
            << "XDG_RUNTIME_DIR is not set; <home> (No such file or directory)";
    // Ours and unusable: the failure is ours to see, as before.
    QTest::newRow("our file") << "our file"
                              << "private"
                              << "private"
                              << "none" << QString();
}

// Another user may take the predictable name in the shared temporary directory first. That costs
// the name, not the process: the same name in a directory of this host's under the home is used
// where the home may hold it, else in the user's runtime directory where that is a safe place.
// Anything else fails as before.
void tst_DirectoryAllocator::privateDirectory()
{
    QFETCH(QString, taken);
    QFETCH(QString, runtime);
    QFETCH(QString, home);
    QFETCH(QString, fallback);
    QFETCH(QString, reasons);
    // Fails, rather than skipping, without root, because the rows need another user's files and
    // chown.
    QVERIFY2(::geteuid() == 0, "needs root to act as another user");
    QTemporaryDir shared;
    QTemporaryDir runtimeBase;
    QTemporaryDir homeBase;
    QVERIFY(shared.isValid() && runtimeBase.isValid() && homeBase.isValid());
    // 01777 gives the shared directory the sticky, world-writable mode of a system temporary
    // directory, where another user may create the name.
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    environment.set("TMPDIR", QFile::encodeName(shared.path()));
    const QString name = shared.filePath(QStringLiteral("tavrin-orvex-tester"));
    // Runs a command as another user through runAsNobody; true on exit code 0.
    const auto asThem = [](const QStringList &command) {
        return runAsNobody(command.first(), command.mid(1)).exitCode == 0;
    };
    // Puts at the name what the row says: their 0700 directory, their link to /, their empty file,
    // or a file of the test's own.
    if (taken == QLatin1String("their directory"))
        QVERIFY(asThem(
                {QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("700"), name}));
    else if (taken == QLatin1String("their link"))
        QVERIFY(asThem({QStringLiteral("ln"), QStringLiteral("-s"), QStringLiteral("/"), name}));
    else if (taken == QLatin1String("their file"))
        QVERIFY(asThem({QStringLiteral("touch"), name}));
    else if (taken == QLatin1String("our file"))
        QVERIFY(QFile(name).open(QIODevice::WriteOnly));
    // The runtime directory is run under runtimeBase, 0700 for every row but open.
    QByteArray runtimePath = QFile::encodeName(runtimeBase.filePath(QStringLiteral("run")));
    QVERIFY(QDir().mkdir(QFile::decodeName(runtimePath)));
    QVERIFY(::chmod(runtimePath.constData(), runtime == QLatin1String("open") ? 0755 : 0700) == 0);
    // The link row points XDG_RUNTIME_DIR at a link to a 0700 directory, and the relative row at
    // "run" with the current directory set so it resolves to that same directory; both are refused
    // for what they are, not where they lead.
    if (runtime == QLatin1String("link")) {
        const QByteArray link = runtimePath + "-link";
        QVERIFY(::symlink(runtimePath.constData(), link.constData()) == 0);
        runtimePath = link;
    } else if (runtime == QLatin1String("relative")) {
        QVERIFY(QDir::setCurrent(runtimeBase.path()));
        runtimePath = "run";
    } else if (runtime == QLatin1String("theirs")) {
        // The theirs row gives the directory to uid and gid 65534, the owner the expected messages
        // name.
        QVERIFY(::chown(runtimePath.constData(), 65534, 65534) == 0);
    }
    environment.set("XDG_RUNTIME_DIR", runtime == QLatin1String("unset") ? nullptr : &runtimePath);
    const QString homePath = homeBase.filePath(QStringLiteral("home"));
    const QByteArray homeName = QFile::encodeName(homePath);
    // Private homes are 0755, readable but not writable by others; open homes are 0777.
    if (home != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(homePath));
        QVERIFY(::chmod(homeName.constData(), home == QLatin1String("open") ? 0777 : 0755) == 0);
        if (home == QLatin1String("theirs"))
            QVERIFY(::chown(homeName.constData(), 65534, 65534) == 0);
    }
    environment.set("HOME", &homeName);
    // <home>/.tavrin-orvex/<host name>, the parent of the home fallback.
    const QString hostDirectory = homePath + QStringLiteral("/.tavrin-orvex/") + localHostName();
    // Worked choice: fallback home with the home at H expects
    // H/.tavrin-orvex/<host>/tavrin-orvex-tester; none expects the shared name itself, or null
    // where it fails.
    const QString expected = fallback == QLatin1String("runtime")
            ? QFile::decodeName(runtimePath) + QStringLiteral("/tavrin-orvex-tester")
            : fallback == QLatin1String("home")
            ? hostDirectory + QStringLiteral("/tavrin-orvex-tester")
            : name;
    CapturedMessages warnings(QtWarningMsg);
    const QString directory = DirectoryAllocator::privateDirectory();
    // Every program of the user on this host finds the same place.
    const QString again = DirectoryAllocator::privateDirectory();
    // The current directory goes back to / before any check can return, so the relative row does
    // not leave it inside runtimeBase when that is removed.
    QDir::setCurrent(QDir::rootPath());
    if (fallback != QLatin1String("none")) {
        QCOMPARE(directory, expected);
        QCOMPARE(again, expected);
        // Whichever place is used is 0700; for the home, the host directory and .tavrin-orvex
        // above it are 0700 too, and the runtime rows make no host directory.
        QCOMPARE(modeOf(directory) & 07777, mode_t(0700));
        if (fallback == QLatin1String("home")) {
            QCOMPARE(modeOf(hostDirectory) & 07777, mode_t(0700));
            QCOMPARE(modeOf(QFileInfo(hostDirectory).path()) & 07777, mode_t(0700));
        } else {
            QVERIFY(!QFileInfo::exists(hostDirectory));
        }
        QCOMPARE(errors, QStringList());
        // The first program that falls back says so; the others go there as to their own place.
        QCOMPARE(warnings.texts.size(), 1);
        QVERIFY2(
                warnings.texts.first().endsWith(QStringLiteral(": using %1 instead").arg(expected)),
                qPrintable(warnings.texts.first()));
        return;
    }
    // No fallback: nothing warned, and neither candidate directory was made.
    QCOMPARE(warnings.texts, QStringList());
    QVERIFY(!QFileInfo::exists(QFile::decodeName(runtimePath) +
                               QStringLiteral("/tavrin-orvex-tester")));
    QVERIFY(!QFileInfo::exists(hostDirectory));
    // A free name is simply used.
    if (taken == QLatin1String("nothing")) {
        QCOMPARE(directory, name);
        QCOMPARE(errors, QStringList());
        return;
    }
    // Both calls fail and each reports, so two errors.
    QVERIFY(directory.isNull());
    QCOMPARE(errors.size(), 2);
    // A file of the test's own is reported as not a directory, with no fallback made.
    if (taken == QLatin1String("our file")) {
        QVERIFY2(errors.first().startsWith(
                         QStringLiteral("Temporary directory is not a directory: ")),
                 qPrintable(errors.first()));
        return;
    }
    // The owner message is extended with the reasons, <home> replaced by the real path.
    QCOMPARE(errors.first(),
             QStringLiteral("Temporary directory is owned by someone else: %1 (65534); no private "
                            "directory of the user's to use instead: %2")
                     .arg(name, QString(reasons).replace(QLatin1String("<home>"), homePath)));
}

void tst_DirectoryAllocator::fallbackIsKept_data()
{
    QTest::addColumn<QString>("home");  // private, open (to others)
    QTest::addColumn<QString>("after"); // what is at the name later: nothing, ours, theirs
    // Each row first falls back while another user holds the name, then changes what is at the
    // name before a second call.
    QTest::newRow("the name free again") << "private"
                                         << "nothing";
    QTest::newRow("the name made by a program of ours meanwhile") << "private"
                                                                  << "ours";
    QTest::newRow("the name taken again") << "private"
                                          << "theirs";
    // An open home sends the first call to the runtime directory instead.
    QTest::newRow("the name free again, the runtime directory") << "open"
                                                                << "nothing";
}

// One program of the user falls back while another user has the name; that user lets it go, and
// the next program must still find the first one's place, not make the name its own: both would
// take "the" lock, and peers would look in the wrong one.
void tst_DirectoryAllocator::fallbackIsKept()
{
    QFETCH(QString, home);
    QFETCH(QString, after);
    QVERIFY2(::geteuid() == 0, "needs root to act as another user");
    QTemporaryDir shared;
    QTemporaryDir bases;
    QVERIFY(shared.isValid() && bases.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    environment.set("TMPDIR", QFile::encodeName(shared.path()));
    const QString runtime = bases.filePath(QStringLiteral("run"));
    const QString homePath = bases.filePath(QStringLiteral("home"));
    // Runtime 0700; the home 0755 for private rows and 0777 for open ones.
    QVERIFY(QDir().mkdir(runtime) && QDir().mkdir(homePath));
    QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
    QVERIFY(::chmod(QFile::encodeName(homePath).constData(),
                    home == QLatin1String("open") ? 0777 : 0755) == 0);
    const QByteArray runtimeName = QFile::encodeName(runtime);
    const QByteArray homeName = QFile::encodeName(homePath);
    environment.set("XDG_RUNTIME_DIR", &runtimeName);
    environment.set("HOME", &homeName);
    const QString name = shared.filePath(QStringLiteral("tavrin-orvex-tester"));
    // Another user takes the name before the first call.
    QCOMPARE(runAsNobody(QStringLiteral("mkdir"), {name}).exitCode, 0);
    const QString first = DirectoryAllocator::privateDirectory();
    QCOMPARE(first,
             home == QLatin1String("open") ? runtime + QStringLiteral("/tavrin-orvex-tester")
                                           : homePath +
                             QStringLiteral("/.tavrin-orvex/%1/tavrin-orvex-tester")
                                     .arg(localHostName()));
    // Root removes the other user's directory despite the sticky bit; the row then leaves the name
    // free, makes it as the test's own user, or gives it to the other user again.
    QVERIFY(QDir().rmdir(name));
    if (after == QLatin1String("ours"))
        QVERIFY(QDir().mkdir(name));
    else if (after == QLatin1String("theirs"))
        QCOMPARE(runAsNobody(QStringLiteral("mkdir"), {name}).exitCode, 0);
    CapturedMessages warnings(QtWarningMsg);
    // The second call returns the first one's place with no warning and no error, whatever is at
    // the name now.
    QCOMPARE(DirectoryAllocator::privateDirectory(), first);
    QCOMPARE(warnings.texts, QStringList());
    QCOMPARE(errors, QStringList());
    // The name exists exactly when the row put something there: the call neither made nor removed
    // it.
    QCOMPARE(QFileInfo::exists(name), after != QLatin1String("nothing"));
}

void tst_DirectoryAllocator::squatComesAndGoes_data()
{
    QTest::addColumn<QString>("squat");   // what another user does while the name is looked at
    QTest::addColumn<QString>("home");    // private, open (to others)
    QTest::addColumn<QString>("outcome"); // the name, fallback, none
    QTest::addColumn<QString>("reason");  // the warning's, or the failure's, first part
    // Reasons with <name> still to be replaced; the owner message carries the uid 65534 that
    // take() gives the name.
    const QString owned = QStringLiteral("Temporary directory is owned by someone else: <name> "
                                         "(65534)");
    const QString comesAndGoes =
            QStringLiteral("Temporary directory is taken and let go again by someone else: <name>");
    // Gone when looked at: the name is free, and tried again.
    QTest::newRow("withdrawn before the look") << "withdrawn before"
                                               << "private"
                                               << "name" << QString();
    // A peer that met the squat has fallen back just before it went: this one joins it.
    QTest::newRow("withdrawn before the look, a peer fallen back") << "peer fallen back"
                                                                   << "private"
                                                                   << "fallback" << QString();
    // Gone after the look that found it: decided from that one look.
    QTest::newRow("withdrawn after the look") << "withdrawn after"
                                              << "private"
                                              << "fallback" << owned;
    // Each look is preceded by the name's removal and followed by its return; the rows expect the
    // second reason.
    QTest::newRow("taken and let go each time") << "flipping"
                                                << "private"
                                                << "fallback" << comesAndGoes;
    // Without a place of the user's own: the failure with its reasons (status 1 with the initial
    // handler), never a report that the name could not be looked at.
    QTest::newRow("withdrawn after the look, no place of the user's own") << "withdrawn after"
                                                                          << "open"
                                                                          << "none" << owned;
    QTest::newRow("taken and let go each time, no place of the user's own")
            << "flipping"
            << "open"
            << "none" << comesAndGoes;
}

// Another user makes the name and takes it away again while a program of ours starts (as fast as
// they can, or at the worst moment): the program either has the name or falls back, and
// otherwise fails as for a name taken for good, never for the way it was looked at.
void tst_DirectoryAllocator::squatComesAndGoes()
{
    QFETCH(QString, squat);
    QFETCH(QString, home);
    QFETCH(QString, outcome);
    QFETCH(QString, reason);
    QVERIFY2(::geteuid() == 0, "needs root to act as another user");
    QTemporaryDir shared;
    QTemporaryDir bases;
    QVERIFY(shared.isValid() && bases.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    environment.set("TMPDIR", QFile::encodeName(shared.path()));
    // No runtime directory, so the home fallback is the only one, and an open home leaves none.
    environment.set("XDG_RUNTIME_DIR", nullptr);
    const QString homePath = bases.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkdir(homePath));
    QVERIFY(::chmod(QFile::encodeName(homePath).constData(),
                    home == QLatin1String("open") ? 0777 : 0755) == 0);
    const QByteArray homeName = QFile::encodeName(homePath);
    environment.set("HOME", &homeName);
    const QString name = shared.filePath(QStringLiteral("tavrin-orvex-tester"));
    const QByteArray encodedName = QFile::encodeName(name);
    // Theirs: made by root, given to nobody, as nobody's mkdir would leave it.
    const auto take = [&encodedName] {
        return ::mkdir(encodedName.constData(), 0755) == 0 &&
                ::chown(encodedName.constData(), 65534, 65534) == 0;
    };
    // The name starts out taken.
    QVERIFY(take());
    // Counts hook calls: each look at the name in the flipping rows, and only to single out the
    // first call in the others.
    int looks = 0;
    const QString fallback =
            homePath + QStringLiteral("/.tavrin-orvex/%1/tavrin-orvex-tester").arg(localHostName());
    // withdrawn before: the first before-hook removes the name. peer fallen back first makes the
    // home fallback as another program of the user would, its parent through homeRunDirectory and
    // the directory by mkdir. A failing QVERIFY in these lambdas records the failure but returns
    // only from the lambda.
    if (squat == QLatin1String("withdrawn before") || squat == QLatin1String("peer fallen back")) {
        beforeLookingAtPrivateName = [&](const QString &) {
            if (looks++ != 0)
                return;
            if (squat == QLatin1String("peer fallen back")) {
                QString why;
                QVERIFY(!DirectoryAllocator::homeRunDirectory(&why).isNull());
                QVERIFY(QDir().mkdir(fallback));
            }
            QVERIFY(QDir().rmdir(name));
        };
    } else if (squat == QLatin1String("withdrawn after")) {
        // withdrawn after: the first after-hook for the name removes it, after the look that found
        // it taken.
        afterLookingAtPrivateName = [&](const QString &path) {
            if (path == name && looks++ == 0)
                QVERIFY(QDir().rmdir(name));
        };
    } else {
        // flipping: the name is removed before every look at it and taken again after, each look
        // counted.
        beforeLookingAtPrivateName = [&](const QString &path) {
            if (path == name)
                QVERIFY(QDir().rmdir(name));
        };
        afterLookingAtPrivateName = [&](const QString &path) {
            if (path == name) {
                ++looks;
                QVERIFY(take());
            }
        };
    }
    CapturedMessages warnings(QtWarningMsg);
    const QString directory = DirectoryAllocator::privateDirectory();
    // The row's reason with the real path in place of <name>.
    const QString because = QString(reason).replace(QLatin1String("<name>"), name);
    // name: the freed name becomes the directory, 0700, with nothing reported.
    if (outcome == QLatin1String("name")) {
        QCOMPARE(directory, name);
        QCOMPARE(warnings.texts, QStringList());
        QCOMPARE(errors, QStringList());
        QCOMPARE(modeOf(name) & 07777, mode_t(0700));
    } else if (outcome == QLatin1String("fallback")) {
        QCOMPARE(directory, fallback);
        QCOMPARE(warnings.texts,
                 because.isEmpty()
                         ? QStringList()
                         : QStringList {
                                   QStringLiteral("%1: using %2 instead").arg(because, fallback)});
        QCOMPARE(modeOf(fallback) & 07777, mode_t(0700));
        QCOMPARE(errors, QStringList());
    } else {
        // none: one error, the reason followed by both candidates' failures.
        QVERIFY(directory.isNull());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(
                         because +
                         QStringLiteral("; no private directory of the user's to use "
                                        "instead: XDG_RUNTIME_DIR is not set; ")),
                 qPrintable(errors.first()));
    }
    // The flipping rows expect exactly five looks.
    if (squat == QLatin1String("flipping"))
        QCOMPARE(looks, 5);
}

void tst_DirectoryAllocator::unsafeName_data()
{
    // A variable of the name lookup, its value, and the name the directory is refused under;
    // a null name for names that are single components and must be accepted.
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("refused");

    // This setting names the directory without the prefix, so its value is refused as given.
    const QByteArray setting("ORVEX_USER_TEMP_NAME");
    QTest::newRow("setting a/b") << setting << QByteArray("a/b") << QStringLiteral("a/b");
    QTest::newRow("setting ..") << setting << QByteArray("..") << QStringLiteral("..");
    QTest::newRow("setting .") << setting << QByteArray(".") << QStringLiteral(".");
    QTest::newRow("setting ../x") << setting << QByteArray("../x") << QStringLiteral("../x");
    QTest::newRow("setting /etc") << setting << QByteArray("/etc") << QStringLiteral("/etc");
    QTest::newRow("setting x/") << setting << QByteArray("x/") << QStringLiteral("x/");
    // Built non-null because the test reads a null refused name as accepted.
    QTest::newRow("setting empty") << setting << QByteArray("") << QString(QLatin1String(""));
    // Login names and job ids get the prefix, but a '/' still makes more than one component.
    QTest::newRow("login name ../x")
            << QByteArray("LOGNAME") << QByteArray("../x") << QStringLiteral("tavrin-orvex-../x");
    QTest::newRow("job id /") << QByteArray("BG_JOBID") << QByteArray("/")
                              << QStringLiteral("tavrin-orvex-/");
    // Dots only matter as the whole name "." or ".."; with the prefix, ".." from LOGNAME becomes
    // tavrin-orvex-.., a single component.
    QTest::newRow("setting ... is a name") << setting << QByteArray("...") << QString();
    QTest::newRow("setting .x is a name") << setting << QByteArray(".x") << QString();
    QTest::newRow("setting a..b is a name") << setting << QByteArray("a..b") << QString();
    QTest::newRow("login name .. gives a name")
            << QByteArray("LOGNAME") << QByteArray("..") << QString();
}

void tst_DirectoryAllocator::unsafeName()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, refused);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // TMPDIR points at root/tmp, so ".." would reach root, "../x" root/x and "." root/tmp itself,
    // each 0755 so any chmod would change the tree.
    QVERIFY(makeEscapeTree(root.path()));
    const QString temporary = root.path() + QStringLiteral("/tmp");
    const QByteArray tmpdir = QFile::encodeName(temporary);
    setVariable("TMPDIR", &tmpdir);
    setVariable(variable.constData(), &value);
    EnvironmentCache::invalidate();
    const QMap<QString, mode_t> before = treeOf(root.path());

    // The argument-free form works under the system temporary directory, root/tmp here.
    const QString path = DirectoryAllocator::userTemporaryDirectory();
    if (!refused.isNull()) {
        // A refused name leaves the tree untouched, gives a null path and reports once.
        QCOMPARE(treeOf(root.path()), before);
        QVERIFY2(path.isNull(), qPrintable(path));
        QCOMPARE(errors, QStringList {unsafeNameMessage(refused)});
        return;
    }
    const QString name = DirectoryAllocator::userTempName();
    QCOMPARE(path, temporary + QLatin1Char('/') + name);
    QCOMPARE(errors, QStringList());
    // An accepted name adds exactly one entry, tmp/<name>, a 0700 directory; nothing else changes.
    QMap<QString, mode_t> after = before;
    after.insert(QStringLiteral("tmp/") + name, S_IFDIR | (0700 & ~mode_t(0022)));
    QCOMPARE(treeOf(root.path()), after);
}

// Two calls with one prefix give two different files in dir.
void tst_DirectoryAllocator::makeTemporaryFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first =
            DirectoryAllocator::makeTemporaryFile(dir.path(), QStringLiteral("pidfile"));
    const QString second =
            DirectoryAllocator::makeTemporaryFile(dir.path(), QStringLiteral("pidfile"));
    QVERIFY(!first.isNull());
    QVERIFY(first != second);
    for (const QString &path : {first, second}) {
        const QFileInfo info(path);
        QCOMPARE(info.path(), dir.path());
        // The prefix is cut to five characters and six more follow, so pidfile gives names of 5 +
        // 6 = 11; ab gives 2 + 6 = 8.
        QVERIFY2(info.fileName().startsWith(QLatin1String("pidfi")), qPrintable(path));
        QCOMPARE(info.fileName().size(), 11);
        // Each file is created empty with mode 0600.
        QCOMPARE(info.size(), 0);
        QCOMPARE(modeOf(path) & 07777, mode_t(0600));
    }
    const QString shortPrefix =
            DirectoryAllocator::makeTemporaryFile(dir.path(), QStringLiteral("ab"));
    QCOMPARE(QFileInfo(shortPrefix).fileName().size(), 8);
}

// A missing directory gives a null path without calling the error handler.
void tst_DirectoryAllocator::makeTemporaryFileFails()
{
    QVERIFY(DirectoryAllocator::makeTemporaryFile(QStringLiteral("/nonexistent/dir"),
                                                  QStringLiteral("x"))
                    .isNull());
    QCOMPARE(errors, QStringList());
}

// Architecture, OS name and OS version from buildInfo, joined by '/'.
void tst_DirectoryAllocator::platformPath()
{
    QCOMPARE(DirectoryAllocator::platformPath(),
             QString::fromLatin1(buildInfo.buildArchitecture) + QLatin1Char('/') +
                     QString::fromLatin1(buildInfo.buildOsName) + QLatin1Char('/') +
                     QString::fromLatin1(buildInfo.buildOsVersion));
}

// The helper runs this same binary with the fatal-child argument and a base whose parent is
// missing; ORVEX_USER_TEMP_NAME=private fixes the directory name. The default handler must end the
// helper in a crash exit with the failure on standard error.
void tst_DirectoryAllocator::defaultHandlerEndsProcess()
{
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString missing = base.path() + QStringLiteral("/missing");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVEX_USER_TEMP_NAME"), QStringLiteral("private"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(childModeArgument), missing});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QString standardError = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(standardError.contains(
                     QStringLiteral("Failed to create temporary directory: %1/private "
                                    "(No such file or directory)")
                             .arg(missing)),
             qPrintable(standardError));
}

void tst_DirectoryAllocator::defaultHandlerRefusesUnsafeName_data()
{
    QTest::addColumn<QString>("name");
    // The empty name's row is tagged "empty" so each row has a readable tag.
    for (const char *name : {"a/b", "..", ".", "../x", "/etc", ""})
        QTest::newRow(*name ? name : "empty") << QString::fromLatin1(name);
}

// The helper gets the unsafe setting and root/tmp as base; it must crash with the refusal on
// standard error and leave the tree as unsafeName requires.
void tst_DirectoryAllocator::defaultHandlerRefusesUnsafeName()
{
    QFETCH(QString, name);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(makeEscapeTree(root.path()));
    const QMap<QString, mode_t> before = treeOf(root.path());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORVEX_USER_TEMP_NAME"), name);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(childModeArgument), root.path() + QStringLiteral("/tmp")});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    const QString standardError = QString::fromLocal8Bit(child.readAllStandardError());
    QVERIFY2(standardError.contains(unsafeNameMessage(name)), qPrintable(standardError));
    QCOMPARE(treeOf(root.path()), before);
}

int main(int argc, char *argv[])
{
    // Helper mode is chosen before QCoreApplication or any test exists, so the default handler
    // stays in force; any other argument list runs the tests.
    if (argc == 3 && qstrcmp(argv[1], childModeArgument) == 0)
        return fatalChild(argv[2]);
    QCoreApplication app(argc, argv);
    tst_DirectoryAllocator test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_directoryallocator.moc"
