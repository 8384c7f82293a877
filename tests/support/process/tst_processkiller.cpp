#include "capturedmessages.h"
#include "childprocesses.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "processinspection.h"
#include "processkiller.h"
#include "processrunner.h"
#include "startedprocesses.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process killer against children of the test: trees, a child that ignores the termination
// signal, killers destroyed and deleting themselves, pids that name no process or a new one.
class tst_ProcessKiller : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void refusedPids();
    void processReplacesItsPid();
    void processesAddedBeforeTheyStart();
    void treeDelays();
    void callerNeverTracked();
    void termIgnoredThenKilled();
    void startWaitsForExit();
    void emptyStart();
    void destroyedKillerKillsAndIsSilent();
    void oneShotKillersGo_data();
    void oneShotKillersGo();
    void reusedPidSpared_data();
    void reusedPidSpared();
    void reusedTreeMemberSpared_data();
    void reusedTreeMemberSpared();
    void debugListingChangesNothing();
    void pidOutsideRange();
    void firstThreadGone();
    void ownThreadsRefused();

private:
    QProcess *start(const QString &script) { return started.shell(script); }
    StartedProcesses started;
    EnvironmentGuard environment;
};

namespace {

QString helper()
{
    return QStringLiteral(ORVEX_PROCESS_HELPER);
}

QList<pid_t> threadsOf(pid_t pid)
{
    QList<pid_t> threads;
    for (const QString &name : QDir(QStringLiteral("/proc/%1/task").arg(pid))
                                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        threads << pid_t(name.toInt());
    return threads;
}

bool firstThreadIsZombie(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return status.open(QIODevice::ReadOnly) && status.readAll().contains("State:\tZ");
}

// Whether the process ends within the bound, the event loop running meanwhile: the killers'
// timers must fire (waitForFinished would hold them, and says no for an end already seen).
bool ends(QProcess *process)
{
    return QTest::qWaitFor([process] { return process->state() == QProcess::NotRunning; }, 10000);
}

} // namespace

void tst_ProcessKiller::cleanup()
{
    started.clear();
    environment.restore();
    EnvironmentCache::invalidate();
}

void tst_ProcessKiller::refusedPids()
{
    ProcessKiller killer;
    QVERIFY(!killer.addPid(0, 0));
    QVERIFY(!killer.addPid(-1, 0));
    QVERIFY(!killer.addPid(-int(::getpgrp()), 0));
    killer.addPidWithTree(0, 0);
    QVERIFY(killer.pendingProcesses().isEmpty());
    QProcess *child = start(QStringLiteral("exec sleep 1000"));
    QVERIFY(child);
    const int pid = int(child->processId());
    QVERIFY(killer.addPid(pid, 0));
    QVERIFY(!killer.addPid(pid, 5));
    QCOMPARE(killer.pendingProcesses().size(), 1);
    killer.removePid(pid);
    QVERIFY(killer.pendingProcesses().isEmpty());
}

// A process object whose id is tracked as a bare pid takes the pid's place.
void tst_ProcessKiller::processReplacesItsPid()
{
    QProcess *child = start(QStringLiteral("exec sleep 1000"));
    QVERIFY(child);
    ProcessKiller killer;
    QVERIFY(killer.addPid(int(child->processId()), 0));
    killer.addProcess(child, 300);
    QCOMPARE(killer.pendingProcesses().size(), 1);
    PendingProcess *entry = killer.pendingProcesses().first();
    QCOMPARE(entry->process.data(), child);
    QCOMPARE(entry->pid, 0);
    QCOMPARE(entry->displayPid, child->processId());
    QCOMPARE(entry->delay, 300);
    killer.addProcess(child, 0);
    QCOMPARE(killer.pendingProcesses().size(), 1);
    QVERIFY(!killer.addPid(int(child->processId()), 0));
    killer.removeProcess(child);
    QVERIFY(killer.pendingProcesses().isEmpty());
}

// Objects added before they run are tracked each, and ended each once they do.
void tst_ProcessKiller::processesAddedBeforeTheyStart()
{
    QProcess first;
    QProcess second;
    ProcessKiller killer;
    killer.addProcess(&first, 0);
    killer.addProcess(&second, 0);
    killer.addProcess(&second, 0);
    QCOMPARE(killer.pendingProcesses().size(), 2);
    for (QProcess *process : {&first, &second}) {
        process->start(QStringLiteral("sleep"), {QStringLiteral("1000")});
        QVERIFY(process->waitForStarted(10000));
    }
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    killer.terminateAndKill(500);
    QVERIFY(ends(&first));
    QVERIFY(ends(&second));
    QVERIFY(exited.wait(10000) || exited.count() == 1);
}

// The root keeps its delay; what is below it is never ended on its own.
void tst_ProcessKiller::treeDelays()
{
    QProcess *root =
            start(QStringLiteral("sh -c 'sleep 1002 & exec sleep 1001' & exec sleep 1000"));
    QVERIFY(root);
    const int pid = int(root->processId());
    QTRY_COMPARE_WITH_TIMEOUT(descendants(pid).size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(commandLine(pid), QStringLiteral("sleep 1000"), 10000);
    ProcessKiller killer;
    killer.addPidWithTree(unsigned(pid), 700);
    const QList<PendingProcess *> tracked = killer.pendingProcesses();
    QCOMPARE(tracked.size(), 3);
    QCOMPARE(tracked.first()->pid, pid);
    QCOMPARE(tracked.first()->delay, 700);
    QSet<pid_t> below;
    for (PendingProcess *pending : tracked.mid(1)) {
        QCOMPARE(pending->delay, PendingProcess::never);
        below.insert(pending->pid);
    }
    QCOMPARE(below, descendants(pid));

    QProcess *other = start(QStringLiteral("exec sleep 1000"));
    QVERIFY(other);
    ProcessKiller objectKiller;
    objectKiller.addProcessWithTree(other, 0);
    QCOMPARE(objectKiller.pendingProcesses().size(), 1);
    QCOMPARE(objectKiller.pendingProcesses().first()->process.data(), other);

    // Started, only the root is ended (after its delay); the rest wait for terminate().
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    killer.start();
    QVERIFY(ends(root));
    QCOMPARE(exited.count(), 0);
    for (const pid_t child : below)
        QVERIFY(isProcessRunning(child));
    QCOMPARE(killer.terminate(), 2u);
    QVERIFY(exited.wait(10000));
    for (const pid_t child : below)
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessRunning(child), 10000);
}

// The tree of the helper's parent holds the helper itself: a killer never tracks its own
// process.
void tst_ProcessKiller::callerNeverTracked()
{
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    // Whatever goes wrong, the helper signals nothing.
    variables.insert(QStringLiteral("ORVEX_DEBUG_SC_KILL"), QStringLiteral("ignore{9}ignore{15}"));
    const ProcessResult result = runProgram(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("\"$0\" tree-of-parent; true"), helper()},
            variables);
    QVERIFY(result.finished);
    const QStringList fields =
            QString::fromLocal8Bit(result.standardOutput).trimmed().split(QLatin1Char(' '));
    QVERIFY2(fields.size() >= 6 && fields.at(0) == QLatin1String("parent") &&
                     fields.at(4) == QLatin1String("tracked"),
             result.standardOutput.constData());
    QCOMPARE(fields.at(5), fields.at(1));
    QVERIFY(!fields.mid(5).contains(fields.at(3)));
}

// A child that ignores SIGTERM is ended by SIGKILL, not before the kill timeout, and the end is
// reported right after.
void tst_ProcessKiller::termIgnoredThenKilled()
{
    QProcess *child = start(QStringLiteral("trap '' TERM; echo ready; exec sleep 1000"));
    QVERIFY(child);
    QVERIFY(child->waitForReadyRead(10000));
    ProcessKiller killer;
    killer.addProcess(child, PendingProcess::never);
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    QElapsedTimer timer;
    timer.start();
    qint64 finishedAfter = -1;
    connect(child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [&] { finishedAfter = timer.elapsed(); });
    killer.terminateAndKill(500);
    QVERIFY(exited.wait(10000));
    QTRY_VERIFY_WITH_TIMEOUT(finishedAfter >= 0, 10000);
    QVERIFY2(finishedAfter >= 500, qPrintable(QString::number(finishedAfter)));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QCOMPARE(killer.pendingProcesses().first()->state, int(PendingProcess::Killed));
    QVERIFY(!killer.pendingProcesses().first()->isAlive());
    QCOMPARE(killer.pendingProcesses().first()->state, int(PendingProcess::Gone));
    killer.terminate();
    QCOMPARE(exited.count(), 1);
}

// start(): each process is ended after its own delay, and the end of the last is reported once.
void tst_ProcessKiller::startWaitsForExit()
{
    QProcess *first = start(QStringLiteral("exec sleep 1000"));
    QProcess *second = start(QStringLiteral("exec sleep 1000"));
    QVERIFY(first && second);
    ProcessKiller killer;
    killer.addProcess(first, 0);
    QVERIFY(killer.addPid(int(second->processId()), 300));
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    killer.start();
    QVERIFY(ends(first));
    QVERIFY(ends(second));
    QVERIFY(exited.wait(10000));
    QTest::qWait(1200);
    QCOMPARE(exited.count(), 1);
    QCOMPARE(killer.countAlive(), 0u);
}

void tst_ProcessKiller::emptyStart()
{
    ProcessKiller killer;
    QStringList order;
    connect(&killer, &ProcessKiller::allProcessesExited, this,
            [&] { order << QStringLiteral("exited"); });
    connect(&killer, &ProcessKiller::waitTimeout, this, [&] { order << QStringLiteral("wait"); });
    killer.start();
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 10000);
    QCOMPARE(order, (QStringList {QStringLiteral("exited"), QStringLiteral("wait")}));
}

void tst_ProcessKiller::destroyedKillerKillsAndIsSilent()
{
    QProcess *object = start(QStringLiteral("trap '' TERM; exec sleep 1000"));
    QProcess *bare = start(QStringLiteral("trap '' TERM; exec sleep 1000"));
    QVERIFY(object && bare);
    auto killer = std::make_unique<ProcessKiller>();
    killer->addProcess(object, PendingProcess::never);
    QVERIFY(killer->addPid(int(bare->processId()), PendingProcess::never));
    QSignalSpy exited(killer.get(), &ProcessKiller::allProcessesExited);
    killer->start();
    killer.reset();
    QVERIFY(ends(object));
    QVERIFY(ends(bare));
    QCOMPARE(object->exitStatus(), QProcess::CrashExit);
    QCOMPARE(bare->exitStatus(), QProcess::CrashExit);
    QCOMPARE(exited.count(), 0);
}

void tst_ProcessKiller::oneShotKillersGo_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("process") << 0;
    QTest::newRow("process tree") << 1;
    QTest::newRow("pid") << 2;
    QTest::newRow("pid tree") << 3;
    QTest::newRow("process that ends on TERM, before the kill timer") << 4;
}

// The killer deletes itself once its processes are gone, by the kill signal at the latest.
void tst_ProcessKiller::oneShotKillersGo()
{
    QFETCH(int, kind);
    QProcess *child =
            start(kind == 4 ? QStringLiteral("sleep 1001 & exec sleep 1000")
                            : QStringLiteral("trap '' TERM; sleep 1001 & exec sleep 1000"));
    QVERIFY(child);
    const int pid = int(child->processId());
    QTRY_COMPARE_WITH_TIMEOUT(descendants(pid).size(), 1, 10000);
    const pid_t below = *descendants(pid).cbegin();
    QPointer<ProcessKiller> killer;
    switch (kind) {
    case 0:
        killer = terminateAndKillProcess(child, 300);
        break;
    case 1:
        killer = terminateAndKillProcessTree(child, 300);
        break;
    case 2:
        killer = terminateAndKillPid(pid, 300);
        break;
    case 3:
        killer = terminateAndKillPidTree(pid, 300);
        break;
    default:
        killer = terminateAndKillProcess(child, 1000);
        break;
    }
    QVERIFY(killer);
    QTRY_VERIFY_WITH_TIMEOUT(killer.isNull(), 10000);
    // Its kill timer must not outlive it.
    if (kind == 4)
        QTest::qWait(1200);
    QVERIFY(ends(child));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QCOMPARE(child->exitCode(), kind == 4 ? SIGTERM : SIGKILL);
    if (kind == 1 || kind == 3)
        QTRY_VERIFY_WITH_TIMEOUT(!isProcessRunning(below), 10000);
    else
        QVERIFY(isProcessRunning(below));
}

void tst_ProcessKiller::reusedPidSpared_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("terminate") << QStringLiteral("terminate");
    QTest::newRow("kill") << QStringLiteral("kill");
    QTest::newRow("added after its process had gone") << QStringLiteral("stale");
}

// A tracked pid ends and its number goes to a new process (in a private pid namespace, whose
// last pid the helper sets): the new process gets no signal.
void tst_ProcessKiller::reusedPidSpared()
{
    QFETCH(QString, how);
    if (::getuid() != 0)
        QSKIP("Needs root for a private pid namespace");
    const ProcessResult result =
            runProgram(QStringLiteral("unshare"),
                       {QStringLiteral("--pid"), QStringLiteral("--fork"),
                        QStringLiteral("--mount-proc"), helper(), QStringLiteral("reuse"), how},
                       QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    QCOMPARE(QString::fromLocal8Bit(result.standardOutput),
             QStringLiteral("signalled 0, new process spared, entry gone\n"));
}

void tst_ProcessKiller::reusedTreeMemberSpared_data()
{
    QTest::addColumn<QString>("opening");
    QTest::newRow("while the tree is read") << QStringLiteral("1");
    QTest::newRow("after the tree was read") << QStringLiteral("2");
    QTest::newRow("the root's number taken") << QString();
}

// A member of a tree ends while the killer takes the tree, and its number goes to a process
// outside the tree (in a private pid namespace, whose last pid the helper sets): only the root
// is signalled, never the newcomer.
void tst_ProcessKiller::reusedTreeMemberSpared()
{
    QFETCH(QString, opening);
    if (::getuid() != 0)
        QSKIP("Needs root for a private pid namespace");
    const ProcessResult result = runProgram(
            QStringLiteral("unshare"),
            {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
             helper(),
             opening.isEmpty() ? QStringLiteral("root-reuse") : QStringLiteral("tree-reuse"),
             opening},
            QProcessEnvironment::systemEnvironment());
    QVERIFY(result.finished);
    // The root that was added has ended; the tree of the newcomer under its number is not the
    // root's, and nothing of it is signalled.
    QCOMPARE(QString::fromLocal8Bit(result.standardOutput),
             opening.isEmpty() ? QStringLiteral("signalled 0, the newcomer's child spared\n")
                               : QStringLiteral("signalled 1, unrelated process spared\n"));
}

// Listing the processes under DEBUG_SHUTDOWN changes nothing: a tree added for a pid that is
// already gone lists no live process, and nothing may be reported before the processes that
// follow it are gone too.
void tst_ProcessKiller::debugListingChangesNothing()
{
    environment.set("ORVEX_DEBUG_SHUTDOWN", "yes");
    EnvironmentCache::invalidate();
    CapturedMessages debug(QtDebugMsg);
    const pid_t gone = endedChildPid();
    QVERIFY(gone > 0);
    ProcessKiller killer;
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    killer.addPidWithTree(unsigned(gone), 0);
    QCOMPARE(exited.count(), 0);
    QProcess *child = start(QStringLiteral("trap '' TERM; exec sleep 1000"));
    QVERIFY(child);
    const qint64 childPid = child->processId();
    killer.addProcess(child, PendingProcess::never);
    killer.start();
    QTest::qWait(1300);
    QCOMPARE(exited.count(), 0);
    killer.terminateAndKill(200);
    QVERIFY(exited.wait(10000));
    QCOMPARE(exited.count(), 1);
    QVERIFY(ends(child));
    const QString all = debug.texts.join(QLatin1Char('\n'));
    QVERIFY(all.contains(QStringLiteral("ProcessKiller::addPidWithTree (%1)").arg(gone)));
    QVERIFY(all.contains(QLatin1String("0 processes are still running:")));
    QVERIFY(all.contains(QStringLiteral("[%1]  () is dead").arg(gone)));
    QVERIFY(all.contains(QLatin1String("ProcessKiller::start")));
    QVERIFY(all.contains(QStringLiteral("[%1] sleep 1000 (sleep) is alive").arg(childPid)));
    QVERIFY(all.contains(QLatin1String("1 processes are still running:")));
    QVERIFY(all.contains(
            QLatin1String("ProcessKiller::maybeEmitAllProcessesExited: all processes exited")));
}

void tst_ProcessKiller::pidOutsideRange()
{
    CapturedMessages critical(QtCriticalMsg);
    ProcessKiller killer;
    killer.addPidWithTree(3000000000u, 0);
    QVERIFY(killer.pendingProcesses().isEmpty());
    QCOMPARE(critical.texts,
             QStringList {QStringLiteral(
                     "ProcessKiller::addPidWithTree(): pid 3000000000 is outside pid_t range")});
}

// A program whose first thread has ended while another runs on is still running, and is ended.
void tst_ProcessKiller::firstThreadGone()
{
    QProcess *child = started.start(helper(), {QStringLiteral("leader-exits")});
    QVERIFY(child);
    QVERIFY(child->waitForReadyRead(10000));
    const pid_t pid = pid_t(child->processId());
    // Its first thread shows as a zombie; the process runs.
    QTRY_VERIFY_WITH_TIMEOUT(firstThreadIsZombie(pid), 10000);
    QVERIFY(isProcessRunning(pid));
    ProcessKiller killer;
    QVERIFY(killer.addPid(pid, PendingProcess::never));
    QCOMPARE(killer.countAlive(), 1u);
    // Its other thread's id is not a second process to track.
    const QList<pid_t> threads = threadsOf(pid);
    QCOMPARE(threads.size(), 2);
    for (const pid_t thread : threads)
        if (thread != pid)
            QVERIFY(!killer.addPid(thread, 0));
    QSignalSpy exited(&killer, &ProcessKiller::allProcessesExited);
    killer.terminateAndKill(2000);
    QVERIFY(ends(child));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QCOMPARE(child->exitCode(), SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(exited.count(), 1, 10000);
}

namespace {
volatile sig_atomic_t ownSignals = 0;
}

// This process is never tracked, by its id or a thread's, and signalAll passes its threads by.
void tst_ProcessKiller::ownThreadsRefused()
{
    ProcessKiller killer;
    QVERIFY(!killer.addPid(::getpid(), 0));
    std::atomic<pid_t> tid {0};
    std::atomic<bool> stop {false};
    std::thread thread([&] {
        tid = pid_t(::syscall(SYS_gettid));
        while (!stop)
            QThread::msleep(5);
    });
    QTRY_VERIFY_WITH_TIMEOUT(tid != 0, 5000);
    QVERIFY(!killer.addPid(tid, 0));
    killer.addPidWithTree(unsigned(pid_t(tid)), 0);
    QVERIFY(killer.pendingProcesses().isEmpty());
    struct sigaction counting
    { };
    counting.sa_handler = [](int) { ownSignals = ownSignals + 1; };
    struct sigaction previous
    { };
    ::sigaction(SIGUSR2, &counting, &previous);
    signalAll({pid_t(tid)}, SIGUSR2, false);
    QTest::qWait(100);
    const int received = ownSignals;
    ::sigaction(SIGUSR2, &previous, nullptr);
    stop = true;
    thread.join();
    QCOMPARE(received, 0);
}

QTEST_GUILESS_MAIN(tst_ProcessKiller)
#include "tst_processkiller.moc"
