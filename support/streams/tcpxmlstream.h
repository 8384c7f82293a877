#ifndef TCPXMLSTREAM_H
#define TCPXMLSTREAM_H

#include "authsettings.h"
#include "handshakeclock.h"
#include "qiodevicexmlstream.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QPointer>

// A device stream over one TCP socket: socket-level flushing, no-delay and cork, and the
// socket's errors as close reasons. The end of the connection is handled once, however many of
// the socket's notifications report it.
class TcpXmlStream : public QIODeviceXmlStream
{
    Q_OBJECT

public:
    explicit TcpXmlStream(const QString &name, QObject *parent = nullptr);
    // Closes an open stream (with its handshake) and detaches the socket.
    ~TcpXmlStream() override;

    bool setSocket(QAbstractSocket *socket);
    QAbstractSocket *socket() const { return tcp; }

    // The name the handshake learnt, else the socket's peer name, else null.
    QString peerName() const;
    void setPeerName(const QString &name) { peerNameOverride = name; }
    QHostAddress peerAddress() const;
    bool hasNoProxy() const;

    bool isOpen() const override;

public Q_SLOTS:
    void flush() override;

protected:
    void setNoDelay(bool noDelay) override;
    void setCork(bool cork) override;
    // Lets go of the socket: nothing of it reaches the stream any more.
    void detachSocket();

protected Q_SLOTS:
    void streamError(QAbstractSocket::SocketError socketError);
    void streamDisconnected() override;
    void resetDisconnectedFlag();

private:
    QPointer<QAbstractSocket> tcp;
    QString peerNameOverride;
    bool disconnectReported = false;
    // A socket error was reported. Kept here rather than read from the socket: a wait that
    // times out leaves QAbstractSocket::SocketTimeoutError on it, which is no failure.
    bool socketFailed = false;
};

// The part of a connecting stream that can forward the process's debug messages to its peer.
class ClientXmlStream
{
public:
    explicit ClientXmlStream(XmlStream *stream) : forwardingStream(stream) { }
    virtual ~ClientXmlStream();
    ClientXmlStream(const ClientXmlStream &) = delete;
    ClientXmlStream &operator=(const ClientXmlStream &) = delete;

    // On: every debug message of the process goes to the peer as a debug record, while the
    // stream is open. Only messages logged on the stream's own thread are forwarded, and none
    // that forwarding itself logs.
    void setForwardDebugLog(bool forward);
    bool forwardDebugLog() const { return forwarding; }

private:
    static void forwardMessage(QtMsgType type, const QMessageLogContext &context,
                               const QString &message);

    XmlStream *forwardingStream;
    bool forwarding = false;
};

// The connecting side of a TCP stream. Abstract: the authenticating subclasses connect and abort.
class TcpClientXmlStream : public TcpXmlStream, public ClientXmlStream
{
    Q_OBJECT

public:
    explicit TcpClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~TcpClientXmlStream() override;

    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }
    QString announcedName() const { return announced; }
    void setAnnouncedName(const QString &name) { announced = name; }
    QString clientType() const { return type; }
    void setClientType(const QString &clientType) { type = clientType; }
    quint16 port() const { return connectionPort; }

    virtual bool connectToHost(const QString &host, quint16 port) = 0;
    virtual void abortConnection() = 0;
    bool connectToHost(const QHostAddress &address, quint16 port);

    QHostAddress localAddress() const;
    QString socketPeerName() const;

    // Before the socket is attached there is no close handshake to run: the connection is
    // ended, and the stream with it.
    void close() override;

Q_SIGNALS:
    void socketConnected();

protected:
    // The socket of the connection, attached to the stream or not yet.
    virtual QAbstractSocket *connectionSocket() const { return socket(); }
    // Until the socket is attached, messages wait for the handshake, and go straight onto the
    // connection once it lets them (releaseWaitingMessages): none is lost for being sent early.
    void writeMessage(const QString &text) override;
    void releaseWaitingMessages();
    // The attempt is over: what waited for it is dropped.
    void dropWaitingMessages();

    AuthSettings auth;
    QString announced;
    QString type;
    quint16 connectionPort = 0;

private:
    QStringList waitingForHandshake;
    bool mayWriteEarly = false;
};

// What the stream server knows of an accepted connection's stream.
class ServerClientXmlStream
{
public:
    explicit ServerClientXmlStream(AbstractXmlStream *stream) : serverStream(stream) { }
    virtual ~ServerClientXmlStream() = default;

    AbstractXmlStream *stream() const { return serverStream; }
    QString clientType() const { return type; }
    void setClientType(const QString &clientType) { type = clientType; }

protected:
    QString type;

private:
    AbstractXmlStream *serverStream;
};

// The accepting side of one TCP connection. The authenticating subclasses run the handshake and
// then emit exactly one of accepted() and rejected().
class TcpServerClientXmlStream : public TcpXmlStream, public ServerClientXmlStream
{
    Q_OBJECT

public:
    explicit TcpServerClientXmlStream(const QString &name, QObject *parent = nullptr);
    ~TcpServerClientXmlStream() override;

    QString handshakeInfo() const { return info; }
    void setHandshakeInfo(const QString &handshakeInfo) { info = handshakeInfo; }
    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }
    // Ends a handshake that is still running as failed, with the reason (rejected() follows): the
    // server lets go of one whose peer has been silent, to make room for others.
    virtual void abandonHandshake(const QString &reason) = 0;

Q_SIGNALS:
    void accepted();
    void rejected();

protected:
    AuthSettings auth;
    QString info;
    // The handshake's limits: the subclasses start it with the handshake's socket, end the
    // handshake when it expires and stop it when the handshake ends.
    HandshakeClock handshakeClock;
};

#endif // TCPXMLSTREAM_H
