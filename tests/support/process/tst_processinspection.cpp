#include "processinspection.h"
#include "processrunner.h"
#include "processtree.h"
#include "procfiles.h"
#include "startedprocesses.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

// The /proc readers and the process tree against real processes: children of the test, a zombie,
// a kernel thread, a process of another user, a pid that is gone.
class tst_ProcessInspection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void ownProcess();
    void noSingleProcess_data();
    void noSingleProcess();
    void zombieThenGone();
    void kernelThread();
    void otherUser();
    void commandLineOfArguments();
    void treeOfThreeLevels();
    void signalAllSparesGroups();
    void decimalNumbers_data();
    void decimalNumbers();

private:
    StartedProcesses started;
};

namespace {

QString helper()
{
    return QStringLiteral(ORVEX_PROCESS_HELPER);
}

qint64 statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

void tst_ProcessInspection::cleanup()
{
    started.clear();
}

void tst_ProcessInspection::ownProcess()
{
    const pid_t self = ::getpid();
    QVERIFY(processExists(self));
    QVERIFY(isProcessRunning(self));
    QCOMPARE(parentProcessId(self), ::getppid());
    QCOMPARE(executablePath(self), QCoreApplication::applicationFilePath());
    QCOMPARE(workingDirectory(self), QDir::currentPath());
    QVERIFY(commandLine(self).startsWith(QCoreApplication::arguments().constFirst()));
    QVERIFY(processStartTime(self) > 0);
    // The same figure as the kernel's own count, give or take what changed in between.
    const qint64 resident = residentMemoryKb(self);
    const qint64 reported = statusKb("VmRSS:");
    QVERIFY2(resident > 0 && qAbs(resident - reported) < reported / 10 + 1024,
             qPrintable(QStringLiteral("%1 KiB against %2 KiB").arg(resident).arg(reported)));
    const QList<pid_t> all = listProcessIds(0);
    QVERIFY(all.contains(self));
    QVERIFY(all.contains(1));
    QVERIFY(listProcessIds(1).contains(self));
    // Text order, as a directory listing by name gives it.
    QStringList names;
    for (const pid_t pid : all)
        names << QString::number(pid);
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(names, sorted);
}

void tst_ProcessInspection::noSingleProcess_data()
{
    QTest::addColumn<int>("pid");
    QTest::newRow("0, this process group") << 0;
    QTest::newRow("-1, every process") << -1;
    QTest::newRow("a process group") << -int(::getpgrp());
}

// Ids that kill() takes for groups are no process here.
void tst_ProcessInspection::noSingleProcess()
{
    QFETCH(int, pid);
    QVERIFY(!processExists(pid));
    QVERIFY(!isProcessRunning(pid));
    QCOMPARE(parentProcessId(pid), -1);
    QVERIFY(commandLine(pid).isNull());
    QVERIFY(workingDirectory(pid).isNull());
    QCOMPARE(residentMemoryKb(pid), 0);
    QVERIFY(descendants(pid).isEmpty());
    QCOMPARE(firstChild(pid), -1);
}

// A child that ended and was not reaped exists but does not run; once reaped it is gone.
void tst_ProcessInspection::zombieThenGone()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    QVERIFY(child > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!isProcessRunning(child), 5000);
    QVERIFY(processExists(child));
    QCOMPARE(parentProcessId(child), ::getpid());
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(!processExists(child));
    QVERIFY(!isProcessRunning(child));
    QCOMPARE(parentProcessId(child), -1);
    QVERIFY(commandLine(child).isNull());
    QCOMPARE(executablePath(child), QString());
    QVERIFY(workingDirectory(child).isNull());
    QCOMPARE(residentMemoryKb(child), 0);
    QCOMPARE(processStartTime(child), 0ull);
}

// A kernel thread runs no program: no executable, an empty command line (not a null one), no
// memory of its own.
void tst_ProcessInspection::kernelThread()
{
    pid_t thread = -1;
    for (const pid_t pid : listProcessIds(0))
        if (parentProcessId(pid) == 2 || (pid == 2 && parentProcessId(2) == 0)) {
            thread = pid;
            break;
        }
    if (thread < 0)
        QSKIP("This machine shows no kernel threads (a container of its own)");
    QVERIFY(processExists(thread));
    QVERIFY(isProcessRunning(thread));
    QVERIFY(executablePath(thread).isEmpty());
    const QString line = commandLine(thread);
    QVERIFY(!line.isNull());
    QVERIFY(line.isEmpty());
    QCOMPARE(residentMemoryKb(thread), 0);
}

// As root: a process of nobody's is not listed as ours; nobody, asked of our process, cannot read
// its links, and cannot signal it, so it does not exist as far as nobody is concerned.
void tst_ProcessInspection::otherUser()
{
    if (::getuid() != 0)
        QSKIP("Needs root to start a process as another user");
    QProcess *other =
            started.start(QStringLiteral("setpriv"),
                          {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), helper(), QStringLiteral("idle")});
    QVERIFY(other);
    const pid_t pid = pid_t(other->processId());
    QTRY_COMPARE_WITH_TIMEOUT(commandLine(pid), helper() + QStringLiteral(" idle"), 10000);
    QVERIFY(listProcessIds(0).contains(pid));
    QVERIFY(!listProcessIds(1).contains(pid));
    QVERIFY(isProcessRunning(pid));

    const ProcessResult asNobody =
            runProgram(QStringLiteral("setpriv"),
                       {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                        QStringLiteral("--clear-groups"), helper(), QStringLiteral("inspect"),
                        QString::number(::getpid())},
                       QProcessEnvironment::systemEnvironment());
    QVERIFY(asNobody.finished);
    QCOMPARE(QString::fromLocal8Bit(asNobody.standardOutput),
             QStringLiteral("exists 0 running 0 exe \"\" cwd empty cmdline \"%1\"\n")
                     .arg(commandLine(::getpid())));
}

void tst_ProcessInspection::commandLineOfArguments()
{
    QProcess *process =
            started.start(helper(),
                          {QStringLiteral("idle"), QStringLiteral("a"), QStringLiteral("b c"),
                           QStringLiteral("d\ne"), QStringLiteral("")});
    QVERIFY(process);
    const pid_t pid = pid_t(process->processId());
    QTRY_COMPARE_WITH_TIMEOUT(commandLine(pid), helper() + QStringLiteral(" idle a b c d e"),
                              10000);
    QCOMPARE(executablePath(pid), QFileInfo(helper()).canonicalFilePath());
}

// root (sleep 1000) with A (sleep 1001, with A1: sleep 1002) and B (sleep 1003).
void tst_ProcessInspection::treeOfThreeLevels()
{
    QProcess *process = started.shell(
            QStringLiteral("sh -c 'sleep 1002 & exec sleep 1001' & sleep 1003 & exec sleep 1000"));
    QVERIFY(process);
    const pid_t root = pid_t(process->processId());
    QTRY_COMPARE_WITH_TIMEOUT(descendants(root).size(), 3, 10000);
    pid_t a = -1;
    pid_t a1 = -1;
    pid_t b = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const pid_t pid : descendantsAndSelf(root)) {
                    const QString line = commandLine(pid);
                    if (line == QLatin1String("sleep 1001"))
                        a = pid;
                    else if (line == QLatin1String("sleep 1002"))
                        a1 = pid;
                    else if (line == QLatin1String("sleep 1003"))
                        b = pid;
                }
                return a > 0 && a1 > 0 && b > 0 && commandLine(root) == QLatin1String("sleep 1000");
            }(),
            10000);
    QCOMPARE(parentProcessId(a1), a);
    QCOMPARE(parentProcessId(a), root);
    QCOMPARE(descendants(root), (QSet<pid_t> {a, a1, b}));
    QCOMPARE(descendants(a), QSet<pid_t> {a1});
    QCOMPARE(descendantsAndSelf(a), (QSet<pid_t> {a, a1}));
    QVERIFY(descendants(a1).isEmpty());
    QCOMPARE(firstChild(a), a1);
    QVERIFY(firstChild(root) == a || firstChild(root) == b);
    QCOMPARE(firstChild(a1), -1);

    // Children are linked in the order /proc lists them, by their ids as text.
    const bool aFirst = QString::number(a) < QString::number(b);
    const QList<pid_t> expected =
            aFirst ? QList<pid_t> {b, a1, a, root} : QList<pid_t> {a1, a, b, root};
    ProcessTree tree(root);
    QCOMPARE(tree.pids(), expected);
    tree.exclude(QStringLiteral("1001"));
    QCOMPARE(tree.pids(), (QList<pid_t> {b, root}));
    ProcessTree leaf(a1);
    QCOMPARE(leaf.pids(), QList<pid_t> {a1});
    QVERIFY(ProcessTree(0).pids().isEmpty());
    QVERIFY(ProcessTree(-1).pids().isEmpty());
}

// In a private pid namespace, where even a wrong guess would reach no process of the machine.
void tst_ProcessInspection::signalAllSparesGroups()
{
    if (::getuid() != 0)
        QSKIP("Needs root for a private pid namespace");
    const ProcessResult result =
            runProgram(QStringLiteral("unshare"),
                       {QStringLiteral("--pid"), QStringLiteral("--fork"),
                        QStringLiteral("--mount-proc"), helper(), QStringLiteral("signal-all")},
                       QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    QCOMPARE(QString::fromLocal8Bit(result.standardOutput),
             QStringLiteral("no single process: self 0, child alive\n"
                            "self and child: self 0, child signalled\n"
                            "self raised: self 1\n"));
}

QTEST_GUILESS_MAIN(tst_ProcessInspection)
void tst_ProcessInspection::decimalNumbers_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("number");
    QTest::newRow("one") << QByteArray("1") << 1;
    QTest::newRow("leading zeros") << QByteArray("0042") << 42;
    QTest::newRow("the largest") << QByteArray("2147483647") << 2147483647;
    // Beyond the range, not wrapped into it: 2^32 + 1 must not read as pid 1, which never dies.
    QTest::newRow("one beyond") << QByteArray("2147483648") << -1;
    QTest::newRow("2^32 + 1") << QByteArray("4294967297") << -1;
    QTest::newRow("2^64 + 1") << QByteArray("18446744073709551617") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
    QTest::newRow("a sign") << QByteArray("+1") << -1;
    QTest::newRow("negative") << QByteArray("-1") << -1;
    QTest::newRow("a space") << QByteArray("1 ") << -1;
}

void tst_ProcessInspection::decimalNumbers()
{
    QFETCH(QByteArray, text);
    QFETCH(int, number);
    QCOMPARE(int(ProcFiles::number(text)), number);
}

#include "tst_processinspection.moc"
