#ifndef LOOPBACKFEED_H
#define LOOPBACKFEED_H

// Harnesses that send a peer's bytes over a real loopback connection: the pieces' sizes come
// from the input's first byte, and the event loop runs between pieces, so the accepting end
// sees them as separate deliveries.

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <cstdint>
#include <cstdlib>
#include <functional>

// The harness's application, made at the first run and kept.
inline void fuzzApplication(const char *name)
{
    static int argc = 1;
    static char *argv[] = {const_cast<char *>(name), nullptr};
    static QCoreApplication app(argc, argv);
}

// A run's input: its first byte sets the sizes of the pieces, the rest is what the peer sends.
struct PeerInput
{
    int step;
    QByteArray bytes;
};

inline PeerInput peerInput(const std::uint8_t *data, std::size_t size)
{
    return {data[0] + 1, QByteArray(reinterpret_cast<const char *>(data) + 1, int(size - 1))};
}

// Connects client to the port on loopback; a harness that cannot connect stops the run.
inline void connectOrAbort(QTcpSocket &client, quint16 port)
{
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000))
        std::abort();
}

// Writes input to client in pieces of 1 to maxPiece bytes, letting the event loop run after
// each, until all is written or stop() says so; then lets the loop run a little longer.
inline void feedInPieces(QTcpSocket &client, int step, const QByteArray &input, int maxPiece,
                         const std::function<bool()> &stop = {})
{
    int pieces = 0;
    for (int at = 0; at < input.size() && !(stop && stop());) {
        const int length = qMin(input.size() - at, 1 + (step * ++pieces) % maxPiece);
        client.write(input.constData() + at, length);
        client.flush();
        at += length;
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // What the other end answers is read and dropped, as a peer that goes on talking would.
        client.readAll();
    }
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

#endif // LOOPBACKFEED_H
