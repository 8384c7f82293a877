/*
 * Turns a "nodes" attribute into sorted half-open ranges, keeping at most maxRanges of them and
 * only counting the size of later ones, and tests two sets for a shared node by comparing every
 * kept pair.
 */
#include "noderangeset.h"

#include <algorithm>
#include <climits>
#include <limits>

void NodeRangeSet::add(qint64 first, qint64 end)
{
    if (end <= first)
        return;
    // Past the cap the range's size is added to extra, saturating so the sum never overflows.
    if (list.size() >= maxRanges) {
        const qint64 count = end - first;
        extra = count > std::numeric_limits<qint64>::max() - extra
                ? std::numeric_limits<qint64>::max()
                : extra + count;
        return;
    }
    // Inserting at lower_bound keeps the list sorted by first, then end; duplicates stay.
    const auto at = std::lower_bound(list.begin(), list.end(), Range(first, end));
    list.insert(at, Range(first, end));
}

bool NodeRangeSet::overlaps(const NodeRangeSet &other) const
{
    // Half-open bounds: [1,3) and [3,5) share no node.
    for (const Range &mine : list)
        for (const Range &theirs : other.list)
            if (mine.first < theirs.second && theirs.first < mine.second)
                return true;
    return false;
}

namespace {

// A node number: decimal, within int.
bool nodeNumber(const QString &text, qint64 *value)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok);
    if (!ok || number < INT_MIN || number > INT_MAX)
        return false;
    *value = number;
    return true;
}

} // namespace

NodeRangeSet NodeRangeSet::fromNodesAttribute(const QString &value)
{
    NodeRangeSet set;
    // Item by item, without a list of them all: a value of a hundred million commas ends at
    // its first empty item, having cost nothing more.
    for (int from = 0; from <= value.size();) {
        int comma = value.indexOf(QLatin1Char(','), from);
        if (comma < 0)
            comma = value.size();
        const QString item = value.mid(from, comma - from);
        from = comma + 1;
        if (item.startsWith(QLatin1String("...")) || item.startsWith(QLatin1Char('/')))
            break;
        // "4-7" gives first 4, last 7 and add(4, 8); "5" has no dash, so both bounds parse from
        // the whole item, giving [5, 6).
        const int dash = item.indexOf(QLatin1Char('-'), 1);
        qint64 first = 0;
        qint64 last = 0;
        if (!nodeNumber(dash < 0 ? item : item.left(dash), &first) ||
            !nodeNumber(dash < 0 ? item : item.mid(dash + 1), &last) || last < first)
            break;
        set.add(first, last + 1);
    }
    return set;
}
