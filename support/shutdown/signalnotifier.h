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
    explicit SignalNotifier(QObject *parent = nullptr);
    ~SignalNotifier() override;

    // Writes one byte; true when it was written. Only write(2) and atomics: safe in a signal
    // handler and from any thread. The pipe never blocks: when it is full, a wake-up is already
    // pending and false is returned.
    bool notify();
    bool isValid() const;
    bool isEnabled() const;
    QString errorString() const;

Q_SIGNALS:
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
