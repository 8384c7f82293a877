#ifndef TLSPSKXMLSTREAM_H
#define TLSPSKXMLSTREAM_H

#include "tcpxmlstream.h"

#include <QSslSocket>
#include <QTimer>

class XmlStreamServer;

// TLS with the session cookie as pre-shared key: a peer without the cookie cannot complete the
// handshake, and everything after it is encrypted. The socket is attached to the stream once
// the handshake has succeeded.
namespace TlsPskHandshake {
// The identity the connecting end sends; the accepting end does not look at it.
inline const QByteArray identity = QByteArrayLiteral("TlsPskClientXmlStream");

// Both ends speak TLS 1.2 with the pre-shared-key cipher suites only. Left to the toolkit, a
// Qt 5 client offers TLS 1.3 without a pre-shared key and the server finds no way to sign: the
// two ends would never agree, whatever the other settings.
void configure(QSslSocket *socket);

// The key of a cookie: its hex digits decoded. Empty when the cookie is not clean lowercase or
// uppercase hex of an even length within the 512 bytes TLS takes (the toolkit would otherwise
// skip what is not hex, or cut the key, and authenticate with another one without a word).
QByteArray keyOf(const QByteArray &cookie);

} // namespace TlsPskHandshake

// The connecting end over TLS. It owns its socket; the socket is attached, and connected()
// emitted, once the TLS handshake has succeeded. Messages sent before then wait for it.
class TlsPskClientXmlStream : public TcpClientXmlStream
{
    Q_OBJECT

public:
    // server is only the QObject parent (null: the caller owns the stream).
    explicit TlsPskClientXmlStream(const QString &name, XmlStreamServer *server = nullptr);
    ~TlsPskClientXmlStream() override;

    // Connects without a proxy and starts the TLS handshake; always true. A socket error before
    // the handshake has succeeded ends the stream with "error during handshake: ..." as reason.
    bool connectToHost(const QString &host, quint16 port) override;
    // Replaces the socket with a fresh one; the old one is disconnected and aborted first, so
    // that nothing of it reaches the next attempt.
    void abortConnection() override;
    using TcpClientXmlStream::connectToHost;

protected:
    QAbstractSocket *connectionSocket() const override { return tls; }

private:
    void createSocket();
    void handshakeError(QAbstractSocket::SocketError error);
    void encrypted();

    QSslSocket *tls = nullptr;
    QVector<QMetaObject::Connection> handshakeWiring;
};

// The accepting end of one TLS connection: it starts the server side of the handshake when it
// is made, and ends in exactly one of accepted() and rejected(), within the handshake's limits.
class TlsPskServerClientXmlStream : public TcpServerClientXmlStream
{
    Q_OBJECT

public:
    // socket: not owned, configured here; the key comes from authSettings() when the handshake
    // asks for it. server is only the QObject parent. A socket error during the handshake rejects
    // it as CramHandshake::badClientResponse, whatever the error.
    TlsPskServerClientXmlStream(const QString &name, QSslSocket *socket,
                                XmlStreamServer *server = nullptr);
    ~TlsPskServerClientXmlStream() override;

    // Connections accepted in this process so far: counted as each stream is made, whatever its
    // handshake's end.
    static int connectionCount();
    void abandonHandshake(const QString &reason) override { reject(reason); }

private:
    void reject(const QString &reason);

    QPointer<QSslSocket> handshakeSocket;
    QMetaObject::Connection errorWiring;
    bool ended = false;
};

#endif // TLSPSKXMLSTREAM_H
