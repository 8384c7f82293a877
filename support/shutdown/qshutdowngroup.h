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
    explicit QShutdownGroup(QObject *parent = nullptr);
    // Leaves no registered object, and no signal handler, pointing at it.
    ~QShutdownGroup() override;

    static QShutdownGroup *instance();
    static void destroyInstance();

    void addShutdown(QShutdown *object);
    void removeShutdown(QShutdown *object);
    void objectFinished(QShutdown *object);

    void setDeferredSignalHandling(bool enabled);
    void installDeferredSignalHandling(bool enabled);
    bool deferredSignalHandling() const { return deferred; }
    int deferredShutdownTimeout() const { return timeoutSeconds; }

    // SIGINT, SIGTERM and SIGHUP; a signal the program was started with ignored (under nohup,
    // say) stays ignored.
    void installSignalHandlers();
    void installSignalHandler(int signalNumber);

    // QCoreApplication::exec(); then, when a signal caused the shutdown, that signal again with
    // its default action, unblocked, so that the process ends by it.
    int exec();

    bool isEmpty() const { return shutdowns.isEmpty(); }
    bool isShuttingDown() const { return shuttingDown; }
    int maxShutdownDelay() const;

    void setExitCode(int code) { exitCodeValue = code; }
    int exitCode() const { return exitCodeValue; }
    void setPendingSignal(int signalNumber) { pendingSignalValue = signalNumber; }
    int pendingSignal() const { return pendingSignalValue; }
    int deferredSignal() const { return deferredSignalValue; }
    void setExitWhenFinished(bool exit) { exitWhenFinishedValue = exit; }
    bool exitWhenFinished() const { return exitWhenFinishedValue; }
    void setDeleteWhenFinished(bool deleteAll) { deleteWhenFinishedValue = deleteAll; }
    bool deleteWhenFinished() const { return deleteWhenFinishedValue; }

    // How often a group whose self-pipe could not be made looks for a recorded signal.
    static constexpr int signalPollMsecs = 100;

Q_SIGNALS:
    void shutdownFinished();

protected Q_SLOTS:
    void initiateShutdownPostDelay();
    void maybeInitiateDeferredShutdown();

public Q_SLOTS:
    void shutdownOnce(bool autoDelete = false);
    void errorShutdown(int exitCode = 1);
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
