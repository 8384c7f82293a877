#ifndef STREAMFACTORIES_H
#define STREAMFACTORIES_H

#include "authsettings.h"

#include <QString>

class QAbstractSocket;
class TcpClientXmlStream;
class TcpServerClientXmlStream;
class XmlStreamServer;

// The connecting stream for the settings' mode: TLS with the cookie as pre-shared key in mode
// TlsPsk, the challenge-response handshake in every other. The settings are the stream's
// before anyone can connect it. server is only the stream's QObject parent: without one the
// caller owns it.
TcpClientXmlStream *createClientStream(const AuthSettings &settings, const QString &name,
                                       XmlStreamServer *server = nullptr);

// The accepting stream for a socket: TLS for a TLS socket (whose handshake starts at once), the
// challenge-response handshake for any other, whatever the mode says. The socket is not owned;
// the stream is a child of server. Its handshake ends in accepted() or rejected().
TcpServerClientXmlStream *createServerClientStream(const AuthSettings &settings,
                                                   const QString &name, QAbstractSocket *socket,
                                                   XmlStreamServer *server);

#endif // STREAMFACTORIES_H
