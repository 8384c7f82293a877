/*
 * Runs, on both ends, the challenge-response handshake that opens a message stream over TCP,
 * before the connection is handed to the stream base classes. The client sends its 64-digit
 * challenge, optionally followed by its name and type. The server replies with digest(server
 * challenge, client challenge, secret), its own challenge and optionally its info. The client
 * checks that reply, answers with digest(client challenge, server challenge, secret) and hands the
 * socket over; the server checks the answer and then hands its socket over too. The secret comes
 * from AuthSettings::sessionSecret for the port connected to, and a failure on either side records
 * a close reason and aborts the connection.
 */
#include "cramtcpxmlstream.h"

#include "cramdigest.h"
#include "settings.h"
#include "xmlstreamserver.h"

#include <QNetworkProxy>
#include <QtDebug>

namespace {

// The close reason for a client challenge that is not 64 lowercase hex digits.
const QString badChallenge =
        QStringLiteral("server failed to authenticate client: bad client challenge");

// Read again on each call, so the setting can change while handshakes run.
bool debugging()
{
    return Settings::debugCram.value();
}

// Empty parts are kept, so a double space shifts nothing: "r  c" gives "r", "" and "c". The
// callers treat an empty field like "-". Since split always returns at least one element, at(0) is
// always valid, even for an empty line.
QList<QString> fieldsOf(const QString &line)
{
    return line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

// The flush writes the line out now rather than waiting for the event loop.
void sendLine(QAbstractSocket *socket, const QString &line)
{
    socket->write(line.toUtf8() + '\n');
    socket->flush();
}

// What takeLine found: no whole line yet, one line taken out, or a line over the bound.
enum class Line { Incomplete, Complete, TooLong };

// The text before the first line feed, and what follows it. A line longer than the bound is
// refused whether or not its end has come.
Line takeLine(QByteArray *buffer, QString *line, QByteArray *rest)
{
    // Only the first line feed counts, and a carriage return before it stays in the line. With a
    // bound of N, a line of N - 1 bytes plus its line feed passes, and N bytes with no line feed
    // are already refused.
    const int end = buffer->indexOf('\n');
    if (end < 0)
        return buffer->size() >= CramHandshake::maxLineSize ? Line::TooLong : Line::Incomplete;
    if (end >= CramHandshake::maxLineSize)
        return Line::TooLong;
    *line = QString::fromUtf8(buffer->constData(), end);
    *rest = buffer->mid(end + 1);
    // The buffer is emptied, not trimmed: whatever followed the line now lives only in rest, and
    // the caller decides what it means.
    buffer->clear();
    return Line::Complete;
}

} // namespace

// The socket is the stream's child. Until the handshake ends, only this class reads it, through
// socketReadyRead.
CramTcpClientXmlStream::CramTcpClientXmlStream(const QString &name, XmlStreamServer *server)
    : TcpClientXmlStream(name, server), tcpSocket(new MyTcpSocket(this))
{
    wireForHandshake();
    connect(tcpSocket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
}

// The socket, a child, is deleted only after this body has run. The disconnects keep any signal it
// sends then, such as disconnected, from reaching this half-destroyed stream.
CramTcpClientXmlStream::~CramTcpClientXmlStream()
{
    for (const QMetaObject::Connection &wire : qAsConst(handshakeWiring))
        disconnect(wire);
    tcpSocket->disconnect(this);
}

// The wiring is cleared in finishHandshake. The early return keeps a second connectToHost during a
// handshake from connecting each slot twice.
void CramTcpClientXmlStream::wireForHandshake()
{
    if (!handshakeWiring.isEmpty())
        return;
    handshakeWiring << connect(tcpSocket, &QAbstractSocket::connected, this,
                               &TcpClientXmlStream::socketConnected)
                    << connect(tcpSocket, &QAbstractSocket::connected, this,
                               &CramTcpClientXmlStream::startHandshake)
                    << connect(tcpSocket, &QAbstractSocket::disconnected, this,
                               &CramTcpClientXmlStream::streamDisconnected)
                    << connect(tcpSocket, &QAbstractSocket::errorOccurred, this,
                               [this](QAbstractSocket::SocketError error) {
                                   // A wait that timed out ends nothing.
                                   if (error != QAbstractSocket::SocketTimeoutError)
                                       streamDisconnected();
                               });
}

// Always returns true: whether the connection works is learned later, through connected,
// disconnected or errorOccurred.
bool CramTcpClientXmlStream::connectToHost(const QString &host, quint16 port)
{
    // A new connection starts with a new handshake: the socket of an earlier one is no longer
    // the stream's.
    if (socket())
        detachSocket();
    // A half-made or open connection is dropped without sending what is left, so its signals do
    // not run into the new handshake.
    if (tcpSocket->state() != QAbstractSocket::UnconnectedState)
        tcpSocket->abort();
    dropWaitingMessages();
    wireForHandshake();
    resetDisconnectedFlag();
    forgetLastConnection();
    // This must come before connectToHost so the first line from the new peer reaches
    // socketReadyRead with an empty buffer.
    resetHandshake();
    // Kept because, in CramPort mode, both digests depend on the port, and the server uses its
    // local port, which is this one.
    connectionPort = port;
    tcpSocket->setProxy(QNetworkProxy::NoProxy);
    tcpSocket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    return true;
}

void CramTcpClientXmlStream::abortConnection()
{
    // abort() drops the connection at once, together with any unsent bytes.
    tcpSocket->abort();
    tcpSocket->setFailure(QAbstractSocket::UnknownSocketError, QString(QLatin1String("")));
}

// socketReadyRead is disconnected before it is connected again, so after any earlier state it is
// wired exactly once.
void CramTcpClientXmlStream::resetHandshake()
{
    disconnect(tcpSocket, &QIODevice::readyRead, this,
               &CramTcpClientXmlStream::socketReadyReadFirstMessage);
    disconnect(tcpSocket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    connect(tcpSocket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    handshakeBuffer.clear();
}

// Examples of the line sent: "c", "c name", or "c - type" when a type is set but no name.
void CramTcpClientXmlStream::startHandshake()
{
    clientChallenge = QString::fromLatin1(AuthSettings::randomHex(32));
    QString line = clientChallenge;
    if (!type.isEmpty())
        line += QLatin1Char(' ') + (announced.isEmpty() ? QStringLiteral("-") : announced) +
                QLatin1Char(' ') + type;
    else if (!announced.isEmpty())
        line += QLatin1Char(' ') + announced;
    if (debugging())
        qDebug("Client: Sending client challenge: %s", qPrintable(clientChallenge));
    sendLine(tcpSocket, line);
}

// This only reads the server's single reply line; any later reading is left to the stream.
void CramTcpClientXmlStream::socketReadyRead()
{
    handshakeBuffer += tcpSocket->readAll();
    QString line;
    QByteArray rest;
    switch (takeLine(&handshakeBuffer, &line, &rest)) {
    case Line::Incomplete:
        return;
    case Line::TooLong:
        // A server that never ends its line is not waited for with ever more memory.
        fail(CramHandshake::badServerResponse);
        return;
    case Line::Complete:
        break;
    }
    // Disconnected first, so bytes arriving while the reply is processed wait for the stream
    // instead of being taken as a second reply.
    disconnect(tcpSocket, &QIODevice::readyRead, this, &CramTcpClientXmlStream::socketReadyRead);
    const QPointer<CramTcpClientXmlStream> alive(this);
    // A failure ends in streamDisconnected, which may delete this stream, hence the alive check.
    if (!processServerReply(line) || !alive)
        return;
    // Bytes that came right after the reply are already the server's first messages. If none came,
    // the handover waits for the next readyRead and leaves the bytes in the socket for the stream.
    if (!rest.isEmpty())
        finishHandshake(rest);
    else
        connect(tcpSocket, &QIODevice::readyRead, this,
                &CramTcpClientXmlStream::socketReadyReadFirstMessage);
}

bool CramTcpClientXmlStream::processServerReply(const QString &line)
{
    const QList<QString> fields = fieldsOf(line);
    const QString actual = fields.at(0);
    const QString serverChallenge = fields.size() >= 2 ? fields.at(1) : QString();
    // The third field, which the server sends as its info, names the peer unless it is empty or
    // "-".
    if (fields.size() >= 3 && !fields.at(2).isEmpty() && fields.at(2) != QLatin1String("-"))
        setPeerName(fields.at(2));
    const QByteArray secret = auth.sessionSecret(connectionPort);
    // The server's digest puts the server challenge first and the client's puts the client
    // challenge first, so neither side's answer can stand in for the other's.
    const QString expected =
            cramDigest(serverChallenge.toLatin1(), clientChallenge.toLatin1(), secret);
    // In Off mode every reply is accepted and answered, even an empty one.
    bool success = true;
    if (auth.mode() != Off) {
        if (auth.cookie().isEmpty())
            qWarning("Refusing to authenticate the server with an empty session cookie");
        // A challenge that is not what an honest server makes, or that is our own sent back,
        // is refused: it is how a peer that lacks the secret gets one side to answer for it.
        success = !auth.cookie().isEmpty() && isWellFormedChallenge(serverChallenge) &&
                serverChallenge != clientChallenge && sameResponse(expected, actual);
    }
    if (debugging()) {
        qDebug("Client: Message from server %d: %s", int(connectionPort), qPrintable(line));
        qDebug("Client: Received server challenge: %s", qPrintable(serverChallenge));
        qDebug("Client: Using client challenge: %s", qPrintable(clientChallenge));
        qDebug("Client: Using session cookie/port: %s/%d", auth.cookie().constData(),
               int(connectionPort));
        qDebug("Client: Expecting server response: %s", qPrintable(expected));
        qDebug("Client: Actual server response: %s", qPrintable(actual));
        qDebug("Client: %s", success ? "authenticiation suceeded" : "authentication failed");
    }
    if (!success) {
        fail(CramHandshake::badServerResponse);
        return false;
    }
    const QString response =
            cramDigest(clientChallenge.toLatin1(), serverChallenge.toLatin1(), secret);
    if (debugging())
        qDebug("Client: Sending client response: %s", qPrintable(response));
    sendLine(tcpSocket, response);
    // Our part is done: messages may follow the response on the connection.
    releaseWaitingMessages();
    return true;
}

// Waiting messages are dropped before the disconnect is reported, so none are sent on a connection
// that failed.
void CramTcpClientXmlStream::fail(const QString &reason)
{
    dropWaitingMessages();
    setCloseReason(reason);
    const QPointer<CramTcpClientXmlStream> alive(this);
    streamDisconnected();
    // Nothing more is said on this connection.
    if (alive)
        tcpSocket->abort();
}

// This runs once, on the first bytes after the reply, and leaves them in the socket for the
// stream.
void CramTcpClientXmlStream::socketReadyReadFirstMessage()
{
    disconnect(tcpSocket, &QIODevice::readyRead, this,
               &CramTcpClientXmlStream::socketReadyReadFirstMessage);
    finishHandshake(QByteArray());
}

void CramTcpClientXmlStream::finishHandshake(const QByteArray &leftover)
{
    // Cleared, so that a later connectToHost wires the handshake again.
    for (const QMetaObject::Connection &wire : qAsConst(handshakeWiring))
        disconnect(wire);
    handshakeWiring.clear();
    const QPointer<CramTcpClientXmlStream> alive(this);
    // setSocket may lead to this stream's deletion. The leftover is injected only after that, so
    // it is read as stream data ahead of what the socket still holds.
    setSocket(tcpSocket);
    if (!alive)
        return;
    if (!leftover.isEmpty())
        injectBytes(leftover);
    streamReadyRead();
}

// A null socket leaves the stream with nothing connected and no time limit running.
CramTcpServerClientXmlStream::CramTcpServerClientXmlStream(const QString &name,
                                                           QAbstractSocket *socket,
                                                           XmlStreamServer *server)
    : TcpServerClientXmlStream(name, server), handshakeSocket(socket)
{
    if (!socket)
        return;
    connect(socket, &QIODevice::readyRead, this, &CramTcpServerClientXmlStream::socketReadyRead);
    // A connection that ends, fails or says nothing in time is let go, not kept for the life
    // of the server.
    connect(socket, &QAbstractSocket::disconnected, this,
            &CramTcpServerClientXmlStream::handshakeEnded);
    // A timeout error only ends a wait; the handshake's own limit is the clock's.
    connect(socket, &QAbstractSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError error) {
                if (error != QAbstractSocket::SocketTimeoutError)
                    handshakeEnded();
            });
    connect(&handshakeClock, &HandshakeClock::expired, this,
            [this] { reject(CramHandshake::timedOut); });
    handshakeClock.start(socket);
    // A peer that went while its connection waited to be taken has nothing more to say.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Queued, so the rejection runs from the event loop after the constructor has returned,
        // and connections made right after construction still see rejected().
        QMetaObject::invokeMethod(this, &CramTcpServerClientXmlStream::handshakeEnded,
                                  Qt::QueuedConnection);
        return;
    }
    // Bytes may have come with the connection already.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &CramTcpServerClientXmlStream::socketReadyRead,
                                  Qt::QueuedConnection);
}

// After authentication the signals were already taken off in socketReadyRead, and the socket
// belongs to the stream.
CramTcpServerClientXmlStream::~CramTcpServerClientXmlStream()
{
    if (handshakeSocket && handshakeState != Authenticated)
        handshakeSocket->disconnect(this);
}

// In any other state the handshake has ended, and bytes that still arrive are not handshake lines.
void CramTcpServerClientXmlStream::socketReadyRead()
{
    if (!handshakeSocket ||
        (handshakeState != AwaitingChallenge && handshakeState != AwaitingResponse))
        return;
    handshakeBuffer += handshakeSocket->readAll();
    QString line;
    QByteArray rest;
    switch (takeLine(&handshakeBuffer, &line, &rest)) {
    case Line::Incomplete:
        return;
    case Line::TooLong:
        reject(CramHandshake::lineTooLong);
        return;
    case Line::Complete:
        break;
    }
    // An honest client waits for the reply before it answers. Bytes after its challenge line are
    // therefore refused, along with everything they hold.
    if (handshakeState == AwaitingChallenge) {
        if (!processClientChallenge(line))
            return;
        if (!rest.isEmpty()) {
            reject(CramHandshake::junkFromClient, JunkReceived);
            return;
        }
        handshakeState = AwaitingResponse;
        return;
    }
    disconnect(handshakeSocket, &QIODevice::readyRead, this,
               &CramTcpServerClientXmlStream::socketReadyRead);
    // The cookie is cleared whatever the result, because neither outcome needs it again.
    const bool verified = verifyClientResponse(line);
    auth.clearCookie();
    if (!verified)
        return;
    handshakeClock.stop();
    // All of the handshake's signal connections, the timeout path included, are taken off before
    // the socket becomes the stream's.
    handshakeSocket->disconnect(this);
    const QPointer<CramTcpServerClientXmlStream> alive(this);
    setSocket(handshakeSocket);
    // The state is set only after setSocket, and accepted() comes before the leftover bytes are
    // injected. A receiver can therefore connect to the stream before its first message is read.
    handshakeState = Authenticated;
    emit accepted();
    if (!alive)
        return;
    if (!rest.isEmpty())
        injectBytes(rest);
    streamReadyRead();
}

bool CramTcpServerClientXmlStream::processClientChallenge(const QString &line)
{
    // The challenge is made before any check, so the debug lines below always have one to show.
    serverChallenge = QString::fromLatin1(AuthSettings::randomHex(32));
    const QList<QString> fields = fieldsOf(line);
    // Fields are: challenge, peer name (empty or "-" for none) and client type, the same layout
    // the client's startHandshake writes.
    clientChallenge = fields.at(0);
    if (fields.size() >= 2 && !fields.at(1).isEmpty() && fields.at(1) != QLatin1String("-"))
        setPeerName(fields.at(1));
    if (fields.size() >= 3)
        setClientType(fields.at(2));
    // The local port is the one the client connected to, which matches the client's connectionPort
    // in CramPort mode.
    const quint16 port = handshakeSocket->localPort();
    const QByteArray secret = auth.sessionSecret(port);
    const QString response =
            cramDigest(serverChallenge.toLatin1(), clientChallenge.toLatin1(), secret);
    if (debugging()) {
        qDebug("Server: Message from client: %s", qPrintable(line));
        qDebug("Server: Using server challenge: %s", qPrintable(serverChallenge));
        qDebug("Server: Received client challenge: %s", qPrintable(clientChallenge));
        qDebug("Server: Using session cookie/port: %s/%d", auth.cookie().constData(), int(port));
        qDebug("Server: Sending server response: %s", qPrintable(response));
        qDebug("Server: Sending server challenge: %s", qPrintable(serverChallenge));
    }
    // The response is computed first but sent only if both checks pass. In Off mode neither check
    // is made.
    if (auth.mode() != Off) {
        // Answering a challenge that no honest client makes (an empty one, or one chosen to
        // match a digest) would hand the client a response it could not compute itself.
        if (!isWellFormedChallenge(clientChallenge)) {
            reject(badChallenge);
            return false;
        }
        if (auth.cookie().isEmpty()) {
            qWarning("Refusing to authenticate a client with an empty session cookie");
            reject(CramHandshake::badClientResponse);
            return false;
        }
    }
    // The client reads the third field as the server's name.
    QString reply = response + QLatin1Char(' ') + serverChallenge;
    if (!info.isEmpty())
        reply += QLatin1Char(' ') + info;
    sendLine(handshakeSocket, reply);
    return true;
}

bool CramTcpServerClientXmlStream::verifyClientResponse(const QString &line)
{
    const QByteArray secret = auth.sessionSecret(handshakeSocket->localPort());
    const QString expected =
            cramDigest(clientChallenge.toLatin1(), serverChallenge.toLatin1(), secret);
    // sameResponse also refuses an answer of the wrong length, so a line carrying extra text
    // fails.
    const bool success = auth.mode() == Off || sameResponse(expected, line);
    if (debugging()) {
        qDebug("Server: Message from client: %s", qPrintable(line));
        qDebug("Server: Expecting client response: %s", qPrintable(expected));
        qDebug("Server: Actual client response: %s", qPrintable(line));
        qDebug("Server: %s", success ? "authentication suceeded" : "authentication failed");
    }
    if (!success)
        reject(CramHandshake::badClientResponse);
    return success;
}

// Only a handshake still running is rejected, so the disconnected signal caused by reject's own
// abort, or one that comes after acceptance, changes nothing.
void CramTcpServerClientXmlStream::handshakeEnded()
{
    if (handshakeState == AwaitingChallenge || handshakeState == AwaitingResponse)
        reject(CramHandshake::endedEarly);
}

void CramTcpServerClientXmlStream::abandonHandshake(const QString &reason)
{
    if (handshakeState == AwaitingChallenge || handshakeState == AwaitingResponse)
        reject(reason);
}

// The state is set first, so a disconnect or timeout reported during the steps below finds the
// handshake already ended.
void CramTcpServerClientXmlStream::reject(const QString &reason, HandshakeState state)
{
    handshakeState = state;
    handshakeClock.stop();
    setCloseReason(reason);
    auth.clearCookie();
    handshakeBuffer.clear();
    // Nothing more is read from this connection, and it is closed now.
    if (handshakeSocket) {
        handshakeSocket->disconnect(this);
        handshakeSocket->abort();
    }
    const QPointer<CramTcpServerClientXmlStream> alive(this);
    // streamDisconnected may delete this stream, so rejected() is emitted only if it still exists.
    streamDisconnected();
    if (alive)
        emit rejected();
}
