#include "cramtcpsocket.h"

#include "authsettings.h"
#include "cramdigest.h"
#include "settings.h"

#include <QtDebug>

#include <unistd.h>

namespace {

// The longest line read, line feed included; the rest of a longer line is read as the next.
constexpr int lineLimit = 2000;

bool debugging()
{
    return Settings::debugCram.value();
}

QByteArray digestOf(const QByteArray &a, const QByteArray &b, const QByteArray &c)
{
    return cramDigest(a, b, c).toLatin1();
}

} // namespace

CramTcpSocket::CramTcpSocket(QObject *parent) : QTcpSocket(parent)
{
    connect(this, &QIODevice::readyRead, this, &CramTcpSocket::socketReadyRead);
    connect(this, &QAbstractSocket::connected, this, &CramTcpSocket::startHandshake);
    // A peer that falls silent, or never finishes, is not waited for: the same limits as the
    // stream form.
    connect(&clock, &HandshakeClock::expired, this, [this] {
        if (handshakeState != Authenticated && handshakeState != Failed)
            fail();
    });
    connect(this, &QAbstractSocket::connected, this, [this] { clock.start(this); });
}

void CramTcpSocket::setRole(CramRole role)
{
    cramRole = role;
    handshakeState = role == Client ? AwaitingReply : AwaitingChallenge;
    if (role == Server && state() == QAbstractSocket::ConnectedState)
        clock.start(this);
}

void CramTcpSocket::startHandshake()
{
    if (cramRole != Client)
        return;
    clientChallenge = AuthSettings::randomHex(32);
    if (debugging())
        qDebug("Client: Sending client challenge: %s", clientChallenge.constData());
    write(clientChallenge + '\n');
}

void CramTcpSocket::socketReadyRead()
{
    while (handshakeState != Authenticated && handshakeState != Failed) {
        if (!canReadLine()) {
            // A line that never ends is read in pieces of the limit, never held whole.
            if (bytesAvailable() < lineLimit)
                return;
        }
        QByteArray line = readLine(lineLimit);
        if (line.isEmpty()) {
            disconnectFromHost();
            return;
        }
        // The last byte read, normally the line feed, is not part of the line.
        line.chop(1);
        bool success = false;
        if (cramRole == Client) {
            success = checkServerReply(line);
        } else if (handshakeState == AwaitingChallenge) {
            answerClientChallenge(line);
            continue;
        } else if (handshakeState == AwaitingResponse) {
            success = checkClientResponse(line);
        } else {
            return;
        }
        secret.clear();
        if (success)
            completeHandshake();
        else
            fail();
        return;
    }
}

void CramTcpSocket::answerClientChallenge(const QByteArray &line)
{
    serverChallenge = AuthSettings::randomHex(32);
    clientChallenge = line;
    if (debugging()) {
        qDebug("Server: Message from client: %s", line.constData());
        qDebug("Server: Received client challenge: %s", clientChallenge.constData());
    }
    // Only a challenge as an honest client makes it is answered: an empty one, or one chosen
    // by the client, would have us compute the response it owes us.
    if (checking &&
        (!isWellFormedChallenge(QString::fromLatin1(clientChallenge)) || secret.isEmpty())) {
        if (secret.isEmpty())
            qWarning("Refusing to authenticate a client with an empty cookie");
        secret.clear();
        fail();
        return;
    }
    const QByteArray response = digestOf(serverChallenge, clientChallenge, secret);
    if (debugging()) {
        qDebug("Server: Sending server response: %s", response.constData());
        qDebug("Server: Sending server challenge: %s", serverChallenge.constData());
    }
    write(response + ' ' + serverChallenge + '\n');
    handshakeState = AwaitingResponse;
}

bool CramTcpSocket::checkClientResponse(const QByteArray &line)
{
    const QByteArray expected = digestOf(clientChallenge, serverChallenge, secret);
    const bool success =
            !checking || sameResponse(QString::fromLatin1(expected), QString::fromLatin1(line));
    if (debugging()) {
        qDebug("Server: Message from client: %s", line.constData());
        qDebug("Server: Expecting client response: %s", expected.constData());
        qDebug("Server: Actual client response: %s", line.constData());
        qDebug("Server: %s", success ? "authenticiation suceeded" : "authentication failed");
    }
    return success;
}

bool CramTcpSocket::checkServerReply(const QByteArray &line)
{
    const QList<QByteArray> fields = line.split(' ');
    const QByteArray actual = fields.at(0);
    const QByteArray challenge = fields.size() > 1 ? fields.at(1) : QByteArray();
    const QByteArray expected = digestOf(challenge, clientChallenge, secret);
    bool success = !checking;
    if (checking) {
        if (secret.isEmpty())
            qWarning("Refusing to authenticate the server with an empty cookie");
        success = !secret.isEmpty() && isWellFormedChallenge(QString::fromLatin1(challenge)) &&
                challenge != clientChallenge &&
                sameResponse(QString::fromLatin1(expected), QString::fromLatin1(actual));
    }
    if (debugging()) {
        qDebug("Client: Message from server: %s", line.constData());
        qDebug("Client: Received server challenge: %s", challenge.constData());
        qDebug("Client: Expecting server response: %s", expected.constData());
        qDebug("Client: Actual server response: %s", actual.constData());
        qDebug("Client: %s", success ? "authenticiation suceeded" : "authentication failed");
    }
    if (success) {
        const QByteArray response = digestOf(clientChallenge, challenge, secret);
        if (debugging())
            qDebug("Client: Sending client response: %s", response.constData());
        write(response + '\n');
    }
    return success;
}

void CramTcpSocket::completeHandshake()
{
    handshakeState = Authenticated;
    clock.stop();
    disconnect(this, &QIODevice::readyRead, this, &CramTcpSocket::socketReadyRead);
    disconnect(this, &QAbstractSocket::connected, this, &CramTcpSocket::startHandshake);
    emit authenticated();
}

void CramTcpSocket::fail()
{
    handshakeState = Failed;
    clock.stop();
    secret.clear();
    disconnect(this, &QIODevice::readyRead, this, &CramTcpSocket::socketReadyRead);
    disconnectFromHost();
}

CramTcpServer::CramTcpServer(QObject *parent)
    : QTcpServer(parent), handshakeLimit(AuthSettings::defaultMaxHandshakes())
{ }

void CramTcpServer::setMaxHandshakes(int limit)
{
    handshakeLimit = qMax(1, limit);
    // The toolkit crashes on a resume before listen().
    if (handshaking < handshakeLimit && isListening())
        resumeAccepting();
}

void CramTcpServer::holdBackAcceptSignals()
{
    if (holdingBack)
        return;
    // The toolkit emits newConnection() as soon as incomingConnection() returns, for a socket
    // that has not said a word: code holding a QTcpServer would take nothing from the queue,
    // or worse, take the null it hands out for granted. Blocked until the accept loop is over;
    // an accept error it reported meanwhile is reported afterwards.
    holdingBack = true;
    errorBefore = serverError();
    blockedBefore = blockSignals(true);
    QMetaObject::invokeMethod(this, &CramTcpServer::releaseAcceptSignals, Qt::QueuedConnection);
}

void CramTcpServer::releaseAcceptSignals()
{
    if (!holdingBack)
        return;
    holdingBack = false;
    blockSignals(blockedBefore);
    if (serverError() != errorBefore && serverError() != QAbstractSocket::UnknownSocketError)
        emit acceptError(serverError());
}

void CramTcpServer::incomingConnection(qintptr descriptor)
{
    holdBackAcceptSignals();
    // The toolkit accepts what the kernel has queued before it looks at a pause: beyond the
    // limit those are closed at once, and the pause keeps the rest waiting in the kernel.
    if (handshaking >= handshakeLimit) {
        pauseAccepting();
        ::close(int(descriptor));
        return;
    }
    auto *socket = new CramTcpSocket(this);
    socket->setAuthenticationEnabled(checking);
    socket->setCookie(secret);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        delete socket;
        ::close(int(descriptor));
        return;
    }
    socket->setRole(CramTcpSocket::Server);
    ++handshaking;
    if (handshaking >= handshakeLimit)
        pauseAccepting();
    // Until the handshake ends it is the server's: one that fails goes, and frees its slot.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    connect(socket, &QObject::destroyed, this, &CramTcpServer::handshakeEnded);
    connect(socket, &CramTcpSocket::authenticated, this, &CramTcpServer::connectionAuthenticated);
}

void CramTcpServer::handshakeEnded()
{
    --handshaking;
    if (handshaking < handshakeLimit && isListening())
        resumeAccepting();
}

void CramTcpServer::connectionAuthenticated()
{
    auto *socket = qobject_cast<CramTcpSocket *>(sender());
    if (!socket)
        return;
    // While it waits in the queue it must not delete itself: the queue would keep a dangling
    // pointer, and the user would never see what the peer sent before it went.
    disconnect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    disconnect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    disconnect(socket, &QObject::destroyed, this, &CramTcpServer::handshakeEnded);
    handshakeEnded();
    addPendingConnection(socket);
    // Its peer may have been quicker than the event loop's return from the accept.
    releaseAcceptSignals();
    emit QTcpServer::newConnection();
}

QTcpSocket *CramTcpServer::nextPendingConnection()
{
    QTcpSocket *socket = QTcpServer::nextPendingConnection();
    // The toolkit switches accepting back on whenever something is taken from its queue, also
    // while the handshakes are at their limit: the kernel's queue is where the rest wait.
    if (handshaking >= handshakeLimit)
        pauseAccepting();
    if (socket && socket->state() == QAbstractSocket::ConnectedState) {
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QAbstractSocket::errorOccurred, socket, &QObject::deleteLater);
    }
    return socket;
}
