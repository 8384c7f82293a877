#ifndef SIGNALNOTIFIER_H
#define SIGNALNOTIFIER_H

#include <QObject>
#include <QString>

#include <atomic>

class QSocketNotifier;

// The two ends of a pipe that wakes an event loop. The write end is what a signal handler
// touches, so it is atomic, and its users are counted (see SignalNotifier::notify).
struct SelfPipe
{
    int readFd = -1;
    std::atomic<int> writeFd {-1};
    std::atomic<int> error {0};
};

// Turns notify(), which a POSIX signal handler may call, into activated(), delivered in the event
// loop of the notifier's thread: one byte through a pipe that a socket notifier watches.
class SignalNotifier : public QObject
{
    Q_OBJECT

public:
    // Opens the pipe (non-blocking, close-on-exec); when it cannot, warns and is not valid. The
    // socket notifier comes once this thread has an event dispatcher: now, or with the application.
    explicit SignalNotifier(QObject *parent = nullptr);
    // Closes both ends, once no notify() is under way. A handler must stop reaching the object
    // before it goes.
    ~SignalNotifier() override;

    // Writes one byte; true when it was written. Only write(2) and atomics: safe in a signal
    // handler and from any thread. The pipe never blocks: when it is full, a wake-up is already
    // pending and false is returned.
    bool notify();
    // Both ends of the pipe are open: false when it could not be made.
    bool isValid() const;
    // Valid, and its socket notifier watches: false until this thread has an event dispatcher.
    bool isEnabled() const;
    // The system's text for the pipe's last error (making, writing, reading or closing it).
    QString errorString() const;

Q_SIGNALS:
    // In the event loop of the notifier's thread, once for each byte taken from the pipe: once
    // per notify() that wrote.
    void activated();

private Q_SLOTS:
    void notifierActivated();

private:
    SelfPipe pipe;
    QSocketNotifier *notifier = nullptr;
    // notify() calls under way: the destructor closes the write end only when none is, so a
    // handler never writes into a descriptor number that has been given to something else.
    std::atomic<int> notifying {0};
};

#endif // SIGNALNOTIFIER_H
