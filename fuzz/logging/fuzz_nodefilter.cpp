// Arbitrary text as the nodes of a message, as the communications log's filter reads them: the
// ranges stay ordered, non-empty and at most the maximum in number, the count of further nodes
// never turns negative, and a range overlaps itself.

#include "noderangeset.h"
#include "quietmessages.h"
#include "simplexml.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    quietMessages();
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data),
                                           int(qMin<std::size_t>(size, 1 << 16)));
    // As a whole message, and as the attribute's value alone.
    const QString nodes = SimpleXML(text, QString()).attribute(QStringLiteral("nodes"));
    for (const QString &value : {nodes, text}) {
        const NodeRangeSet set = NodeRangeSet::fromNodesAttribute(value);
        if (set.ranges().size() > NodeRangeSet::maxRanges || set.extraNodes() < 0)
            std::abort();
        for (int i = 0; i < set.ranges().size(); ++i) {
            const NodeRangeSet::Range range = set.ranges().at(i);
            if (range.second <= range.first || (i > 0 && range < set.ranges().at(i - 1)))
                std::abort();
        }
        if (!set.ranges().isEmpty() && !set.overlaps(set))
            std::abort();
    }
    return 0;
}
