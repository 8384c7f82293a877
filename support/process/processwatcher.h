#ifndef PROCESSWATCHER_H
#define PROCESSWATCHER_H

#include <QObject>

#include <sys/types.h>

// Notices, by polling /proc, that a process given by its id has ended, and says so once. All
// watchers of a thread share one timer, which runs exactly while one of them is active.
class ProcessWatcher : public QObject
{
    Q_OBJECT

public:
    ProcessWatcher();
    // An active watcher gives up its share of the timer.
    ~ProcessWatcher() override;

    static void setCheckInterval(int seconds);
    // Active watchers in the process.
    static int activeWatchers();
    int pid() const { return watched; }

Q_SIGNALS:
    void processExited();

public Q_SLOTS:
    // True when the process runs (or for pid 0, which watches nothing). A process that has
    // already ended is reported at the next tick.
    bool startWatching(int pid);
    void stopWatching();
    void setActive(bool active);
    bool isActive() const { return active; }

private Q_SLOTS:
    void checkProcess();

private:
    int watched = 0;
    bool active = false;
};

#endif // PROCESSWATCHER_H
