#ifndef NODERANGESET_H
#define NODERANGESET_H

#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QVector>

// A set of node numbers (the processes of a parallel job) as ordered half-open ranges
// [first, end). At most maxRanges are kept; the nodes of any further ranges are only counted.
// Bounds are 64-bit, so "last + 1" never overflows whatever a message says.
class NodeRangeSet
{
public:
    static constexpr int maxRanges = 32;
    using Range = QPair<qint64, qint64>;

    // Adds [first, end); an empty or inverted range is ignored. Ranges are kept sorted, never
    // merged; once maxRanges are kept, a range only adds its size to extraNodes().
    void add(qint64 first, qint64 end);
    // No range kept and no extra nodes counted.
    bool isEmpty() const { return list.isEmpty() && extra == 0; }
    // Whether a kept range of each set shares a node; the extra nodes count for nothing.
    bool overlaps(const NodeRangeSet &other) const;
    // The kept ranges, sorted by first (then end); they may overlap.
    const QVector<Range> &ranges() const { return list; }
    // Nodes of the ranges beyond maxRanges, saturated at the largest qint64.
    qint64 extraNodes() const { return extra; }

    // The ranges of a "nodes" attribute: items "N" or "N-M" separated by commas (the dash is
    // looked for from the second character on, so "-5-3" is [-5, 4)). The first item that is not
    // a valid range ends the list: an end below its start, a number that is no node number
    // (beyond the range of int), anything else, and the "..." and "/" items that count further
    // nodes.
    static NodeRangeSet fromNodesAttribute(const QString &value);

private:
    QVector<Range> list;
    qint64 extra = 0;
};

// Shared between the logs that use the same filter.
using SharedNodeFilter = QSharedPointer<const NodeRangeSet>;

#endif // NODERANGESET_H
