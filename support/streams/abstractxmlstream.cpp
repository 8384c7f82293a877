#include "abstractxmlstream.h"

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
    writeMessage(message);
    if (noDelay)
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
        emit quotaExceeded();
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

void AbstractXmlStream::setQuota(int quota)
{
    currentQuota = quota;
    if (queue.empty()) {
        emit quotaReplenished();
        return;
    }
    batchStarts();
    // The head is taken afresh each time: handlers run inside sendMessage and may add to the
    // queue or drain it themselves.
    while (currentQuota > 0 && !queue.empty()) {
        const QString message = queue.front();
        queue.pop_front();
        charge(message);
        sendMessage(message, false);
    }
    setCork(false);
    if (!queue.empty()) {
        emit quotaExceeded();
    } else {
        emit sentAllQueuedMessages();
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
    while (!queue.empty()) {
        const QString message = queue.front();
        queue.pop_front();
        charge(message);
        sendMessage(message, false);
    }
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
    close();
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
