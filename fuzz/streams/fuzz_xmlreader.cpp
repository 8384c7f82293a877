// Arbitrary bytes in arbitrary pieces, then an end tag and a well-formed message: whatever came
// before, both readers hand that message over whole, and hold nothing afterwards.

#include "pxmlreader.h"
#include "quietmessages.h"
#include "xmlreader.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    quietMessages();
    if (size < 1)
        return 0;
    // The first byte chooses the piece sizes: 1 to 256 bytes, turning with each piece.
    const int step = data[0] + 1;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    // An open message is ended, a stray end tag is junk: after it, framing starts afresh.
    const QByteArray tail = "</ZUV_MESSAGE><ZUV_MESSAGE><canary n=\"1\"/></ZUV_MESSAGE>";
    const QByteArray all = input + tail;

    XmlReader pulled;
    PXmlReader pushed;
    QString lastPulled;
    QString lastPushed;
    QObject::connect(&pushed, &PXmlReader::getXml, [&](const QString &xml) { lastPushed = xml; });
    int pieces = 0;
    for (int at = 0; at < all.size();) {
        const int length = qMin(all.size() - at, 1 + (step * ++pieces) % 257);
        const QByteArray piece = all.mid(at, length);
        pulled.putBytes(piece);
        while (pulled.hasMessage())
            lastPulled = pulled.readMessage();
        pushed.putData(piece);
        if (pulled.bufferedBytes() > all.size() || pushed.bufferedBytes() > all.size())
            std::abort();
        at += length;
    }
    const QString canary = QStringLiteral("<canary n=\"1\"/>");
    if (lastPulled != canary || lastPushed != canary || pulled.bufferedBytes() != 0 ||
        pushed.bufferedBytes() != 0)
        std::abort();
    return 0;
}
