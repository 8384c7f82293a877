/*
 * Lets a delivered Qt signal wake a thread blocked in QSemaphore::acquire.
 */
#include "releasesemaphore.h"

#include <QSemaphore>

ReleaseSemaphore::ReleaseSemaphore(QSemaphore *semaphore, QObject *parent)
    : QObject(parent), semaphore(semaphore)
{ }

void ReleaseSemaphore::release(int n)
{
    if (semaphore)
        semaphore->release(n);
}
