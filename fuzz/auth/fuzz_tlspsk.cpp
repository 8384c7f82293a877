// Arbitrary bytes from a client, in arbitrary pieces, into the stream server in TLS mode over a
// real loopback connection: nobody gets in without the key (the server's random part is fresh
// each time, so no input can finish the handshake), and once the client has gone its handshake
// is let go at once, not by the deadline.

#include "loopbackfeed.h"
#include "quietmessages.h"
#include "xmlstreamserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzzApplication("fuzz-tlspsk");
    static TcpXmlStreamServer server(QStringLiteral("fuzz"));
    static int established = 0;
    static bool listening = false;
    if (!listening) {
        AuthSettings settings(TlsPsk);
        settings.setCookie(QStringLiteral("0123456789abcdef0123456789abcdef"));
        server.setAuthSettings(settings);
        server.setAcceptingClients(true);
        QObject::connect(&server, &XmlStreamServer::connectionEstablished, [] { ++established; });
        if (!server.listen(0))
            std::abort();
        listening = true;
    }
    quietMessages();
    if (size < 1)
        return 0;
    const PeerInput input = peerInput(data, size);
    QTcpSocket client;
    connectOrAbort(client, server.serverPort());
    feedInPieces(client, input.step, input.bytes, 3000);
    if (established != 0)
        std::abort();
    client.abort();
    const QDeadlineTimer bound(2000);
    while (server.handshakesInProgress() != 0 && !bound.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (server.handshakesInProgress() != 0)
        std::abort();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
