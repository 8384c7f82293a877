#ifndef ABSTRACTXMLSTREAM_H
#define ABSTRACTXMLSTREAM_H

#include "xmlstream.h"

#include <deque>

// Sending, queueing and quota accounting, shared by every real stream. The quota is counted in
// characters of message text (UTF-16 code units) and may go negative after a send; messages
// that find no quota wait in a queue, oldest first, and go out in order when quota arrives.
class AbstractXmlStream : public XmlStream
{
    Q_OBJECT

public:
    // Starts with a quota and a quantum of 0: quota-limited messages wait until the peer grants
    // some.
    explicit AbstractXmlStream(const QString &name, QObject *parent = nullptr);
    ~AbstractXmlStream() override;

    // Whether quota-limited messages wait for quota.
    bool hasQueuedMessages() const override { return !queue.empty(); }
    // The quota left (negative after a send that overdrew it), and what this end grants its peer
    // per request; both 0 until set.
    int quota() const { return currentQuota; }
    int quantum() const { return currentQuantum; }

    // Here flush() does nothing and sync() flushes and returns true; transports with buffers of
    // their own override both.
    bool sync() override;
    void flush() override;
    // Logs and writes the message, not charged to the quota; the transport's batching follows
    // noDelay, and noDelay flushes. A failed write can end the stream (and a handler of that end
    // delete it) before this returns.
    void sendMessage(const QString &message, bool noDelay = true) override;
    // Sets the quota (it is not added) and sends what the queue holds while quota lasts. Then
    // sentAllQueuedMessages() and quotaReplenished() (only the latter when nothing waited), or
    // quotaExceeded() when the quota runs out with messages left.
    void setQuota(int quota) override;
    // What replenishQuota(0) grants the peer; nothing is sent now.
    void setQuantum(int quantum) override;
    // Limited: queued behind any waiting message; else, with no quota left, quotaExceeded() and
    // queued (unless a handler grants at once); else charged and written without a flush,
    // batched with what follows. Not limited: sendMessage() with noDelay.
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    // Sends the whole queue whatever the quota, which ends at 0 if it went negative, then emits
    // sentAllQueuedMessages(); nothing when the queue is empty.
    void sendAllQueuedMessages() override;

    // The quota that stands for no limit: direct sends do not count against it. Messages sent
    // from the queue still do, so a stream granted this with messages waiting ends below it.
    static constexpr int unlimited = 2147483647;

protected:
    // Puts one framed message on the transport: no logging, no quota.
    virtual void writeMessage(const QString &text) = 0;
    // Switches the transport's small-write batching off (true) or on (false).
    virtual void setNoDelay(bool noDelay);
    // Holds back (true) or releases (false) partial writes while a batch goes out.
    virtual void setCork(bool cork);

protected:
    // The no-delay setting last asked of the transport: a transport that gets a new connection
    // applies it, since a fresh socket starts with small writes batched.
    bool noDelayWanted() const { return noDelayMode; }
    // A new connection of a stream used before: no message has come on it yet, and the close
    // reason of the last one is not this one's.
    void forgetLastConnection()
    {
        firstMessagePending = true;
        setCloseReason(QString());
    }

protected Q_SLOTS:
    // Emits connected().
    void streamConnected();
    // Closes the stream and reports its end; transports that can report the end more than once
    // make sure it is handled once.
    virtual void streamDisconnected();
    // An ordinary message from the peer: dropped while discardIncoming(), else logged,
    // firstMessageReceived() the first time, then receiveMessage().
    void streamMessageReceived(const QString &message);

private:
    // Subtracts the message's length from the quota, clamped to the range of int.
    void charge(const QString &message);
    void batchStarts();
    // Sends the oldest queued message, charged; false when the stream went away meanwhile.
    bool sendHead();

    std::deque<QString> queue;
    int currentQuantum = 0;
    int currentQuota = 0;
    bool firstMessagePending = true;
    bool noDelayMode = true;
    bool draining = false;
    bool grantedWhileDraining = false;
};

#endif // ABSTRACTXMLSTREAM_H
