#include "eventloopready_p.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QThread>

#include <utility>
#include <vector>

namespace {

struct Waiting
{
    QPointer<QObject> context;
    std::function<void()> call;
};

QMutex waitingLock;
std::vector<Waiting> waiting;
bool routineAdded = false;

// Only in the context's own thread: a notifier or timer must be made where it will run.
bool ready(const QObject *context)
{
    return context->thread() == QThread::currentThread() &&
            QAbstractEventDispatcher::instance(context->thread()) != nullptr;
}

// Called from every QCoreApplication constructor, after it has made the main thread's
// dispatcher; a second application (made after the first is gone) calls it again.
void applicationMade()
{
    std::vector<Waiting> due;
    {
        QMutexLocker locker(&waitingLock);
        std::vector<Waiting> later;
        for (Waiting &entry : waiting) {
            if (!entry.context)
                continue;
            if (ready(entry.context))
                due.push_back(std::move(entry));
            else
                later.push_back(std::move(entry));
        }
        waiting = std::move(later);
    }
    // Outside the lock: a call may make another notifier.
    for (Waiting &entry : due)
        if (entry.context)
            entry.call();
}

} // namespace

void whenEventDispatcherReady(QObject *context, std::function<void()> call)
{
    if (ready(context)) {
        call();
        return;
    }
    QMutexLocker locker(&waitingLock);
    waiting.push_back(Waiting {context, std::move(call)});
    if (!routineAdded) {
        routineAdded = true;
        locker.unlock();
        // Runs the routine at once when an application exists already (this thread is then not
        // the application's: its entry stays waiting).
        qAddPreRoutine(applicationMade);
    }
}
