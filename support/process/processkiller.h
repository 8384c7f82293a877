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
    static constexpr int never = 2147483647;

    PendingProcess(QProcess *process, int pid, int delay);

    // True while it runs; once it does not, it is marked gone for good.
    bool isAlive();

    QPointer<QProcess> process;
    int pid = 0;
    qint64 displayPid = 0;
    int delay = 0;
    int state = Untouched;

public Q_SLOTS:
    bool terminate();
    bool kill();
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
    explicit ProcessKiller(QObject *parent = nullptr);
    ~ProcessKiller() override;

    bool addPid(int pid, int delay);
    void addProcess(QProcess *process, int delay);
    void addPidWithTree(unsigned int pid, int delay);
    void addProcessWithTree(QProcess *process, int delay);
    void removeProcess(QProcess *process);
    void removePid(int pid);
    void removePids(const QList<int> &pids);
    // -1 disarms the kill timer that start() starts; any other value arms it.
    void setKillTimeout(int msecs);
    int killTimeout() const;
    unsigned countAlive();
    unsigned terminate();
    // What is tracked, in the order added; the killer owns them.
    QList<PendingProcess *> pendingProcesses() const;

Q_SIGNALS:
    void allProcessesExited();
    void waitTimeout();

public Q_SLOTS:
    virtual void start();
    virtual void terminateAndKill(int killTimeout);
    void terminateAndKill();

private Q_SLOTS:
    void check();
    int kill();

private:
    bool tracks(qint64 pid) const;
    void addTree(int root);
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
