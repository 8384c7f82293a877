#include "waitforsignal.h"

#include <QThread>

WaitForSignal::WaitForSignal(QObject *parent) : QObject(parent) { }

WaitForSignal::~WaitForSignal()
{
    {
        const std::lock_guard<std::mutex> locker(mutex);
        closing = true;
        condition.notify_all();
    }
    // Each waiter leaves the mutex, then says it has gone: only then are the mutex and the
    // condition no longer touched by it.
    while (inside.load() != 0)
        QThread::yieldCurrentThread();
}

void WaitForSignal::wait()
{
    inside.fetch_add(1);
    {
        std::unique_lock<std::mutex> locker(mutex);
        ++waiting;
        condition.wait(locker, [this] { return pending != 0 || closing; });
        if (pending > 0)
            --pending;
        --waiting;
    }
    inside.fetch_sub(1);
}

void WaitForSignal::wakeOne()
{
    const std::lock_guard<std::mutex> locker(mutex);
    ++pending;
    condition.notify_one();
}

void WaitForSignal::wakeAll()
{
    const std::lock_guard<std::mutex> locker(mutex);
    // Every thread waiting now, or the next wait when none is.
    pending += qMax(1, waiting);
    condition.notify_all();
}
