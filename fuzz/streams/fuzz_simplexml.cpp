// Arbitrary text as a message: the lookups must stay within it, whatever it holds.

#include "quietmessages.h"
#include "simplexml.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    quietMessages();
    // "element\nname\nxml": the first two lines choose what is looked up.
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int first = input.indexOf('\n');
    const int second = first < 0 ? -1 : input.indexOf('\n', first + 1);
    const QString element = first < 0 ? QString() : QString::fromUtf8(input.left(first));
    const QString name = second < 0 ? QStringLiteral("nodes")
                                    : QString::fromUtf8(input.mid(first + 1, second - first - 1));
    const QString xml = QString::fromUtf8(second < 0 ? input : input.mid(second + 1));

    for (const QString &lookup : {element, QString(), QStringLiteral("command")}) {
        const SimpleXML parsed(xml, lookup);
        (void)parsed.attributes();
        (void)parsed.attribute(name);
        (void)parsed.attribute(QStringLiteral("nodes"));
        (void)parsed.parameter(name);
    }
    return 0;
}
