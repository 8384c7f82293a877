/*
 * Builds the stream for each end of a connection and gives it the authentication settings before
 * returning it. The client end follows the settings' mode; the accepting end follows only the
 * socket's type, so a plain socket gets the challenge-response stream whatever the mode says.
 */
#include "streamfactories.h"

#include "cramtcpxmlstream.h"
#include "tlspskxmlstream.h"

TcpClientXmlStream *createClientStream(const AuthSettings &settings, const QString &name,
                                       XmlStreamServer *server)
{
    // The cast gives both arms one pointer type; two sibling classes have no common type of their
    // own.
    TcpClientXmlStream *stream = settings.mode() == TlsPsk
            ? static_cast<TcpClientXmlStream *>(new TlsPskClientXmlStream(name, server))
            : new CramTcpClientXmlStream(name, server);
    stream->setAuthSettings(settings);
    return stream;
}

TcpServerClientXmlStream *createServerClientStream(const AuthSettings &settings,
                                                   const QString &name, QAbstractSocket *socket,
                                                   XmlStreamServer *server)
{
    TcpServerClientXmlStream *stream = nullptr;
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        // The settings go in before the event loop can ask for the key.
        stream = new TlsPskServerClientXmlStream(name, tls, server);
    } else {
        stream = new CramTcpServerClientXmlStream(name, socket, server);
    }
    stream->setAuthSettings(settings);
    return stream;
}
