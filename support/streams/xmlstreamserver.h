#ifndef XMLSTREAMSERVER_H
#define XMLSTREAMSERVER_H

#include "abstractxmlstream.h"
#include "authsettings.h"
#include "xmllog.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <QVector>

#include <climits>
#include <memory>

class ServerClientXmlStream;
class TcpServerClientXmlStream;
class XmlStreamServer;

// The server's record of one accepted connection.
class XmlStreamServerClient : public QObject
{
    Q_OBJECT

public:
    XmlStreamServerClient(XmlStreamServer *server, int id, ServerClientXmlStream *part,
                          QObject *parent);

    int id() const { return clientId; }
    ServerClientXmlStream *part() const { return clientPart; }
    AbstractXmlStream *stream() const { return clientStream; }
    bool announced = false;
    bool replenishPending = false;

public Q_SLOTS:
    void replenishQuota();

private Q_SLOTS:
    void receiveMessage(const QString &message);
    void myConnectionClosed();
    void maybeReplenishQuota();

private:
    XmlStreamServer *server;
    ServerClientXmlStream *clientPart;
    QPointer<AbstractXmlStream> clientStream;
    int clientId;
};

// Numbers the connected streams (ids are never reused), forwards their messages with the id,
// grants quota, and reports connections and their ends. Starts refusing connections.
class XmlStreamServer : public QObject, public XmlLog
{
    Q_OBJECT

public:
    explicit XmlStreamServer(const QString &name, QObject *parent = nullptr);
    ~XmlStreamServer() override;

    // Sends message (logged) to the client with that id; an id that is not open is ignored.
    void sendMessage(int id, const QString &message);
    // Sends message to every open client.
    void broadcastMessage(const QString &message);
    // Closes the client's stream, telling the client reason.
    void closeClient(int id, const QString &reason);
    // The quota granted to each client (now, and to every client that comes); 0 leaves the
    // streams' own.
    void setQuantum(int quantum);
    int quantum() const { return clientQuantum; }

    // Whether new connections become clients; a server starts refusing them.
    void setAcceptingClients(bool accepting) { acceptingClients = accepting; }
    bool isAcceptingClients() const { return acceptingClients; }
    // While set, connectionEstablished() waits; clearing it reports the held ones.
    void setHoldEstablished(bool hold);
    bool holdsEstablished() const { return holdEstablished; }
    // A closing server refuses new clients and no longer reports the ones that close.
    void setClosing(bool closing) { closingDown = closing; }
    bool isClosing() const { return closingDown; }
    // Whether a client that runs out of quota is granted more at once (the default); turned
    // on, the clients that wait are granted theirs.
    void setAutoReplenish(bool on);
    bool autoReplenishes() const { return autoReplenish; }

    // Whether any client other than a tree server is connected.
    bool hasClients() const { return nonTreeserverCount != 0; }
    // The ids given so far (open or closed): ids are positions, never reused.
    int clientCount() const { return clients.size(); }
    // The type the client announced; null for an id that is not open.
    QString clientType(int id) const;
    // The open clients of that type.
    QList<int> clientIdsOfType(const QString &type) const;
    // 0 while the first client is open; -1 before there is one and once it has closed.
    int firstClientId() const;
    // The accepting end of an open client's stream, or null.
    ServerClientXmlStream *clientStream(int id) const;

    // Makes an authenticated stream a client (or rejects it when the server does not accept).
    void addClient(ServerClientXmlStream *part);
    // Closes a stream that will not be a client and reports it (id -1).
    void rejectClient(ServerClientXmlStream *part, const QString &reason);

Q_SIGNALS:
    // A message from the client with that id.
    void receiveMessage(int id, const QString &message);
    // A new client, once its stream is set up (held while setHoldEstablished(true)).
    void connectionEstablished(int id);
    // A client (or a rejected stream, id -1) has gone, with the reason its stream was closed
    // with; established: it had been reported. Not emitted for clients once the server is closing.
    void connectionClosed(int id, const QString &clientType, const QString &reason,
                          bool established);
    // The first client of the server's life has come.
    void firstClientConnected();

protected:
    // The open connection with that id, or none (ids out of range included).
    XmlStreamServerClient *client(int id) const;

private:
    friend class XmlStreamServerClient;
    void messageFrom(XmlStreamServerClient *client, const QString &message);
    void closed(XmlStreamServerClient *client);
    void replenish(XmlStreamServerClient *client);

    QVector<XmlStreamServerClient *> clients;
    QVector<XmlStreamServerClient *> pendingEstablished;
    int clientQuantum = 0;
    bool acceptingClients = false;
    bool holdEstablished = false;
    bool closingDown = false;
    bool autoReplenish = true;
    int nonTreeserverCount = 0;
    bool firstClientPending = true;
    bool destroying = false;
};

// The listening socket: adopts each incoming connection as a TLS socket in TlsPsk mode, else a
// plain TCP socket. The stream server accepts the connections itself and hands each to adopt()
// once its peer has spoken.
class MyTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit MyTcpServer(QObject *parent = nullptr) : QTcpServer(parent), auth(defaultAuthMode) { }
    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }
    // A socket of the server's kind for a connection accepted elsewhere, owned by the server
    // and kept out of the toolkit's queue: taking from that queue would switch the toolkit's own
    // accepting back on. Null, with the descriptor closed, when it cannot be adopted.
    QTcpSocket *adopt(qintptr descriptor);

private:
    AuthSettings auth;
};

class DescriptorTable;
class HandshakeRoster;
class QSocketNotifier;
class WaitingRoom;

// A stream server on a TCP port. Every accepted connection gets an authenticating stream once its
// peer has spoken; only streams whose handshake succeeds become connections.
//
// Under a flood of connections an honest client still gets in: connections that say nothing wait
// in a room of their own, a descriptor each, and when it is full the one silent longest makes
// room; connections that have spoken shake hands, as many at once as the handshake limit allows,
// the next from the address with the fewest handshakes running. When the limit is reached and
// others wait, handshakes whose peers have been silent for a second, or that have run for two
// seconds without ending, are let go, from the address that holds the most handshakes, several
// at once: a peer that trickles a byte now and then to keep its handshakes alive holds them no
// longer than that while others wait. No turn of the event loop does more than a bounded amount
// of this, so connections are accepted and read in between, whatever the flood.
//
// The bounds follow the descriptors the process has left: established connections hold theirs,
// and the limit may change while the server runs. A connection that cannot be accepted for want
// of a descriptor waits like one that has spoken: the most silent handshake or waiting
// connection makes way for it, even under the bounds.
class TcpXmlStreamServer : public XmlStreamServer
{
    Q_OBJECT

public:
    explicit TcpXmlStreamServer(const QString &name, QObject *parent = nullptr);
    ~TcpXmlStreamServer() override;

    // Listens on every local address, IPv4 and IPv6; port 0: any free port.
    bool listen(quint16 port = 0);
    quint16 serverPort() const { return listener->serverPort(); }
    QString errorString() const { return listener->errorString(); }
    AuthSettings authSettings() const { return listener->authSettings(); }
    void setAuthSettings(const AuthSettings &settings) { listener->setAuthSettings(settings); }
    QString handshakeInfo() const { return info; }
    void setHandshakeInfo(const QString &handshakeInfo) { info = handshakeInfo; }

    QString clientPeerName(int id) const;
    QHostAddress clientPeerAddress(int id) const;
    // Accepted connections whose handshake is running, and how many may be at once
    // (AuthSettings::defaultMaxHandshakes unless set).
    int handshakesInProgress() const;
    int maxHandshakes() const { return handshakeLimit; }
    void setMaxHandshakes(int limit);
    // Accepted connections waiting for a handshake, silent or having spoken, and how many may
    // wait (AuthSettings::defaultMaxSilentConnections unless set).
    int waitingConnections() const;
    int maxWaitingConnections() const { return waitingLimit; }
    void setMaxWaitingConnections(int limit);
    // The bounds in force: the two above, or less when the descriptors the process has left
    // allow less (the handshakes two parts of three of them, the connections waiting what the
    // handshakes leave). Sized anew when clients come and go, when accepting finds no
    // descriptor left, and when the limit changes while connections wait.
    int handshakeSlots() const { return qMin(handshakeLimit, descriptorHandshakes()); }
    int waitingSlots() const;

    // A handshake is let go to make room only after its peer has been silent this long, or
    // after it has run this long in all (an honest one takes a round trip or two).
    static constexpr int evictableSilenceMsecs = 1000;
    static constexpr int evictableAgeMsecs = 2000;
    // What one turn of the event loop does at most: handshakes started, and handshakes let go
    // to make room. The rest is done in later turns, with accepting and reading in between.
    static constexpr int handshakesPerTurn = 16;
    static constexpr int evictionsPerTurn = 16;

private Q_SLOTS:
    void newConnection();
    void serverClientAccepted();
    void serverClientRejected();

private:
    TcpServerClientXmlStream *tcpStream(int id) const;
    void takeWaitingConnections();
    void acceptConnections();
    void handshakeEnded(TcpServerClientXmlStream *stream);
    void handshakeAccepted(TcpServerClientXmlStream *stream);
    void handshakeRejected(TcpServerClientXmlStream *stream);
    // Lets go of up to count handshakes found worth it (HandshakeRoster::victims); how many went.
    int letGo(int count, qint64 minSilence, qint64 minAge, const QString &reason = QString());
    // Frees a descriptor for a connection that waits to be accepted: the most silent handshake
    // or silent connection, else a connection waiting for a handshake; false when none is there.
    bool letGoForDescriptor();
    // Sizes the bounds from the descriptors free now, letting go of what no longer fits.
    void fitToDescriptors();
    int descriptorHandshakes() const;
    void fitRoom();

    MyTcpServer *listener;
    WaitingRoom *room;
    HandshakeRoster *roster;
    std::unique_ptr<DescriptorTable> descriptors;
    QSocketNotifier *acceptNotifier = nullptr;
    QTimer acceptRetry;
    QTimer evictionRetry;
    // Established connections take descriptors: the bounds are sized anew shortly after, once
    // for a burst of them.
    QTimer refit;
    QTimer limitWatch;
    int knownLimit = -1;
    QString info;
    int handshakeLimit = AuthSettings::defaultMaxHandshakes();
    int waitingLimit = AuthSettings::defaultMaxSilentConnections();
    // The descriptors the handshakes and the connections waiting may hold in all; INT_MAX when
    // they cannot be counted.
    int descriptorShare = INT_MAX;
    bool serveScheduled = false;
};

#endif // XMLSTREAMSERVER_H
