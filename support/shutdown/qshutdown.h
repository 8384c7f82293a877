#ifndef QSHUTDOWN_H
#define QSHUTDOWN_H

#include <QList>
#include <QObject>

class QShutdownDeleter;
class QShutdownGroup;

// An object that takes part in the process's orderly shutdown: shutdown() begins its own, and
// must lead, now or later, to shutdownDone(). It registers with the process-wide group (or the
// one given) when it is made, and leaves its groups when it goes.
class QShutdown
{
public:
    explicit QShutdown(QShutdownGroup *group = nullptr);
    virtual ~QShutdown();
    QShutdown(const QShutdown &) = delete;
    QShutdown &operator=(const QShutdown &) = delete;

    // Milliseconds to wait, after the event loop learnt of a signal in deferred mode, before the
    // shutdown starts.
    virtual int shutdownDelay() const { return 0; }

    void shutdownOnce(bool autoDelete = false);
    void shutdownDone();

    bool isShutdownStarted() const { return shutdownStarted; }
    bool isFinished() const { return finished; }

protected:
    virtual void shutdown() = 0;

private:
    friend class QShutdownGroup;
    friend class QShutdownDeleter;

    QList<QShutdownGroup *> groups;
    QShutdownDeleter *deleter = nullptr;
    bool shutdownStarted = false;
    bool finished = false;
    bool autoDelete = false;
};

// Deletes a finished object on a later pass of the event loop, never inside its shutdownDone().
class QShutdownDeleter : public QObject
{
    Q_OBJECT

public:
    explicit QShutdownDeleter(QShutdown *target) : target(target) { }

private Q_SLOTS:
    void deleteIt();

private:
    friend class QShutdown;
    QShutdown *target;
};

#endif // QSHUTDOWN_H
