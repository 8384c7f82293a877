#include "abstractxmlstream.h"

#include <QPointer>

#include <climits>

AbstractXmlStream::AbstractXmlStream(const QString &name, QObject *parent) : XmlStream(name, parent)
{ }

AbstractXmlStream::~AbstractXmlStream() = default;

bool AbstractXmlStream::sync()
{
    flush();
    return true;
}

void AbstractXmlStream::flush() { }

void AbstractXmlStream::setNoDelay(bool) { }

void AbstractXmlStream::setCork(bool) { }

void AbstractXmlStream::sendMessage(const QString &message, bool noDelay)
{
    log(message, -1);
    if (noDelay != noDelayMode) {
        noDelayMode = noDelay;
        setNoDelay(noDelay);
    }
    // A failed write can end the stream, and a handler of that end may delete it.
    const QPointer<AbstractXmlStream> alive(this);
    writeMessage(message);
    if (alive && noDelay)
        flush();
}

void AbstractXmlStream::charge(const QString &message)
{
    currentQuota = int(qBound<qint64>(INT_MIN, qint64(currentQuota) - message.size(), INT_MAX));
}

void AbstractXmlStream::sendQuotaLimitedMessage(const QString &message, bool limited)
{
    if (!limited) {
        sendMessage(message, true);
        return;
    }
    // Behind messages that already wait, never ahead of them: a handler may send while the
    // queue is being drained, with quota left.
    if (!queue.empty()) {
        queue.push_back(message);
        return;
    }
    if (currentQuota <= 0) {
        const QPointer<AbstractXmlStream> alive(this);
        emit quotaExceeded();
        if (!alive)
            return;
        // A handler may have granted quota at once, or queued a message of its own.
        if (currentQuota <= 0 || !queue.empty()) {
            queue.push_back(message);
            return;
        }
    }
    if (currentQuota != unlimited)
        charge(message);
    sendMessage(message, false);
}

void AbstractXmlStream::batchStarts()
{
    if (noDelayMode) {
        setNoDelay(false);
        noDelayMode = false;
    }
    setCork(true);
}

bool AbstractXmlStream::sendHead()
{
    const QString message = queue.front();
    queue.pop_front();
    charge(message);
    const QPointer<AbstractXmlStream> alive(this);
    sendMessage(message, false);
    return alive;
}

void AbstractXmlStream::setQuota(int quota)
{
    currentQuota = quota;
    // A grant that comes while the queue drains (from a handler that answers the request for
    // more at once) only sets the quota: the drain under way goes on with it. Draining again
    // from inside would nest one call deeper for every grant, without end.
    if (draining) {
        grantedWhileDraining = true;
        return;
    }
    if (queue.empty()) {
        emit quotaReplenished();
        return;
    }
    batchStarts();
    draining = true;
    bool stalled = false;
    for (;;) {
        // The head is taken afresh each time: handlers run inside sendMessage and may add to
        // the queue.
        while (currentQuota > 0 && !queue.empty())
            if (!sendHead())
                return;
        if (queue.empty())
            break;
        grantedWhileDraining = false;
        const QPointer<AbstractXmlStream> alive(this);
        emit quotaExceeded();
        if (!alive)
            return;
        if (!grantedWhileDraining || currentQuota <= 0) {
            stalled = true;
            break;
        }
    }
    draining = false;
    setCork(false);
    if (!stalled) {
        const QPointer<AbstractXmlStream> alive(this);
        emit sentAllQueuedMessages();
        if (alive)
            emit quotaReplenished();
    }
}

void AbstractXmlStream::setQuantum(int quantum)
{
    currentQuantum = quantum;
}

void AbstractXmlStream::sendAllQueuedMessages()
{
    if (queue.empty())
        return;
    batchStarts();
    while (!queue.empty())
        if (!sendHead())
            return;
    if (currentQuota < 0)
        currentQuota = 0;
    setCork(false);
    if (queue.empty())
        emit sentAllQueuedMessages();
    else
        emit quotaExceeded();
}

void AbstractXmlStream::streamConnected()
{
    emit connected();
}

void AbstractXmlStream::streamDisconnected()
{
    const QPointer<AbstractXmlStream> alive(this);
    close();
    if (!alive)
        return;
    if (firstMessagePending)
        emit disconnectedEarly();
    else
        emit disconnected();
}

void AbstractXmlStream::streamMessageReceived(const QString &message)
{
    if (discardIncoming())
        return;
    log(message, -1);
    if (firstMessagePending) {
        firstMessagePending = false;
        emit firstMessageReceived();
    }
    emit receiveMessage(message);
}
