// Arbitrary bytes from a client, in arbitrary pieces, into a CramTcpServer over a real loopback
// connection: no connection reaches the server's queue without the cookie (the server's
// challenge is fresh each time, so no input can know the response).

#include "cramtcpsocket.h"
#include "loopbackfeed.h"
#include "quietmessages.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzzApplication("fuzz-cramsocket");
    static CramTcpServer server;
    if (!server.isListening()) {
        server.setCookie("0123456789abcdef0123456789abcdef");
        if (!server.listen(QHostAddress::LocalHost))
            std::abort();
    }
    quietMessages();
    if (size < 1)
        return 0;
    const PeerInput input = peerInput(data, size);
    QTcpSocket client;
    connectOrAbort(client, server.serverPort());
    feedInPieces(client, input.step, input.bytes, 3000);
    if (server.hasPendingConnections())
        std::abort();
    client.abort();
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
