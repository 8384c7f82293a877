#ifndef PROCESSWATCHER_H
#define PROCESSWATCHER_H

#include <QObject>

#include <sys/types.h>

// Notices, by polling /proc, that a process given by its id has ended, and says so once. All
// watchers share one process-wide timer, made in the thread of the first to become active, which
// runs exactly while one of them is active: use watchers in that one thread only.
class ProcessWatcher : public QObject
{
    Q_OBJECT

public:
    ProcessWatcher();
    // An active watcher gives up its share of the timer.
    ~ProcessWatcher() override;

    // Seconds between the checks of every watcher (1 unless set; below 1 counts as 1); a timer
    // that runs takes it at once.
    static void setCheckInterval(int seconds);
    // Active watchers in the process.
    static int activeWatchers();
    // The pid watched; 0 when none (after stopWatching() too). Kept once the end is reported.
    int pid() const { return watched; }

Q_SIGNALS:
    // The watched process has ended (a zombie counts), found at a check: once, and the watcher
    // is inactive from then on.
    void processExited();

public Q_SLOTS:
    // True when the process runs (or for pid 0, which watches nothing). A process that has
    // already ended is reported at the next tick.
    bool startWatching(int pid);
    // Stops without a report; pid() becomes 0.
    void stopWatching();
    // Pauses or resumes the checks, keeping pid(). Made active with no pid, it reports an end
    // at the next check.
    void setActive(bool active);
    bool isActive() const { return active; }

private Q_SLOTS:
    void checkProcess();

private:
    int watched = 0;
    bool active = false;
};

#endif // PROCESSWATCHER_H
