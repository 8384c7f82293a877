// Arbitrary message texts, as a process forwards what a peer sent: on the wire no end tag of
// ZUV_MESSAGE ever appears inside the body, the reader gets exactly one message back, and when the
// text is well-formed XML a parser reads the same elements, attributes and characters from what
// arrives.

#include "messageframer.h"
#include "parsedxml.h"
#include "pxmlreader.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    // A NUL ends a message's text at the reader: only texts without one come back whole.
    if (bytes.contains('\0'))
        return 0;
    const QString message = QString::fromUtf8(bytes);
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    MessageFraming::writeMessage(&device, message);
    const QByteArray wire = device.data();
    const int start = MessageFraming::startTagSize;
    const int end = MessageFraming::endTagSize;
    if (wire.size() < start + end || !wire.startsWith(MessageFraming::startTag) ||
        !wire.endsWith(MessageFraming::endTag))
        std::abort();
    const QByteArray body = wire.mid(start, wire.size() - start - end);
    // An end tag of ZUV_MESSAGE: the name followed by anything that cannot continue it.
    for (int at = body.indexOf("</ZUV_MESSAGE"); at >= 0;
         at = body.indexOf("</ZUV_MESSAGE", at + 1)) {
        const int next = at + 13;
        if (next >= body.size())
            std::abort();
        const uchar c = uchar(body.at(next));
        if (!(c >= 0x80 || std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':'))
            std::abort();
    }
    PXmlReader reader;
    QStringList received;
    QObject::connect(&reader, &PXmlReader::getXml, [&](const QString &xml) { received << xml; });
    reader.putData(wire);
    if (received.size() != 1)
        std::abort();
    const QString sent = parsedXml(message);
    if (!sent.isNull() && parsedXml(received.first()) != sent)
        std::abort();
    return 0;
}
