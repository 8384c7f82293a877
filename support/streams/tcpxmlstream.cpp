/*
 * Runs the device stream over a TCP socket and adds the client-side features. TcpXmlStream
 * attaches a socket, maps its errors to close reasons and reports a disconnection once per
 * connection; the flag is cleared again when connected is emitted. Client streams can forward the
 * debug log: a process-wide list, guarded by a mutex, holds the forwarding streams, and one
 * handler registered with DebugLog sends each record to the open streams of the calling thread. A
 * TCP client stream queues outgoing messages until releaseWaitingMessages() or a socket lets them
 * through. A server-side stream is marked serving, so a peer that never reads costs it only the
 * bounded backlog.
 */
#include "tcpxmlstream.h"

#include "debuglog.h"
#include "messageframer.h"

#include <QMutex>
#include <QNetworkProxy>
#include <QThread>
#include <QVector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

TcpXmlStream::TcpXmlStream(const QString &name, QObject *parent) : QIODeviceXmlStream(name, parent)
{
    // Each new connection clears the flag, so a stream that reconnects reports its next end as
    // well.
    connect(this, &XmlStream::connected, this, &TcpXmlStream::resetDisconnectedFlag);
}

TcpXmlStream::~TcpXmlStream()
{
    // Socket signals are cut first, so a disconnection or error raised while closing does not
    // reach a stream that is being destroyed.
    if (tcp)
        tcp->disconnect(this);
    if (isOpen())
        QIODeviceXmlStream::close();
    setDevices(nullptr, nullptr);
}

bool TcpXmlStream::setSocket(QAbstractSocket *socket)
{
    if (!socket)
        return false;
    // Only the signals of the earlier socket are cut; that socket is neither closed nor deleted.
    if (tcp)
        tcp->disconnect(this);
    tcp = socket;
    socketFailed = false;
    // A new socket batches small writes (Nagle) while the stream believes no-delay is in force:
    // an interactive message flushed on its own would wait for the peer's delayed
    // acknowledgement, up to 40 ms a message on a request-and-answer exchange.
    connect(socket, &QAbstractSocket::connected, this, [this] { setNoDelay(noDelayWanted()); });
    connect(socket, &QAbstractSocket::connected, this, &TcpXmlStream::streamConnected);
    connect(socket, &QAbstractSocket::disconnected, this, &TcpXmlStream::streamDisconnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TcpXmlStream::streamError);
    setDevices(socket, socket);
    // A socket that is already connected emits no connected() again, so no-delay is applied and
    // the connection reported here.
    if (socket->state() == QAbstractSocket::ConnectedState) {
        setNoDelay(noDelayWanted());
        streamConnected();
    }
    return true;
}

void TcpXmlStream::detachSocket()
{
    if (tcp)
        tcp->disconnect(this);
    // The socket is only detached, not closed: its connection stays as it was.
    setDevices(nullptr, nullptr);
    tcp = nullptr;
}

QString TcpXmlStream::peerName() const
{
    if (!peerNameOverride.isNull())
        return peerNameOverride;
    return tcp ? tcp->peerName() : QString();
}

QHostAddress TcpXmlStream::peerAddress() const
{
    return tcp ? tcp->peerAddress() : QHostAddress();
}

bool TcpXmlStream::hasNoProxy() const
{
    return tcp && tcp->proxy().type() == QNetworkProxy::NoProxy;
}

bool TcpXmlStream::isOpen() const
{
    return tcp && tcp->state() == QAbstractSocket::ConnectedState && !socketFailed &&
            QIODeviceXmlStream::isOpen();
}

void TcpXmlStream::flush()
{
    if (tcp)
        tcp->flush();
}

void TcpXmlStream::setNoDelay(bool noDelay)
{
    // Before the socket is connected it has no descriptor (-1), and there is nothing to set.
    if (!tcp || tcp->socketDescriptor() < 0)
        return;
    const int on = noDelay ? 1 : 0;
    ::setsockopt(int(tcp->socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void TcpXmlStream::setCork(bool cork)
{
    if (!tcp || tcp->socketDescriptor() < 0)
        return;
    // TCP_CORK holds back partial segments until the option is turned off again, so several small
    // writes go out together.
    const int on = cork ? 1 : 0;
    ::setsockopt(int(tcp->socketDescriptor()), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void TcpXmlStream::streamError(QAbstractSocket::SocketError socketError)
{
    // A wait that timed out is reported as an error of the socket, but the connection is fine.
    if (socketError == QAbstractSocket::SocketTimeoutError)
        return;
    // Marks the stream closed even while the socket still reports ConnectedState.
    socketFailed = true;
    QString text;
    switch (socketError) {
    case QAbstractSocket::ConnectionRefusedError:
        text = QStringLiteral("the server refused the connection");
        break;
    case QAbstractSocket::RemoteHostClosedError:
        text = QStringLiteral("remote host closed the connection");
        break;
    case QAbstractSocket::HostNotFoundError:
        text = QStringLiteral("the host name / address was not found");
        break;
    default:
        // With no socket the text is null, and the close reason stays unset.
        text = tcp ? tcp->errorString() : QString();
        break;
    }
    if (closeReason().isNull())
        setCloseReason(text);
    streamDisconnected();
}

void TcpXmlStream::streamDisconnected()
{
    // One end can arrive both as errorOccurred and as disconnected; only the first is reported.
    if (disconnectReported)
        return;
    disconnectReported = true;
    QIODeviceXmlStream::streamDisconnected();
}

void TcpXmlStream::resetDisconnectedFlag()
{
    disconnectReported = false;
}

namespace {

// The connecting streams that forward the debug log. The debug log calls the forwarder from
// any thread; the list is read and changed under the lock.
QMutex &forwardersLock()
{
    static QMutex lock;
    return lock;
}

QVector<ClientXmlStream *> &forwarders()
{
    static QVector<ClientXmlStream *> list;
    return list;
}

// A guarded pointer, so a stream that is destroyed while a record is being sent shows up as null
// instead of dangling.
struct Forwarded
{
    QPointer<XmlStream> stream;
};

} // namespace

ClientXmlStream::~ClientXmlStream()
{
    setForwardDebugLog(false);
}

void ClientXmlStream::setForwardDebugLog(bool forward)
{
    QMutexLocker locker(&forwardersLock());
    QVector<ClientXmlStream *> &list = forwarders();
    forwarding = forward;
    if (forward) {
        // Asking twice adds no second entry, so a single false removes the stream.
        if (list.contains(this))
            return;
        // The handler is registered when the first stream joins and removed when the last one
        // leaves, so DebugLog holds it at most once.
        if (list.isEmpty())
            DebugLog::instance()->addHandler(&ClientXmlStream::forwardMessage);
        list.append(this);
    } else if (list.removeAll(this) > 0 && list.isEmpty()) {
        DebugLog::instance()->removeHandler(&ClientXmlStream::forwardMessage);
    }
}

void ClientXmlStream::forwardMessage(QtMsgType type, const QMessageLogContext &,
                                     const QString &message)
{
    // A message that forwarding itself logs (a socket's warning, say) is not forwarded again.
    static thread_local bool forwardingNow = false;
    if (forwardingNow)
        return;
    forwardingNow = true;
    // Only the streams of this thread: a stream's sockets belong to its thread.
    QVector<Forwarded> streams;
    {
        // The list is copied under the lock and sent outside it, so the lock is not held while
        // sync() blocks for up to syncMsecs.
        QMutexLocker locker(&forwardersLock());
        for (ClientXmlStream *client : qAsConst(forwarders()))
            if (client->forwardingStream->thread() == QThread::currentThread())
                streams.append({client->forwardingStream});
    }
    if (!streams.isEmpty()) {
        const QByteArray record = DebugLog::instance()->formatRecord(int(type), message);
        // The record is cut at its first NUL byte; a record without one is used whole.
        const int nul = record.indexOf('\0');
        const QString text = QString::fromUtf8(record.constData(), nul >= 0 ? nul : record.size());
        for (const Forwarded &forwarded : qAsConst(streams)) {
            if (forwarded.stream && forwarded.stream->isOpen()) {
                forwarded.stream->sendMessage(text, true);
                // Sending can delete the stream, so the pointer is checked again before sync().
                if (forwarded.stream)
                    forwarded.stream->sync();
            }
        }
    }
    forwardingNow = false;
}

TcpClientXmlStream::TcpClientXmlStream(const QString &name, QObject *parent)
    : TcpXmlStream(name, parent), ClientXmlStream(this), auth(defaultAuthMode)
{ }

TcpClientXmlStream::~TcpClientXmlStream()
{
    // ClientXmlStream's destructor runs setForwardDebugLog(false) again, but removeAll() then
    // finds nothing, so the handler is left as it is.
    setForwardDebugLog(false);
}

bool TcpClientXmlStream::connectToHost(const QHostAddress &address, quint16 port)
{
    return connectToHost(address.toString(), port);
}

void TcpClientXmlStream::close()
{
    // Once socket() is set, the ordinary TCP close runs. Before that, queued messages are dropped
    // and a connection socket that is not unconnected is flushed and disconnected.
    if (socket()) {
        TcpXmlStream::close();
        return;
    }
    dropWaitingMessages();
    QAbstractSocket *connection = connectionSocket();
    if (connection && connection->state() != QAbstractSocket::UnconnectedState) {
        connection->flush();
        connection->disconnectFromHost();
    }
}

void TcpClientXmlStream::writeMessage(const QString &text)
{
    // There are three routes: through the attached socket, framed straight onto connectionSocket()
    // once early writing is allowed, or queued until releaseWaitingMessages().
    if (socket())
        TcpXmlStream::writeMessage(text);
    else if (mayWriteEarly)
        MessageFraming::writeMessage(connectionSocket(), text);
    else
        waitingForHandshake << text;
}

void TcpClientXmlStream::releaseWaitingMessages()
{
    mayWriteEarly = true;
    // The queue is copied and cleared before writing, so writes done from it cannot change the
    // list being walked, and writing stops once the stream has been deleted.
    const QStringList waiting = waitingForHandshake;
    waitingForHandshake.clear();
    const QPointer<TcpClientXmlStream> alive(this);
    for (const QString &text : waiting)
        if (alive)
            writeMessage(text);
}

void TcpClientXmlStream::dropWaitingMessages()
{
    // Later messages are queued again until the next release.
    mayWriteEarly = false;
    waitingForHandshake.clear();
}

QHostAddress TcpClientXmlStream::localAddress() const
{
    const QAbstractSocket *socket = connectionSocket();
    return socket ? socket->localAddress() : QHostAddress();
}

QString TcpClientXmlStream::socketPeerName() const
{
    const QAbstractSocket *socket = connectionSocket();
    return socket ? socket->peerName() : QString();
}

TcpServerClientXmlStream::TcpServerClientXmlStream(const QString &name, QObject *parent)
    : TcpXmlStream(name, parent), ServerClientXmlStream(this), auth(defaultAuthMode)
{
    // Anyone may connect to a server: a peer that does not read must cost it no more than the
    // bound. The connecting end, ours or not, reads on, so the two never wait for each other.
    setServing(true);
}

TcpServerClientXmlStream::~TcpServerClientXmlStream() = default;
