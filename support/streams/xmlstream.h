#ifndef XMLSTREAM_H
#define XMLSTREAM_H

#include "xmllog.h"

#include <QObject>
#include <QString>

// A message stream between two programs of the suite: text messages both ways, a quota that
// keeps a sender from flooding a slow receiver, and a close that tells the peer why. Every
// ordinary message sent and received is written to the stream's communications log.
class XmlStream : public QObject, public XmlLog
{
    Q_OBJECT

public:
    explicit XmlStream(const QString &name, QObject *parent = nullptr);
    ~XmlStream() override;

    virtual bool hasQueuedMessages() const { return false; }

    virtual QString closeReason() const { return reason; }
    void setCloseReason(const QString &closeReason) { reason = closeReason; }
    // While set, received messages are dropped without logging or signals.
    bool discardIncoming() const { return discarding; }
    void setDiscardIncoming(bool discard) { discarding = discard; }

public Q_SLOTS:
    // True once everything written has left this process, as far as the transport can tell.
    virtual bool sync() = 0;
    // Hands what the transport holds back to the system now.
    virtual void flush() = 0;
    // Sends one message (logged), outside the quota. noDelay: written at once rather than
    // gathered with the messages that follow.
    virtual void sendMessage(const QString &message, bool noDelay = true) = 0;
    // Sets this end's quota, in characters of message text, and sends what waits while it lasts.
    virtual void setQuota(int quota) = 0;
    // How much quota this end grants its peer each time the peer asks (replenishQuota(0)).
    virtual void setQuantum(int quantum) = 0;
    // Sends a message charged to the quota when limited; one that finds no quota waits, in
    // order, and quotaExceeded() asks the peer for more. Not limited: as sendMessage().
    virtual void sendQuotaLimitedMessage(const QString &message, bool limited) = 0;
    // Ends the stream, telling the peer closeReason() where the transport can.
    virtual void close() = 0;
    // Whether the stream is open; XmlLog::isOpen() says whether the log file is.
    virtual bool isOpen() const = 0;
    // Sends every waiting message whatever the quota.
    virtual void sendAllQueuedMessages() = 0;
    // Grants the peer quantum (0: this end's quantum()) more quota.
    virtual void replenishQuota(int quantum = 0) = 0;

Q_SIGNALS:
    void firstMessageReceived();
    // Every ordinary message from the peer, in order.
    void receiveMessage(const QString &message);
    // The queue of quota-limited messages has emptied.
    void sentAllQueuedMessages();
    // A quota-limited message found no quota: it waits, and the peer is asked for more.
    void quotaExceeded();
    // A grant came, and nothing waits for quota any more (what waited has gone out).
    void quotaReplenished();
    // The peer has run out of quota and asks this end for more (answer with replenishQuota()).
    void quotaNeedsReplenishing();
    void connected();
    // The stream ended after at least one message came; closeReason() says why, when the
    // peer said.
    void disconnected();
    // The stream ended before any message came (a refused handshake, say).
    void disconnectedEarly();
    void error(int code);

private:
    QString reason;
    bool discarding = false;
};

#endif // XMLSTREAM_H
