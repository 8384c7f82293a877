#ifndef CRAMTCPXMLSTREAM_H
#define CRAMTCPXMLSTREAM_H

#include "tcpxmlstream.h"

#include <QTcpSocket>
#include <QTimer>

class XmlStreamServer;

// A TCP socket whose error string and code the stream can set when it aborts a connection.
class MyTcpSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;
    // Sets the error code and errorString() the socket reports; the connection is left alone.
    void setFailure(QAbstractSocket::SocketError error, const QString &text)
    {
        setSocketError(error);
        setErrorString(text);
    }
};

// The challenge-response handshake, on the wire, one line each ended by a line feed:
//   1 client: Cc [SP name-or-"-" [SP client type]]
//   2 server: Rs SP Cs [SP handshake info]            Rs = cramDigest(Cs, Cc, K)
//   3 client: Rc                                      Rc = cramDigest(Cc, Cs, K)
// Cc and Cs are fresh challenges of 64 lowercase hex digits, K the session secret. Each side
// proves it knows K, without sending it; only then does message traffic start.
namespace CramHandshake {
// The longest handshake line taken, line feed included.
inline constexpr int maxLineSize = 4096;

// The close reasons of a failed handshake, as closeReason() gives them.
inline const QString badServerResponse =
        QStringLiteral("client failed to authenticate server: bad server response");
inline const QString badClientResponse =
        QStringLiteral("server failed to authenticate client: bad client response");
inline const QString junkFromClient = QStringLiteral(
        "server failed to authenticate client: junk from client during authentication");
inline const QString timedOut =
        QStringLiteral("server failed to authenticate client: authentication timed out");
inline const QString lineTooLong =
        QStringLiteral("server failed to authenticate client: handshake line too long");
inline const QString endedEarly = QStringLiteral(
        "server failed to authenticate client: the connection ended during authentication");
// The stream server's room for connections that have not spoken was full, and this one had been
// silent longest.
inline const QString crowdedOut = QStringLiteral(
        "server failed to authenticate client: let go before it spoke, to make room for other "
        "connections");
// The handshakes at once were at their limit, others waited, and this one's peer had gone silent.
inline const QString evicted = QStringLiteral(
        "server failed to authenticate client: let go while silent during authentication, to "
        "make room for other connections");
// The same, for a handshake whose peer kept talking and had not finished after two seconds.
inline const QString evictedUnfinished = QStringLiteral(
        "server failed to authenticate client: let go with its authentication unfinished after "
        "two seconds, to make room for other connections");
// The process had no descriptor left to accept a connection with (or fewer than the running
// handshakes hold), and this handshake's peer was the most silent.
inline const QString lackingDescriptors = QStringLiteral(
        "server failed to authenticate client: let go during authentication for want of "
        "descriptors, to make room for other connections");
} // namespace CramHandshake

// The connecting end: a TCP client stream with the handshake in front. The socket is attached
// to the stream once the server has proved itself and the first bytes after the handshake come.
class CramTcpClientXmlStream : public TcpClientXmlStream
{
    Q_OBJECT

public:
    // The stream owns its socket. server is only the QObject parent (null: the caller owns it).
    explicit CramTcpClientXmlStream(const QString &name, XmlStreamServer *server = nullptr);
    ~CramTcpClientXmlStream() override;

    // Connects without a proxy and runs the handshake with authSettings() (the secret takes the
    // port too in CramPort mode). Always true; see TcpClientXmlStream::connectToHost().
    bool connectToHost(const QString &host, quint16 port) override;
    // Aborts the socket at once, attached or still shaking hands; no close handshake.
    void abortConnection() override;
    using TcpClientXmlStream::connectToHost;

protected:
    QAbstractSocket *connectionSocket() const override { return tcpSocket; }

protected Q_SLOTS:
    void startHandshake();
    void socketReadyRead();
    void socketReadyReadFirstMessage();
    void resetHandshake();

private:
    bool processServerReply(const QString &line);
    void finishHandshake(const QByteArray &leftover);
    void fail(const QString &reason);
    void wireForHandshake();

    QString clientChallenge;
    QByteArray handshakeBuffer;
    MyTcpSocket *tcpSocket;
    QVector<QMetaObject::Connection> handshakeWiring;
};

// The accepting end of one connection, made by the stream server for each accepted socket. It
// ends in exactly one of accepted() and rejected(), within the handshake's time limit.
class CramTcpServerClientXmlStream : public TcpServerClientXmlStream
{
    Q_OBJECT

public:
    enum HandshakeState : std::int32_t {
        AwaitingChallenge = 0,
        AwaitingResponse = 1,
        Authenticated = 2,
        Failed = 3,
        JunkReceived = 4,
    };

    // Takes over the accepted socket's handshake at once; the socket is not owned. server is
    // only the QObject parent. A socket no longer connected is rejected from the event loop;
    // with a null one nothing happens.
    CramTcpServerClientXmlStream(const QString &name, QAbstractSocket *socket,
                                 XmlStreamServer *server = nullptr);
    ~CramTcpServerClientXmlStream() override;

    // Where the handshake stands; JunkReceived: bytes came behind the client's challenge, before
    // the server's reply (a failure).
    HandshakeState state() const { return handshakeState; }
    void abandonHandshake(const QString &reason) override;

private Q_SLOTS:
    void socketReadyRead();
    void handshakeEnded();

private:
    bool processClientChallenge(const QString &line);
    bool verifyClientResponse(const QString &line);
    // Ends the handshake as failed: reason, the socket closed and let go, rejected().
    void reject(const QString &reason, HandshakeState state = Failed);

    QByteArray handshakeBuffer;
    QString clientChallenge;
    QString serverChallenge;
    HandshakeState handshakeState = AwaitingChallenge;
    QPointer<QAbstractSocket> handshakeSocket;
};

#endif // CRAMTCPXMLSTREAM_H
