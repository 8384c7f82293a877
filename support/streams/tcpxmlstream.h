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

    // Attaches the socket (not owned) as both devices, replacing an earlier one; its end and its
    // errors end the stream. connected() now when it is connected, else once it connects. False
    // for null.
    bool setSocket(QAbstractSocket *socket);
    // The attached socket, or null (none yet, detached or destroyed).
    QAbstractSocket *socket() const { return tcp; }

    // The name the handshake learnt, else the socket's peer name, else null.
    QString peerName() const;
    void setPeerName(const QString &name) { peerNameOverride = name; }
    // The socket's peer address; QHostAddress() without a socket.
    QHostAddress peerAddress() const;
    // True when a socket is attached whose proxy is set to NoProxy, as the connecting streams
    // set it; a socket left with the default proxy (an accepted one, say) gives false.
    bool hasNoProxy() const;

    // The socket is attached and connected, has reported no error, and the devices are open.
    bool isOpen() const override;

public Q_SLOTS:
    // Writes what the socket holds to the kernel now, as far as it takes it without waiting.
    void flush() override;

protected:
    // TCP_NODELAY and TCP_CORK on the socket; nothing without a descriptor.
    void setNoDelay(bool noDelay) override;
    void setCork(bool cork) override;
    // Lets go of the socket: nothing of it reaches the stream any more.
    void detachSocket();

protected Q_SLOTS:
    // Ends the stream with the error as close reason (unless one is set); a wait's time out is
    // no error.
    void streamError(QAbstractSocket::SocketError socketError);
    // Reports the end once, until the next connected().
    void streamDisconnected() override;
    // Lets the next end be reported; run on every connected().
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
    // stream: where the debug messages go; not owned, and it must outlive this object.
    explicit ClientXmlStream(XmlStream *stream) : forwardingStream(stream) { }
    virtual ~ClientXmlStream();
    ClientXmlStream(const ClientXmlStream &) = delete;
    ClientXmlStream &operator=(const ClientXmlStream &) = delete;

    // On: every debug message of the process goes to the peer as a debug record, while the
    // stream is open. Only messages logged on the stream's own thread are forwarded, and none
    // that forwarding itself logs. Each goes with sync(): the logging call blocks until it is
    // written (up to QIODeviceXmlStream::syncMsecs).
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

    // The mode and cookie the handshake uses: set them before connectToHost().
    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }
    // The name and client type sent in the challenge-response handshake: the server's peer name
    // and clientType() for this connection. Empty: none. TLS streams send neither.
    QString announcedName() const { return announced; }
    void setAnnouncedName(const QString &name) { announced = name; }
    QString clientType() const { return type; }
    void setClientType(const QString &clientType) { type = clientType; }
    // The port of the last connectToHost(); 0 before.
    quint16 port() const { return connectionPort; }

    // Starts connecting, dropping any earlier connection, and returns true at once. Messages sent
    // meanwhile wait for the handshake; connected() comes once the socket is attached. A failure
    // ends the stream, closeReason() saying why where it is known.
    virtual bool connectToHost(const QString &host, quint16 port) = 0;
    // Drops the connection, or the attempt, at once: no close handshake.
    virtual void abortConnection() = 0;
    // The same, for an address.
    bool connectToHost(const QHostAddress &address, quint16 port);

    // The local address of the connection's socket, attached or not; null without one.
    QHostAddress localAddress() const;
    // The host name the connection was made to, as connectToHost() was given it.
    QString socketPeerName() const;

    // Before the socket is attached there is no close handshake to run: the connection is
    // ended, and the stream with it.
    void close() override;

Q_SIGNALS:
    // The TCP connection is made and the handshake starts; connected() comes after it.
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
    // stream: this same connection as a stream (not owned).
    explicit ServerClientXmlStream(AbstractXmlStream *stream) : serverStream(stream) { }
    virtual ~ServerClientXmlStream() = default;

    // The connection as a stream.
    AbstractXmlStream *stream() const { return serverStream; }
    // The type the client announced in its handshake; empty when it announced none.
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

    // Text the challenge-response handshake sends the client after the server's challenge (the
    // client takes it as the server's peer name); not sent over TLS.
    QString handshakeInfo() const { return info; }
    void setHandshakeInfo(const QString &handshakeInfo) { info = handshakeInfo; }
    // The mode and cookie the handshake checks against; the cookie is cleared once the
    // handshake has ended, either way.
    AuthSettings authSettings() const { return auth; }
    void setAuthSettings(const AuthSettings &settings) { auth = settings; }
    // Ends a handshake that is still running as failed, with the reason (rejected() follows): the
    // server lets go of one whose peer has been silent, to make room for others.
    virtual void abandonHandshake(const QString &reason) = 0;

Q_SIGNALS:
    // The handshake succeeded: the socket is attached and connected() came first; messages
    // that arrived with the handshake are delivered once the handlers return.
    void accepted();
    // The handshake failed or was abandoned: closeReason() says why, the socket was aborted,
    // and disconnectedEarly() came just before.
    void rejected();

protected:
    AuthSettings auth;
    QString info;
    // The handshake's limits: the subclasses start it with the handshake's socket, end the
    // handshake when it expires and stop it when the handshake ends.
    HandshakeClock handshakeClock;
};

#endif // TCPXMLSTREAM_H
