#ifndef EVENTLOOPWATCHDOG_H
#define EVENTLOOPWATCHDOG_H

#include <QObject>

#include <atomic>

// Ends the process with SIGALRM when the event loop of the thread that made it stays busy, without
// going back to waiting, for longer than EVENT_LOOP_WATCHDOG_TIMEOUT seconds (10 unless set; 0
// or less switches it off, and then it never touches the process's alarm).
//
// The alarm is armed when the loop wakes, cancelled when it is about to wait, and armed again
// by the first event delivered after that: the loop can report that it is about to wait and
// then deliver a timer or a posted event that runs for long, without waking first. That last
// arming needs an application-wide event filter, which sees only the main thread's objects.
class EventLoopWatchdog : public QObject
{
    Q_OBJECT

public:
    // Reads the timeout and hooks into the current thread's event dispatcher now: made before
    // that thread has one (before QCoreApplication, in the main thread) it never arms. One per
    // process: the alarm is the process's.
    EventLoopWatchdog();
    // Cancels the process's alarm, whoever set it, unless switched off or the alarm is reserved.
    ~EventLoopWatchdog() override;

    // Seconds; 0 when switched off.
    int timeout() const { return timeoutSeconds; }

    // The process has one alarm. While someone else owns it (a shutdown deadline) the watchdogs
    // neither set nor cancel it: the deadline stands. Async-signal-safe.
    static void reserveAlarm();
    static void releaseAlarm();
    static bool alarmReserved();

public Q_SLOTS:
    // The dispatcher's hooks, connected directly: aboutToBlock() cancels the alarm, awake()
    // arms it for timeout() seconds. Both leave a reserved alarm alone.
    void aboutToBlock();
    void awake();

protected:
    // Arms the alarm at the first event delivered after the loop said it would wait; filters
    // nothing out.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void arm();

    int timeoutSeconds = 10;
    bool waiting = false;
};

#endif // EVENTLOOPWATCHDOG_H
