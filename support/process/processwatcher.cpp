/*
 * Polls whether each active watcher's pid still runs and reports an end once. One QTimer, made on
 * first activation and never deleted, serves every watcher: each active watcher connects its check
 * to it, and activeCount starts the timer at the first activation and stops it when the last
 * watcher becomes inactive.
 */
#include "processwatcher.h"

#include "processinspection.h"

#include <QTimer>

namespace {

QTimer *sharedTimer = nullptr;
int activeCount = 0;
int intervalSeconds = 1;

} // namespace

ProcessWatcher::ProcessWatcher() = default;

ProcessWatcher::~ProcessWatcher()
{
    setActive(false);
}

void ProcessWatcher::setCheckInterval(int seconds)
{
    intervalSeconds = qMax(1, seconds);
    if (sharedTimer && sharedTimer->isActive())
        sharedTimer->start(intervalSeconds * 1000);
}

int ProcessWatcher::activeWatchers()
{
    return activeCount;
}

void ProcessWatcher::setActive(bool on)
{
    if (on == active)
        return;
    if (on) {
        if (!sharedTimer)
            sharedTimer = new QTimer;
        connect(sharedTimer, &QTimer::timeout, this, &ProcessWatcher::checkProcess);
        if (activeCount++ == 0)
            sharedTimer->start(intervalSeconds * 1000);
    } else {
        if (--activeCount == 0 && sharedTimer)
            sharedTimer->stop();
        if (sharedTimer)
            disconnect(sharedTimer, &QTimer::timeout, this, &ProcessWatcher::checkProcess);
    }
    active = on;
}

bool ProcessWatcher::startWatching(int pid)
{
    watched = pid;
    setActive(pid != 0);
    return pid == 0 || isProcessRunning(pid);
}

void ProcessWatcher::stopWatching()
{
    watched = 0;
    setActive(false);
}

void ProcessWatcher::checkProcess()
{
    if (!active || isProcessRunning(watched))
        return;
    // Made inactive before the signal, so a receiver that calls startWatching() again stays active
    // afterwards.
    setActive(false);
    emit processExited();
}
