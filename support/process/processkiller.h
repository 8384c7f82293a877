#ifndef PROCESSKILLER_H
#define PROCESSKILLER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <memory>
#include <vector>

// One process a killer tracks: a child through its QProcess, or a bare pid. Its state only moves
// forward: untouched, termination signal sent, kill signal sent, gone.
class PendingProcess : public QObject
{
    Q_OBJECT

public:
    enum State { Untouched = 0, Terminated = 1, Killed = 2, Gone = 3 };
    // A delay start() never acts on: such a process gets its signals only from terminate(),
    // kill() and the killer's terminateAndKill().
    static constexpr int never = 2147483647;

    // Made by the killer: a QProcess (pid 0) or a bare pid (process null). A bare pid is tied to
    // the process that runs under it now; with none running it is gone from the start.
    PendingProcess(QProcess *process, int pid, int delay);
    // A bare pid known by its start time as well (0: unknown, as for the constructor above):
    // gone from the start unless the process under that number now is the one that started
    // then.
    PendingProcess(int pid, unsigned long long knownStartTime, int delay);

    // True while it runs; once it does not, it is marked gone for good.
    bool isAlive();
    // When the bare pid's process started, in clock ticks after boot, as read when it was
    // added; 0 for a QProcess and when nothing ran under the pid.
    unsigned long long startedAt() const { return startTime; }

    // The QProcess (not owned; null for a bare pid, and once the object is deleted), or the
    // bare pid (0 for a QProcess). displayPid is the id debug output shows: the QProcess's when
    // it was added (0 if it ran nothing then), or pid.
    QPointer<QProcess> process;
    int pid = 0;
    qint64 displayPid = 0;
    // Milliseconds start() waits before the termination signal (0 or below: none; never: start()
    // leaves it alone). state holds a State.
    int delay = 0;
    int state = Untouched;

public Q_SLOTS:
    // The termination signal (for a QProcess, QProcess::terminate()), only while untouched. True
    // when sent now, or sent before and it still runs; false once it is gone.
    bool terminate();
    // The kill signal (QProcess::kill()), unless sent already or gone. True as terminate() is.
    bool kill();
    // terminate() after delay milliseconds, on a timer of this object (the event loop must run);
    // at once for a delay of 0 or below; nothing when the delay is never or it is gone.
    void start();

private:
    bool signal(int signo, State next);

    // When the process started, in clock ticks after boot (0 when unknown): a pid is signalled
    // only while it still names the process that was added, not one that took its number since.
    unsigned long long startTime = 0;
};

// Ends a set of processes in order: the termination signal (after each one's delay, or all at
// once with terminateAndKill), the kill signal for those still there, and allProcessesExited()
// once, when none is left or the kill signal has gone out (a process may take a moment longer
// to end after it). Pids of 0 or below are never tracked: they would reach process groups;
// nor is the calling process. A pid is signalled only while it names the process it named when
// it was added. Destroying a killer sends the kill signal to every process it still tracks,
// started or not: remove what is to live on first.
class ProcessKiller : public QObject
{
    Q_OBJECT

public:
    // Nothing tracked, the kill timer disarmed. Its timers need the event loop of its thread.
    explicit ProcessKiller(QObject *parent = nullptr);
    ~ProcessKiller() override;

    // Tracks a bare pid, to be terminated delay ms after start(). False, adding nothing, for ids
    // of 0 or below, ids tracked already, this process or one of its threads, and another
    // process's thread ids. A pid that runs nothing now is added, and counts as gone.
    bool addPid(int pid, int delay);
    // Tracks a QProcess (not owned), in place of a bare pid of its id; ignored when null or
    // tracked already. One that runs nothing when start() looks counts as gone.
    void addProcess(QProcess *process, int delay);
    // addPid(), and when it took the pid, every process below it now (/proc read once) with the
    // delay never: start() leaves those alone, only terminate() and the kill reach them.
    void addPidWithTree(unsigned int pid, int delay);
    // addProcess(), and every process below its current id, as addPidWithTree() does.
    void addProcessWithTree(QProcess *process, int delay);
    // Untracks the QProcess and any entry of its current id; nothing is signalled.
    void removeProcess(QProcess *process);
    // Untracks the pid, and any QProcess whose current id it is; nothing is signalled. A pid of
    // 0 untracks every QProcess.
    void removePid(int pid);
    void removePids(const QList<int> &pids);
    // -1 disarms the kill timer that start() starts; any other value arms it.
    // When it fires: terminateAndKill(). Disarming does not stop a timer already started.
    void setKillTimeout(int msecs);
    // The armed timeout in ms, or -1 (the default) when disarmed.
    int killTimeout() const;
    // How many tracked processes still run (the others are marked gone for good); at 0,
    // allProcessesExited() unless it came already.
    unsigned countAlive();
    // The termination signal to every untouched process now; how many got it now or before and
    // still run. At 0, allProcessesExited() unless it came already.
    unsigned terminate();
    // What is tracked, in the order added; the killer owns them.
    QList<PendingProcess *> pendingProcesses() const;

Q_SIGNALS:
    // Once in a killer's life: nothing tracked runs (seen by start()'s checks, countAlive() or
    // terminate()), or the kill signal has gone out. Never from the destructor.
    void allProcessesExited();
    // 2.2 seconds after start(), whether or not the processes have ended by then.
    void waitTimeout();

public Q_SLOTS:
    // Each process gets its termination signal after its delay; what runs is checked every
    // second and whenever a tracked QProcess finishes; the kill timer starts when armed.
    virtual void start();
    // The termination signal to all now, the kill signal killTimeout ms later (2000 without an
    // argument) to what still runs. Without start() nothing checks in between.
    virtual void terminateAndKill(int killTimeout);
    void terminateAndKill();

private Q_SLOTS:
    void check();
    int kill();

private:
    bool tracks(qint64 pid) const;
    void addTree(int root);
    bool addPid(int pid, int delay, unsigned long long knownStartTime);
    unsigned countLiving();
    void maybeEmitAllProcessesExited();
    void printProcesses(bool all);

    std::vector<std::unique_ptr<PendingProcess>> processes;
    QTimer checkTimer;
    QTimer waitTimer;
    QTimer killTimer;
    bool emitted = false;
    bool killArmed = false;
};

// One-shot killers: each ends its process (or pid, with or without the tree below it) with
// terminateAndKill(killTimeout) and deletes itself when that is done. The killer is returned to
// be watched (through a QPointer), not owned.
ProcessKiller *terminateAndKillProcess(QProcess *process, int killTimeout);
ProcessKiller *terminateAndKillProcessTree(QProcess *process, int killTimeout);
ProcessKiller *terminateAndKillPid(int pid, int killTimeout);
ProcessKiller *terminateAndKillPidTree(int pid, int killTimeout);

#endif // PROCESSKILLER_H
