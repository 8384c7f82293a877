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
    enum CramRole : std::int32_t { Server = 0, Client = 1 };
    enum HandshakeState : std::int32_t {
        AwaitingReply = 0,
        AwaitingChallenge = 1,
        AwaitingResponse = 2,
        Authenticated = 3,
        Failed = 4,
    };

    explicit CramTcpSocket(QObject *parent = nullptr);

    void setRole(CramRole role);
    CramRole role() const { return cramRole; }
    HandshakeState handshake() const { return handshakeState; }
    void setCookie(const QByteArray &cookie) { secret = cookie; }
    QByteArray cookie() const { return secret; }
    void setAuthenticationEnabled(bool enabled) { checking = enabled; }
    bool authenticationEnabled() const { return checking; }

Q_SIGNALS:
    // Once, when the handshake has succeeded.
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
    void setCookie(const QByteArray &cookie) { secret = cookie; }
    QByteArray cookie() const { return secret; }
    void setAuthenticationEnabled(bool enabled) { checking = enabled; }
    bool authenticationEnabled() const { return checking; }

    // Sockets still shaking hands, and how many may be at once (AuthSettings::
    // defaultMaxHandshakes unless set). At the limit the server stops accepting; connections
    // wait in the kernel's queue until a handshake ends.
    int handshakesInProgress() const { return handshaking; }
    int maxHandshakes() const { return handshakeLimit; }
    void setMaxHandshakes(int limit);

    // The next authenticated socket. From here on it deletes itself when it disconnects or
    // fails (keep it in a QPointer); one whose peer has already gone is handed out all the
    // same, with what the peer sent, and is the caller's to delete.
    QTcpSocket *nextPendingConnection() override;

    // QTcpServer::newConnection() says that an authenticated socket waits, once for each. The
    // toolkit's own emission for every accepted connection, when nothing waits yet, is held
    // back.

protected:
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
