// Arbitrary bytes from a peer in arbitrary pieces, into a device stream that answers quota
// requests: control messages never reach the user as messages, and what the stream writes back
// stays within a small multiple of what the peer sent.

#include "qiodevicexmlstream.h"
#include "quietmessages.h"

#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    quietMessages();
    if (size < 1)
        return 0;
    const int step = data[0] + 1;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    QBuffer in;
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    {
        QIODeviceXmlStream stream(QStringLiteral("fuzz"));
        stream.setDevices(&in, &out);
        QObject::connect(&stream, &XmlStream::quotaNeedsReplenishing,
                         [&stream] { stream.replenishQuota(1000); });
        QObject::connect(&stream, &XmlStream::receiveMessage, [](const QString &message) {
            if (message == QLatin1String("<quotaExceeded/>") ||
                message.startsWith(QLatin1String("<close")) ||
                message.startsWith(QLatin1String("<replenishQuota ")))
                std::abort();
        });
        int pieces = 0;
        for (int at = 0; at < input.size();) {
            const int length = qMin(input.size() - at, 1 + (step * ++pieces) % 257);
            stream.injectBytes(input.mid(at, length));
            QMetaObject::invokeMethod(&stream, "streamReadyRead", Qt::DirectConnection);
            at += length;
        }
        // The peer may have granted quota: a limited message goes out or waits, never both.
        stream.sendQuotaLimitedMessage(QStringLiteral("probe"), true);
    }
    // Answers: at most one grant or acknowledgement (under 60 bytes) for each control message
    // of at least 29 bytes, plus the probe, a quota request and the close request.
    if (out.data().size() > 3 * input.size() + 200)
        std::abort();
    return 0;
}
