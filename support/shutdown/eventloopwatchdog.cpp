/*
 * Drives the process's single alarm from this thread's dispatcher hooks. A process-wide
 * reservation flag, checked before every alarm() call, keeps the watchdogs from overwriting or
 * cancelling a shutdown deadline.
 */
#include "eventloopwatchdog.h"

#include "settings.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <unistd.h>

namespace {

std::atomic<bool> &reserved()
{
    // A function-local static, so one flag exists before any watchdog is made and is shared by all
    // of them.
    static std::atomic<bool> flag {false};
    return flag;
}

} // namespace

EventLoopWatchdog::EventLoopWatchdog() : timeoutSeconds(Settings::eventLoopWatchdogTimeout.value())
{
    if (timeoutSeconds <= 0) {
        timeoutSeconds = 0;
        return;
    }
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        connect(dispatcher, &QAbstractEventDispatcher::awake, this, &EventLoopWatchdog::awake,
                Qt::DirectConnection);
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                &EventLoopWatchdog::aboutToBlock, Qt::DirectConnection);
    }
    // The filter is installed only from the application's own thread; a watchdog in another thread
    // relies on awake() alone.
    if (QCoreApplication::instance() && QThread::currentThread() == qApp->thread())
        qApp->installEventFilter(this);
}

EventLoopWatchdog::~EventLoopWatchdog()
{
    if (timeoutSeconds != 0 && !alarmReserved())
        ::alarm(0);
}

void EventLoopWatchdog::reserveAlarm()
{
    reserved().store(true);
}

void EventLoopWatchdog::releaseAlarm()
{
    reserved().store(false);
}

bool EventLoopWatchdog::alarmReserved()
{
    return reserved().load();
}

void EventLoopWatchdog::arm()
{
    if (timeoutSeconds != 0 && !alarmReserved())
        ::alarm(unsigned(timeoutSeconds));
}

void EventLoopWatchdog::awake()
{
    waiting = false;
    arm();
}

void EventLoopWatchdog::aboutToBlock()
{
    waiting = true;
    if (timeoutSeconds != 0 && !alarmReserved())
        ::alarm(0);
}

bool EventLoopWatchdog::eventFilter(QObject *watched, QEvent *event)
{
    // Clearing waiting first means only the first event after aboutToBlock() re-arms; later events
    // wait for the next awake().
    if (waiting && watched->thread() == thread()) {
        waiting = false;
        arm();
    }
    return QObject::eventFilter(watched, event);
}
