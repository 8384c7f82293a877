#include "waitforsignal.h"

#include <QMutexLocker>
#include <QThread>

WaitForSignal::WaitForSignal(QObject *parent) : QObject(parent) { }

WaitForSignal::~WaitForSignal()
{
    {
        QMutexLocker locker(&mutex);
        closing = true;
        condition.wakeAll();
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
        QMutexLocker locker(&mutex);
        ++waiting;
        while (pending == 0 && !closing)
            condition.wait(&mutex);
        if (pending > 0)
            --pending;
        --waiting;
    }
    inside.fetch_sub(1);
}

void WaitForSignal::wakeOne()
{
    QMutexLocker locker(&mutex);
    ++pending;
    condition.wakeOne();
}

void WaitForSignal::wakeAll()
{
    QMutexLocker locker(&mutex);
    // Every thread waiting now, or the next wait when none is.
    pending += qMax(1, waiting);
    condition.wakeAll();
}
