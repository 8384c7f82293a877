/*
 * Tracks one object's shutdown through its flags: shutdownOnce() starts it, and shutdownDone()
 * marks it finished and tells each group. Auto-deletion goes through a queued QShutdownDeleter, so
 * the object is never deleted inside its own shutdownDone().
 */
#include "qshutdown.h"

#include "qshutdowngroup.h"

QShutdown::QShutdown(QShutdownGroup *group)
{
    (group ? group : QShutdownGroup::instance())->addShutdown(this);
}

QShutdown::~QShutdown()
{
    // Cleared so that the shutdownDone() below cannot queue a deleter for an object already being
    // destroyed.
    autoDelete = false;
    if (shutdownStarted && !finished)
        shutdownDone();
    // A copy, because objectFinished() removes each group from groups while the loop runs.
    const QList<QShutdownGroup *> copy = groups;
    for (QShutdownGroup *group : copy)
        group->objectFinished(this);
    if (deleter) {
        deleter->target = nullptr;
        delete deleter;
    }
}

void QShutdown::shutdownOnce(bool autoDeleteWhenDone)
{
    if (shutdownStarted)
        return;
    autoDelete = autoDeleteWhenDone;
    shutdownStarted = true;
    shutdown();
}

void QShutdown::shutdownDone()
{
    if (finished)
        return;
    finished = true;
    const QList<QShutdownGroup *> copy = groups;
    for (QShutdownGroup *group : copy)
        group->objectFinished(this);
    if (autoDelete && !deleter) {
        deleter = new QShutdownDeleter(this);
        QMetaObject::invokeMethod(deleter, "deleteIt", Qt::QueuedConnection);
    }
}

void QShutdownDeleter::deleteIt()
{
    if (target) {
        QShutdown *doomed = target;
        target = nullptr;
        doomed->deleter = nullptr;
        delete doomed;
    }
    deleteLater();
}
