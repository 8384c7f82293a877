#include "qshutdowngroup.h"

#include "eventloopready_p.h"
#include "eventloopwatchdog.h"
#include "qshutdown.h"
#include "settings.h"
#include "signalnotifier.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

QShutdownGroup *theInstance = nullptr;

// What the signal handlers read and write: atomics only, nothing that allocates or locks.
std::atomic<int> recordedSignal {0};
std::atomic<bool> deferredMode {false};
std::atomic<int> deferredTimeout {30};
// Objects registered with the group that handles the signals.
std::atomic<int> registeredCount {0};
std::atomic<QShutdownGroup *> signalHandlerGroup {nullptr};
std::atomic<SignalNotifier *> handlerNotifier {nullptr};
// Handlers under way: the group that goes waits for them before its notifier does.
std::atomic<int> handlersInside {0};

bool debugging()
{
    return Settings::debugShutdown.value();
}

void setDefaultAndUnblock(int signalNumber)
{
    struct sigaction action
    { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// The deferred shutdown's deadline: the recorded signal again, now with its default action; with
// none recorded, the alarm's own.
void alarmHandler(int)
{
    const int recorded = recordedSignal.load();
    const int ending = recorded != 0 ? recorded : SIGALRM;
    setDefaultAndUnblock(ending);
    ::raise(ending);
}

void armDeadline(int signalNumber)
{
    // The same signal again ends the process at once, deadline or not.
    struct sigaction fallback
    { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signalNumber, &fallback, nullptr);
    // A timeout of 0 (or below) sets no deadline, as alarm(0) sets no alarm: the shutdown takes
    // as long as its objects take, and the watchdogs keep the alarm.
    const int seconds = deferredTimeout.load();
    if (seconds <= 0)
        return;
    // The watchdogs leave the alarm alone from here on: the deadline stands.
    EventLoopWatchdog::reserveAlarm();
    struct sigaction action
    { };
    action.sa_handler = alarmHandler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(unsigned(seconds));
}

void signalHandler(int signalNumber)
{
    const int savedErrno = errno;
    handlersInside.fetch_add(1);
    int none = 0;
    // The first signal wins; a later, different one changes nothing (the same one again finds
    // its default action, and ends the process).
    if (recordedSignal.compare_exchange_strong(none, signalNumber)) {
        if (registeredCount.load() == 0 || !signalHandlerGroup.load()) {
            // Nothing to shut down: the signal's default action, now.
            handlersInside.fetch_sub(1);
            setDefaultAndUnblock(signalNumber);
            ::raise(signalNumber);
            errno = savedErrno;
            return;
        }
        if (deferredMode.load())
            armDeadline(signalNumber);
    }
    if (SignalNotifier *notifier = handlerNotifier.load())
        notifier->notify();
    handlersInside.fetch_sub(1);
    errno = savedErrno;
}

} // namespace

QShutdownGroup::QShutdownGroup(QObject *parent)
    : QObject(parent), timeoutSeconds(Settings::deferredShutdownTimeout.value())
{
    notifier = new SignalNotifier(this);
    connect(notifier, &SignalNotifier::activated, this, &QShutdownGroup::signalArrived);
    if (notifier->isValid())
        return;
    // Without a pipe nothing wakes the loop for a signal: look for one often enough that a
    // shutdown still starts within a fraction of a second.
    whenEventDispatcherReady(this, [this] {
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &QShutdownGroup::signalArrived);
        poll->start(signalPollMsecs);
    });
}

QShutdownGroup::~QShutdownGroup()
{
    if (signalHandlerGroup.load() == this) {
        signalHandlerGroup.store(nullptr);
        handlerNotifier.store(nullptr);
        registeredCount.store(0);
        while (handlersInside.load() != 0)
            QThread::yieldCurrentThread();
    }
    for (QShutdown *object : qAsConst(shutdowns))
        if (object)
            object->groups.removeAll(this);
    shutdowns.clear();
    if (theInstance == this)
        theInstance = nullptr;
}

QShutdownGroup *QShutdownGroup::instance()
{
    if (!theInstance)
        theInstance = new QShutdownGroup;
    return theInstance;
}

void QShutdownGroup::destroyInstance()
{
    delete theInstance;
    theInstance = nullptr;
}

void QShutdownGroup::countRegistered()
{
    if (signalHandlerGroup.load() == this)
        registeredCount.store(shutdowns.size());
}

void QShutdownGroup::addShutdown(QShutdown *object)
{
    if (!object)
        return;
    shutdowns.append(object);
    object->groups.append(this);
    countRegistered();
}

void QShutdownGroup::removeShutdown(QShutdown *object)
{
    if (!object)
        return;
    object->groups.removeOne(this);
    shutdowns.removeOne(object);
    countRegistered();
}

void QShutdownGroup::objectFinished(QShutdown *object)
{
    if (!shutdowns.contains(object))
        return;
    shutdowns.removeAll(object);
    // It no longer refers to a group it has left: the group may go first.
    object->groups.removeAll(this);
    countRegistered();
    if (!shutdowns.isEmpty())
        return;
    emit shutdownFinished();
    if (deleteWhenFinishedValue)
        QMetaObject::invokeMethod(this, &QShutdownGroup::deleteAll, Qt::QueuedConnection);
    if (exitWhenFinishedValue)
        QCoreApplication::exit(exitCodeValue);
}

void QShutdownGroup::shutdownOnce(bool autoDelete)
{
    if (shuttingDown)
        return;
    shuttingDown = true;
    const QList<QShutdown *> copy = shutdowns;
    for (QShutdown *object : copy) {
        // One shutdown may delete another object: only those still registered are called.
        if (shutdowns.contains(object))
            object->shutdownOnce(autoDelete);
    }
}

void QShutdownGroup::errorShutdown(int code)
{
    exitCodeValue = code;
    shutdownOnce(false);
}

void QShutdownGroup::signalShutdown(int signalNumber)
{
    if (pendingSignalValue != 0 || deferredSignalValue != 0)
        return;
    if (deferred) {
        deferredSignalValue = signalNumber;
        int none = 0;
        recordedSignal.compare_exchange_strong(none, signalNumber);
        armDeadline(signalNumber);
        QMetaObject::invokeMethod(this, &QShutdownGroup::maybeInitiateDeferredShutdown,
                                  Qt::QueuedConnection);
        return;
    }
    pendingSignalValue = signalNumber;
    shutdownOnce(false);
}

void QShutdownGroup::signalArrived()
{
    const int signalNumber = recordedSignal.load();
    if (signalNumber == 0)
        return;
    if (deferred) {
        maybeInitiateDeferredShutdown();
        return;
    }
    if (pendingSignalValue != 0)
        return;
    pendingSignalValue = signalNumber;
    shutdownOnce(false);
}

void QShutdownGroup::setDeferredSignalHandling(bool enabled)
{
    if (debugging())
        qDebug("QShutdownGroup::setDeferredSignalHandling(%d)", int(enabled));
    if (enabled == deferred)
        return;
    deferred = enabled;
    installDeferredSignalHandling(enabled);
}

void QShutdownGroup::installDeferredSignalHandling(bool enabled)
{
    if (debugging())
        qDebug("QShutdownGroup::installDeferredSignalHandling(enabled=%d, timeout=%d)",
               int(enabled), timeoutSeconds);
    // The handler's mode and deadline are those of the group that handles signals; another
    // group's choice must not change them (installSignalHandlers() publishes its own).
    if (signalHandlerGroup.load() == this) {
        deferredMode.store(deferred);
        deferredTimeout.store(timeoutSeconds);
    }
    disconnect(awakeConnection);
    if (!enabled)
        return;
    // Enabled before the application exists, the connection waits for its dispatcher.
    whenEventDispatcherReady(this, [this] {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread());
        if (!deferred || initiating || awakeConnection || !dispatcher)
            return;
        awakeConnection =
                connect(dispatcher, &QAbstractEventDispatcher::awake, this,
                        &QShutdownGroup::maybeInitiateDeferredShutdown, Qt::DirectConnection);
    });
}

void QShutdownGroup::maybeInitiateDeferredShutdown()
{
    // The handler records the signal; the loop may wake for it before the notifier reports.
    if (deferredSignalValue == 0 && deferred)
        deferredSignalValue = recordedSignal.load();
    if (deferredSignalValue == 0 || initiating)
        return;
    // Once: the loop's later wake-ups find nothing more to do.
    initiating = true;
    disconnect(awakeConnection);
    const int delay = maxShutdownDelay();
    if (debugging())
        qDebug("QShutdownGroup::maybeInitiateDeferredShutdown: initiate deferred shutdown for "
               "signal %d (delay %d)",
               deferredSignalValue, delay);
    if (delay < 1) {
        initiateShutdownPostDelay();
        return;
    }
    QTimer::singleShot(delay, delay > 1999 ? Qt::CoarseTimer : Qt::PreciseTimer, this,
                       &QShutdownGroup::initiateShutdownPostDelay);
}

void QShutdownGroup::initiateShutdownPostDelay()
{
    if (debugging())
        qDebug("QShutdownGroup::initiateShutdownPostDelay(shutting_down=%d, signal=%d)",
               int(shuttingDown), deferredSignalValue);
    if (shuttingDown)
        return;
    pendingSignalValue = deferredSignalValue;
    shutdownOnce(false);
}

void QShutdownGroup::deleteAll()
{
    while (!shutdowns.isEmpty()) {
        QShutdown *object = shutdowns.takeFirst();
        countRegistered();
        delete object;
    }
}

void QShutdownGroup::installSignalHandlers()
{
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        installSignalHandler(signalNumber);
}

void QShutdownGroup::installSignalHandler(int signalNumber)
{
    signalHandlerGroup.store(this);
    handlerNotifier.store(notifier->isValid() ? notifier : nullptr);
    deferredMode.store(deferred);
    deferredTimeout.store(timeoutSeconds);
    countRegistered();
    struct sigaction current
    { };
    // A signal the program was started with ignored is meant to stay ignored.
    if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
        return;
    struct sigaction action
    { };
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signalNumber, &action, nullptr);
}

int QShutdownGroup::exec()
{
    const int result = QCoreApplication::exec();
    if (pendingSignalValue != 0) {
        // Whatever became of its disposition meanwhile, the signal ends the process.
        setDefaultAndUnblock(pendingSignalValue);
        ::raise(pendingSignalValue);
    }
    return result;
}

int QShutdownGroup::maxShutdownDelay() const
{
    int delay = 0;
    for (const QShutdown *object : shutdowns)
        if (object)
            delay = qMax(delay, object->shutdownDelay());
    return delay;
}
