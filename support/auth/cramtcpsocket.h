#ifndef CRAMTCPSOCKET_H
#define CRAMTCPSOCKET_H

#include "handshakeclock.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>

// The challenge-response handshake for connections that carry no message streams: a socket
// that proves it knows the cookie, and a server that hands out only sockets whose peer has.
// The same three lines as the stream form, with the cookie alone as secret and the raw bytes
// hashed.
class CramTcpSocket : public QTcpSocket
{
    Q_OBJECT

public:
    // Client (the default) sends the first challenge when the socket connects; Server answers.
    enum CramRole : std::int32_t { Server = 0, Client = 1 };
    // AwaitingReply: a client waiting for the server's answer; AwaitingChallenge and
    // AwaitingResponse: a server's two steps. Failed: the socket has been told to disconnect.
    enum HandshakeState : std::int32_t {
        AwaitingReply = 0,
        AwaitingChallenge = 1,
        AwaitingResponse = 2,
        Authenticated = 3,
        Failed = 4,
    };

    // A client until setRole(). The handshake and its time limits start when the socket connects.
    explicit CramTcpSocket(QObject *parent = nullptr);

    // Sets the role and its first handshake state; a server socket that is already connected
    // starts its time limits now. Set it before handshake bytes can arrive.
    void setRole(CramRole role);
    CramRole role() const { return cramRole; }
    // Where the handshake stands.
    HandshakeState handshake() const { return handshakeState; }
    // The secret both sides prove they know, hashed as the raw bytes given. Cleared when the
    // handshake ends, either way; an empty one fails the handshake while checking is on.
    void setCookie(const QByteArray &cookie) { secret = cookie; }
    QByteArray cookie() const { return secret; }
    // Off: the handshake runs as usual but nothing is checked, an empty cookie included.
    void setAuthenticationEnabled(bool enabled) { checking = enabled; }
    bool authenticationEnabled() const { return checking; }

Q_SIGNALS:
    // Once, when the handshake has succeeded. Bytes that came behind the last handshake line
    // already wait in the socket, and readyRead() is not repeated for them: read them here.
    // A failed handshake emits nothing of its own: the socket disconnects.
    void authenticated();

private Q_SLOTS:
    void socketReadyRead();
    void startHandshake();

private:
    void answerClientChallenge(const QByteArray &line);
    bool checkClientResponse(const QByteArray &line);
    bool checkServerReply(const QByteArray &line);
    void completeHandshake();
    void fail();

    CramRole cramRole = Client;
    HandshakeState handshakeState = AwaitingReply;
    QByteArray secret;
    QByteArray serverChallenge;
    QByteArray clientChallenge;
    bool checking = true;
    HandshakeClock clock;
};

// A TCP server whose pending connections are only sockets that passed the handshake.
class CramTcpServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit CramTcpServer(QObject *parent = nullptr);
    // The secret and the checking each accepted socket is given when it is accepted.
    void setCookie(const QByteArray &cookie) { secret = cookie; }
    QByteArray cookie() const { return secret; }
    void setAuthenticationEnabled(bool enabled) { checking = enabled; }
    bool authenticationEnabled() const { return checking; }

    // Sockets still shaking hands, and how many may be at once (AuthSettings::
    // defaultMaxHandshakes unless set). At the limit the server stops accepting; connections
    // wait in the kernel's queue until a handshake ends. A limit below 1 counts as 1.
    int handshakesInProgress() const { return handshaking; }
    int maxHandshakes() const { return handshakeLimit; }
    void setMaxHandshakes(int limit);

    // The next authenticated socket. From here on it deletes itself when it disconnects or
    // fails (keep it in a QPointer); one whose peer has already gone is handed out all the
    // same, with what the peer sent, and is the caller's to delete. Every socket stays a child
    // of the server (deleted with it) unless given another parent. Null when none waits.
    QTcpSocket *nextPendingConnection() override;

    // QTcpServer::newConnection() says that an authenticated socket waits, once for each. The
    // toolkit's own emission for every accepted connection, when nothing waits yet, is held
    // back.

protected:
    // Starts the handshake of an accepted connection, or closes it at the handshake limit.
    void incomingConnection(qintptr descriptor) override;

private Q_SLOTS:
    void connectionAuthenticated();
    void releaseAcceptSignals();

private:
    void handshakeEnded();
    void holdBackAcceptSignals();

    QByteArray secret;
    bool checking = true;
    int handshaking = 0;
    int handshakeLimit;
    // The server's signals are blocked from an accept until the event loop runs again.
    bool holdingBack = false;
    bool blockedBefore = false;
    QAbstractSocket::SocketError errorBefore = QAbstractSocket::UnknownSocketError;
};

#endif // CRAMTCPSOCKET_H
