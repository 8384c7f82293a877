// Arbitrary bytes from a client, in arbitrary pieces, into the accepting end of the
// challenge-response handshake over a real loopback connection: nobody gets in without the
// cookie (the server's challenge is fresh each time, so no input can know the response), and a
// handshake that is neither accepted nor rejected holds no more than one line.

#include "cramtcpxmlstream.h"
#include "loopbackfeed.h"
#include "quietmessages.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzzApplication("fuzz-cramhandshake");
    static QTcpServer listener;
    if (!listener.isListening() && !listener.listen(QHostAddress::LocalHost))
        std::abort();
    quietMessages();
    if (size < 1)
        return 0;
    const PeerInput input = peerInput(data, size);

    QTcpSocket client;
    connectOrAbort(client, listener.serverPort());
    if (!listener.waitForNewConnection(5000))
        std::abort();
    QTcpSocket *accepted = listener.nextPendingConnection();
    AuthSettings settings(Cram);
    settings.setCookie(QStringLiteral("0123456789abcdef0123456789abcdef"));
    bool accepts = false;
    bool rejects = false;
    {
        CramTcpServerClientXmlStream stream(QStringLiteral("fuzz"), accepted);
        accepted->setParent(&stream);
        stream.setAuthSettings(settings);
        QObject::connect(&stream, &TcpServerClientXmlStream::accepted, [&] { accepts = true; });
        QObject::connect(&stream, &TcpServerClientXmlStream::rejected, [&] { rejects = true; });
        feedInPieces(client, input.step, input.bytes, 1500, [&rejects] { return rejects; });
        if (accepts)
            std::abort();
        if (!rejects && stream.state() != CramTcpServerClientXmlStream::AwaitingChallenge &&
            stream.state() != CramTcpServerClientXmlStream::AwaitingResponse)
            std::abort();
    }
    client.abort();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
