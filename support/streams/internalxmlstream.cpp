/*
 * Joins two in-process streams back to back: a message written on one arrives as received on the
 * other, and a grant of quota sets the other's quota. Each side's quotaExceeded() is wired to its
 * peer's quotaNeedsReplenishing(), and both sides hold the same two connections, so either can cut
 * them. Closing one side hands its close reason to the peer and reports the disconnection on both.
 */
#include "internalxmlstream.h"

InternalXmlStream::InternalXmlStream(const QString &name, QObject *parent)
    : AbstractXmlStream(name, parent)
{ }

InternalXmlStream::~InternalXmlStream()
{
    close();
}

bool InternalXmlStream::connectTo(InternalXmlStream *other)
{
    if (!other || other == this)
        return false;
    // A new peer ends both old pairings first; joining the same peer again keeps them.
    if (peer != other) {
        close();
        other->close();
    }
    peer = other;
    other->peer = this;
    QObject::disconnect(quotaToPeer);
    QObject::disconnect(quotaFromPeer);
    quotaToPeer =
            connect(this, &XmlStream::quotaExceeded, other, &XmlStream::quotaNeedsReplenishing);
    quotaFromPeer =
            connect(other, &XmlStream::quotaExceeded, this, &XmlStream::quotaNeedsReplenishing);
    other->quotaToPeer = quotaFromPeer;
    other->quotaFromPeer = quotaToPeer;
    streamConnected();
    return true;
}

void InternalXmlStream::close()
{
    if (!peer)
        return;
    QObject::disconnect(quotaToPeer);
    QObject::disconnect(quotaFromPeer);
    InternalXmlStream *const other = peer;
    peer = nullptr;
    if (other->closeReason().isNull())
        other->setCloseReason(closeReason());
    // The peer's close, run from its disconnection, hands its reason back and reports this
    // side's disconnection in turn.
    other->streamDisconnected();
}

void InternalXmlStream::replenishQuota(int quantum)
{
    // A quantum of 0 grants this side's own quantum: with quantum() at 4096, the peer's quota
    // becomes 4096.
    if (peer)
        peer->setQuota(quantum == 0 ? this->quantum() : quantum);
}

void InternalXmlStream::writeMessage(const QString &text)
{
    if (peer)
        peer->AbstractXmlStream::streamMessageReceived(text);
}
