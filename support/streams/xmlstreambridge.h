#ifndef XMLSTREAMBRIDGE_H
#define XMLSTREAMBRIDGE_H

#include "xmlstream.h"

#include <QPointer>
#include <QVector>

// A stream that forwards its operations to a target stream and passes the target's signals on
// as its own. It has no queue and no quota of its own; a concrete bridge supplies isOpen(),
// sendAllQueuedMessages() and replenishQuota(). Without a target (or once the target is gone)
// the forwarded operations do nothing and sync() reports true. hasQueuedMessages() (false
// here) and discardIncoming() are not forwarded: ask and set them on the target.
class XmlStreamBridge : public XmlStream
{
    Q_OBJECT

public:
    // The target is not owned: the bridge forgets it when it is destroyed.
    explicit XmlStreamBridge(const QString &name, QObject *parent = nullptr);
    XmlStreamBridge(const QString &name, XmlStream *target, QObject *parent = nullptr);
    ~XmlStreamBridge() override;

    // Forwards to target from now on (null: to none); the signals of an earlier target no longer
    // reach us.
    void setTarget(XmlStream *target);
    // The target, or null (none set, or destroyed).
    XmlStream *target() const { return forwardedTo; }

    // This bridge's own reason if it has one, else the target's.
    QString closeReason() const override;

public Q_SLOTS:
    // Forwarded to the target as they are: its log, quota and queue apply. Without a target they
    // do nothing, and sync() returns true.
    void sendMessage(const QString &message, bool noDelay = true) override;
    bool sync() override;
    void flush() override;
    void setQuota(int quota) override;
    void setQuantum(int quantum) override;
    void sendQuotaLimitedMessage(const QString &message, bool limited) override;
    // Closes the target, which tells its peer the target's own closeReason(): a reason set on the
    // bridge is not passed on.
    void close() override;

private:
    QPointer<XmlStream> forwardedTo;
    QVector<QMetaObject::Connection> relays;
};

#endif // XMLSTREAMBRIDGE_H
