#include "xmlstreamserver.h"

#include "cramtcpxmlstream.h"
#include "handshakeclock.h"
#include "streamfactories.h"
#include "tcpxmlstream.h"
#include "waitingroom_p.h"

#include <QHash>
#include <QSocketNotifier>
#include <QSslSocket>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const QString treeserver = QStringLiteral("treeserver");
}

XmlStreamServerClient::XmlStreamServerClient(XmlStreamServer *server, int id,
                                             ServerClientXmlStream *part, QObject *parent)
    : QObject(parent), server(server), clientPart(part), clientStream(part->stream()), clientId(id)
{
    AbstractXmlStream *stream = part->stream();
    connect(stream, &XmlStream::receiveMessage, this, &XmlStreamServerClient::receiveMessage);
    connect(stream, &XmlStream::disconnected, this, &XmlStreamServerClient::myConnectionClosed);
    // A connection that ends before its first message has ended all the same.
    connect(stream, &XmlStream::disconnectedEarly, this,
            &XmlStreamServerClient::myConnectionClosed);
    connect(stream, &XmlStream::quotaNeedsReplenishing, this,
            &XmlStreamServerClient::maybeReplenishQuota);
}

void XmlStreamServerClient::replenishQuota()
{
    replenishPending = false;
    if (clientStream)
        clientStream->replenishQuota(0);
}

void XmlStreamServerClient::receiveMessage(const QString &message)
{
    server->messageFrom(this, message);
}

void XmlStreamServerClient::myConnectionClosed()
{
    server->closed(this);
}

void XmlStreamServerClient::maybeReplenishQuota()
{
    server->replenish(this);
}

XmlStreamServer::XmlStreamServer(const QString &name, QObject *parent)
    : QObject(parent), XmlLog(name)
{ }

XmlStreamServer::~XmlStreamServer()
{
    // The streams still open report nothing more to a server that is going.
    destroying = true;
    acceptingClients = false;
    closingDown = true;
    for (XmlStreamServerClient *client : qAsConst(clients)) {
        if (!client)
            continue;
        if (client->stream())
            client->stream()->disconnect(client);
        delete client;
    }
    clients.clear();
    pendingEstablished.clear();
}

XmlStreamServerClient *XmlStreamServer::client(int id) const
{
    return id >= 0 && id < clients.size() ? clients.at(id) : nullptr;
}

void XmlStreamServer::addClient(ServerClientXmlStream *part)
{
    if (!part || destroying)
        return;
    if (!acceptingClients || closingDown) {
        rejectClient(part, QStringLiteral("the server rejected the connection"));
        return;
    }
    if (clientQuantum != 0)
        part->stream()->setQuantum(clientQuantum);
    const int id = clients.size();
    auto *client = new XmlStreamServerClient(this, id, part, this);
    clients.append(client);
    if (part->clientType() != treeserver)
        ++nonTreeserverCount;
    // A handler may delete the server.
    const QPointer<XmlStreamServer> alive(this);
    if (holdEstablished) {
        pendingEstablished.append(client);
    } else {
        client->announced = true;
        emit connectionEstablished(id);
        if (!alive)
            return;
    }
    if (firstClientPending) {
        firstClientPending = false;
        emit firstClientConnected();
    }
}

void XmlStreamServer::rejectClient(ServerClientXmlStream *part, const QString &reason)
{
    if (!part)
        return;
    AbstractXmlStream *stream = part->stream();
    const QString type = part->clientType();
    stream->close();
    stream->deleteLater();
    emit connectionClosed(-1, type, reason, false);
}

void XmlStreamServer::messageFrom(XmlStreamServerClient *client, const QString &message)
{
    log(message, client->id());
    if (!closingDown)
        emit receiveMessage(client->id(), message);
}

void XmlStreamServer::closed(XmlStreamServerClient *client)
{
    const int id = client->id();
    if (this->client(id) != client)
        return;
    const QString type = client->part()->clientType();
    const QString reason = client->stream() ? client->stream()->closeReason() : QString();
    if (type != treeserver)
        --nonTreeserverCount;
    clients[id] = nullptr;
    pendingEstablished.removeAll(client);
    const bool announced = client->announced;
    client->deleteLater();
    // The stream of a closed connection is let go too: its socket is its child.
    if (client->stream())
        client->stream()->deleteLater();
    if (!closingDown)
        emit connectionClosed(id, type, reason, announced);
}

void XmlStreamServer::replenish(XmlStreamServerClient *client)
{
    if (autoReplenish)
        client->replenishQuota();
    else
        client->replenishPending = true;
}

void XmlStreamServer::setAutoReplenish(bool on)
{
    autoReplenish = on;
    if (!on)
        return;
    const QVector<QPointer<XmlStreamServerClient>> all(clients.begin(), clients.end());
    const QPointer<XmlStreamServer> alive(this);
    for (const QPointer<XmlStreamServerClient> &client : all)
        if (alive && client && client->replenishPending && this->client(client->id()) == client)
            client->replenishQuota();
}

void XmlStreamServer::setHoldEstablished(bool hold)
{
    holdEstablished = hold;
    if (hold)
        return;
    const QVector<QPointer<XmlStreamServerClient>> held(pendingEstablished.begin(),
                                                        pendingEstablished.end());
    pendingEstablished.clear();
    const QPointer<XmlStreamServer> alive(this);
    for (const QPointer<XmlStreamServerClient> &client : held) {
        if (!alive)
            return;
        if (!client || this->client(client->id()) != client)
            continue;
        client->announced = true;
        emit connectionEstablished(client->id());
    }
}

void XmlStreamServer::setQuantum(int quantum)
{
    clientQuantum = quantum;
    for (XmlStreamServerClient *client : qAsConst(clients))
        if (client && client->stream())
            client->stream()->setQuantum(quantum);
}

void XmlStreamServer::sendMessage(int id, const QString &message)
{
    XmlStreamServerClient *open = client(id);
    if (!open || !open->stream())
        return;
    log(message, id);
    open->stream()->sendMessage(message, true);
}

void XmlStreamServer::broadcastMessage(const QString &message)
{
    log(message, -1);
    const QVector<QPointer<XmlStreamServerClient>> all(clients.begin(), clients.end());
    const QPointer<XmlStreamServer> alive(this);
    for (const QPointer<XmlStreamServerClient> &client : all)
        if (alive && client && this->client(client->id()) == client && client->stream())
            client->stream()->sendMessage(message, true);
}

void XmlStreamServer::closeClient(int id, const QString &reason)
{
    XmlStreamServerClient *open = client(id);
    if (!open || !open->stream())
        return;
    open->stream()->setCloseReason(reason);
    open->stream()->close();
}

QString XmlStreamServer::clientType(int id) const
{
    const XmlStreamServerClient *open = client(id);
    return open ? open->part()->clientType() : QString();
}

QList<int> XmlStreamServer::clientIdsOfType(const QString &type) const
{
    QList<int> ids;
    for (const XmlStreamServerClient *client : clients)
        if (client && client->part()->clientType() == type)
            ids << client->id();
    return ids;
}

int XmlStreamServer::firstClientId() const
{
    // The first position, open or not: -1 for none, and -1 too once it has closed.
    if (clients.isEmpty() || !clients.first())
        return -1;
    return clients.first()->id();
}

ServerClientXmlStream *XmlStreamServer::clientStream(int id) const
{
    const XmlStreamServerClient *open = client(id);
    return open ? open->part() : nullptr;
}

QTcpSocket *MyTcpServer::adopt(qintptr descriptor)
{
    QTcpSocket *socket = auth.mode() == TlsPsk ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        delete socket;
        ::close(int(descriptor));
        return nullptr;
    }
    return socket;
}

namespace {

// Accepts taken in one turn of the event loop: the rest wait for the next, so that connections
// that have spoken are looked at in between.
constexpr int acceptsPerTurn = 64;
// After the process ran out of descriptors with nothing to let go, accepting resumes after this.
constexpr int acceptRetryMsecs = 100;
// While connections that have spoken wait for a handshake, the handshakes are looked at this
// often for one that has fallen silent.
constexpr int evictionRetryMsecs = 250;

} // namespace

TcpXmlStreamServer::TcpXmlStreamServer(const QString &name, QObject *parent)
    : XmlStreamServer(name, parent),
      listener(new MyTcpServer(this)),
      room(new WaitingRoom(AuthSettings::defaultMaxSilentConnections(), this))
{
    connect(listener, &QTcpServer::newConnection, this, &TcpXmlStreamServer::newConnection);
    room->setIdleLimit(HandshakeClock::idleLimitMsecs());
    // Queued: the room reports from inside the server's own loops, and a handler of the report
    // may destroy the server.
    connect(room, &WaitingRoom::spoken, this, &TcpXmlStreamServer::newConnection,
            Qt::QueuedConnection);
    connect(
            room, &WaitingRoom::dropped, this,
            [this](const QString &reason) { emit connectionClosed(-1, QString(), reason, false); },
            Qt::QueuedConnection);
    clock.start();
    evictionRetry.setSingleShot(true);
    connect(&evictionRetry, &QTimer::timeout, this, &TcpXmlStreamServer::newConnection);
    acceptRetry.setSingleShot(true);
    connect(&acceptRetry, &QTimer::timeout, this, [this] {
        if (acceptNotifier)
            acceptNotifier->setEnabled(true);
    });
}

TcpXmlStreamServer::~TcpXmlStreamServer()
{
    listener->disconnect(this);
    room->disconnect(this);
    // A handler may destroy the server while one of its streams' sockets is reporting bytes (a
    // connection announced from inside its socket's ready-read): deleted here, the socket would
    // go on with its report from freed memory. The streams, and their sockets with them, go
    // from the event loop instead.
    const auto streams =
            findChildren<TcpServerClientXmlStream *>(QString(), Qt::FindDirectChildrenOnly);
    for (TcpServerClientXmlStream *stream : streams) {
        stream->disconnect(this);
        stream->setParent(nullptr);
        stream->deleteLater();
    }
}

bool TcpXmlStreamServer::listen(quint16 port)
{
    if (!listener->listen(QHostAddress::Any, port))
        return false;
    const int fd = int(listener->socketDescriptor());
    // The toolkit listens with a queue of 50: when a whole job's processes connect at once the
    // rest wait for the kernel's retries, seconds each. Listening again on the same socket
    // only changes the length of its queue.
    ::listen(fd, SOMAXCONN);
    // The server accepts by itself: the toolkit would make a socket object for every connection
    // at once, and stop accepting for good when the descriptors run out.
    listener->pauseAccepting();
    delete acceptNotifier;
    acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(acceptNotifier, &QSocketNotifier::activated, this,
            &TcpXmlStreamServer::acceptConnections);
    return true;
}

void TcpXmlStreamServer::acceptConnections()
{
    const int listening = int(listener->socketDescriptor());
    for (int taken = 0; taken < acceptsPerTurn; ++taken) {
        sockaddr_storage peer {};
        socklen_t peerSize = sizeof peer;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &peerSize,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // A descriptor of a silent connection is worth less than the next one's.
                if (room->dropSilent())
                    continue;
                // Nothing to let go: try again a little later, not in a busy loop on a socket
                // that stays readable.
                acceptNotifier->setEnabled(false);
                acceptRetry.start(acceptRetryMsecs);
            }
            return;
        }
        if (!isAcceptingClients() || isClosing()) {
            // Refused, and gone at once.
            ::close(fd);
            continue;
        }
        room->admit(fd, WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&peer), peerSize));
    }
}

void TcpXmlStreamServer::newConnection()
{
    // Letting a handshake go reports its end, and a handler may destroy the server.
    const QPointer<TcpXmlStreamServer> alive(this);
    while (room->hasSpoken()) {
        const bool refusing = !isAcceptingClients() || isClosing();
        if (!refusing && handshaking >= handshakeLimit) {
            if (!evictSilentHandshake()) {
                // Looked at again while connections wait: a handshake may fall silent long
                // enough to go, and nothing else would tell.
                if (!evictionRetry.isActive())
                    evictionRetry.start(evictionRetryMsecs);
                return;
            }
            if (!alive || handshaking >= handshakeLimit)
                return;
        }
        const WaitingRoom::Taken taken =
                room->takeSpoken([this](const QByteArray &from) { return handshakesFrom(from); });
        const int fd = taken.fd;
        if (refusing) {
            ::close(fd);
            continue;
        }
        // Not through the toolkit's queue: its nextPendingConnection() switches the toolkit's
        // own accepting back on, which would take connections past the waiting room and leave
        // them in the queue, where this loop would take the wrong socket for every one that
        // spoke.
        QTcpSocket *socket = listener->adopt(fd);
        if (!socket)
            continue;
        TcpServerClientXmlStream *stream =
                createServerClientStream(listener->authSettings(), logName(), socket, this);
        socket->setParent(stream);
        stream->setHandshakeInfo(info);
        ++handshaking;
        handshakes.append(Handshake {stream, socket, taken.address, clock.elapsed()});
        ++running[taken.address];
        connect(stream, &TcpServerClientXmlStream::accepted, this,
                &TcpXmlStreamServer::serverClientAccepted);
        connect(stream, &TcpServerClientXmlStream::rejected, this,
                &TcpXmlStreamServer::serverClientRejected);
    }
}

bool TcpXmlStreamServer::evictSilentHandshake()
{
    // A search that found nobody to let go is not repeated for every connection that waits.
    if (lastFruitlessEviction.isValid() && lastFruitlessEviction.elapsed() < evictionRetryMsecs / 2)
        return false;
    const qint64 now = clock.elapsed();
    int chosen = -1;
    int chosenShare = 0;
    qint64 chosenSilence = 0;
    qint64 chosenAge = 0;
    for (int i = 0; i < handshakes.size(); ++i) {
        const Handshake &handshake = handshakes.at(i);
        if (!handshake.stream)
            continue;
        const qint64 age = now - handshake.started;
        // Silence counts from the handshake's start at the most: a peer that spoke and then
        // waited for a free handshake has not been silent while the server kept it waiting. So
        // a younger one cannot go, and needs no look at its socket (a system call each, for
        // every handshake, every time a slot is sought).
        if (age < evictableSilenceMsecs)
            continue;
        const qint64 heard = HandshakeClock::silentMsecs(handshake.socket);
        const qint64 silence = heard < 0 ? age : qMin(heard, age);
        // Silence is no proof of a live peer's bad faith, and a byte now and then no proof of
        // its good faith: one that has run for two seconds while others wait goes as well.
        if (silence < evictableSilenceMsecs && age < evictableAgeMsecs)
            continue;
        // No address has a bound of its own (a node's 256 ranks share one, and so do all the
        // peers behind a gateway): the one that holds the most gives up a handshake first, the
        // most silent of its handshakes, then the oldest. (Oldest first was tried: under a
        // trickling flood from the honest clients' own address it let fewer of them through,
        // since an honest handshake slowed by the flood became the oldest in turn.)
        const int share = handshakesFrom(handshake.address);
        if (chosen < 0 || share > chosenShare ||
            (share == chosenShare &&
             (silence > chosenSilence || (silence == chosenSilence && age > chosenAge)))) {
            chosen = i;
            chosenShare = share;
            chosenSilence = silence;
            chosenAge = age;
        }
    }
    if (chosen < 0) {
        lastFruitlessEviction.start();
        return false;
    }
    lastFruitlessEviction.invalidate();
    // Its rejected() takes it off the list and frees its slot.
    TcpServerClientXmlStream *const victim = handshakes.at(chosen).stream;
    victim->abandonHandshake(chosenSilence >= evictableSilenceMsecs
                                     ? CramHandshake::evicted
                                     : CramHandshake::evictedUnfinished);
    return true;
}

int TcpXmlStreamServer::handshakesFrom(const QByteArray &address) const
{
    return running.value(address);
}

void TcpXmlStreamServer::handshakeEnded(TcpServerClientXmlStream *stream)
{
    for (int i = 0; i < handshakes.size(); ++i) {
        if (handshakes.at(i).stream == stream || !handshakes.at(i).stream) {
            const QByteArray address = handshakes.at(i).address;
            if (--running[address] <= 0)
                running.remove(address);
            handshakes.remove(i);
            --i;
        }
    }
    --handshaking;
    takeWaitingConnections();
}

void TcpXmlStreamServer::setMaxHandshakes(int limit)
{
    handshakeLimit = qMax(1, limit);
    takeWaitingConnections();
}

int TcpXmlStreamServer::waitingConnections() const
{
    return room->size();
}

int TcpXmlStreamServer::maxWaitingConnections() const
{
    return room->capacity();
}

void TcpXmlStreamServer::setMaxWaitingConnections(int limit)
{
    room->setCapacity(limit);
}

void TcpXmlStreamServer::serverClientAccepted()
{
    auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender());
    if (!stream)
        return;
    handshakeEnded(stream);
    addClient(stream);
}

void TcpXmlStreamServer::takeWaitingConnections()
{
    // From the event loop: a handshake ends inside its stream's handlers.
    QMetaObject::invokeMethod(this, &TcpXmlStreamServer::newConnection, Qt::QueuedConnection);
}

void TcpXmlStreamServer::serverClientRejected()
{
    auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender());
    if (!stream)
        return;
    handshakeEnded(stream);
    rejectClient(stream, stream->closeReason());
}

TcpServerClientXmlStream *TcpXmlStreamServer::tcpStream(int id) const
{
    ServerClientXmlStream *part = clientStream(id);
    return part ? dynamic_cast<TcpServerClientXmlStream *>(part) : nullptr;
}

QString TcpXmlStreamServer::clientPeerName(int id) const
{
    const TcpServerClientXmlStream *stream = tcpStream(id);
    return stream ? stream->peerName() : QString();
}

QHostAddress TcpXmlStreamServer::clientPeerAddress(int id) const
{
    const TcpServerClientXmlStream *stream = tcpStream(id);
    return stream ? stream->peerAddress() : QHostAddress();
}
