#ifndef WAITFORSIGNAL_H
#define WAITFORSIGNAL_H

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

// Lets a thread block until a signal connected to wakeOne() or wakeAll() has been delivered
// (in the thread of this object, whose event loop runs the slots).
// wait() has no time limit: never wait in this object's own thread for a queued wake-up.
class WaitForSignal : public QObject
{
    Q_OBJECT

public:
    explicit WaitForSignal(QObject *parent = nullptr);
    // Wakes every thread still waiting, and returns once none is inside wait() any more.
    ~WaitForSignal() override;

    // Returns after a wake-up meant for this wait: one that comes while it waits, or one that
    // came before it began and was not taken by another wait. Spurious wake-ups of the
    // condition do not end it.
    void wait();

public Q_SLOTS:
    // Ends one wait(): of a thread waiting now, or else the next to begin (wake-ups not taken
    // add up). From any thread.
    void wakeOne();
    // Ends the wait() of every thread waiting now; when none waits, of the next to begin.
    void wakeAll();

private:
    // The standard library's: ThreadSanitizer sees these (the toolkit's lock with futexes of
    // their own, which it cannot follow).
    std::mutex mutex;
    std::condition_variable condition;
    // Wake-ups not yet taken, threads waiting, and whether the object is going.
    int pending = 0;
    int waiting = 0;
    bool closing = false;
    // Threads inside wait(), counted outside the mutex: the last thing a waiter touches.
    std::atomic<int> inside {0};
};

#endif // WAITFORSIGNAL_H
