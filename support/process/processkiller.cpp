/*
 * Ends sets of processes. Each target is a PendingProcess: either a pid with its start time, or a
 * QProcess. An entry moves from untouched to terminated to killed, or to gone once it no longer
 * runs under the same start time. ProcessKiller owns the entries and adds whole trees under a
 * root. start() arms its timers and each entry's own delayed termination, while terminate() and
 * kill() signal every entry at once. Liveness is polled each second and on QProcess::finished, and
 * allProcessesExited() goes out once, when none is left or after kill(). The free functions build
 * killers that delete themselves after that signal.
 */
#include "processkiller.h"

#include "processinspection.h"
#include "processtree.h"
#include "settings.h"
#include "systemcalls.h"

#include <QFileInfo>
#include <QtDebug>

#include <climits>
#include <csignal>
#include <unistd.h>

namespace {

bool debugging()
{
    return Settings::debugShutdown.value();
}

} // namespace

// displayPid keeps the QProcess's id as it was when added, for listings.
PendingProcess::PendingProcess(QProcess *process, int pid, int delay)
    : process(process), pid(pid), displayPid(process ? process->processId() : pid), delay(delay)
{
    // QProcess entries are built with pid 0 and skip this, because their liveness comes from the
    // QProcess state rather than /proc.
    if (pid > 0) {
        startTime = processStartTime(pid);
        // Nothing runs under that number now (a stale pid file, say): whatever gets it later
        // is not the process meant, and is never signalled.
        if (startTime == 0 || !isProcessRunning(pid))
            state = Gone;
    }
}

PendingProcess::PendingProcess(int pid, unsigned long long knownStartTime, int delay)
    : PendingProcess(nullptr, pid, delay)
{
    // The process read with the tree has ended and its number gone to another since: that one
    // was never in the tree, and is never signalled.
    if (knownStartTime != 0 && state != Gone && startTime != knownStartTime)
        state = Gone;
}

bool PendingProcess::isAlive()
{
    // Gone is final: no later check revives an entry, so a number taken over by a new process is
    // never signalled.
    if (state == Gone)
        return false;
    // A pid entry lives only while its number runs with the start time recorded at construction.
    if (pid > 0 && isProcessRunning(pid) && processStartTime(pid) == startTime)
        return true;
    if (pid == 0 && process && process->state() != QProcess::NotRunning)
        return true;
    state = Gone;
    return false;
}

bool PendingProcess::signal(int signo, State next)
{
    if (pid > 0) {
        // Checked again right before the signal: the pid may have ended since it was added, and
        // its number may be another process's by now.
        if (!isAlive())
            return false;
        // A failed kill, whether the process is already gone or refuses the signal, marks the
        // entry Gone below.
        if (sc_kill(pid, signo) == 0) {
            state = next;
            return true;
        }
    } else if (process && process->state() != QProcess::NotRunning) {
        // The state moves on first. On Unix, QProcess::kill() sends SIGKILL and terminate() sends
        // SIGTERM, so any other signo is delivered as SIGTERM.
        state = next;
        if (signo == SIGKILL)
            process->kill();
        else
            process->terminate();
        return true;
    }
    state = Gone;
    return false;
}

bool PendingProcess::terminate()
{
    // Only an untouched entry is sent SIGTERM; repeated calls just report liveness. The true
    // result (signalled now or still alive) is what terminate() counts.
    if (state != Untouched)
        return isAlive();
    return signal(SIGTERM, Terminated);
}

bool PendingProcess::kill()
{
    // SIGKILL goes to untouched and terminated entries; once an entry is killed, a repeat only
    // reports liveness.
    if (state == Killed || state == Gone)
        return isAlive();
    return signal(SIGKILL, Killed);
}

void PendingProcess::start()
{
    // Entries added with never are left to the killer's terminate() and kill(); a tree's members
    // are added that way.
    if (state == Gone || delay == never)
        return;
    if (delay <= 0) {
        terminate();
        return;
    }
    // The entry is the timer's context, so removing it before the delay runs out cancels the call.
    QTimer::singleShot(delay, this, &PendingProcess::terminate);
}

ProcessKiller::ProcessKiller(QObject *parent) : QObject(parent)
{
    // check() polls every second from start() until maybeEmitAllProcessesExited() stops the timer.
    checkTimer.setInterval(1000);
    connect(&checkTimer, &QTimer::timeout, this, &ProcessKiller::check);
    waitTimer.setSingleShot(true);
    waitTimer.setInterval(2200);
    connect(&waitTimer, &QTimer::timeout, this, &ProcessKiller::waitTimeout);
    killTimer.setSingleShot(true);
    // killTimer gets its interval only from setKillTimeout(). When it fires, every entry is
    // terminated and, 2000 ms later, killed.
    connect(&killTimer, &QTimer::timeout, this, QOverload<>::of(&ProcessKiller::terminateAndKill));
}

ProcessKiller::~ProcessKiller()
{
    if (debugging())
        qDebug("ProcessKiller::~ProcessKiller");
    // Marked as emitted first, so the kill() below does not emit allProcessesExited() from the
    // destructor.
    emitted = true;
    kill();
}

QList<PendingProcess *> ProcessKiller::pendingProcesses() const
{
    QList<PendingProcess *> list;
    for (const auto &entry : processes)
        list << entry.get();
    return list;
}

bool ProcessKiller::tracks(qint64 pid) const
{
    // Matches the number both as a pid entry and as the current id of a QProcess entry.
    for (const auto &entry : processes)
        if (entry->pid == pid || (entry->process && entry->process->processId() == pid))
            return true;
    return false;
}

bool ProcessKiller::addPid(int pid, int delay)
{
    return addPid(pid, delay, 0);
}

bool ProcessKiller::addPid(int pid, int delay, unsigned long long knownStartTime)
{
    // Never this process, by its id or one of its threads' (which would signal it as well),
    // and only ids of processes: another process's thread id stands for that process under
    // a second name.
    if (pid <= 0 || tracks(pid) || isOwnThread(pid) || (processExists(pid) && !isProcessId(pid)))
        return false;
    // Rejecting an already tracked pid is what stops addPidWithTree() from reading the tree a
    // second time for the same root.
    processes.push_back(std::make_unique<PendingProcess>(pid, knownStartTime, delay));
    return true;
}

void ProcessKiller::addProcess(QProcess *process, int delay)
{
    if (!process)
        return;
    const qint64 id = process->processId();
    // An id of 0 is no process yet: two objects that have not started are two entries.
    for (const auto &entry : processes)
        if (entry->process == process ||
            (id > 0 && entry->process && entry->process->processId() == id))
            return;
    // A pid entry for the same number is replaced by this QProcess entry, so the process is not
    // signalled twice. Pid entries are never 0, so an unstarted QProcess (id 0) removes none.
    for (auto entry = processes.begin(); entry != processes.end();) {
        if (!(*entry)->process && (*entry)->pid == id)
            entry = processes.erase(entry);
        else
            ++entry;
    }
    processes.push_back(std::make_unique<PendingProcess>(process, 0, delay));
}

void ProcessKiller::addTree(int root)
{
    const pid_t self = ::getpid();
    // Tree members get delay never, so start() never terminates them on its own; only terminate()
    // and kill() do. A member whose start time reads 0 is left out.
    const ProcessTree tree(root);
    // The root as it was added: if its number is another process's by the time the tree is
    // read, so is the tree.
    for (const auto &entry : processes)
        if (entry->pid == root && entry->startedAt() != tree.startTime(root))
            return;
    // Each process as the tree found it: one that ends while the others are added, and whose
    // number goes to a newcomer, does not make the newcomer a member.
    for (const pid_t pid : tree.pids())
        if (pid != self && tree.startTime(pid) != 0)
            addPid(pid, PendingProcess::never, tree.startTime(pid));
}

void ProcessKiller::addPidWithTree(unsigned int pid, int delay)
{
    if (debugging())
        qDebug("ProcessKiller::addPidWithTree (%u)", pid);
    // Checked before the cast to int, where a larger value would turn negative.
    if (pid > unsigned(INT_MAX)) {
        qCritical("ProcessKiller::addPidWithTree(): pid %lld is outside pid_t range",
                  static_cast<long long>(pid));
        return;
    }
    // The tree is read only when the root is newly added; a root that is already tracked or
    // rejected adds nothing.
    if (addPid(int(pid), delay))
        addTree(int(pid));
    if (debugging())
        printProcesses(true);
}

void ProcessKiller::addProcessWithTree(QProcess *process, int delay)
{
    if (!process)
        return;
    const qint64 id = process->processId();
    if (debugging())
        qDebug("ProcessKiller::addProcessWithTree (%lld)", id);
    // processId() is a qint64, and this range check guards the cast to int further down.
    if (id < 0 || id > INT_MAX) {
        qCritical("ProcessKiller::addProcessWithTree(): pid %lld is outside pid_t range", id);
        return;
    }
    addProcess(process, delay);
    // A process object that runs nothing has no tree: the tree of id 0 would be the kernel's.
    if (id > 0)
        addTree(int(id));
    if (debugging())
        printProcesses(true);
}

void ProcessKiller::removeProcess(QProcess *process)
{
    // Without a process, id is -1 and no entry matches. Otherwise the QProcess entry and any pid
    // entry for its current id are removed, while tree members added by addTree() stay.
    const qint64 id = process ? process->processId() : -1;
    for (auto entry = processes.begin(); entry != processes.end();) {
        const PendingProcess &pending = **entry;
        const bool same = (process && pending.process == process) ||
                (id > 0 &&
                 (pending.pid == id || (pending.process && pending.process->processId() == id)));
        entry = same ? processes.erase(entry) : entry + 1;
    }
}

void ProcessKiller::removePid(int pid)
{
    for (auto entry = processes.begin(); entry != processes.end();) {
        const PendingProcess &pending = **entry;
        // A QProcess entry matches by its current id, a pid entry by the number it was added with.
        const bool same = pending.pid == pid ||
                (pending.pid == 0 && pending.process && pending.process->processId() == pid);
        entry = same ? processes.erase(entry) : entry + 1;
    }
}

void ProcessKiller::removePids(const QList<int> &pids)
{
    for (const int pid : pids)
        removePid(pid);
}

void ProcessKiller::setKillTimeout(int msecs)
{
    // -1 disarms the kill timer; any other value arms it with that many milliseconds, used from
    // the next start().
    killArmed = msecs != -1;
    if (killArmed)
        killTimer.setInterval(msecs);
}

int ProcessKiller::killTimeout() const
{
    return killArmed ? killTimer.interval() : -1;
}

void ProcessKiller::start()
{
    if (debugging()) {
        qDebug("ProcessKiller::start");
        printProcesses(true);
    }
    waitTimer.start();
    if (killArmed)
        killTimer.start();
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    for (const auto &entry : processes) {
        PendingProcess *pending = entry.get();
        // Refreshing liveness first marks entries that are already gone, so their start() does
        // nothing.
        pending->isAlive();
        // UniqueConnection keeps a repeated start() from connecting the same QProcess twice.
        if (pending->process && pending->process->state() != QProcess::NotRunning)
            connect(pending->process.data(),
                    QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
                    &ProcessKiller::check, Qt::UniqueConnection);
        pending->start();
    }
    checkTimer.start();
    if (debugging())
        qDebug("ProcessKiller::start: done");
}

void ProcessKiller::check()
{
    if (debugging()) {
        qDebug("ProcessKiller::check");
        printProcesses(true);
    }
    // countAlive() emits when it finds none alive, so the call here then returns at once through
    // the emitted flag.
    if (countAlive() == 0)
        maybeEmitAllProcessesExited();
}

unsigned ProcessKiller::countLiving()
{
    // Entries failing isAlive() are marked Gone here, but nothing is emitted.
    unsigned alive = 0;
    for (const auto &entry : processes)
        if (entry->isAlive())
            ++alive;
    return alive;
}

unsigned ProcessKiller::countAlive()
{
    const unsigned alive = countLiving();
    if (alive == 0)
        maybeEmitAllProcessesExited();
    return alive;
}

unsigned ProcessKiller::terminate()
{
    if (debugging()) {
        qDebug("ProcessKiller::terminate");
        printProcesses(true);
    }
    // An entry counts when it was sent SIGTERM now or is still alive from earlier. A total of 0
    // means nothing is left, and the signal goes out.
    unsigned signalled = 0;
    for (const auto &entry : processes)
        if (entry->terminate())
            ++signalled;
    if (signalled == 0)
        maybeEmitAllProcessesExited();
    if (debugging())
        qDebug("ProcessKiller::terminate: done");
    return signalled;
}

void ProcessKiller::terminateAndKill(int killTimeout)
{
    if (debugging()) {
        qDebug("ProcessKiller::terminateAndKill");
        printProcesses(false);
    }
    terminate();
    // The killer is the timer's context: a killer that has deleted itself gets no call.
    QTimer::singleShot(killTimeout, this, &ProcessKiller::kill);
    if (debugging())
        qDebug("ProcessKiller::terminateAndKill done");
}

void ProcessKiller::terminateAndKill()
{
    // Example: when the kill timer calls this, every entry is terminated now and sent SIGKILL 2000
    // ms later.
    terminateAndKill(2000);
}

int ProcessKiller::kill()
{
    if (debugging()) {
        qDebug("ProcessKiller::kill");
        printProcesses(true);
    }
    int signalled = 0;
    for (const auto &entry : processes)
        if (entry->kill())
            ++signalled;
    // Emitted even if some entry has not died yet: after SIGKILL nothing more is sent.
    maybeEmitAllProcessesExited();
    if (debugging())
        qDebug("ProcessKiller::kill: done");
    return signalled;
}

void ProcessKiller::maybeEmitAllProcessesExited()
{
    // Nothing here resets the flag, so a killer emits allProcessesExited() at most once.
    if (emitted) {
        if (debugging())
            qDebug("ProcessKiller::maybeEmitAllProcessesExited: already emitted");
        return;
    }
    if (debugging())
        qDebug("ProcessKiller::maybeEmitAllProcessesExited: all processes exited");
    emitted = true;
    // Polling stops with the signal; after that, liveness is checked only by explicit counts,
    // signals or listings.
    checkTimer.stop();
    emit allProcessesExited();
    if (debugging())
        qDebug("ProcessKiller::maybeEmitAllProcessesExited: done");
}

void ProcessKiller::printProcesses(bool all)
{
    // Counted without the consequence of countAlive(): listing must not change what happens.
    qDebug("%d processes are still running:", int(countLiving()));
    for (const auto &entry : processes) {
        const bool alive = entry->isAlive();
        if (!all && !alive)
            continue;
        // A QProcess entry has pid 0, so its details are read under the id it had when added.
        const pid_t pid = pid_t(entry->pid > 0 ? entry->pid : entry->displayPid);
        qDebug("[%lld] %s (%s) is %s", entry->displayPid,
               commandLine(pid).toLocal8Bit().constData(),
               QFileInfo(executablePath(pid)).fileName().toLocal8Bit().constData(),
               alive ? "alive" : "dead");
    }
}

namespace {

ProcessKiller *oneShotKiller()
{
    auto *killer = new ProcessKiller;
    // The killer deletes itself after its one allProcessesExited(), so the returned pointer must
    // not be used once the event loop has run past that.
    QObject::connect(killer, &ProcessKiller::allProcessesExited, killer, &QObject::deleteLater);
    return killer;
}

} // namespace

ProcessKiller *terminateAndKillProcess(QProcess *process, int killTimeout)
{
    ProcessKiller *killer = oneShotKiller();
    // With delay never, start() does not terminate the process; terminateAndKill() sends SIGTERM
    // now and SIGKILL after killTimeout milliseconds.
    killer->addProcess(process, PendingProcess::never);
    killer->terminateAndKill(killTimeout);
    return killer;
}

ProcessKiller *terminateAndKillProcessTree(QProcess *process, int killTimeout)
{
    ProcessKiller *killer = oneShotKiller();
    killer->addProcessWithTree(process, PendingProcess::never);
    killer->terminateAndKill(killTimeout);
    return killer;
}

ProcessKiller *terminateAndKillPid(int pid, int killTimeout)
{
    ProcessKiller *killer = oneShotKiller();
    // A rejected pid leaves the list empty. terminate() then finds nothing to signal and emits at
    // once, so the killer is deleted as soon as control returns to the event loop.
    killer->addPid(pid, PendingProcess::never);
    killer->terminateAndKill(killTimeout);
    return killer;
}

ProcessKiller *terminateAndKillPidTree(int pid, int killTimeout)
{
    ProcessKiller *killer = oneShotKiller();
    // Only positive pids are passed on, because a negative one cast to unsigned would be rejected
    // as out of range with a critical message.
    if (pid > 0)
        killer->addPidWithTree(unsigned(pid), PendingProcess::never);
    killer->terminateAndKill(killTimeout);
    return killer;
}
