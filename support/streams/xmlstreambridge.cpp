/*
 * Relays each operation of the bridge to a target stream held through a QPointer, and re-emits the
 * target's signals as the bridge's own through connections it keeps. setTarget() cuts the old
 * relays before making new ones. Each forwarding method checks the target first, so a missing or
 * destroyed target makes it do nothing.
 */
#include "xmlstreambridge.h"

XmlStreamBridge::XmlStreamBridge(const QString &name, QObject *parent) : XmlStream(name, parent) { }

XmlStreamBridge::XmlStreamBridge(const QString &name, XmlStream *target, QObject *parent)
    : XmlStream(name, parent)
{
    setTarget(target);
}

XmlStreamBridge::~XmlStreamBridge() = default;

void XmlStreamBridge::setTarget(XmlStream *target)
{
    // Only the relays made here are cut, so other connections between the two streams stay;
    // without this an earlier target's signals would still come out of the bridge.
    for (const QMetaObject::Connection &relay : qAsConst(relays))
        disconnect(relay);
    relays.clear();
    forwardedTo = target;
    if (!target)
        return;
    // Signal-to-signal connections: the bridge emits each target signal with the same arguments.
    relays << connect(target, &XmlStream::firstMessageReceived, this,
                      &XmlStream::firstMessageReceived)
           << connect(target, &XmlStream::receiveMessage, this, &XmlStream::receiveMessage)
           << connect(target, &XmlStream::sentAllQueuedMessages, this,
                      &XmlStream::sentAllQueuedMessages)
           << connect(target, &XmlStream::quotaExceeded, this, &XmlStream::quotaExceeded)
           << connect(target, &XmlStream::quotaReplenished, this, &XmlStream::quotaReplenished)
           << connect(target, &XmlStream::quotaNeedsReplenishing, this,
                      &XmlStream::quotaNeedsReplenishing)
           << connect(target, &XmlStream::connected, this, &XmlStream::connected)
           << connect(target, &XmlStream::disconnected, this, &XmlStream::disconnected)
           << connect(target, &XmlStream::disconnectedEarly, this, &XmlStream::disconnectedEarly)
           << connect(target, &XmlStream::error, this, &XmlStream::error);
}

QString XmlStreamBridge::closeReason() const
{
    const QString own = XmlStream::closeReason();
    // A null own reason means none was set; an empty but non-null one still wins over the
    // target's.
    if (!own.isNull() || !forwardedTo)
        return own;
    return forwardedTo->closeReason();
}

void XmlStreamBridge::sendMessage(const QString &message, bool noDelay)
{
    if (forwardedTo)
        forwardedTo->sendMessage(message, noDelay);
}

bool XmlStreamBridge::sync()
{
    // Nothing is held without a target.
    return forwardedTo ? forwardedTo->sync() : true;
}

void XmlStreamBridge::flush()
{
    if (forwardedTo)
        forwardedTo->flush();
}

void XmlStreamBridge::setQuota(int quota)
{
    if (forwardedTo)
        forwardedTo->setQuota(quota);
}

void XmlStreamBridge::setQuantum(int quantum)
{
    if (forwardedTo)
        forwardedTo->setQuantum(quantum);
}

void XmlStreamBridge::sendQuotaLimitedMessage(const QString &message, bool limited)
{
    if (forwardedTo)
        forwardedTo->sendQuotaLimitedMessage(message, limited);
}

void XmlStreamBridge::close()
{
    if (forwardedTo)
        forwardedTo->close();
}
