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
    virtual void flush() = 0;
    virtual void sendMessage(const QString &message, bool noDelay = true) = 0;
    virtual void setQuota(int quota) = 0;
    virtual void setQuantum(int quantum) = 0;
    virtual void sendQuotaLimitedMessage(const QString &message, bool limited) = 0;
    virtual void close() = 0;
    // Whether the stream is open; XmlLog::isOpen() says whether the log file is.
    virtual bool isOpen() const = 0;
    virtual void sendAllQueuedMessages() = 0;
    virtual void replenishQuota(int quantum = 0) = 0;

Q_SIGNALS:
    void firstMessageReceived();
    void receiveMessage(const QString &message);
    void sentAllQueuedMessages();
    void quotaExceeded();
    void quotaReplenished();
    void quotaNeedsReplenishing();
    void connected();
    void disconnected();
    void disconnectedEarly();
    void error(int code);

private:
    QString reason;
    bool discarding = false;
};

#endif // XMLSTREAM_H
