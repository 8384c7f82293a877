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
    explicit AbstractXmlStream(const QString &name, QObject *parent = nullptr);
    ~AbstractXmlStream() override;

    bool hasQueuedMessages() const override { return !queue.empty(); }
    int quota() const { return currentQuota; }
    int quantum() const { return currentQuantum; }

    bool sync() override;
    void flush() override;
    void sendMessage(const QString &message, bool noDelay = true) override;
    // Sets the quota (it is not added) and sends what the queue holds while quota lasts.
    void setQuota(int quota) override;
    void setQuantum(int quantum) override;
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    // Sends the whole queue whatever the quota, which ends at 0 if it went negative.
    void sendAllQueuedMessages() override;

    // The quota that stands for no limit: direct sends do not count against it.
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

protected Q_SLOTS:
    void streamConnected();
    // Closes the stream and reports its end; transports that can report the end more than once
    // make sure it is handled once.
    virtual void streamDisconnected();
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
