#include "capturedmessages.h"
#include "childprocesses.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "networkaddresses.h"
#include "pidfile.h"
#include "processrunner.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Every test gets a fresh temporary directory as TMPDIR and a user directory name of its own, so
// that the pid files (and their alternates under /tmp) are the test's alone.
class tst_PidFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void lockWritesWholeFile_data();
    void lockWritesWholeFile();
    void secondProcessIsRefused();
    void deadHolderIsTakenOver_data();
    void deadHolderIsTakenOver();
    void noPidIsNoHolder_data();
    void noPidIsNoHolder();
    void otherUsersHolderIsAlive();
    void otherHostsFileIsKept();
    void companionLock_data();
    void companionLock();
    void companionNamesItsHolder_data();
    void companionNamesItsHolder();
    void stalledHolderKeepsItsCompanion_data();
    void stalledHolderKeepsItsCompanion();
    void givenBackWhileAnotherTakesOver();
    void reusedPid_data();
    void reusedPid();
    void hiddenProcessOfAnotherUser_data();
    void hiddenProcessOfAnotherUser();
    void endedHolder_data();
    void endedHolder();
    void pidNamespaces_data();
    void pidNamespaces();
    void clockStepped_data();
    void clockStepped();
    void holderLine_data();
    void holderLine();
    void staleCompanionReplacedMeanwhile();
    void removalOfAnUnchangedOrMissingFile();
    void forceOverwritesAndOwnerKeepsHands_off();
    void unlockWithoutTheLock();
    void fiftyProcessesRace();
    void companionMovedMeanwhile();
    void vanishedHolder_data();
    void vanishedHolder();
    void forcedLockSurvivesUnlocks();
    void forkedChildLeavesTheLock();
    void forkedChildHoldsAsItself();
    void notAFile_data();
    void notAFile();
    void directoryAtTheCompanion();
    void alternateTakenBySomeoneElse_data();
    void alternateTakenBySomeoneElse();
    void readOnlyFileSystemEndsTheProcess_data();
    void readOnlyFileSystemEndsTheProcess();
    void namelessLockTouchesNothing();
    void failedWriteIsNoLock_data();
    void failedWriteIsNoLock();
    void noHardLinks();
    void privateDirectoryTakenBySomeoneElse_data();
    void privateDirectoryTakenBySomeoneElse();
    void squatWithdrawnBetweenPeers();
    void waitBounds_data();
    void waitBounds();
    void waitForLockOutlastsAHolder();
    void waitForExistsSeesALateHolder();
    void waiterSchedule();
    void waiterSeesALateHolder();

private:
    QProcessEnvironment helperEnvironment() const;
    // Starts the helper with the arguments; it has started when this returns.
    std::unique_ptr<QProcess> startHelper(const QStringList &arguments,
                                          const QProcessEnvironment &environment);
    QString pidFilePath(const QString &name) const;
    void writeFile(const QString &path, const QByteArray &content);
    QByteArray readFile(const QString &path);

    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<EnvironmentGuard> environment;
    QString userName;
};

namespace {

QString pidLine(qint64 pid)
{
    return QString::number(pid);
}

QByteArray contentOf(qint64 pid, const QString &host = QString())
{
    QByteArray content = QByteArray::number(pid) + '\n';
    if (!host.isNull())
        content += host.toLocal8Bit() + '\n';
    return content;
}

// Line 3 of what a live process writes, read here another way than the library does: what tells
// that process from any other that has had or will have its pid.
QByteArray processLine(qint64 pid)
{
    QFile boot(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!boot.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
        return "<unknown>";
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const auto inode = [pid](const char *name) {
        struct stat status;
        const QByteArray path = "/proc/" + QByteArray::number(pid) + "/ns/" + name;
        return ::stat(path.constData(), &status) == 0 ? QByteArray::number(quint64(status.st_ino))
                                                      : QByteArray("0");
    };
    return "boot=" + boot.readAll().trimmed() + " pidns=" + inode("pid") +
            " timens=" + inode("time") + " start=" + fields.value(19);
}

// What the library writes for a live holder: its pid, its host (or an empty line), and line 3.
QByteArray heldBy(qint64 pid, const QString &host = QString())
{
    return QByteArray::number(pid) + '\n' + host.toLocal8Bit() + '\n' + processLine(pid) + '\n';
}

// Lines 1 and 2 of what the library wrote, as older versions wrote them: for a holder that has
// ended, whose line 3 can no longer be read.
QByteArray withoutIdentity(const QByteArray &content)
{
    const QList<QByteArray> lines = content.split('\n');
    if (lines.size() < 4 || !lines.at(2).startsWith("boot="))
        return content;
    return lines.at(0) + '\n' + (lines.at(1).isEmpty() ? QByteArray() : lines.at(1) + '\n');
}

void setAge(const QString &path, int seconds)
{
    // From the clock the pid file judges ages by (time(), which may lag gettimeofday() by a
    // tick): a file made 10 s old by the other clock could be 9 s old to it, once in a while.
    struct timeval times[2];
    times[0].tv_sec = std::time(nullptr) - seconds;
    times[0].tv_usec = 0;
    times[1] = times[0];
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

// Whole seconds since the file was last changed, by the clock the pid file judges ages by.
qint64 ageOf(const QString &path)
{
    struct stat status;
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return qint64(std::time(nullptr)) - qint64(status.st_mtim.tv_sec);
}

// The state letter of /proc/<pid>/stat ('T' for stopped), '?' when it cannot be read.
char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    // The command name in parentheses may hold anything; the state follows its closing one.
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : '?';
}

// A process that sleeps for a minute, started now, as root or as nobody; null when it did not
// start. It is killed when the object goes.
std::unique_ptr<QProcess> startSleeper(bool asNobody)
{
    auto sleeper = std::make_unique<QProcess>();
    if (asNobody)
        sleeper->start(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                        QStringLiteral("--clear-groups"), QStringLiteral("sleep"),
                        QStringLiteral("60")});
    else
        sleeper->start(QStringLiteral("sleep"), {QStringLiteral("60")});
    if (!sleeper->waitForStarted(10000))
        return nullptr;
    return sleeper;
}

ino_t inodeOf(const QString &path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Names in the directory other than the given ones: what a half-done write or removal would
// leave behind.
QStringList strayFiles(const QString &directory, const QStringList &expected)
{
    QStringList stray;
    const QStringList entries = QDir(directory).entryList(QDir::Files | QDir::Hidden);
    for (const QString &entry : entries) {
        if (!expected.contains(entry))
            stray << entry;
    }
    return stray;
}

} // namespace

void tst_PidFile::init()
{
    directory = std::make_unique<QTemporaryDir>();
    QVERIFY(directory->isValid());
    // Others (the helper under another user) must reach the directories below.
    QVERIFY(QFile::setPermissions(directory->path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::ExeOther));
    userName = QStringLiteral("orvex-pidfile-test-%1")
                       .arg(QRandomGenerator::global()->generate64(), 0, 16);
    environment = std::make_unique<EnvironmentGuard>();
    environment->set("TMPDIR", QFile::encodeName(directory->path()));
    environment->set("ORVEX_USER_TEMP_NAME", userName.toLocal8Bit());
    environment->set("ORVEX_PIDFILE_DEBUG", "1");
    for (const char *prefix : {"ZUV_", "HOK_", "BRESKAN_"}) {
        environment->unset(QByteArray(prefix) + "USER_TEMP_NAME");
        environment->unset(QByteArray(prefix) + "PIDFILE_DEBUG");
    }
    environment->unset("ORVEX_DEBUG_SC_KILL");
    EnvironmentCache::invalidate();
}

void tst_PidFile::cleanup()
{
    // The alternate directory lies in the real /tmp; a link a test put at its name goes alone,
    // never what it points to.
    const QString alternate = QStringLiteral("/tmp/") + userName;
    if (QFileInfo(alternate).isSymLink())
        QFile::remove(alternate);
    else
        QDir(alternate).removeRecursively();
    environment.reset();
    EnvironmentCache::invalidate();
    directory.reset();
}

QProcessEnvironment tst_PidFile::helperEnvironment() const
{
    return QProcessEnvironment::systemEnvironment();
}

std::unique_ptr<QProcess> tst_PidFile::startHelper(const QStringList &arguments,
                                                   const QProcessEnvironment &environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral(ORVEX_PIDFILE_HELPER), arguments);
    if (!process->waitForStarted(10000))
        return nullptr;
    return process;
}

QString tst_PidFile::pidFilePath(const QString &name) const
{
    return directory->filePath(userName + QLatin1Char('/') + name);
}

void tst_PidFile::writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

QByteArray tst_PidFile::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

void tst_PidFile::lockWritesWholeFile_data()
{
    QTest::addColumn<bool>("writeHost");
    QTest::newRow("pid only") << false;
    QTest::newRow("pid and host") << true;
}

void tst_PidFile::lockWritesWholeFile()
{
    QFETCH(bool, writeHost);
    const QString self = pidLine(::getpid());
    CapturedMessages debug(QtDebugMsg);
    PidFile pidFile(QStringLiteral("server.pid"), writeHost);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    QCOMPARE(pidFile.filePath(), path);
    QCOMPARE(pidFile.alternateFilePath(), QStringLiteral("/tmp/%1/server.pid").arg(userName));
    QVERIFY(QFileInfo(QStringLiteral("/tmp/") + userName).isDir());

    QVERIFY(pidFile.lock(false));
    QVERIFY(pidFile.isLocked());
    QCOMPARE(readFile(path), heldBy(::getpid(), writeHost ? localHostName() : QString()));
    struct stat status;
    QVERIFY(::stat(QFile::encodeName(path).constData(), &status) == 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    QVERIFY(pidFile.exists());
    pidFile.unlock();
    QVERIFY(!pidFile.isLocked());
    QVERIFY(!QFile::exists(path));
    QVERIFY(!pidFile.exists());
    QCOMPARE(debug.texts,
             QStringList({QStringLiteral("PidFile::lock(force = false),%1,%2 = true (file created)")
                                  .arg(path, self),
                          QStringLiteral("PidFile::exists(),%1,%2 = true").arg(path, self),
                          QStringLiteral("PidFile::unlock(),%1,%2").arg(path, self),
                          QStringLiteral("PidFile::exists(),%1,%2 = false (lock file not found)")
                                  .arg(path, self)}));
    QCOMPARE(strayFiles(QFileInfo(path).path(), {}), QStringList());
}

void tst_PidFile::secondProcessIsRefused()
{
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QVERIFY(pidFile.lock(false));
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const auto helper = startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                                     QStringLiteral("false"), QStringLiteral("false")},
                                    helperEnvironment());
    QVERIFY(helper);
    const QString helperPid = pidLine(helper->processId());
    QVERIFY(helper->waitForFinished(30000));
    QCOMPARE(helper->readAllStandardOutput(), QByteArray("not locked\n"));
    const QString prefix =
            QStringLiteral("PidFile::lock(force = false),%1,%2 ").arg(path, helperPid);
    QCOMPARE(QString::fromLocal8Bit(helper->readAllStandardError())
                     .split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({prefix + QStringLiteral("pid in file = ") + pidLine(::getpid()),
                          prefix + QStringLiteral("= false (file exists)")}));
    QCOMPARE(readFile(path), heldBy(::getpid()));
    QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
}

void tst_PidFile::deadHolderIsTakenOver_data()
{
    QTest::addColumn<bool>("writeHost");
    QTest::newRow("pid only") << false;
    QTest::newRow("pid and host") << true;
}

void tst_PidFile::deadHolderIsTakenOver()
{
    QFETCH(bool, writeHost);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString writeHostText = QLatin1String(writeHost ? "true" : "false");
    // The helper ends without unlocking, as a process that crashed would.
    const auto helper =
            startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                         QStringLiteral("false"), writeHostText, QStringLiteral("leave")},
                        helperEnvironment());
    QVERIFY(helper);
    const qint64 dead = helper->processId();
    QVERIFY(helper->waitForFinished(30000));
    QCOMPARE(helper->readAllStandardOutput(), QByteArray("locked\n"));
    QCOMPARE(withoutIdentity(readFile(path)),
             contentOf(dead, writeHost ? localHostName() : QString()));

    CapturedMessages debug(QtDebugMsg);
    PidFile pidFile(QStringLiteral("server.pid"), writeHost);
    QVERIFY(!pidFile.exists());
    QVERIFY(pidFile.lock(false));
    QCOMPARE(readFile(path), heldBy(::getpid(), writeHost ? localHostName() : QString()));
    const QString prefix =
            QStringLiteral("PidFile::lock(force = false),%1,%2 ").arg(path, pidLine(::getpid()));
    QCOMPARE(debug.texts,
             QStringList({QStringLiteral("PidFile::exists(),%1,%2 = false (lock file found but "
                                         "pid is dead)")
                                  .arg(path, pidLine(::getpid())),
                          prefix + QStringLiteral("pid in file = ") + pidLine(dead),
                          prefix + QStringLiteral("file exists but pid %1 is dead").arg(dead),
                          prefix + QStringLiteral("= true (file created)")}));
    QCOMPARE(strayFiles(QFileInfo(path).path(), {QStringLiteral("server.pid")}), QStringList());
}

void tst_PidFile::noPidIsNoHolder_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("writeHost");
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("held");
    // 0 and negative numbers would probe (or signal) process groups; none of these names a
    // process. Left unchanged for 10 s, the file has no live holder and is taken over.
    QTest::newRow("zero") << QByteArray("0\n") << false << 10 << false;
    QTest::newRow("minus one") << QByteArray("-1\n") << false << 10 << false;
    QTest::newRow("negative") << QByteArray("-4242\n") << false << 10 << false;
    QTest::newRow("not a number") << QByteArray("abc\n") << false << 10 << false;
    QTest::newRow("number and letters") << QByteArray("12abc\n") << false << 10 << false;
    QTest::newRow("space before") << QByteArray(" 1\n") << false << 10 << false;
    QTest::newRow("empty") << QByteArray() << false << 10 << false;
    QTest::newRow("beyond int") << QByteArray("99999999999\n") << false << 10 << false;
    // Wrapped into the range this would be pid 1, alive for ever, and the lock never taken.
    QTest::newRow("2^32 + 1") << QByteArray("4294967297\n") << false << 10 << false;
    QTest::newRow("zero, with a host") << QByteArray("0\nsomewhere-else\n") << true << 10 << false;
    QTest::newRow("empty, with host") << QByteArray() << true << 3600 << false;
    // Younger, it may be a holder's that has been created and not yet written.
    QTest::newRow("empty, 9 s old") << QByteArray() << false << 9 << true;
    QTest::newRow("empty, just made") << QByteArray() << false << 0 << true;
    QTest::newRow("empty, with host, 5 s old") << QByteArray() << true << 5 << true;
    QTest::newRow("not a number, 9 s old") << QByteArray("abc\n") << false << 9 << true;
    QTest::newRow("zero, 9 s old") << QByteArray("0\n") << false << 9 << true;
    QTest::newRow("empty, from the future") << QByteArray() << false << -60 << true;
}

void tst_PidFile::noPidIsNoHolder()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, writeHost);
    QFETCH(int, age);
    QFETCH(bool, held);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    PidFile pidFile(QStringLiteral("server.pid"), writeHost);
    writeFile(path, content);
    setAge(path, age);
    QCOMPARE(pidFile.exists(), held);
    QCOMPARE(pidFile.lock(false), !held);
    QCOMPARE(readFile(path),
             held ? content : heldBy(::getpid(), writeHost ? localHostName() : QString()));
    QCOMPARE(strayFiles(QFileInfo(path).path(), {QStringLiteral("server.pid")}), QStringList());
}

void tst_PidFile::otherUsersHolderIsAlive()
{
    // The helper runs as nobody, and the holder is a process of ours (root's): it can be seen
    // but not signalled from there.
    QVERIFY2(::geteuid() == 0, "needs root to run a helper as another user");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    QVERIFY2(!setpriv.isEmpty(), "setpriv (util-linux) is needed");
    const QString shared = directory->filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    const QString userDirectory = shared + QLatin1Char('/') + userName;
    QVERIFY(QDir().mkdir(userDirectory));
    QVERIFY(::chmod(QFile::encodeName(userDirectory).constData(), 0700) == 0);
    QVERIFY(::chown(QFile::encodeName(userDirectory).constData(), 65534, 65534) == 0);

    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(holder.waitForStarted(10000));
    const QString path = userDirectory + QStringLiteral("/server.pid");
    writeFile(path, contentOf(holder.processId()));

    QProcessEnvironment asNobody = helperEnvironment();
    asNobody.insert(QStringLiteral("TMPDIR"), shared);
    const QStringList prefix {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"),
                              QStringLiteral(ORVEX_PIDFILE_HELPER)};
    ProcessResult locking =
            runProgram(setpriv,
                       prefix +
                               QStringList {QStringLiteral("lock"), QStringLiteral("server.pid"),
                                            QStringLiteral("false"), QStringLiteral("false")},
                       asNobody);
    QVERIFY2(locking.finished && locking.exitCode == 0, locking.standardError.constData());
    QCOMPARE(locking.standardOutput, QByteArray("not locked\n"));
    QCOMPARE(readFile(path), contentOf(holder.processId()));
    ProcessResult asking =
            runProgram(setpriv,
                       prefix +
                               QStringList {QStringLiteral("exists"), QStringLiteral("server.pid"),
                                            QStringLiteral("false")},
                       asNobody);
    QCOMPARE(asking.standardOutput, QByteArray("true\n"));

    // The same helper takes the file over once the holder is gone.
    QVERIFY(signalChild(holder, SIGKILL));
    QVERIFY(holder.waitForFinished(10000));
    locking = runProgram(setpriv,
                         prefix +
                                 QStringList {QStringLiteral("lock"), QStringLiteral("server.pid"),
                                              QStringLiteral("false"), QStringLiteral("false")},
                         asNobody);
    QCOMPARE(locking.standardOutput, QByteArray("locked\n"));
    QDir(QStringLiteral("/tmp/") + userName).removeRecursively();
}

void tst_PidFile::otherHostsFileIsKept()
{
    QVERIFY2(::geteuid() == 0, "needs root for a host-name namespace");
    // The helper writes the file from a host-name namespace with another name, and ends
    // without unlocking: its pid is dead here, but it would not be on its own host.
    const ProcessResult written = runProgram(
            QStringLiteral("/usr/bin/unshare"),
            {QStringLiteral("-u"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("hostname other-node && exec \"$0\" lock server.pid false true leave"),
             QStringLiteral(ORVEX_PIDFILE_HELPER)},
            helperEnvironment());
    QVERIFY2(written.finished && written.exitCode == 0, written.standardError.constData());
    QCOMPARE(written.standardOutput, QByteArray("locked\n"));
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QByteArray content = readFile(path);
    QVERIFY2(content.split('\n').value(1) == "other-node", content.constData());
    QVERIFY(localHostName() != QLatin1String("other-node"));

    PidFile comparingHosts(QStringLiteral("server.pid"), true);
    QVERIFY(comparingHosts.exists());
    QVERIFY(!comparingHosts.lock(false));
    QCOMPARE(readFile(path), content);

    // Without host lines the pid alone counts, and it is dead here.
    PidFile pidOnly(QStringLiteral("server.pid"), false);
    QVERIFY(!pidOnly.exists());
    QVERIFY(pidOnly.lock(false));
    QCOMPARE(readFile(path), heldBy(::getpid()));
}

void tst_PidFile::companionLock_data()
{
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("taken");
    QTest::newRow("5 s old") << 5 << false;
    QTest::newRow("9 s old") << 9 << false;
    QTest::newRow("10 s old") << 10 << true;
    QTest::newRow("an hour old") << 3600 << true;
    QTest::newRow("from the future") << -60 << false;
}

void tst_PidFile::companionLock()
{
    QFETCH(int, age);
    QFETCH(bool, taken);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const qint64 dead = endedChildPid();
    PidFile pidFile(QStringLiteral("server.pid"), false);
    writeFile(path, contentOf(dead));
    const QString companion = path + QStringLiteral(".lock");
    writeFile(companion, QByteArray());
    setAge(companion, age);

    CapturedMessages debug(QtDebugMsg);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(pidFile.lock(false), taken);
    const QString prefix =
            QStringLiteral("PidFile::lock(force = false),%1,%2 ").arg(path, pidLine(::getpid()));
    if (taken) {
        // Removed, a second's pause, then the attempt again.
        QVERIFY(clock.elapsed() >= 900);
        QVERIFY(!QFile::exists(companion));
        QCOMPARE(readFile(path), heldBy(::getpid()));
        QCOMPARE(debug.texts,
                 QStringList({prefix + QStringLiteral("temporary lock file already exists"),
                              prefix + QStringLiteral("temporary lock file is old"),
                              prefix + QStringLiteral("pid in file = %1").arg(dead),
                              prefix + QStringLiteral("file exists but pid %1 is dead").arg(dead),
                              prefix + QStringLiteral("= true (file created)")}));
    } else {
        QVERIFY(QFile::exists(companion));
        QCOMPARE(readFile(path), contentOf(dead));
        QCOMPARE(debug.texts,
                 QStringList({prefix + QStringLiteral("temporary lock file already exists"),
                              prefix + QStringLiteral("= false (file exists)")}));
    }
    QCOMPARE(strayFiles(QFileInfo(path).path(),
                        {QStringLiteral("server.pid"), QStringLiteral("server.pid.lock")}),
             QStringList());
}

void tst_PidFile::companionNamesItsHolder_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("thisHost");
    QTest::addColumn<int>("age"); // seconds the companion is set back; 0: as written
    QTest::addColumn<bool>("taken");
    // A holder that died inside the companion leaves it behind: no need to wait for its age.
    QTest::newRow("a dead holder's, just made") << "dead" << true << 0 << true;
    QTest::newRow("a live holder's, just made") << "live" << true << 0 << false;
    QTest::newRow("another user's live holder's, just made") << "nobody's" << true << 0 << false;
    // Its pid has gone to a process that started after the companion was written.
    QTest::newRow("a reused pid, 8 s old") << "live" << true << 8 << true;
    // Another host's holder cannot be probed: it goes by its age, as companions always did.
    QTest::newRow("another host's, 5 s old") << "dead" << false << 5 << false;
    QTest::newRow("another host's, 10 s old") << "dead" << false << 10 << true;
}

// The companion names its holder, with this host's name, and is judged by whether that holder
// lives rather than by its age.
void tst_PidFile::companionNamesItsHolder()
{
    QFETCH(QString, holder);
    QFETCH(bool, thisHost);
    QFETCH(int, age);
    QFETCH(bool, taken);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString companion = path + QStringLiteral(".lock");
    PidFile pidFile(QStringLiteral("server.pid"), false);
    const qint64 deadHolder = endedChildPid();
    writeFile(path, contentOf(deadHolder));
    std::unique_ptr<QProcess> sleeper;
    qint64 pid = endedChildPid();
    if (holder != QLatin1String("dead")) {
        sleeper = startSleeper(holder == QLatin1String("nobody's"));
        QVERIFY(sleeper);
        pid = sleeper->processId();
    }
    writeFile(companion, contentOf(pid, thisHost ? localHostName() : QStringLiteral("other-node")));
    if (age != 0)
        setAge(companion, age);

    CapturedMessages debug(QtDebugMsg);
    QCOMPARE(pidFile.lock(false), taken);
    const QString prefix =
            QStringLiteral("PidFile::lock(force = false),%1,%2 ").arg(path, pidLine(::getpid()));
    if (!taken) {
        QCOMPARE(readFile(companion),
                 contentOf(pid, thisHost ? localHostName() : QStringLiteral("other-node")));
        QCOMPARE(readFile(path), contentOf(deadHolder));
        QCOMPARE(debug.texts,
                 QStringList({prefix + QStringLiteral("temporary lock file already exists"),
                              prefix + QStringLiteral("= false (file exists)")}));
        return;
    }
    QVERIFY(!QFile::exists(companion));
    QCOMPARE(readFile(path), heldBy(::getpid()));
    const QString judged = thisHost
            ? QStringLiteral("temporary lock file exists but pid %1 is dead").arg(pid)
            : QStringLiteral("temporary lock file is old");
    QCOMPARE(debug.texts,
             QStringList({prefix + QStringLiteral("temporary lock file already exists"),
                          prefix + judged,
                          prefix + QStringLiteral("pid in file = %1").arg(deadHolder),
                          prefix + QStringLiteral("file exists but pid %1 is dead").arg(deadHolder),
                          prefix + QStringLiteral("= true (file created)")}));
    QCOMPARE(strayFiles(QFileInfo(path).path(), {QStringLiteral("server.pid")}), QStringList());
}

void tst_PidFile::stalledHolderKeepsItsCompanion_data()
{
    QTest::addColumn<bool>("peerJudgesByAge");
    QTest::newRow("a peer of this version") << false;
    // As processes of older versions do: an empty companion of theirs, and ours taken for
    // stale once 9 s have passed.
    QTest::newRow("a peer that judges the companion by its age") << true;
}

// A holder held up inside the companion lock for longer than a companion's age limit (stopped
// with SIGSTOP just before it replaces a stale file, as a debugger or heavy swapping would hold
// it) keeps the companion from every peer that reads it. One that takes it anyway, and the file
// with it, keeps the file: the held-up holder sees that its companion is gone and gives back.
// Either way one process holds the name.
void tst_PidFile::stalledHolderKeepsItsCompanion()
{
    QFETCH(bool, peerJudgesByAge);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString companion = path + QStringLiteral(".lock");
    PidFile peer(QStringLiteral("server.pid"), false);
    const qint64 dead = endedChildPid();
    writeFile(path, contentOf(dead));
    const auto stalled = startHelper({QStringLiteral("stalled"), QStringLiteral("server.pid")},
                                     helperEnvironment());
    QVERIFY(stalled);
    // Whatever fails below, the helper is not left stopped.
    const auto resume = qScopeGuard([&] { signalChild(*stalled, SIGCONT); });
    QVERIFY(stalled->waitForReadyRead(30000));
    QCOMPARE(stalled->readLine(), QByteArray("stopping\n"));
    QTRY_COMPARE_WITH_TIMEOUT(processState(stalled->processId()), 'T', 10000);
    QCOMPARE(readFile(companion), heldBy(stalled->processId(), localHostName()));

    if (!peerJudgesByAge) {
        // Held up for longer than an empty companion may be.
        QTRY_VERIFY_WITH_TIMEOUT(ageOf(companion) > 9, 15000);
        CapturedMessages debug(QtDebugMsg);
        QVERIFY(!peer.lock(false));
        const QString prefix = QStringLiteral("PidFile::lock(force = false),%1,%2 ")
                                       .arg(path, pidLine(::getpid()));
        QCOMPARE(debug.texts,
                 QStringList({prefix + QStringLiteral("temporary lock file already exists"),
                              prefix + QStringLiteral("= false (file exists)")}));
        QCOMPARE(readFile(path), contentOf(dead));
    } else {
        // The older peer's take-over: the companion removed as left behind, one of its own made
        // (empty), the stale file replaced, its companion removed.
        QVERIFY(QFile::remove(companion));
        writeFile(companion, QByteArray());
        const QString written = path + QStringLiteral(".peer");
        writeFile(written, contentOf(::getpid()));
        QCOMPARE(::rename(QFile::encodeName(written).constData(),
                          QFile::encodeName(path).constData()),
                 0);
        QVERIFY(QFile::remove(companion));
    }
    const ino_t before = inodeOf(path);
    QVERIFY(signalChild(*stalled, SIGCONT));
    QVERIFY(stalled->waitForReadyRead(30000));
    if (peerJudgesByAge) {
        QCOMPARE(stalled->readLine(), QByteArray("not locked\n"));
        // The peer's own file, back in its place.
        QCOMPARE(readFile(path), contentOf(::getpid()));
        QCOMPARE(inodeOf(path), before);
    } else {
        QCOMPARE(stalled->readLine(), QByteArray("locked\n"));
        QCOMPARE(readFile(path), heldBy(stalled->processId()));
    }
    QVERIFY(!QFile::exists(companion));
    stalled->closeWriteChannel();
    QVERIFY(stalled->waitForFinished(30000));
    QCOMPARE(stalled->exitCode(), 0);
    QCOMPARE(strayFiles(QFileInfo(path).path(),
                        peerJudgesByAge ? QStringList {QStringLiteral("server.pid")}
                                        : QStringList()),
             QStringList());
}

// A holder held up inside its companion has it taken by a peer that judges companions by their
// age (an older version's, or one on another host), replaces the stale file, finds the companion
// gone and gives the file back; just then the peer, which has found the same file stale, puts its
// own in place. The give-back must take out only its own file: the peer's stays, the one holder.
void tst_PidFile::givenBackWhileAnotherTakesOver()
{
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString companion = path + QStringLiteral(".lock");
    const qint64 dead = endedChildPid();
    writeFile(path, contentOf(dead));
    const auto stalled = startHelper({QStringLiteral("given-back"), QStringLiteral("server.pid")},
                                     helperEnvironment());
    QVERIFY(stalled);
    const auto resume = qScopeGuard([&] { signalChild(*stalled, SIGCONT); });
    QVERIFY(stalled->waitForReadyRead(30000));
    QCOMPARE(stalled->readLine(), QByteArray("stopping\n"));
    QTRY_COMPARE_WITH_TIMEOUT(processState(stalled->processId()), 'T', 10000);
    // The peer takes the companion for left behind and makes its own (empty, as older versions
    // do), and reads the stale file.
    QVERIFY(QFile::remove(companion));
    writeFile(companion, QByteArray());
    QVERIFY(signalChild(*stalled, SIGCONT));
    QVERIFY(stalled->waitForReadyRead(30000));
    QCOMPARE(stalled->readLine(), QByteArray("giving back\n"));
    QTRY_COMPARE_WITH_TIMEOUT(processState(stalled->processId()), 'T', 10000);
    // The peer's own file exchanged into place, what was there removed, its companion let go.
    const QString written = path + QStringLiteral(".peer");
    writeFile(written, contentOf(::getpid()));
    const ino_t peers = inodeOf(written);
    QCOMPARE(::renameat2(AT_FDCWD, QFile::encodeName(written).constData(), AT_FDCWD,
                         QFile::encodeName(path).constData(), RENAME_EXCHANGE),
             0);
    QVERIFY(QFile::remove(written));
    QVERIFY(QFile::remove(companion));
    QVERIFY(signalChild(*stalled, SIGCONT));
    QVERIFY(stalled->waitForReadyRead(30000));
    QCOMPARE(stalled->readLine(), QByteArray("not locked\n"));
    QCOMPARE(readFile(path), contentOf(::getpid()));
    QCOMPARE(inodeOf(path), peers);
    stalled->closeWriteChannel();
    QVERIFY(stalled->waitForFinished(30000));
    QCOMPARE(stalled->exitCode(), 0);
    QCOMPARE(strayFiles(QFileInfo(path).path(), {QStringLiteral("server.pid")}), QStringList());
}

void tst_PidFile::reusedPid_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<int>("age");      // seconds the file is set back; 0: written after the start
    QTest::addColumn<QString>("host"); // null: no host lines; "this": this host's name
    QTest::addColumn<bool>("held");
    QTest::newRow("a process that started after the file was written")
            << false << 60 << QString() << false;
    QTest::newRow("the same, with this host's name") << false << 60 << "this" << false;
    QTest::newRow("another user's process that started after the file was written")
            << true << 60 << QString() << false;
    QTest::newRow("a process that started before the file was written")
            << false << 0 << QString() << true;
    QTest::newRow("another user's process that started before") << true << 0 << QString() << true;
    // Within the margin a clock stepped forward a little is allowed.
    QTest::newRow("a process that started a second after") << false << 1 << QString() << true;
    // Another host's file names a process there, not the one of that number here.
    QTest::newRow("another host's file") << false << 60 << "other-node" << true;
}

// After its holder is killed, the pid of a pid file may go to a new process: one that started
// after the file was written is not its holder, and the file is taken over.
void tst_PidFile::reusedPid()
{
    QFETCH(bool, asNobody);
    QFETCH(int, age);
    QFETCH(QString, host);
    QFETCH(bool, held);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const bool writeHost = !host.isNull();
    const QString hostLine = host == QLatin1String("this") ? localHostName() : host;
    PidFile pidFile(QStringLiteral("server.pid"), writeHost);
    const auto sleeper = startSleeper(asNobody);
    QVERIFY(sleeper);
    const QByteArray content = contentOf(sleeper->processId(), hostLine);
    writeFile(path, content);
    if (age != 0)
        setAge(path, age);
    QCOMPARE(pidFile.exists(), held);
    QCOMPARE(pidFile.lock(false), !held);
    QCOMPARE(readFile(path), held ? content : heldBy(::getpid(), writeHost ? hostLine : QString()));
    QCOMPARE(strayFiles(QFileInfo(path).path(), {QStringLiteral("server.pid")}), QStringList());
}

void tst_PidFile::hiddenProcessOfAnotherUser_data()
{
    QTest::addColumn<int>("hidepid");   // /proc's option
    QTest::addColumn<QString>("owner"); // of the file left behind; "older": the victim's, as
                                        // older versions write it (the pid alone)
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("visible") << 0 << "victim" << QByteArray("locked\n");
    // Another user's process answers EPERM and cannot be looked at: in the user's private
    // directory, a file the user's holder made names none of that user's processes.
    QTest::newRow("hidden") << 2 << "victim" << QByteArray("locked\n");
    QTest::newRow("hidden, its directories there but closed")
            << 1 << "victim" << QByteArray("locked\n");
    // A file someone else made there (root) may name a holder of theirs: it is kept.
    QTest::newRow("hidden, an older version's file") << 2 << "older" << QByteArray("locked\n");
    QTest::newRow("hidden, a file of root's") << 2 << "root" << QByteArray("not locked\n");
}

// A holder (not root) crashes, and its pid goes to a process of another user while /proc hides
// other users' processes (hidepid): the pid cannot be looked at, only probed, and kill() answers
// that the process exists. The name must not stay locked for as long as that process runs. Each
// row in its own pid namespace, with a /proc of its own.
void tst_PidFile::hiddenProcessOfAnotherUser()
{
    QFETCH(int, hidepid);
    QFETCH(QString, owner);
    QFETCH(QByteArray, outcome);
    QVERIFY2(::geteuid() == 0, "needs root for namespaces and other users");
    constexpr uid_t victim = 4243;
    const QString temporary = directory->filePath(QStringLiteral("victim"));
    QVERIFY(QDir().mkdir(temporary));
    QVERIFY(::chown(QFile::encodeName(temporary).constData(), victim, victim) == 0);
    QProcessEnvironment environment = helperEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), temporary);
    const ProcessResult result = runProgram(
            QStringLiteral("/usr/bin/unshare"),
            {QStringLiteral("--fork"), QStringLiteral("--pid"), QStringLiteral("--kill-child"),
             QStringLiteral("--mount"), QStringLiteral("--mount-proc"), QStringLiteral("sh"),
             QStringLiteral("-ec"),
             QStringLiteral("mount -o remount,hidepid=\"$1\" /proc\n"
                            "V=\"setpriv --reuid=$4 --regid=$4 --clear-groups --\"\n"
                            "$V \"$0\" lock server.pid false false leave < /dev/null > /dev/null\n"
                            "pid=$(head -n 1 \"$2/server.pid\")\n"
                            "[ \"$3\" != root ] || chown 0:0 \"$2/server.pid\"\n"
                            "[ \"$3\" != older ] || $V sh -c 'echo \"$1\" > \"$2\"' - \"$pid\" "
                            "\"$2/server.pid\"\n"
                            "chmod 0644 \"$2/server.pid\"\n"
                            "echo $((pid - 1)) > /proc/sys/kernel/ns_last_pid\n"
                            "setpriv --reuid=65534 --regid=65534 --clear-groups -- sleep 60 &\n"
                            "[ $! = \"$pid\" ] || { echo \"pid $! instead of $pid\"; exit 9; }\n"
                            "$V \"$0\" lock server.pid false false < /dev/null\n"
                            "$V \"$0\" exists server.pid false < /dev/null"),
             QStringLiteral(ORVEX_PIDFILE_HELPER), QString::number(hidepid),
             temporary + QLatin1Char('/') + userName, owner, QString::number(victim)},
            environment);
    QVERIFY2(result.finished && result.exitCode == 0,
             (result.standardOutput + result.standardError).constData());
    QCOMPARE(result.standardOutput,
             outcome + (outcome == "locked\n" ? QByteArray("false\n") : QByteArray("true\n")));
}

void tst_PidFile::endedHolder_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("held");
    // Killed, and not yet reaped by its parent: its pid is kept until then, but nothing runs.
    QTest::newRow("a zombie") << "killed" << false;
    QTest::newRow("a zombie, its file as older versions write it") << "killed, older file" << false;
    // The first thread shows as a zombie once it has ended; the process runs on in the others.
    QTest::newRow("its first thread ended, another runs") << "leader-exits" << true;
}

void tst_PidFile::endedHolder()
{
    QFETCH(QString, holder);
    QFETCH(bool, held);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    // Started by hand, not through QProcess, which would reap it at once.
    int input[2];
    int output[2];
    QVERIFY(::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0);
    const QByteArray helper = QByteArrayLiteral(ORVEX_PIDFILE_HELPER);
    const bool killed = holder.startsWith(QLatin1String("killed"));
    const QByteArray mode = killed ? "lock" : "leader-exits";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        if (mode == "lock")
            ::execl(helper.constData(), helper.constData(), "lock", "server.pid", "false", "false",
                    "hold", static_cast<char *>(nullptr));
        else
            ::execl(helper.constData(), helper.constData(), "leader-exits", "server.pid",
                    static_cast<char *>(nullptr));
        ::_exit(127);
    }
    QVERIFY(child > 0);
    ::close(input[0]);
    ::close(output[1]);
    const auto end = qScopeGuard([&] {
        ::kill(child, SIGKILL);
        ::close(input[1]);
        ::close(output[0]);
        ::waitpid(child, nullptr, 0);
    });
    char said[16] = {};
    QCOMPARE(::read(output[0], said, sizeof said - 1), ssize_t(7));
    QCOMPARE(QByteArray(said), QByteArray("locked\n"));
    // The first thread may have ended already, and with it the way to its namespaces.
    QCOMPARE(readFile(path).split('\n').value(0), QByteArray::number(child));
    if (holder == QLatin1String("killed, older file"))
        writeFile(path, contentOf(child));
    const QByteArray written = readFile(path);
    PidFile contender(QStringLiteral("server.pid"), false);
    QVERIFY(contender.exists());
    if (killed)
        QCOMPARE(::kill(child, SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(processState(child), 'Z', 10000);
    QCOMPARE(contender.exists(), held);
    QCOMPARE(contender.lock(false), !held);
    QCOMPARE(readFile(path), held ? written : heldBy(::getpid()));
}

void tst_PidFile::pidNamespaces_data()
{
    QTest::addColumn<QString>("holder"); // where: "here" or "inside" a pid namespace of its own
    QTest::addColumn<bool>("writeHost");
    QTest::addColumn<QString>("then"); // what the holder does: "hold", or "leave" (crashes)
    QTest::addColumn<bool>("ownProc"); // the namespace has a /proc of its own
    // A pid read in another pid namespace names another process there (1, often): probed here it
    // says nothing of the holder.
    QTest::newRow("held here, a contender inside") << "here" << true << "hold" << true;
    QTest::newRow("held here, a contender inside, without host lines")
            << "here" << false << "hold" << true;
    // Its /proc shows the processes outside, and its own pid is not among them.
    QTest::newRow("held here, a contender inside that sees this /proc")
            << "here" << true << "hold" << false;
    QTest::newRow("held inside, a contender here") << "inside" << true << "hold" << true;
    // As a file of another host's: kept, for its holder cannot be probed from here.
    QTest::newRow("left inside by a holder that crashed") << "inside" << true << "leave" << true;
}

// Processes of the same user and host in different pid namespaces (a container with its own pid
// namespace, sharing the directory): a file is judged only where its pid means what it meant to
// its holder.
void tst_PidFile::pidNamespaces()
{
    QFETCH(QString, holder);
    QFETCH(bool, writeHost);
    QFETCH(QString, then);
    QFETCH(bool, ownProc);
    QVERIFY2(::geteuid() == 0, "needs root for pid namespaces");
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString hostFlag = writeHost ? QStringLiteral("true") : QStringLiteral("false");
    const QStringList inside = QStringList {QStringLiteral("--fork"), QStringLiteral("--pid"),
                                            QStringLiteral("--kill-child")} +
            (ownProc ? QStringList {QStringLiteral("--mount"), QStringLiteral("--mount-proc")}
                     : QStringList()) +
            QStringList {QStringLiteral(ORVEX_PIDFILE_HELPER)};
    const QStringList locking {QStringLiteral("lock"), QStringLiteral("server.pid"),
                               QStringLiteral("false"), hostFlag};
    auto holding = std::make_unique<QProcess>();
    holding->setProcessEnvironment(helperEnvironment());
    if (holder == QLatin1String("here"))
        holding->start(QStringLiteral(ORVEX_PIDFILE_HELPER), locking + QStringList {then});
    else
        holding->start(QStringLiteral("/usr/bin/unshare"), inside + locking + QStringList {then});
    QVERIFY(holding->waitForStarted(10000));
    QVERIFY(holding->waitForReadyRead(30000));
    QCOMPARE(holding->readLine(), QByteArray("locked\n"));
    const QByteArray written = readFile(path);
    const ProcessResult contending = holder == QLatin1String("here")
            ? runProgram(QStringLiteral("/usr/bin/unshare"), inside + locking, helperEnvironment())
            : runProgram(QStringLiteral(ORVEX_PIDFILE_HELPER), locking, helperEnvironment());
    QVERIFY2(contending.finished && contending.exitCode == 0, contending.standardError.constData());
    QCOMPARE(contending.standardOutput, QByteArray("not locked\n"));
    QCOMPARE(readFile(path), written);
    PidFile asking(QStringLiteral("server.pid"), writeHost);
    QVERIFY(asking.exists());
    holding->closeWriteChannel();
    QVERIFY(holding->waitForFinished(30000));
}

void tst_PidFile::clockStepped_data()
{
    QTest::addColumn<int>("step"); // seconds
    QTest::newRow("5 s forward") << 5;
    QTest::newRow("an hour forward") << 3600;
    QTest::newRow("an hour back") << -3600;
}

// The wall clock is stepped (by NTP, by hand) while a holder runs: to a peer started after, the
// holder seems to have started as much later, after its file was written. It keeps the name.
void tst_PidFile::clockStepped()
{
    QFETCH(int, step);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const auto holder =
            startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                         QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("hold")},
                        helperEnvironment());
    QVERIFY(holder);
    QVERIFY(holder->waitForReadyRead(30000));
    QCOMPARE(holder->readLine(), QByteArray("locked\n"));
    QProcessEnvironment stepped = helperEnvironment();
    stepped.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(ORVEX_CLOCKSTEP));
    stepped.insert(QStringLiteral("ORVEX_CLOCK_STEP"), QString::number(step));
    const ProcessResult locking = runProgram(QStringLiteral(ORVEX_PIDFILE_HELPER),
                                             {QStringLiteral("lock"), QStringLiteral("server.pid"),
                                              QStringLiteral("false"), QStringLiteral("false")},
                                             stepped);
    QVERIFY2(locking.finished && locking.exitCode == 0, locking.standardError.constData());
    QCOMPARE(locking.standardOutput, QByteArray("not locked\n"));
    const ProcessResult asking = runProgram(
            QStringLiteral(ORVEX_PIDFILE_HELPER),
            {QStringLiteral("exists"), QStringLiteral("server.pid"), QStringLiteral("false")},
            stepped);
    QCOMPARE(asking.standardOutput, QByteArray("true\n"));
    QCOMPARE(readFile(path), heldBy(holder->processId()));
    holder->closeWriteChannel();
    QVERIFY(holder->waitForFinished(30000));
    QVERIFY(!QFile::exists(path));
}

void tst_PidFile::holderLine_data()
{
    QTest::addColumn<QString>("line"); // line 3 of a live process's file, changed so
    QTest::addColumn<int>("age");      // seconds the file is set back
    QTest::addColumn<bool>("held");
    // The process that wrote it, known by its start whatever the file's time says.
    QTest::newRow("its own, the file an hour old") << "own" << 3600 << true;
    QTest::newRow("another start: a reused pid, the file just written") << "start" << 0 << false;
    // Nothing this host can read exactly: judged by the file's time, as older versions' files.
    QTest::newRow("another boot, just written") << "boot" << 0 << true;
    QTest::newRow("another boot, an hour old") << "boot" << 3600 << false;
    QTest::newRow("another time namespace, just written") << "timens" << 0 << true;
    QTest::newRow("another time namespace, an hour old") << "timens" << 3600 << false;
    // Its pid names another process here, or none: kept, as another host's file.
    QTest::newRow("another pid namespace, an hour old") << "pidns" << 3600 << true;
    QTest::newRow("a line that means nothing, just written") << "nothing" << 0 << true;
    QTest::newRow("a line that means nothing, an hour old") << "nothing" << 3600 << false;
    QTest::newRow("the start said twice, an hour old") << "twice" << 3600 << false;
    // Later versions may say more; what this one knows still counts.
    QTest::newRow("a field of a later version, the file an hour old") << "later" << 3600 << true;
}

// Line 3 of a pid file: what tells its holder from any other process with its pid.
void tst_PidFile::holderLine()
{
    QFETCH(QString, line);
    QFETCH(int, age);
    QFETCH(bool, held);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    PidFile pidFile(QStringLiteral("server.pid"), false);
    const auto sleeper = startSleeper(false);
    QVERIFY(sleeper);
    QByteArray third = processLine(sleeper->processId());
    QVERIFY2(third.contains(" start="), third.constData());
    const QByteArray start = third.mid(third.indexOf(" start=") + 7);
    if (line == QLatin1String("start"))
        third.replace(" start=" + start, " start=" + QByteArray::number(start.toULongLong() + 1));
    else if (line == QLatin1String("boot"))
        third = "boot=00000000-0000-0000-0000-000000000000" + third.mid(third.indexOf(' '));
    else if (line == QLatin1String("pidns"))
        third.replace(" pidns=", " pidns=1");
    else if (line == QLatin1String("timens"))
        third.replace(" timens=", " timens=1");
    else if (line == QLatin1String("nothing"))
        third = "boot=";
    else if (line == QLatin1String("twice"))
        third += " start=" + start;
    else if (line == QLatin1String("later"))
        third += " cgroup=/user.slice";
    const QByteArray content = QByteArray::number(sleeper->processId()) + "\n\n" + third + '\n';
    writeFile(path, content);
    setAge(path, age);
    QCOMPARE(pidFile.exists(), held);
    QCOMPARE(pidFile.lock(false), !held);
    QCOMPARE(readFile(path), held ? content : heldBy(::getpid()));
}

void tst_PidFile::staleCompanionReplacedMeanwhile()
{
    // A process judges the companion stale; before it removes it, another process removes it too
    // and a third puts a fresh one there. The fresh one must stay, and stay the same file.
    const QString companion = pidFilePath(QStringLiteral("server.pid.lock"));
    writeFile(companion, QByteArray());
    setAge(companion, 60);
    const PidFile::Identity identity = PidFile::currentIdentity(companion);

    // Kept under another name, so that the fresh file cannot reuse its inode.
    const QString kept = companion + QStringLiteral(".judged");
    QVERIFY(QFile::rename(companion, kept));
    writeFile(companion, QByteArray("fresh"));
    const ino_t fresh = inodeOf(companion);

    QCOMPARE(PidFile::removeIfUnchanged(companion, identity), PidFile::Removal::Changed);
    QCOMPARE(inodeOf(companion), fresh);
    QCOMPARE(readFile(companion), QByteArray("fresh"));
    QVERIFY(QFile::exists(kept));
    QCOMPARE(strayFiles(
                     QFileInfo(companion).path(),
                     {QStringLiteral("server.pid.lock"), QStringLiteral("server.pid.lock.judged")}),
             QStringList());

    // The same inode whose time has been set anew (a companion made again in place) is not
    // the file judged either.
    QVERIFY(QFile::remove(companion));
    QVERIFY(QFile::rename(kept, companion));
    setAge(companion, 1);
    QCOMPARE(PidFile::removeIfUnchanged(companion, identity), PidFile::Removal::Changed);
    QVERIFY(QFile::exists(companion));
}

void tst_PidFile::removalOfAnUnchangedOrMissingFile()
{
    const QString file = pidFilePath(QStringLiteral("server.pid.lock"));
    writeFile(file, QByteArray());
    const PidFile::Identity identity = PidFile::currentIdentity(file);
    QCOMPARE(PidFile::removeIfUnchanged(file, identity), PidFile::Removal::Removed);
    QVERIFY(!QFile::exists(file));
    QCOMPARE(PidFile::removeIfUnchanged(file, identity), PidFile::Removal::Gone);
    QCOMPARE(strayFiles(QFileInfo(file).path(), {}), QStringList());
}

void tst_PidFile::forceOverwritesAndOwnerKeepsHands_off()
{
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QVERIFY(pidFile.lock(false));
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const auto helper =
            startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                         QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("hold")},
                        helperEnvironment());
    QVERIFY(helper);
    QVERIFY(helper->waitForReadyRead(30000));
    QCOMPARE(helper->readLine(), QByteArray("locked\n"));
    QCOMPARE(readFile(path), heldBy(helper->processId()));
    // The file is the helper's now: this object's unlock must leave it alone.
    pidFile.unlock();
    QVERIFY(!pidFile.isLocked());
    QCOMPARE(readFile(path), heldBy(helper->processId()));
    helper->closeWriteChannel();
    QVERIFY(helper->waitForFinished(30000));
    QCOMPARE(helper->exitCode(), 0);
    QVERIFY(!QFile::exists(path));
}

void tst_PidFile::unlockWithoutTheLock()
{
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    auto holder = std::make_unique<PidFile>(QStringLiteral("server.pid"), false);
    QVERIFY(holder->lock(false));
    {
        PidFile other(QStringLiteral("server.pid"), false);
        QVERIFY(!other.lock(false));
        other.unlock();
        QVERIFY(!other.isLocked());
        QCOMPARE(readFile(path), heldBy(::getpid()));
    }
    QCOMPARE(readFile(path), heldBy(::getpid()));
    holder->unlock();
    QVERIFY(!QFile::exists(path));
    // After unlock a new holder's file is not removed by the old object going.
    PidFile next(QStringLiteral("server.pid"), false);
    QVERIFY(next.lock(false));
    holder.reset();
    QCOMPARE(readFile(path), heldBy(::getpid()));
}

void tst_PidFile::fiftyProcessesRace()
{
    // Fifty processes, twenty rounds, one pid file a round. Half the rounds start without a
    // file, the others with a stale one (its pid is dead), and two of those also with an old
    // companion lock: the processes race through the creation, the take-over and the removal of
    // the companion.
    const int processes = 50;
    const int rounds = 20;
    const QString winners = directory->filePath(QStringLiteral("winners"));
    QVERIFY(QDir().mkdir(winners));
    const qint64 dead = endedChildPid();
    QStringList expectedNames;
    for (int round = 0; round < rounds; ++round) {
        const QString name = QStringLiteral("race-%1").arg(round);
        if (round % 2 == 1)
            writeFile(pidFilePath(name), contentOf(dead));
        if (round == 5 || round == 13) {
            writeFile(pidFilePath(name + QStringLiteral(".lock")), QByteArray());
            setAge(pidFilePath(name + QStringLiteral(".lock")), 60);
        }
        expectedNames << name;
    }
    QProcessEnvironment quiet = helperEnvironment();
    quiet.remove(QStringLiteral("ORVEX_PIDFILE_DEBUG"));
    std::vector<std::unique_ptr<QProcess>> helpers;
    for (int i = 0; i < processes; ++i) {
        helpers.push_back(startHelper(
                {QStringLiteral("race"), QStringLiteral("race"), QString::number(rounds), winners},
                quiet));
        QVERIFY(helpers.back());
    }
    const QByteArray start = QByteArray::number(QDateTime::currentMSecsSinceEpoch() + 1000) + '\n';
    for (auto &helper : helpers) {
        helper->write(start);
        QVERIFY(helper->waitForBytesWritten(10000));
    }
    int wins = 0;
    for (auto &helper : helpers) {
        QVERIFY(helper->waitForReadyRead(120000));
        const QByteArray line = helper->readLine().trimmed();
        QVERIFY2(line.startsWith("done "), line.constData());
        wins += line.mid(5).toInt();
    }
    QCOMPARE(wins, rounds);
    QCOMPARE(QDir(winners).entryList(QDir::Files).size(), rounds);
    // Every file names its one holder, still running.
    for (int round = 0; round < rounds; ++round) {
        const QByteArray content = readFile(pidFilePath(expectedNames.at(round)));
        QVERIFY(content != contentOf(dead));
        QVERIFY(::kill(content.split('\n').value(0).toInt(), 0) == 0);
    }
    QCOMPARE(strayFiles(QFileInfo(pidFilePath(QStringLiteral("x"))).path(), expectedNames),
             QStringList());
    for (auto &helper : helpers)
        helper->closeWriteChannel();
    for (auto &helper : helpers) {
        QVERIFY(helper->waitForFinished(30000));
        QCOMPARE(helper->exitCode(), 0);
    }
    QCOMPARE(strayFiles(QFileInfo(pidFilePath(QStringLiteral("x"))).path(), {}), QStringList());
}

void tst_PidFile::companionMovedMeanwhile()
{
    // While this process holds the companion lock, another one judges it stale (a clock set
    // wrong, a pause), moves it aside and puts it back: for that moment a third process could
    // have come in. The companion is not the one it was, so the attempt is given up.
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const qint64 dead = endedChildPid();
    PidFile pidFile(QStringLiteral("server.pid"), false);
    writeFile(path, contentOf(dead));
    int calls = 0;
    PidFile::insideCompanionLock = [&calls](const QString &companion) {
        ++calls;
        const QString aside = companion + QStringLiteral(".aside");
        QVERIFY(QFile::rename(companion, aside));
        QVERIFY(::link(QFile::encodeName(aside).constData(),
                       QFile::encodeName(companion).constData()) == 0);
        QVERIFY(QFile::remove(aside));
    };
    const bool locked = pidFile.lock(false);
    PidFile::insideCompanionLock = nullptr;
    QCOMPARE(calls, 1);
    QVERIFY(!locked);
    QCOMPARE(readFile(path), contentOf(dead));
    // Left alone, the next attempt takes the file over.
    QVERIFY(pidFile.lock(false));
    QCOMPARE(readFile(path), heldBy(::getpid()));
}

void tst_PidFile::vanishedHolder_data()
{
    QTest::addColumn<bool>("newcomer");
    QTest::newRow("nobody came") << false;
    QTest::newRow("a newcomer made the file") << true;
}

void tst_PidFile::vanishedHolder()
{
    // The file is there when this process first tries, and its holder lets it go before it is
    // read: the path is free, and another process may take it meanwhile without the companion
    // (an exclusive creation needs none). Its file must never be replaced: two holders.
    QFETCH(bool, newcomer);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const qint64 other = ::getppid();
    PidFile pidFile(QStringLiteral("server.pid"), false);
    writeFile(path, contentOf(::getppid()));
    PidFile::beforeReadingHolder = [](const QString &file) { QVERIFY(QFile::remove(file)); };
    PidFile::insideCompanionLock = [&](const QString &) {
        if (newcomer)
            writeFile(path, contentOf(other));
    };
    const bool locked = pidFile.lock(false);
    PidFile::beforeReadingHolder = nullptr;
    PidFile::insideCompanionLock = nullptr;
    QCOMPARE(locked, !newcomer);
    QCOMPARE(readFile(path), newcomer ? contentOf(other) : heldBy(::getpid()));
}

void tst_PidFile::forcedLockSurvivesUnlocks()
{
    // One process takes the lock and lets it go as fast as it can; another forces the lock
    // again and again and looks at its file each time. The first one's unlock, deciding that the
    // file is no longer its own, must never remove the other's file that has just replaced it.
    QProcessEnvironment quiet = helperEnvironment();
    quiet.remove(QStringLiteral("ORVEX_PIDFILE_DEBUG"));
    auto churn = startHelper(
            {QStringLiteral("churn"), QStringLiteral("server.pid"), QStringLiteral("100000")},
            quiet);
    QVERIFY(churn);
    const ProcessResult forcing = runProgram(
            QStringLiteral(ORVEX_PIDFILE_HELPER),
            {QStringLiteral("force"), QStringLiteral("server.pid"), QStringLiteral("2000")}, quiet,
            QString(), 120000);
    QVERIFY(signalChild(*churn, SIGKILL));
    QVERIFY(churn->waitForFinished(10000));
    QVERIFY2(forcing.finished && forcing.exitCode == 0, forcing.standardError.constData());
    QCOMPARE(forcing.standardOutput, QByteArray("lost 0\n"));
}

void tst_PidFile::forkedChildLeavesTheLock()
{
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QVERIFY(pidFile.lock(false));
    // A child forked while the lock is held has a copy of the object, not the lock.
    const pid_t child = ::fork();
    if (child == 0) {
        pidFile.unlock();
        ::_exit(QFile::exists(path) ? 0 : 1);
    }
    QVERIFY(child > 0);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(pidFile.isLocked());
    QCOMPARE(readFile(path), heldBy(::getpid()));
}

// A child forked after its parent has written a file is another process, with its own start:
// what it writes as a holder names it, and it keeps the name while it lives.
void tst_PidFile::forkedChildHoldsAsItself()
{
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    PidFile parents(QStringLiteral("parent.pid"), false);
    QVERIFY(parents.lock(false));
    int toChild[2];
    int fromChild[2];
    QVERIFY(::pipe2(toChild, O_CLOEXEC) == 0 && ::pipe2(fromChild, O_CLOEXEC) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // Its start differs from its parent's by a tick at least.
        ::usleep(20000);
        PidFile own(QStringLiteral("server.pid"), false);
        const char locked = own.lock(false) ? 'y' : 'n';
        char done;
        ::_exit(::write(fromChild[1], &locked, 1) == 1 && ::read(toChild[0], &done, 1) >= 0 ? 0
                                                                                            : 1);
    }
    QVERIFY(child > 0);
    ::close(fromChild[1]);
    ::close(toChild[0]);
    const auto end = qScopeGuard([&] {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::waitpid(child, nullptr, 0);
    });
    char locked = 0;
    QCOMPARE(::read(fromChild[0], &locked, 1), ssize_t(1));
    QCOMPARE(locked, 'y');
    QCOMPARE(readFile(path), heldBy(child));
    PidFile contender(QStringLiteral("server.pid"), false);
    QVERIFY(contender.exists());
    QVERIFY(!contender.lock(false));
}

void tst_PidFile::notAFile_data()
{
    // What another program (or a mistake) may leave at the path. None of it names a holder, and
    // reading it must not wait (a pipe) or lead elsewhere (a link).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("pipe") << "pipe" << true;
    QTest::newRow("link to a pipe") << "link to a pipe" << true;
    QTest::newRow("link to a live holder's file") << "link to a live file" << true;
    QTest::newRow("dangling link") << "dangling link" << true;
    QTest::newRow("socket") << "socket" << true;
    QTest::newRow("directory") << "directory" << false;
}

void tst_PidFile::notAFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, replaced);
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    PidFile pidFile(QStringLiteral("server.pid"), false);
    const QByteArray name = QFile::encodeName(path);
    const QString elsewhere = directory->filePath(QStringLiteral("elsewhere"));
    const QByteArray elsewhereName = QFile::encodeName(elsewhere);
    if (kind == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (kind == QLatin1String("link to a pipe")) {
        QCOMPARE(::mkfifo(elsewhereName.constData(), 0600), 0);
        QCOMPARE(::symlink(elsewhereName.constData(), name.constData()), 0);
    } else if (kind == QLatin1String("link to a live file")) {
        writeFile(elsewhere, contentOf(::getppid()));
        QCOMPARE(::symlink(elsewhereName.constData(), name.constData()), 0);
    } else if (kind == QLatin1String("dangling link")) {
        QCOMPARE(::symlink("/nonexistent/server.pid", name.constData()), 0);
    } else if (kind == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(name.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(fd);
    } else {
        QVERIFY(QDir().mkdir(path));
    }
    QVERIFY(!pidFile.exists());
    CapturedMessages warnings(QtWarningMsg);
    QCOMPARE(pidFile.lock(false), replaced);
    if (replaced) {
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
        QCOMPARE(readFile(path), heldBy(::getpid()));
        QVERIFY(warnings.texts.isEmpty());
    } else {
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(warnings.texts,
                 QStringList({QStringLiteral("PidFile::lock: cannot replace %1 (Is a directory)")
                                      .arg(path)}));
    }
    if (kind == QLatin1String("link to a live file"))
        QCOMPARE(readFile(elsewhere), contentOf(::getppid()));
    QVERIFY(!QFile::exists(path + QStringLiteral(".lock")));
}

// A directory at the companion's name (a mistake of the user's, or another tool's lock made with
// mkdir) is nobody's companion of ours, and not ours to remove: the lock is not taken, and says
// why, instead of failing without a word for ever; a forced lock does not wait for it.
void tst_PidFile::directoryAtTheCompanion()
{
    const QString path = pidFilePath(QStringLiteral("server.pid"));
    const QString companion = path + QStringLiteral(".lock");
    PidFile pidFile(QStringLiteral("server.pid"), false);
    writeFile(path, contentOf(endedChildPid()));
    QVERIFY(QDir().mkdir(companion));
    writeFile(companion + QStringLiteral("/theirs"), "kept\n");
    setAge(companion, 3600);
    CapturedMessages warnings(QtWarningMsg);
    QVERIFY(!pidFile.lock(false));
    QCOMPARE(warnings.texts,
             QStringList {QStringLiteral("PidFile::lock: cannot take %1 (Is a directory)")
                                  .arg(companion)});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(pidFile.lock(true));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(readFile(path), heldBy(::getpid()));
    QCOMPARE(readFile(companion + QStringLiteral("/theirs")), QByteArray("kept\n"));
}

void tst_PidFile::alternateTakenBySomeoneElse_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");
    QTest::newRow("a link") << "link"
                            << "Temporary directory is not a directory: %1 (40960)";
    QTest::newRow("another user's directory")
            << "directory"
            << "Temporary directory is owned by someone else: %1 (65534)";
}

void tst_PidFile::alternateTakenBySomeoneElse()
{
    // The alternate directory lies in the shared /tmp, where anyone can take its name first.
    // That costs the alternate, not the process.
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    const QString alternate = QStringLiteral("/tmp/") + userName;
    const QByteArray alternateName = QFile::encodeName(alternate);
    if (kind == QLatin1String("link")) {
        QCOMPARE(::symlink(QFile::encodeName(directory->path()).constData(),
                           alternateName.constData()),
                 0);
    } else {
        QVERIFY2(::geteuid() == 0, "needs root to give a directory to another user");
        QVERIFY(QDir().mkdir(alternate));
        QCOMPARE(::chown(alternateName.constData(), 65534, 65534), 0);
    }
    CapturedMessages warnings(QtWarningMsg);
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QCOMPARE(warnings.texts,
             QStringList({QStringLiteral("PidFile: no alternate directory: ") +
                          warning.arg(alternate)}));
    QVERIFY(pidFile.alternateFilePath().isNull());
    QVERIFY(!pidFile.exists());
    QVERIFY(pidFile.lock(false));
    QVERIFY(pidFile.exists());
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::remove(alternate));
}

void tst_PidFile::readOnlyFileSystemEndsTheProcess_data()
{
    QTest::addColumn<bool>("stalePidFile");
    QTest::addColumn<QString>("debugLine");
    QTest::addColumn<QString>("failedFile");
    QTest::newRow("pid file") << false << "failed to create file errno 30"
                              << "server.pid";
    QTest::newRow("companion lock") << true << "failed to create temporary lock file errno 30"
                                    << "server.pid.lock";
}

void tst_PidFile::readOnlyFileSystemEndsTheProcess()
{
    QFETCH(bool, stalePidFile);
    QFETCH(QString, debugLine);
    QFETCH(QString, failedFile);
    QVERIFY2(::geteuid() == 0, "needs root for a private mount namespace");
    const QString userDirectory = QFileInfo(pidFilePath(QStringLiteral("x"))).path();
    QVERIFY(QDir().mkpath(userDirectory));
    QVERIFY(::chmod(QFile::encodeName(userDirectory).constData(), 0700) == 0);
    if (stalePidFile)
        writeFile(pidFilePath(QStringLiteral("server.pid")), contentOf(endedChildPid()));
    // The user's directory is made read-only by a bind mount that only the helper's private
    // mount namespace sees.
    QProcess helper;
    helper.setProcessEnvironment(helperEnvironment());
    helper.start(QStringLiteral("/usr/bin/unshare"),
                 {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && "
                                 "exec \"$0\" lock server.pid false false"),
                  QStringLiteral(ORVEX_PIDFILE_HELPER), userDirectory});
    QVERIFY(helper.waitForStarted(10000));
    const QString helperPid = pidLine(helper.processId());
    QVERIFY(helper.waitForFinished(30000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 1);
    QCOMPARE(helper.readAllStandardOutput(), QByteArray());
    const QStringList lines = QString::fromLocal8Bit(helper.readAllStandardError())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // unshare and the shell each run the next program in their own place: the helper's pid is
    // the one started.
    const QString path = userDirectory + QStringLiteral("/server.pid");
    QVERIFY2(lines.size() == 2, qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(lines.at(1),
             QStringLiteral("%1/%2 (Read-only file system)").arg(userDirectory, failedFile));
    QCOMPARE(lines.first(),
             QStringLiteral("PidFile::lock(force = false),%1,%2 %3")
                     .arg(path, helperPid, debugLine));
}

// A pid file without a name ends the process at lock(), and leaves the working directory as it
// was: a lock file there, however old, is somebody else's.
void tst_PidFile::namelessLockTouchesNothing()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString lock = directory.filePath(QStringLiteral(".lock"));
    writeFile(lock, "someone's\n");
    const QDateTime old = QDateTime::currentDateTime().addSecs(-60);
    QFile file(lock);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    file.close();
    QProcess helper;
    helper.setProcessEnvironment(helperEnvironment());
    helper.setWorkingDirectory(directory.path());
    helper.start(QStringLiteral(ORVEX_PIDFILE_HELPER), {QStringLiteral("nameless")});
    QVERIFY(helper.waitForFinished(30000));
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QCOMPARE(helper.exitCode(), 1);
    QCOMPARE(helper.readAllStandardOutput(), QByteArray());
    QCOMPARE(QDir(directory.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot),
             QStringList {QStringLiteral(".lock")});
    QCOMPARE(readFile(lock), QByteArray("someone's\n"));
}

void tst_PidFile::failedWriteIsNoLock_data()
{
    // The file system on the user's directory: "tmpfs <options>", or "fuse <faultyfs.py's
    // options>" for the failures only network file systems, vfat and quotas have.
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<QString>("fill"); // start: filled first; replacing: just before the replace
    QTest::addColumn<bool>("stalePidFile");
    QTest::addColumn<bool>("force");
    QTest::addColumn<QString>("error"); // the reason the warning gives
    const QString full = QStringLiteral("No space left on device");
    const QString quota = QStringLiteral("Disk quota exceeded");
    QTest::newRow("no file") << "tmpfs size=4k"
                             << "start" << false << false << full;
    QTest::newRow("a stale file") << "tmpfs size=4k"
                                  << "start" << true << false << full;
    QTest::newRow("forced over a stale file") << "tmpfs size=4k"
                                              << "start" << true << true << full;
    // Room for the companion, none left once it is held: the failure comes on the way that
    // replaces the stale file.
    QTest::newRow("a stale file, full when it is replaced") << "tmpfs size=16k"
                                                            << "replacing" << true << false << full;
    // The directory itself takes the one inode: no file can be made at all.
    QTest::newRow("no inode left") << "tmpfs nr_inodes=1"
                                   << "none" << false << false << full;
    // The stale file takes the last one: no companion can be made.
    QTest::newRow("no inode left for the companion") << "tmpfs nr_inodes=2"
                                                     << "none" << true << false << full;
    QTest::newRow("a quota on files") << "fuse --file-quota=0"
                                      << "none" << false << false << quota;
    QTest::newRow("a quota on files, a stale file (the companion)")
            << "fuse --file-quota=1"
            << "none" << true << false << quota;
    // NFS reports a write the server refused only when the file is closed.
    QTest::newRow("an error reported at close") << "fuse --flush-error=EIO"
                                                << "none" << false << false << "Input/output error";
    QTest::newRow("a quota reported at close, forced over a stale file")
            << "fuse --flush-error=EDQUOT"
            << "none" << true << true << quota;
    // Without hard links the file is made in place and written after: a failed write must not
    // leave it there empty.
    QTest::newRow("no hard links, the write fails")
            << "fuse --no-links --write-error=server.pid:ENOSPC"
            << "none" << false << false << full;
}

// A file system that cannot take the pid (a full tmpfs, or one in user space that fails as NFS,
// vfat or a quota do, in the helper's private mount and pid namespaces): the process goes on
// without the lock, says why, and leaves no file without a pid behind, nor a temporary one; a
// stale file stays as it was.
void tst_PidFile::failedWriteIsNoLock()
{
    QFETCH(QString, fileSystem);
    QFETCH(QString, fill);
    QFETCH(bool, stalePidFile);
    QFETCH(bool, force);
    QFETCH(QString, error);
    QVERIFY2(::geteuid() == 0, "needs root for a private mount namespace");
    const QString userDirectory = QFileInfo(pidFilePath(QStringLiteral("x"))).path();
    QVERIFY(QDir().mkpath(userDirectory));
    QVERIFY(::chmod(QFile::encodeName(userDirectory).constData(), 0700) == 0);
    const QByteArray stale = stalePidFile ? contentOf(endedChildPid()) : QByteArray();
    const QString kind = fileSystem.section(QLatin1Char(' '), 0, 0);
    const QString options = fileSystem.section(QLatin1Char(' '), 1);
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!python.isEmpty(), "python3 is needed for the file system in user space");
    QProcess helper;
    helper.setProcessEnvironment(helperEnvironment());
    // Its own pid namespace: should the test end early, nothing it started outlives it.
    helper.start(QStringLiteral("/usr/bin/unshare"),
                 {QStringLiteral("--fork"), QStringLiteral("--pid"), QStringLiteral("--kill-child"),
                  QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                  QStringLiteral("if [ \"$4\" = tmpfs ]; then\n"
                                 "    mount -t tmpfs -o \"$5\",mode=0700 tmpfs \"$1\" || exit 9\n"
                                 "else\n"
                                 "    \"$7\" \"$8\" \"$1\" $5 > /dev/null || exit 9\n"
                                 "fi\n"
                                 "[ -z \"$2\" ] || printf %s \"$2\" > \"$1/server.pid\"\n"
                                 "[ \"$6\" != start ] || dd if=/dev/zero of=\"$1/fill\" bs=1024 "
                                 "count=64 2>/dev/null\n"
                                 "if [ \"$6\" = replacing ]; then\n"
                                 "    \"$0\" filled server.pid \"$1/fill\"\n"
                                 "else\n"
                                 "    \"$0\" lock server.pid \"$3\" false\n"
                                 "fi\n"
                                 "status=$?\n"
                                 "ls -A \"$1\"\n"
                                 "cat \"$1/server.pid\" 2>/dev/null\n"
                                 "[ \"$4\" = tmpfs ] || umount \"$1\"\n"
                                 "exit $status"),
                  QStringLiteral(ORVEX_PIDFILE_HELPER), userDirectory, QString::fromLatin1(stale),
                  force ? QStringLiteral("true") : QStringLiteral("false"), kind, options, fill,
                  python, QStringLiteral(ORVEX_FAULTYFS)});
    QVERIFY(helper.waitForStarted(10000));
    QVERIFY(helper.waitForFinished(30000));
    const QByteArray errors = helper.readAllStandardError();
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    QVERIFY2(helper.exitCode() == 0, errors.constData());
    // dd makes its file even where it cannot write a byte to it.
    QByteArray listing;
    if (fill != QLatin1String("none"))
        listing = "fill\n";
    if (stalePidFile)
        listing += "server.pid\n" + stale;
    QCOMPARE(helper.readAllStandardOutput(), "not locked\n" + listing);
    const QString path = userDirectory + QStringLiteral("/server.pid");
    QVERIFY2(errors.contains(QStringLiteral("PidFile::lock: cannot write %1 (%2)\n")
                                     .arg(path, error)
                                     .toLocal8Bit()),
             errors.constData());
    QVERIFY2(errors.contains("= false (failed to write to file)\n"), errors.constData());
}

// Without hard links the file is made in place and then written: the lock still works there, and
// leaves the pid file alone, whole.
void tst_PidFile::noHardLinks()
{
    QVERIFY2(::geteuid() == 0, "needs root for a private mount namespace");
    const QString userDirectory = QFileInfo(pidFilePath(QStringLiteral("x"))).path();
    QVERIFY(QDir().mkpath(userDirectory));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!python.isEmpty(), "python3 is needed for the file system in user space");
    const ProcessResult result = runProgram(
            QStringLiteral("/usr/bin/unshare"),
            {QStringLiteral("--fork"), QStringLiteral("--pid"), QStringLiteral("--kill-child"),
             QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("\"$2\" \"$3\" \"$1\" --no-links > /dev/null || exit 9\n"
                            "\"$0\" lock server.pid false false leave\n"
                            "ls -A \"$1\"\n"
                            "cat \"$1/server.pid\"\n"
                            "umount \"$1\""),
             QStringLiteral(ORVEX_PIDFILE_HELPER), userDirectory, python,
             QStringLiteral(ORVEX_FAULTYFS)},
            helperEnvironment());
    QVERIFY2(result.finished && result.exitCode == 0, result.standardError.constData());
    QVERIFY2(QRegularExpression(
                     QStringLiteral("\\Alocked\nserver\\.pid\n[1-9][0-9]*\n\nboot=[0-9a-f-]+ "
                                    "pidns=[1-9][0-9]* timens=[0-9]+ start=[1-9][0-9]*\n\\z"))
                     .match(QString::fromLatin1(result.standardOutput))
                     .hasMatch(),
             result.standardOutput.constData());
}

void tst_PidFile::privateDirectoryTakenBySomeoneElse_data()
{
    QTest::addColumn<QString>("place"); // runtime, home, password database, none
    QTest::newRow("a private runtime directory, the home open to others") << "runtime";
    QTest::newRow("no runtime directory: the home") << "home";
    QTest::newRow("no runtime directory nor HOME: the password database's home")
            << "password database";
    QTest::newRow("no place of the user's own") << "none";
}

// Another user has made the predictable private directory in the shared temporary directory
// first. The pid files go to the same name in a directory of this host's under the home, or where
// the home cannot hold it, in a private runtime directory: the lock works, and a peer of the
// same user finds the holder and is refused. Without such a place the process ends with the
// reason and status 1, not with an abort.
void tst_PidFile::privateDirectoryTakenBySomeoneElse()
{
    QFETCH(QString, place);
    QVERIFY2(::geteuid() == 0, "needs root to act as another user");
    QVERIFY(::chmod(QFile::encodeName(directory->path()).constData(), 01777) == 0);
    const QString taken = QFileInfo(pidFilePath(QStringLiteral("x"))).path();
    QCOMPARE(runAsNobody(QStringLiteral("mkdir"), {taken}).exitCode, 0);
    QTemporaryDir privateBase;
    QVERIFY(privateBase.isValid());
    QVERIFY(::chmod(QFile::encodeName(privateBase.path()).constData(), 0700) == 0);
    QProcessEnvironment peers = helperEnvironment();
    peers.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    QString directoryUsed;
    QTemporaryDir openHome;
    QVERIFY(openHome.isValid());
    QVERIFY(::chmod(QFile::encodeName(openHome.path()).constData(), 0777) == 0);
    if (place == QLatin1String("runtime")) {
        // Used only where the home cannot hold the place: only programs of a login session
        // find it.
        peers.insert(QStringLiteral("XDG_RUNTIME_DIR"), privateBase.path());
        peers.insert(QStringLiteral("HOME"), openHome.path());
        directoryUsed = privateBase.filePath(userName);
    } else if (place == QLatin1String("home")) {
        peers.insert(QStringLiteral("HOME"), privateBase.path());
        directoryUsed = privateBase.filePath(
                QStringLiteral(".tavrin-orvex/%1/%2").arg(localHostName(), userName));
    } else if (place == QLatin1String("none")) {
        // Open to others: not a place of the user's own.
        QVERIFY(::chmod(QFile::encodeName(privateBase.path()).constData(), 0777) == 0);
        peers.insert(QStringLiteral("HOME"), privateBase.path());
    }

    // The password database's home (root's) is covered, for the helpers alone, by a private one
    // in their own mount namespace; the peers' namespaces share the directory that covers it.
    const auto run = [&](const QStringList &arguments) {
        if (place != QLatin1String("password database"))
            return startHelper(arguments, peers);
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment withoutHome = peers;
        withoutHome.remove(QStringLiteral("HOME"));
        process->setProcessEnvironment(withoutHome);
        process->start(QStringLiteral("/usr/bin/unshare"),
                       QStringList {QStringLiteral("-m"), QStringLiteral("sh"),
                                    QStringLiteral("-c"),
                                    QStringLiteral("mount --bind \"$1\" \"$2\" && shift 2 && "
                                                   "exec \"$0\" \"$@\""),
                                    QStringLiteral(ORVEX_PIDFILE_HELPER), privateBase.path(),
                                    QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir)} +
                               arguments);
        return process->waitForStarted(10000) ? std::move(process) : nullptr;
    };
    // The directory as the helpers name it: in their namespace the home is where it was.
    QString directoryNamed = directoryUsed;
    if (place == QLatin1String("password database")) {
        const QString relative =
                QStringLiteral(".tavrin-orvex/%1/%2").arg(localHostName(), userName);
        directoryUsed = privateBase.filePath(relative);
        directoryNamed =
                QDir(QString::fromLocal8Bit(::getpwuid(::getuid())->pw_dir)).filePath(relative);
    }

    const auto holder =
            run({QStringLiteral("lock"), QStringLiteral("server.pid"), QStringLiteral("false"),
                 QStringLiteral("false"), QStringLiteral("hold")});
    QVERIFY(holder);
    if (place == QLatin1String("none")) {
        QVERIFY(holder->waitForFinished(30000));
        QCOMPARE(holder->exitStatus(), QProcess::NormalExit);
        QCOMPARE(holder->exitCode(), 1);
        QCOMPARE(holder->readAllStandardOutput(), QByteArray());
        const QByteArray errors = holder->readAllStandardError();
        QVERIFY2(errors.contains(QStringLiteral("Temporary directory is owned by someone else: %1 "
                                                "(65534); no private directory of the user's to "
                                                "use instead: XDG_RUNTIME_DIR is not set; others "
                                                "may write to %2")
                                         .arg(taken, privateBase.path())
                                         .toLocal8Bit()),
                 errors.constData());
    } else {
        QVERIFY(holder->waitForReadyRead(30000));
        QCOMPARE(holder->readLine(), QByteArray("locked\n"));
        const QString path = directoryUsed + QStringLiteral("/server.pid");
        QCOMPARE(readFile(path), heldBy(holder->processId()));
        const QByteArray errors = holder->readAllStandardError();
        QVERIFY2(errors.contains(QStringLiteral("Temporary directory is owned by someone else: %1 "
                                                "(65534): using %2 instead")
                                         .arg(taken, directoryNamed)
                                         .toLocal8Bit()),
                 errors.constData());
        const auto peer = run(
                {QStringLiteral("exists"), QStringLiteral("server.pid"), QStringLiteral("false")});
        QVERIFY(peer && peer->waitForFinished(30000));
        QCOMPARE(peer->readAllStandardOutput(), QByteArray("true\n"));
        const auto rival = run({QStringLiteral("lock"), QStringLiteral("server.pid"),
                                QStringLiteral("false"), QStringLiteral("false")});
        QVERIFY(rival && rival->waitForFinished(30000));
        QCOMPARE(rival->readAllStandardOutput(), QByteArray("not locked\n"));
        holder->closeWriteChannel();
        QVERIFY(holder->waitForFinished(30000));
        QCOMPARE(holder->exitCode(), 0);
        QVERIFY(!QFile::exists(path));
    }
    // Nothing of ours went into their directory.
    QCOMPARE(QDir(taken).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

// A holder falls back while another user has the private directory's name; that user lets the
// name go before the holder's peers start. They must find the holder where it is: a rival that
// made the name its own would take "the" lock as well, and a peer would ask in the wrong place.
void tst_PidFile::squatWithdrawnBetweenPeers()
{
    QVERIFY2(::geteuid() == 0, "needs root to act as another user");
    QVERIFY(::chmod(QFile::encodeName(directory->path()).constData(), 01777) == 0);
    const QString taken = QFileInfo(pidFilePath(QStringLiteral("x"))).path();
    QCOMPARE(runAsNobody(QStringLiteral("mkdir"), {taken}).exitCode, 0);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment peers = helperEnvironment();
    peers.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    peers.insert(QStringLiteral("HOME"), home.path());
    const auto holder =
            startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                         QStringLiteral("false"), QStringLiteral("false"), QStringLiteral("hold")},
                        peers);
    QVERIFY(holder);
    QVERIFY(holder->waitForReadyRead(30000));
    QCOMPARE(holder->readLine(), QByteArray("locked\n"));
    const QString path = home.filePath(
            QStringLiteral(".tavrin-orvex/%1/%2/server.pid").arg(localHostName(), userName));
    QCOMPARE(readFile(path), heldBy(holder->processId()));
    QCOMPARE(runAsNobody(QStringLiteral("rmdir"), {taken}).exitCode, 0);

    const ProcessResult rival = runProgram(QStringLiteral(ORVEX_PIDFILE_HELPER),
                                           {QStringLiteral("lock"), QStringLiteral("server.pid"),
                                            QStringLiteral("false"), QStringLiteral("false")},
                                           peers);
    QCOMPARE(rival.standardOutput, QByteArray("not locked\n"));
    const ProcessResult peer = runProgram(
            QStringLiteral(ORVEX_PIDFILE_HELPER),
            {QStringLiteral("exists"), QStringLiteral("server.pid"), QStringLiteral("false")},
            peers);
    QCOMPARE(peer.standardOutput, QByteArray("true\n"));
    // Nobody's name was left alone: no program of ours made it its own.
    QVERIFY(!QFileInfo::exists(taken));
    holder->closeWriteChannel();
    QVERIFY(holder->waitForFinished(30000));
    QVERIFY(!QFile::exists(path));
}

void tst_PidFile::waitBounds_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<int>("bound");
    QTest::newRow("first") << 0 << 1;
    QTest::newRow("second") << 1 << 3;
    QTest::newRow("third") << 2 << 7;
    QTest::newRow("fourth") << 3 << 15;
    QTest::newRow("fifth, capped") << 4 << 16;
    QTest::newRow("last of a series") << 30 << 16;
    QTest::newRow("far beyond") << INT_MAX << 16;
}

void tst_PidFile::waitBounds()
{
    QFETCH(int, attempt);
    QFETCH(int, bound);
    QCOMPARE(PidFile::waitBound(attempt), bound);
}

void tst_PidFile::waitForLockOutlastsAHolder()
{
    auto helper = startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                               QStringLiteral("false"), QStringLiteral("false"),
                               QStringLiteral("hold-ms"), QStringLiteral("300")},
                              helperEnvironment());
    QVERIFY(helper);
    QVERIFY(helper->waitForReadyRead(30000));
    QCOMPARE(helper->readLine(), QByteArray("locked\n"));
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QVERIFY(pidFile.waitForLock());
    QVERIFY(pidFile.isLocked());
    QCOMPARE(readFile(pidFilePath(QStringLiteral("server.pid"))), heldBy(::getpid()));
    QVERIFY(helper->waitForFinished(30000));
}

void tst_PidFile::waitForExistsSeesALateHolder()
{
    auto helper = startHelper({QStringLiteral("lock"), QStringLiteral("server.pid"),
                               QStringLiteral("false"), QStringLiteral("false"),
                               QStringLiteral("hold"), QStringLiteral("300")},
                              helperEnvironment());
    QVERIFY(helper);
    PidFile pidFile(QStringLiteral("server.pid"), false);
    QVERIFY(pidFile.waitForExists());
    QVERIFY(helper->waitForReadyRead(30000));
    QCOMPARE(helper->readLine(), QByteArray("locked\n"));
    QCOMPARE(readFile(pidFilePath(QStringLiteral("server.pid"))), heldBy(helper->processId()));
    helper->closeWriteChannel();
    QVERIFY(helper->waitForFinished(30000));
}

void tst_PidFile::waiterSchedule()
{
    PidFile watched(QStringLiteral("server.pid"), false);
    PidFileWaiter waiter(&watched);
    QSignalSpy exists(&waiter, &PidFileWaiter::exists);
    auto *timer = waiter.findChild<QTimer *>();
    QVERIFY(timer);
    QVERIFY(timer->isSingleShot());

    // Checks at 0, 1, 3, 7, 15, 31 seconds...: each check sets the next interval.
    waiter.start();
    QList<int> intervals {timer->interval()};
    QVERIFY(timer->isActive());
    for (int i = 0; i < 5; ++i) {
        QVERIFY(QMetaObject::invokeMethod(&waiter, "check"));
        intervals << timer->interval();
    }
    QCOMPARE(intervals, QList<int>({1000, 2000, 4000, 8000, 16000, 16000}));
    QCOMPARE(exists.count(), 0);

    PidFile holder(QStringLiteral("server.pid"), false);
    QVERIFY(holder.lock(false));
    QVERIFY(QMetaObject::invokeMethod(&waiter, "check"));
    QCOMPARE(exists.count(), 1);
    QVERIFY(!timer->isActive());
}

void tst_PidFile::waiterSeesALateHolder()
{
    PidFile watched(QStringLiteral("server.pid"), false);
    PidFileWaiter waiter(&watched);
    QSignalSpy exists(&waiter, &PidFileWaiter::exists);
    PidFile holder(QStringLiteral("server.pid"), false);
    QTimer::singleShot(300, [&] { QVERIFY(holder.lock(false)); });
    waiter.start();
    QCOMPARE(exists.count(), 0);
    // The check a second after the start finds it.
    QVERIFY(exists.wait(5000));
    QCOMPARE(exists.count(), 1);
    QTest::qWait(100);
    QCOMPARE(exists.count(), 1);
}

QTEST_GUILESS_MAIN(tst_PidFile)
#include "tst_pidfile.moc"
