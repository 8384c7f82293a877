/*
 * Runs TLS with the session cookie as pre-shared key on both ends of a stream. One shared
 * configuration limits each socket to TLS 1.2 and PSK suites, and the cookie becomes the key only
 * when a handshake asks for it. The client owns a socket that it replaces on every abort, keeps
 * its handshake connections apart, and attaches the socket once it is encrypted. The server end
 * starts the handshake of a connected socket as it is made, under a HandshakeClock; encryption, a
 * socket error, expiry or abandonHandshake() settles it, and the ended flag turns a later one into
 * nothing.
 */
#include "tlspskxmlstream.h"

#include "cramtcpxmlstream.h"
#include "settings.h"
#include "xmlstreamserver.h"

#include <QNetworkProxy>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslPreSharedKeyAuthenticator>
#include <QtDebug>

namespace {

// Counts every server-end stream made, null socket included; debug lines print it as they are
// written, so a later line of one connection can carry a higher number.
int serverConnectionCount = 0;

bool debugging()
{
    return Settings::debugTlsPsk.value();
}

QList<QSslCipher> pskCiphers()
{
    QList<QSslCipher> suites;
    // A suite counts when its protocol is exactly TLS 1.2 and the library's name for it holds PSK.
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers())
        if (cipher.protocol() == QSsl::TlsV1_2 && cipher.name().contains(QLatin1String("PSK")))
            suites << cipher;
    return suites;
}

} // namespace

void TlsPskHandshake::configure(QSslSocket *socket)
{
    // Made once: picking the suites out of every cipher the library supports, and copying the
    // default configuration deeply, took a tenth of a server's time per handshake. The object
    // is shared by copy-on-write, safely across threads.
    static const QSslConfiguration configured = [] {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2);
        configuration.setCiphers(pskCiphers());
        // With PSK suites no certificate is involved; the pre-shared key is what authenticates the
        // peer.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        return configuration;
    }();
    socket->setSslConfiguration(configured);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
}

QByteArray TlsPskHandshake::keyOf(const QByteArray &cookie)
{
    // Example: "0aF3" passes and decodes to two bytes; "abc" (odd length), "0g" (not hex) and 1026
    // digits (over 1024) each give an empty key.
    if (cookie.isEmpty() || cookie.size() % 2 != 0 || cookie.size() > 1024)
        return QByteArray();
    for (const char c : cookie)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return QByteArray();
    return QByteArray::fromHex(cookie);
}

TlsPskClientXmlStream::TlsPskClientXmlStream(const QString &name, XmlStreamServer *server)
    : TcpClientXmlStream(name, server)
{
    createSocket();
}

TlsPskClientXmlStream::~TlsPskClientXmlStream()
{
    // The socket, a child, is deleted only later by the QObject base; until then none of its
    // signals may call into this stream's destroyed parts.
    if (tls)
        tls->disconnect(this);
}

void TlsPskClientXmlStream::createSocket()
{
    tls = new QSslSocket(this);
    TlsPskHandshake::configure(tls);
    // The cookie is read when the handshake asks, so a cookie set after connectToHost() still
    // counts; an unusable one gives an empty key, which the warning reports.
    connect(tls, &QSslSocket::preSharedKeyAuthenticationRequired, this,
            [this](QSslPreSharedKeyAuthenticator *authenticator) {
                if (debugging())
                    qDebug("Client: PSK authentication requested %s (%s)",
                           auth.cookie().constData(), TlsPskHandshake::identity.constData());
                authenticator->setIdentity(TlsPskHandshake::identity);
                const QByteArray key = TlsPskHandshake::keyOf(auth.cookie());
                if (key.isEmpty())
                    qWarning("Client: the session cookie is no key (it must be hex digits, at most "
                             "1024 of them): the handshake cannot succeed");
                authenticator->setPreSharedKey(key);
            });
    // Kept apart so that encrypted() can cut just these once the socket is attached, leaving the
    // key, encrypted and sslErrors connections in place.
    handshakeWiring << connect(tls, &QAbstractSocket::connected, this,
                               &TcpClientXmlStream::socketConnected)
                    << connect(tls, &QAbstractSocket::disconnected, this,
                               &TlsPskClientXmlStream::streamDisconnected)
                    << connect(tls, &QAbstractSocket::errorOccurred, this,
                               &TlsPskClientXmlStream::handshakeError);
    connect(tls, &QSslSocket::encrypted, this, &TlsPskClientXmlStream::encrypted);
    // Only logs: ignoreSslErrors() is not called, so the errors stay fatal to the handshake.
    connect(
            tls, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), tls,
            [](const QList<QSslError> &errors) {
                for (const QSslError &error : errors)
                    qWarning("Client: SSL error '%s' (%d)", qPrintable(error.errorString()),
                             int(error.error()));
            },
            Qt::DirectConnection);
}

bool TlsPskClientXmlStream::connectToHost(const QString &host, quint16 port)
{
    if (socket())
        detachSocket();
    // A socket still busy from an earlier attempt is replaced by abortConnection(); calling
    // connectToHost() twice while connecting thus starts the second attempt on a fresh socket.
    if (tls->state() != QAbstractSocket::UnconnectedState)
        abortConnection();
    resetDisconnectedFlag();
    forgetLastConnection();
    connectionPort = port;
    if (debugging())
        qDebug("Client: Connect to host %s:%d", qPrintable(host), int(port));
    tls->setProxy(QNetworkProxy::NoProxy);
    // The TLS handshake follows the TCP connection by itself; its end comes back as encrypted() or
    // handshakeError().
    tls->connectToHostEncrypted(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    return true;
}

void TlsPskClientXmlStream::abortConnection()
{
    if (!tls)
        return;
    if (debugging())
        qDebug("Client: Abort connecting to host %s:%d", qPrintable(tls->peerName()),
               int(connectionPort));
    // Detached while tls still names it, before the socket is dropped.
    if (socket() == tls)
        detachSocket();
    // Silenced and ended before it goes: a late signal of the old connection must not reach
    // the next attempt.
    tls->disconnect(this);
    tls->abort();
    // deleteLater, not delete, so a caller still inside one of this socket's signals is not left
    // with a freed object.
    tls->deleteLater();
    tls = nullptr;
    // Those connections went with disconnect(this).
    handshakeWiring.clear();
    // Messages queued for this attempt are dropped, not carried to the next.
    dropWaitingMessages();
    createSocket();
}

void TlsPskClientXmlStream::handshakeError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    // Example: a refused connection gives "error during handshake: '...' (0)", 0 being
    // ConnectionRefusedError.
    const QString text = QStringLiteral("error during handshake: '%1' (%2)")
                                 .arg(tls->errorString())
                                 .arg(int(error));
    if (debugging())
        qDebug("Client: %s", qPrintable(text));
    // The reason is set before streamDisconnected(), so whoever it tells can read it.
    dropWaitingMessages();
    setCloseReason(text);
    streamDisconnected();
}

void TlsPskClientXmlStream::encrypted()
{
    if (debugging())
        qDebug("Client: Socket encrypted with %s cipher", qPrintable(tls->sessionCipher().name()));
    // Cut first: from here the attached stream handles errors and disconnection, and a late error
    // must not end it as a failed handshake.
    for (const QMetaObject::Connection &wire : qAsConst(handshakeWiring))
        disconnect(wire);
    handshakeWiring.clear();
    // setSocket() may reach receivers that destroy this stream; the guard stops at the first point
    // where it is gone.
    const QPointer<TlsPskClientXmlStream> alive(this);
    setSocket(tls);
    if (!alive)
        return;
    releaseWaitingMessages();
    // Reads at once what the socket may already hold behind the handshake.
    if (alive)
        streamReadyRead();
}

TlsPskServerClientXmlStream::TlsPskServerClientXmlStream(const QString &name, QSslSocket *socket,
                                                         XmlStreamServer *server)
    : TcpServerClientXmlStream(name, server), handshakeSocket(socket)
{
    ++serverConnectionCount;
    // With a null socket nothing is wired and no clock runs, so neither accepted() nor rejected()
    // ever comes.
    if (!socket)
        return;
    if (debugging())
        qDebug("Server (%d): New incoming connection on %s:%d", serverConnectionCount,
               qPrintable(socket->localAddress().toString()), int(socket->localPort()));
    TlsPskHandshake::configure(socket);
    connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
            [this](QSslPreSharedKeyAuthenticator *authenticator) {
                if (debugging())
                    qDebug("Server (%d): PSK authentication requested %s", serverConnectionCount,
                           auth.cookie().constData());
                const QByteArray key = TlsPskHandshake::keyOf(auth.cookie());
                if (key.isEmpty())
                    qWarning("Server (%d): the session cookie is no key (it must be hex digits, "
                             "at most 1024 of them): nobody can be let in",
                             serverConnectionCount);
                authenticator->setPreSharedKey(key);
            });
    // Every error but a timeout rejects, a peer that closes mid-handshake included; the connection
    // is kept so encrypted can cut it alone.
    errorWiring =
            connect(socket, &QAbstractSocket::errorOccurred, this,
                    [this](QAbstractSocket::SocketError error) {
                        if (error == QAbstractSocket::SocketTimeoutError)
                            return;
                        if (debugging())
                            qDebug("Server (%d): Socket error '%s' (%d)", serverConnectionCount,
                                   qPrintable(handshakeSocket->errorString()), int(error));
                        reject(CramHandshake::badClientResponse);
                    });
    connect(socket, &QSslSocket::encrypted, this, [this] {
        if (debugging())
            qDebug("Server (%d): Socket encrypted", serverConnectionCount);
        // Error wiring and clock go first, the cookie is cleared as no more keys are needed, and
        // ended makes a later abandonHandshake() do nothing.
        disconnect(errorWiring);
        handshakeClock.stop();
        auth.clearCookie();
        ended = true;
        // accepted() may reach receivers that destroy this stream; reading waits on the guard.
        const QPointer<TlsPskServerClientXmlStream> alive(this);
        setSocket(handshakeSocket);
        emit accepted();
        if (alive)
            streamReadyRead();
    });
    connect(
            socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), socket,
            [](const QList<QSslError> &errors) {
                for (const QSslError &error : errors)
                    qWarning("Server (%d): SSL error '%s' (%d)", serverConnectionCount,
                             qPrintable(error.errorString()), int(error.error()));
            },
            Qt::DirectConnection);
    // The same limits as the challenge-response handshake: a connection that falls silent, or
    // never finishes its TLS handshake, is let go.
    connect(&handshakeClock, &HandshakeClock::expired, this,
            [this] { reject(CramHandshake::timedOut); });
    handshakeClock.start(socket);
    // Only a connection can start a handshake (the toolkit crashes on a socket without one).
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Queued, so rejected() comes after the creator has the stream back and has connected to
        // it; a direct call would emit before anyone listens.
        QMetaObject::invokeMethod(
                this, [this] { reject(CramHandshake::endedEarly); }, Qt::QueuedConnection);
        return;
    }
    if (debugging())
        qDebug("Server (%d): Initiate TLS handshake", serverConnectionCount);
    socket->startServerEncryption();
}

TlsPskServerClientXmlStream::~TlsPskServerClientXmlStream()
{
    // While the handshake runs, the socket, not owned, may outlive the stream; its signals are cut
    // so they cannot reach a destroyed one.
    if (handshakeSocket && !ended)
        handshakeSocket->disconnect(this);
}

int TlsPskServerClientXmlStream::connectionCount()
{
    return serverConnectionCount;
}

void TlsPskServerClientXmlStream::reject(const QString &reason)
{
    // Runs once: a clock expiry after an error, or abandonHandshake() after accepted(), does
    // nothing.
    if (ended)
        return;
    ended = true;
    handshakeClock.stop();
    auth.clearCookie();
    setCloseReason(reason);
    if (handshakeSocket) {
        // abort() emits signals of its own; cut first, they reach neither the error handler nor
        // encrypted.
        handshakeSocket->disconnect(this);
        handshakeSocket->abort();
    }
    // streamDisconnected() may reach receivers that destroy this stream; rejected() is skipped
    // then.
    const QPointer<TlsPskServerClientXmlStream> alive(this);
    streamDisconnected();
    if (alive)
        emit rejected();
}
