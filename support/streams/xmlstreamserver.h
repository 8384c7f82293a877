#ifndef XMLSTREAMSERVER_H
#define XMLSTREAMSERVER_H

#include "abstractxmlstream.h"
#include "authsettings.h"
#include "xmllog.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QVector>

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

    void sendMessage(int id, const QString &message);
    void broadcastMessage(const QString &message);
    void closeClient(int id, const QString &reason);
    void setQuantum(int quantum);
    int quantum() const { return clientQuantum; }

    void setAcceptingClients(bool accepting) { acceptingClients = accepting; }
    bool isAcceptingClients() const { return acceptingClients; }
    void setHoldEstablished(bool hold);
    bool holdsEstablished() const { return holdEstablished; }
    void setClosing(bool closing) { closingDown = closing; }
    bool isClosing() const { return closingDown; }
    void setAutoReplenish(bool on);
    bool autoReplenishes() const { return autoReplenish; }

    bool hasClients() const { return nonTreeserverCount != 0; }
    int clientCount() const { return clients.size(); }
    QString clientType(int id) const;
    QList<int> clientIdsOfType(const QString &type) const;
    int firstClientId() const;
    ServerClientXmlStream *clientStream(int id) const;

    void addClient(ServerClientXmlStream *part);
    void rejectClient(ServerClientXmlStream *part, const QString &reason);

Q_SIGNALS:
    void receiveMessage(int id, const QString &message);
    void connectionEstablished(int id);
    void connectionClosed(int id, const QString &clientType, const QString &reason,
                          bool established);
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
// plain TCP socket.
class MyTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit MyTcpServer(QObject *parent = nullptr) : QTcpServer(parent), auth(defaultAuthMode) { }
    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    AuthSettings auth;
};

// A stream server on a TCP port. Every accepted socket gets an authenticating stream; only
// streams whose handshake succeeds become connections.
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
    // Accepted sockets whose handshake is still running, and how many may be at once
    // (AuthSettings::defaultMaxHandshakes unless set); connections beyond that wait to be
    // accepted until a handshake ends.
    int handshakesInProgress() const { return handshaking; }
    int maxHandshakes() const { return handshakeLimit; }
    void setMaxHandshakes(int limit)
    {
        handshakeLimit = qMax(1, limit);
        takeWaitingConnections();
    }

private Q_SLOTS:
    void newConnection();
    void serverClientAccepted();
    void serverClientRejected();

private:
    TcpServerClientXmlStream *tcpStream(int id) const;
    void takeWaitingConnections();

    MyTcpServer *listener;
    QString info;
    int handshaking = 0;
    int handshakeLimit = AuthSettings::defaultMaxHandshakes();
};

#endif // XMLSTREAMSERVER_H
