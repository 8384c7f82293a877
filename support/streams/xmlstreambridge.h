#ifndef XMLSTREAMBRIDGE_H
#define XMLSTREAMBRIDGE_H

#include "xmlstream.h"

#include <QPointer>
#include <QVector>

// A stream that forwards its operations to a target stream and passes the target's signals on
// as its own. It has no queue and no quota of its own; a concrete bridge supplies isOpen(),
// sendAllQueuedMessages() and replenishQuota(). Without a target (or once the target is gone)
// the forwarded operations do nothing and sync() reports true.
class XmlStreamBridge : public XmlStream
{
    Q_OBJECT

public:
    explicit XmlStreamBridge(const QString &name, QObject *parent = nullptr);
    XmlStreamBridge(const QString &name, XmlStream *target, QObject *parent = nullptr);
    ~XmlStreamBridge() override;

    // Forwards to target from now on; the signals of an earlier target no longer reach us.
    void setTarget(XmlStream *target);
    XmlStream *target() const { return forwardedTo; }

    // This bridge's own reason if it has one, else the target's.
    QString closeReason() const override;

public Q_SLOTS:
    void sendMessage(const QString &message, bool noDelay = true) override;
    bool sync() override;
    void flush() override;
    void setQuota(int quota) override;
    void setQuantum(int quantum) override;
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    void close() override;

private:
    QPointer<XmlStream> forwardedTo;
    QVector<QMetaObject::Connection> relays;
};

#endif // XMLSTREAMBRIDGE_H
