/*
 * Drives ProcessWatcher, PipeHandler, QProcessGroupProcess and setCloseOnExec against real
 * children and checks what they report through QSignalSpy counts, elapsed time, /proc and waitpid.
 * Children come from StartedProcesses, which cleanup clears after each test, from forkWithPipes,
 * whose callers reap the child and close the three ends themselves, or from QProcess objects on
 * the stack. activeWatchers() and setCheckInterval are static, so several tests check that the
 * count falls back to 0, and checkInterval sets the interval back to 1.
 */
#include "capturedmessages.h"
#include "childprocesses.h"
#include "environmentguard.h"
#include "environmentsettings.h"
#include "pipehandler.h"
#include "processinspection.h"
#include "processwatcher.h"
#include "qpipereader.h"
#include "qpipewriter.h"
#include "qprocessgroupprocess.h"
#include "startedprocesses.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Watchers of real children, a pipe handler around a forked child, process groups seen in /proc
// and close-on-exec seen from inside a child.
class tst_ProcessWatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void twoWatchersOneReports();
    void endedBeforeReportedOnce();
    void destroyedWatcherReleasesTimer();
    void checkInterval_data();
    void checkInterval();
    void pipeHandlerTalksAndEnds();
    void pipeHandlerDeadPidOnce();
    void pipeHandlerNoChildAfterAChild();
    void pipeHandlerSparesChildThatEndsOnTerm();
    void processGroups();
    void closeOnExecSeenByChild();

private:
    StartedProcesses started;
};

namespace {

// Returns the group from /proc/<pid>/stat, or -1 when the file cannot be opened, as once the
// process is gone. The search starts after the last ')' because the command name in parentheses
// may itself hold spaces or ')'; two characters on comes the state field. Example: "812 (sleep) S
// 800 812 ..." leaves "S 800 812 ...", whose field 2 is 812. A line without that field yields 0.
pid_t groupOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // pid (name) state ppid pgrp ...
    return pid_t(text.mid(text.lastIndexOf(')') + 2).split(' ').value(2).toInt());
}

// A child of this test with its three standard streams on pipes; the test's ends are returned.
pid_t forkWithPipes(const char *script, int *input, int *output, int *error)
{
    // Every end is close-on-exec so the ends the child does not use vanish at exec; dup2 onto 0, 1
    // and 2 makes descriptors without that flag, so only the standard streams reach sh. A failing
    // pipe2 returns -1 before any fork.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return -1;
    // A failed fork gives -1, which runs the parent's branch and is returned as it is, so callers
    // test child > 0. _exit(127) is reached only when execl fails, and skips the exit handlers and
    // stdio buffers the fork copied.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    *input = in[1];
    *output = out[0];
    *error = err[0];
    return child;
}

} // namespace

// Qt Test runs this after every test function, failed ones included, so children of one test are
// not left in started for the next.
void tst_ProcessWatcher::cleanup()
{
    started.clear();
}

// Both shells exec sleep, so each QProcess pid is the sleeping process itself and SIGKILL ends the
// watched pid directly.
void tst_ProcessWatcher::twoWatchersOneReports()
{
    QProcess *first = started.shell(QStringLiteral("exec sleep 1000"));
    QProcess *second = started.shell(QStringLiteral("exec sleep 1000"));
    QVERIFY(first && second);
    ProcessWatcher one;
    ProcessWatcher two;
    QSignalSpy oneExited(&one, &ProcessWatcher::processExited);
    QSignalSpy twoExited(&two, &ProcessWatcher::processExited);
    QVERIFY(one.startWatching(int(first->processId())));
    QVERIFY(two.startWatching(int(second->processId())));
    QCOMPARE(ProcessWatcher::activeWatchers(), 2);
    QVERIFY(signalChild(*first, SIGKILL));
    QVERIFY(oneExited.wait(5000));
    // The extra 1.2 s spans another tick at the one-second interval, in which a repeated report,
    // or one wrongly given to the second watcher, would appear.
    QTest::qWait(1200);
    QCOMPARE(oneExited.count(), 1);
    QCOMPARE(twoExited.count(), 0);
    QVERIFY(!one.isActive());
    QVERIFY(two.isActive());
    QCOMPARE(ProcessWatcher::activeWatchers(), 1);
    two.stopWatching();
    QCOMPARE(ProcessWatcher::activeWatchers(), 0);
}

// startWatching returns false for a pid that has already ended, yet leaves the watcher active, and
// the end then arrives through processExited exactly once; a pid of 0 afterwards returns true and
// leaves it inactive.
void tst_ProcessWatcher::endedBeforeReportedOnce()
{
    const pid_t gone = endedChildPid();
    QVERIFY(gone > 0);
    ProcessWatcher watcher;
    QSignalSpy exited(&watcher, &ProcessWatcher::processExited);
    QVERIFY(!watcher.startWatching(int(gone)));
    QVERIFY(watcher.isActive());
    QVERIFY(exited.wait(5000));
    QTest::qWait(1200);
    QCOMPARE(exited.count(), 1);
    QVERIFY(watcher.startWatching(0));
    QVERIFY(!watcher.isActive());
}

// Only the destructor runs at the end of the inner block; the count dropping to 0 shows it
// releases its place without stopWatching.
void tst_ProcessWatcher::destroyedWatcherReleasesTimer()
{
    QProcess *child = started.shell(QStringLiteral("exec sleep 1000"));
    QVERIFY(child);
    {
        ProcessWatcher watcher;
        QVERIFY(watcher.startWatching(int(child->processId())));
        QCOMPARE(ProcessWatcher::activeWatchers(), 1);
    }
    QCOMPARE(ProcessWatcher::activeWatchers(), 0);
}

void tst_ProcessWatcher::checkInterval_data()
{
    QTest::addColumn<bool>("whileRunning");
    // Set while the shared timer runs, it takes effect at once; set before, at the next start.
    QTest::newRow("while a watcher is active") << true;
    QTest::newRow("before a watcher starts") << false;
}

// A longer interval is kept: an ended process is noticed no sooner than one interval after the
// setting (a lower bound, which a loaded machine cannot make fail).
void tst_ProcessWatcher::checkInterval()
{
    // Both rows set the interval to 3 just before clock starts, so a report can come no earlier
    // than about three seconds on. 2500 ms instead of 3000 leaves room for timer coarseness while
    // staying far above one second.
    QFETCH(bool, whileRunning);
    QProcess *child = started.shell(QStringLiteral("exec sleep 1000"));
    QVERIFY(child);
    ProcessWatcher watcher;
    QSignalSpy exited(&watcher, &ProcessWatcher::processExited);
    if (whileRunning)
        QVERIFY(watcher.startWatching(int(child->processId())));
    ProcessWatcher::setCheckInterval(3);
    QElapsedTimer clock;
    clock.start();
    if (!whileRunning)
        QVERIFY(watcher.startWatching(int(child->processId())));
    const bool killed = signalChild(*child, SIGKILL);
    const bool reported = exited.wait(8000);
    const qint64 after = clock.elapsed();
    // Set back before any QVERIFY, since a failing check returns from the function and would leave
    // every later test on the three-second interval.
    ProcessWatcher::setCheckInterval(1);
    QVERIFY(killed);
    QVERIFY(reported);
    QVERIFY2(after >= 2500, qPrintable(QString::number(after)));
    QCOMPARE(exited.count(), 1);
}

// The script reads one line, answers it on standard output, writes to standard error and exits 0,
// so write, both read signals and exited are all exercised in one run.
void tst_ProcessWatcher::pipeHandlerTalksAndEnds()
{
    int input = -1, output = -1, error = -1;
    const pid_t child = forkWithPipes("read line; echo \"got $line\"; echo oops >&2; exit 0",
                                      &input, &output, &error);
    QVERIFY(child > 0);
    {
        PipeHandler handler;
        QVERIFY(handler.standardInput()->open(input, QIODevice::WriteOnly));
        QVERIFY(handler.standardOutput()->open(output, QIODevice::ReadOnly));
        QVERIFY(handler.standardError()->open(error, QIODevice::ReadOnly));
        QSignalSpy exited(&handler, &PipeHandler::exited);
        QSignalSpy out(&handler, &PipeHandler::readyReadStandardOutput);
        QSignalSpy err(&handler, &PipeHandler::readyReadStandardError);
        handler.setPid(int(child));
        QVERIFY(handler.isRunning());
        handler.write("hello\n");
        QTRY_VERIFY_WITH_TIMEOUT(out.count() > 0 && err.count() > 0, 5000);
        QCOMPARE(handler.standardOutput()->readAll(), QByteArray("got hello\n"));
        QCOMPARE(handler.standardError()->readAll(), QByteArray("oops\n"));
        QVERIFY(exited.wait(5000));
        QCOMPARE(exited.count(), 1);
        QVERIFY(!handler.isRunning(true));
    }
    // waitpid still returns the child after the handler is gone, so the handler left the exit
    // status for the test to collect.
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    for (const int fd : {input, output, error})
        ::close(fd);
}

// A pid already gone is reported at once, and only once.
void tst_ProcessWatcher::pipeHandlerDeadPidOnce()
{
    const pid_t gone = endedChildPid();
    QVERIFY(gone > 0);
    PipeHandler handler;
    QSignalSpy exited(&handler, &PipeHandler::exited);
    // exited is counted right after setPid with no event loop in between, so the report comes from
    // inside setPid; the 1.3 s wait checks that no later tick adds a second one.
    handler.setPid(int(gone));
    QCOMPARE(exited.count(), 1);
    QTest::qWait(1300);
    QCOMPARE(exited.count(), 1);
}

// A child dropped for no child (a failed fork's pid) is not watched any more: its end is not
// reported as the handler's.
void tst_ProcessWatcher::pipeHandlerNoChildAfterAChild()
{
    int input = -1, output = -1, error = -1;
    const pid_t child = forkWithPipes("sleep 0.3", &input, &output, &error);
    QVERIFY(child > 0);
    {
        PipeHandler handler;
        QSignalSpy exited(&handler, &PipeHandler::exited);
        handler.setNewPid(int(child));
        QVERIFY(handler.isRunning());
        handler.setNewPid(-1);
        QVERIFY(!handler.isRunning());
        QCOMPARE(handler.pid(), -1);
        int status = 0;
        // The test reaps the child itself, blocking about 0.3 s until it ends; the following 1.3 s
        // give the watcher ticks in which a report for the dropped pid would show.
        QCOMPARE(::waitpid(child, &status, 0), child);
        QTest::qWait(1300);
        QCOMPARE(exited.count(), 0);
        QCOMPARE(ProcessWatcher::activeWatchers(), 0);
    }
    for (const int fd : {input, output, error})
        ::close(fd);
}

// A child that ends on SIGTERM gets no SIGKILL after it.
void tst_ProcessWatcher::pipeHandlerSparesChildThatEndsOnTerm()
{
    int input = -1, output = -1, error = -1;
    // The trap is set before "ready" is printed, so reading those six bytes means SIGTERM will
    // meet a shell that exits with status 3 on it.
    const pid_t child =
            forkWithPipes("trap 'exit 3' TERM; echo ready; while :; do sleep 0.05; done", &input,
                          &output, &error);
    QVERIFY(child > 0);
    char ready[6] = {};
    QCOMPARE(::read(output, ready, 6), ssize_t(6));
    // Every signal sent is told in a debug line.
    EnvironmentGuard environment;
    environment.set("ORVEX_DEBUG_SC_KILL", "tell");
    // Invalidated after the set and again after the restore, so the setting is read fresh both
    // times.
    EnvironmentCache::invalidate();
    CapturedMessages debug(QtDebugMsg);
    {
        PipeHandler handler;
        handler.setNewPid(int(child));
        QVERIFY(handler.isRunning());
    }
    environment.restore();
    EnvironmentCache::invalidate();
    // Exactly one line, for signal 15 (SIGTERM), and status 3 from the trap below: the child ended
    // on TERM and got no SIGKILL after it.
    QCOMPARE(debug.texts,
             QStringList {QStringLiteral("sc_kill(pid,signo): %1 15 ignore false").arg(child)});
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 3, qPrintable(QString::number(status)));
    for (const int fd : {input, output, error})
        ::close(fd);
}

void tst_ProcessWatcher::processGroups()
{
    QProcessGroupProcess leader;
    // Group 0 makes the leader head a new group whose id is its own pid, which groupOf reads back
    // from /proc.
    leader.setProcessGroup(0);
    leader.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    QVERIFY(leader.waitForStarted(10000));
    const pid_t group = pid_t(leader.processId());
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(group), group, 5000);
    QProcessGroupProcess member;
    member.setProcessGroup(int(group));
    member.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    QVERIFY(member.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(pid_t(member.processId())), group, 5000);
    QProcessGroupProcess stays;
    stays.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    QVERIFY(stays.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(groupOf(pid_t(stays.processId())), ::getpgrp(), 5000);
    // The whole group, and only it.
    QVERIFY(group > 1);
    QCOMPARE(::kill(-group, SIGKILL), 0);
    QVERIFY(leader.waitForFinished(10000));
    QVERIFY(member.waitForFinished(10000));
    QCOMPARE(stays.state(), QProcess::Running);
    stays.kill();
    stays.waitForFinished(10000);
}

// The child shell tests /proc/self/fd/<fd>, its own table after exec: "open" means the descriptor
// was inherited, "closed" that close-on-exec dropped it.
void tst_ProcessWatcher::closeOnExecSeenByChild()
{
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    const int fd = ends[0];
    const auto seenByChild = [fd] {
        QProcess child;
        child.start(
                QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("test -e /proc/self/fd/%1 && echo open || echo closed").arg(fd)});
        child.waitForFinished(10000);
        return child.readAllStandardOutput().trimmed();
    };
    // These checks pin the return value: the descriptor's flags when they already match the
    // request (0 here, as pipe() sets none, FD_CLOEXEC later), 0 after a change, and -1 for an
    // invalid descriptor.
    QCOMPARE(setCloseOnExec(fd, false), ::fcntl(fd, F_GETFD));
    QCOMPARE(seenByChild(), QByteArray("open"));
    QCOMPARE(setCloseOnExec(fd, true), 0);
    QCOMPARE(seenByChild(), QByteArray("closed"));
    const int flags = ::fcntl(fd, F_GETFD);
    QCOMPARE(setCloseOnExec(fd, true), flags);
    QCOMPARE(setCloseOnExec(fd, false), 0);
    QCOMPARE(seenByChild(), QByteArray("open"));
    QCOMPARE(setCloseOnExec(-1, true), -1);
    ::close(ends[0]);
    ::close(ends[1]);
}

// The QCoreApplication this creates runs the event loop that delivers the ticks and pipe
// notifications the spies wait for.
QTEST_GUILESS_MAIN(tst_ProcessWatcher)
#include "tst_processwatcher.moc"
