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
    // Registers with group, or with QShutdownGroup::instance() (made if need be).
    explicit QShutdown(QShutdownGroup *group = nullptr);
    // Counts as finishing: the object leaves its groups, and a group it leaves empty emits
    // shutdownFinished(), whether or not a shutdown was under way.
    virtual ~QShutdown();
    QShutdown(const QShutdown &) = delete;
    QShutdown &operator=(const QShutdown &) = delete;

    // Milliseconds to wait, after the event loop learnt of a signal in deferred mode, before the
    // shutdown starts.
    virtual int shutdownDelay() const { return 0; }

    // Calls shutdown() the first time, never again. autoDelete: once shutdownDone() comes, the
    // object is deleted on a later pass of the event loop (so it must have been made with new).
    void shutdownOnce(bool autoDelete = false);
    // Marks the object finished (later calls do nothing) and leaves its groups: a group it
    // leaves empty emits shutdownFinished(). Allowed within shutdown() and without a shutdown.
    void shutdownDone();

    // Whether shutdownOnce() has run, and whether shutdownDone() has.
    bool isShutdownStarted() const { return shutdownStarted; }
    bool isFinished() const { return finished; }

protected:
    // Begins this object's own shutdown, from shutdownOnce(); it must lead to shutdownDone().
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
