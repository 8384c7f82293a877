#include "xmlstreamserver.h"

#include "cramtcpxmlstream.h"
#include "descriptortable_p.h"
#include "handshakeclock.h"
#include "handshakeroster_p.h"
#include "streamfactories.h"
#include "tcpxmlstream.h"
#include "waitingroom_p.h"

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
// A look for handshakes to let go that found none is not repeated sooner than this.
constexpr int evictionRetryMsecs = 10;
// How soon after clients come or go the bounds are sized anew.
constexpr int refitMsecs = 100;
// While connections wait or shake hands, how often the descriptor limit is looked at: another
// process may lower it at any time (prlimit), and below the descriptors the event loop watches
// the loop cannot even poll (poll() fails with EINVAL), so nothing else would tell.
constexpr int limitWatchMsecs = 200;

} // namespace

TcpXmlStreamServer::TcpXmlStreamServer(const QString &name, QObject *parent)
    : XmlStreamServer(name, parent),
      listener(new MyTcpServer(this)),
      room(new WaitingRoom(AuthSettings::defaultMaxSilentConnections(), this)),
      roster(new HandshakeRoster(this)),
      descriptors(std::make_unique<DescriptorTable>())
{
    connect(listener, &QTcpServer::newConnection, this, &TcpXmlStreamServer::newConnection);
    room->setIdleLimit(HandshakeClock::idleLimitMsecs());
    // The room reports from inside the server's own loops: the connections that spoke are
    // taken up from the event loop.
    connect(room, &WaitingRoom::spoken, this, &TcpXmlStreamServer::takeWaitingConnections);
    // Queued: a handler of the report may destroy the server.
    connect(
            room, &WaitingRoom::dropped, this,
            [this](const QString &reason) { emit connectionClosed(-1, QString(), reason, false); },
            Qt::QueuedConnection);
    connect(this, &XmlStreamServer::connectionClosed, this, [this](int id) {
        if (id >= 0 && !refit.isActive())
            refit.start();
    });
    evictionRetry.setSingleShot(true);
    evictionRetry.setTimerType(Qt::PreciseTimer);
    connect(&evictionRetry, &QTimer::timeout, this, &TcpXmlStreamServer::newConnection);
    acceptRetry.setSingleShot(true);
    connect(&acceptRetry, &QTimer::timeout, this, [this] {
        if (acceptNotifier)
            acceptNotifier->setEnabled(true);
    });
    refit.setSingleShot(true);
    refit.setInterval(refitMsecs);
    connect(&refit, &QTimer::timeout, this, &TcpXmlStreamServer::fitToDescriptors);
    limitWatch.setInterval(limitWatchMsecs);
    connect(&limitWatch, &QTimer::timeout, this, [this] {
        if (room->size() == 0 && roster->size() == 0)
            limitWatch.stop();
        if (DescriptorTable::limit() != knownLimit)
            fitToDescriptors();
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
    fitToDescriptors();
    return true;
}

void TcpXmlStreamServer::acceptConnections()
{
    const int listening = int(listener->socketDescriptor());
    // Letting a handshake go reports its end, and a handler may destroy the server.
    const QPointer<TcpXmlStreamServer> alive(this);
    bool fitted = false;
    for (int taken = 0; taken < acceptsPerTurn && alive; ++taken) {
        sockaddr_storage peer {};
        socklen_t peerSize = sizeof peer;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr *>(&peer), &peerSize,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO)
                continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // No descriptor to accept with: the connection waits as surely as one that has
                // spoken. The bounds are sized anew from what is free (the limit may have been
                // lowered, clients may hold more), and the most silent makes way.
                if (!fitted) {
                    fitted = true;
                    fitToDescriptors();
                    if (!alive)
                        return;
                }
                if (letGoForDescriptor())
                    continue;
                // Nothing to let go: try again a little later, not in a busy loop on a socket
                // that stays readable.
                if (alive) {
                    acceptNotifier->setEnabled(false);
                    acceptRetry.start(acceptRetryMsecs);
                }
            }
            return;
        }
        if (!isAcceptingClients() || isClosing()) {
            // Refused, and gone at once.
            ::close(fd);
            continue;
        }
        room->admit(fd, WaitingRoom::addressKey(reinterpret_cast<sockaddr *>(&peer), peerSize));
        if (!limitWatch.isActive())
            limitWatch.start();
    }
}

bool TcpXmlStreamServer::letGoForDescriptor()
{
    // The most silent of all: a handshake whose peer went quiet, or a connection that never
    // spoke. One waiting for its handshake is waiting for us, and goes only when nothing else
    // can.
    const qint64 roomSilence = room->longestSilence();
    const QVector<HandshakeRoster::Victim> victims = roster->victims(1, 0, 0);
    if (!victims.isEmpty() && victims.first().stream && victims.first().silence >= roomSilence) {
        victims.first().stream->abandonHandshake(CramHandshake::lackingDescriptors);
        return true;
    }
    return room->dropSilent() || room->dropWaiting();
}

void TcpXmlStreamServer::fitToDescriptors()
{
    const int limit = DescriptorTable::limit();
    knownLimit = limit;
    const int open = descriptors->openCount();
    if (limit < 0 || open < 0) {
        descriptorShare = INT_MAX;
    } else {
        // What the rest of the process holds (established connections, files, the toolkit's
        // own) is not ours to share; of the rest a sixty-fourth of the limit stays free for it
        // (a log to open, a pipe to a child), and the handshakes and the connections waiting
        // share what remains.
        const int held = room->size() + roster->size();
        descriptorShare = limit - limit / 64 - (open - held);
    }
    fitRoom();
    // Handshakes beyond what the descriptors allow are let go from the event loop.
    if (roster->size() > descriptorHandshakes() || room->hasSpoken())
        takeWaitingConnections();
}

int TcpXmlStreamServer::descriptorHandshakes() const
{
    // Two parts of three, as the defaults share the limit: a third stays for connections that
    // wait, so that a newcomer can always be heard.
    return descriptorShare == INT_MAX ? INT_MAX : qMax(1, descriptorShare * 2 / 3);
}

void TcpXmlStreamServer::fitRoom()
{
    // The room has what the handshakes leave of the share: a connection taken up moves its
    // descriptor from one to the other, and one let go frees it for the room.
    const int share =
            descriptorShare == INT_MAX ? INT_MAX : qMax(1, descriptorShare - roster->size());
    room->setCapacity(qMin(waitingLimit, share));
}

int TcpXmlStreamServer::letGo(int count, qint64 minSilence, qint64 minAge, const QString &reason)
{
    const QVector<HandshakeRoster::Victim> victims = roster->victims(count, minSilence, minAge);
    const QPointer<TcpXmlStreamServer> alive(this);
    int gone = 0;
    for (const HandshakeRoster::Victim &victim : victims) {
        if (!alive)
            break;
        if (!victim.stream)
            continue;
        // Its rejected() takes it off the roster and frees its slot.
        victim.stream->abandonHandshake(!reason.isNull() ? reason
                                                : victim.silence >= evictableSilenceMsecs
                                                ? CramHandshake::evicted
                                                : CramHandshake::evictedUnfinished);
        ++gone;
    }
    return gone;
}

void TcpXmlStreamServer::newConnection()
{
    serveScheduled = false;
    // Letting a handshake go reports its end, and a handler may destroy the server.
    const QPointer<TcpXmlStreamServer> alive(this);
    // More handshakes than the descriptors left allow: the extra ones go, however short their
    // peers' silence.
    if (roster->size() > descriptorHandshakes()) {
        letGo(qMin(roster->size() - descriptorHandshakes(), evictionsPerTurn), 0, 0,
              CramHandshake::lackingDescriptors);
        if (!alive)
            return;
        if (roster->size() > descriptorHandshakes())
            takeWaitingConnections();
    }
    for (int started = 0; room->hasSpoken(); ++started) {
        if (started == handshakesPerTurn) {
            takeWaitingConnections();
            return;
        }
        const bool refusing = !isAcceptingClients() || isClosing();
        if (!refusing && roster->size() >= handshakeSlots())
            break;
        const WaitingRoom::Taken taken =
                room->takeSpoken([this](const QByteArray &from) { return roster->from(from); });
        if (refusing) {
            ::close(taken.fd);
            continue;
        }
        // Not through the toolkit's queue: its nextPendingConnection() switches the toolkit's
        // own accepting back on, which would take connections past the waiting room and leave
        // them in the queue, where this loop would take the wrong socket for every one that
        // spoke.
        QTcpSocket *socket = listener->adopt(taken.fd);
        if (!socket)
            continue;
        TcpServerClientXmlStream *stream =
                createServerClientStream(listener->authSettings(), logName(), socket, this);
        socket->setParent(stream);
        stream->setHandshakeInfo(info);
        roster->add(stream, socket, taken.address);
        fitRoom();
        // The stream is named here rather than found with sender(), which walks every
        // connection made to the server: a thousand running handshakes made each end cost a
        // thousand steps.
        connect(stream, &TcpServerClientXmlStream::accepted, this,
                [this, stream] { handshakeAccepted(stream); });
        connect(stream, &TcpServerClientXmlStream::rejected, this,
                [this, stream] { handshakeRejected(stream); });
    }
    if (!room->hasSpoken())
        return;
    // At the bound, with connections waiting: the handshakes most worth letting go make room,
    // several at once. The waiting take their places in the next turn, after the connections
    // that came meanwhile have been accepted and read.
    const int wanted = qMin(room->waitingCount(), evictionsPerTurn);
    if (letGo(wanted, evictableSilenceMsecs, evictableAgeMsecs) > 0 || !alive)
        return;
    // None yet: looked at again when the next may be let go, and nothing else would tell.
    const qint64 due = roster->msecsToEvictable(evictableSilenceMsecs, evictableAgeMsecs);
    if (due >= 0)
        evictionRetry.start(int(qMax<qint64>(evictionRetryMsecs, due + 1)));
}

void TcpXmlStreamServer::handshakeEnded(TcpServerClientXmlStream *stream)
{
    roster->remove(stream);
    fitRoom();
    takeWaitingConnections();
}

int TcpXmlStreamServer::handshakesInProgress() const
{
    return roster->size();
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

int TcpXmlStreamServer::waitingSlots() const
{
    return room->capacity();
}

void TcpXmlStreamServer::setMaxWaitingConnections(int limit)
{
    waitingLimit = qMax(1, limit);
    fitRoom();
}

void TcpXmlStreamServer::serverClientAccepted()
{
    if (auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender()))
        handshakeAccepted(stream);
}

void TcpXmlStreamServer::handshakeAccepted(TcpServerClientXmlStream *stream)
{
    handshakeEnded(stream);
    // The new connection holds a descriptor for good: the bounds shrink to match.
    if (!refit.isActive())
        refit.start();
    addClient(stream);
}

void TcpXmlStreamServer::takeWaitingConnections()
{
    // From the event loop: a handshake ends inside its stream's handlers. Once for any number
    // of reasons to look.
    if (serveScheduled)
        return;
    serveScheduled = true;
    QMetaObject::invokeMethod(this, &TcpXmlStreamServer::newConnection, Qt::QueuedConnection);
}

void TcpXmlStreamServer::serverClientRejected()
{
    if (auto *stream = qobject_cast<TcpServerClientXmlStream *>(sender()))
        handshakeRejected(stream);
}

void TcpXmlStreamServer::handshakeRejected(TcpServerClientXmlStream *stream)
{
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
