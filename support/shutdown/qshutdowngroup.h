#ifndef QSHUTDOWNGROUP_H
#define QSHUTDOWNGROUP_H

#include <QList>
#include <QMetaObject>
#include <QObject>

class QShutdown;
class SignalNotifier;

// Starts the shutdown of its registered objects once, whatever the trigger (an error, a request,
// SIGINT, SIGTERM or SIGHUP), learns when the last has finished, and then says so and, if asked,
// ends the event loop. exec() raises the signal that caused the shutdown again afterwards, so
// that the process ends as that signal would have ended it.
//
// The signal handler does only what is safe in a handler: it records the first signal (a
// second, different one is ignored; the same one again takes its default action), in deferred
// mode arms the alarm that cuts a hung shutdown short, and wakes the event loop through a
// self-pipe. The shutdown itself runs from the event loop.
class QShutdownGroup : public QObject
{
    Q_OBJECT

public:
    // No objects, no signal handlers, deferred mode off; the deadline is read now from
    // DEFERRED_SHUTDOWN_TIMEOUT (30 seconds unless set).
    explicit QShutdownGroup(QObject *parent = nullptr);
    // Leaves no registered object, and no signal handler, pointing at it.
    ~QShutdownGroup() override;

    // The process-wide group, made (without a parent) at the first call; objects made without
    // a group join it. Not thread-safe: make it from one thread.
    static QShutdownGroup *instance();
    // Deletes the process-wide group; the next instance() makes a new one.
    static void destroyInstance();

    // Registers object (null is ignored). One added after the group's shutdown began is not
    // called by it, yet the group waits for it to finish.
    void addShutdown(QShutdown *object);
    // Forgets object without a finish: the group's shutdown passes it by, its finishing tells
    // the group nothing, and a group emptied so emits no shutdownFinished().
    void removeShutdown(QShutdown *object);
    // QShutdown's side of shutdownDone() and of its destructor: forgets object and, when it was
    // the last, emits shutdownFinished() and does what setDeleteWhenFinished() and
    // setExitWhenFinished() ask. Not for callers.
    void objectFinished(QShutdown *object);

    // Deferred: a signal's shutdown starts maxShutdownDelay() ms after the loop learns of it, and
    // the alarm ends the process by that signal after deferredShutdownTimeout() seconds if it is
    // not over. Off (the default): it starts at once, with no deadline.
    void setDeferredSignalHandling(bool enabled);
    // setDeferredSignalHandling()'s work: gives the signal handler this group's mode (not
    // enabled's) and deadline, and while enabled hooks into the loop's wake-ups. Not for callers.
    void installDeferredSignalHandling(bool enabled);
    bool deferredSignalHandling() const { return deferred; }
    // The deadline in seconds, as read; 0 or below sets none.
    int deferredShutdownTimeout() const { return timeoutSeconds; }

    // SIGINT, SIGTERM and SIGHUP; a signal the program was started with ignored (under nohup,
    // say) stays ignored.
    void installSignalHandlers();
    // Handles the signal in this group, which becomes the process's signal group (the last to
    // install wins). The same signal again takes its default action; a signal that finds no
    // object registered ends the process at once by it.
    void installSignalHandler(int signalNumber);

    // QCoreApplication::exec(); then, when a signal caused the shutdown, that signal again with
    // its default action, unblocked, so that the process ends by it.
    int exec();

    // No object is registered: none came, or all have finished, gone or been removed.
    bool isEmpty() const { return shutdowns.isEmpty(); }
    // The group's shutdownOnce() has run (called, or for an error or a signal); never reset.
    bool isShuttingDown() const { return shuttingDown; }
    // The largest shutdownDelay() of the registered objects, 0 with none.
    int maxShutdownDelay() const;

    // The code the loop exits with under setExitWhenFinished(); 0 unless set or errorShutdown().
    void setExitCode(int code) { exitCodeValue = code; }
    int exitCode() const { return exitCodeValue; }
    // The signal whose shutdown has started, 0 when none; exec() raises it again. Once it is
    // set, signalShutdown() does nothing.
    void setPendingSignal(int signalNumber) { pendingSignalValue = signalNumber; }
    int pendingSignal() const { return pendingSignalValue; }
    // Deferred mode's signal, whose shutdown waits for its delay or has started; 0 when none.
    int deferredSignal() const { return deferredSignalValue; }
    // When the last object finishes: QCoreApplication::exit(exitCode()). Off unless set.
    void setExitWhenFinished(bool exit) { exitWhenFinishedValue = exit; }
    bool exitWhenFinished() const { return exitWhenFinishedValue; }
    // When the last object finishes: on a later pass of the loop, deletes the objects registered
    // by then (those that finished have left, and stay). Off unless set.
    void setDeleteWhenFinished(bool deleteAll) { deleteWhenFinishedValue = deleteAll; }
    bool deleteWhenFinished() const { return deleteWhenFinishedValue; }

    // How often a group whose self-pipe could not be made looks for a recorded signal.
    static constexpr int signalPollMsecs = 100;

Q_SIGNALS:
    // The last registered object has finished or gone, shutdown or not; again each time the
    // group empties so. Not when removeShutdown() empties it.
    void shutdownFinished();

protected Q_SLOTS:
    // Starts the deferred shutdown now (pendingSignal() becomes deferredSignal()), unless one
    // has begun.
    void initiateShutdownPostDelay();
    // Once a signal is recorded in deferred mode, starts the shutdown after maxShutdownDelay()
    // ms; only once. Called at the loop's wake-ups and when a signal is noticed.
    void maybeInitiateDeferredShutdown();

public Q_SLOTS:
    // The first time only: shutdownOnce(autoDelete) on every object registered now, passing by
    // those an earlier one's shutdown deleted or removed.
    void shutdownOnce(bool autoDelete = false);
    // Sets exitCode() (even when a shutdown has begun) and starts the shutdown.
    void errorShutdown(int exitCode = 1);
    // As if the signal had come, from the loop; nothing once a signal is pending. Deferred: arms
    // the deadline and starts after the delay; else starts now. exec() raises it afterwards.
    void signalShutdown(int signalNumber);

private Q_SLOTS:
    void deleteAll();
    void signalArrived();

private:
    void countRegistered();

    QList<QShutdown *> shutdowns;
    int exitCodeValue = 0;
    int pendingSignalValue = 0;
    int deferredSignalValue = 0;
    bool shuttingDown = false;
    bool exitWhenFinishedValue = false;
    bool deleteWhenFinishedValue = false;
    bool deferred = false;
    bool initiating = false;
    int timeoutSeconds = 30;
    SignalNotifier *notifier = nullptr;
    QMetaObject::Connection awakeConnection;
};

#endif // QSHUTDOWNGROUP_H
