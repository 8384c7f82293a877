#ifndef RELEASESEMAPHORE_H
#define RELEASESEMAPHORE_H

#include <QObject>

class QSemaphore;

// Releases resources of a semaphore when a signal connected to release() is delivered, so that
// another thread can wait for that signal with QSemaphore::acquire.
class ReleaseSemaphore : public QObject
{
    Q_OBJECT

public:
    // semaphore is not owned and must outlive this object; null makes release() do nothing.
    ReleaseSemaphore(QSemaphore *semaphore, QObject *parent = nullptr);

public Q_SLOTS:
    // Releases n resources; through a queued connection, in this object's thread.
    void release(int n = 1);

private:
    QSemaphore *semaphore;
};

#endif // RELEASESEMAPHORE_H
