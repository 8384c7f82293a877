#include "handshakeroster_p.h"

#include "tcpxmlstream.h"

#include <QAbstractSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

HandshakeRoster::HandshakeRoster(QObject *parent) : QObject(parent)
{
    elapsed.start();
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return;
    notifier = new QSocketNotifier(epoll, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &HandshakeRoster::poll);
}

HandshakeRoster::~HandshakeRoster()
{
    delete notifier;
    if (epoll >= 0)
        ::close(epoll);
}

void HandshakeRoster::setClock(const std::function<qint64()> &testClock)
{
    clock = testClock;
}

qint64 HandshakeRoster::now() const
{
    return clock ? clock() : elapsed.elapsed();
}

void HandshakeRoster::add(TcpServerClientXmlStream *stream, QAbstractSocket *socket,
                          const QByteArray &address)
{
    if (!stream || !socket || byStream.count(stream))
        return;
    const qint64 time = now();
    const int fd = int(socket->socketDescriptor());
    byHeard.push_back(Entry {stream, socket, fd, address, time, time, {}});
    const auto entry = std::prev(byHeard.end());
    byAge.push_back(entry);
    entry->age = std::prev(byAge.end());
    byStream.emplace(stream, entry);
    ++perAddress[address];
    if (fd < 0 || epoll < 0)
        return;
    // Every arrival, not only the first: edge-triggered, the set reports a socket again each
    // time bytes come, whether or not the toolkit has read the earlier ones.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0)
        byDescriptor[fd] = entry;
}

void HandshakeRoster::remove(TcpServerClientXmlStream *stream)
{
    const auto found = byStream.find(stream);
    if (found == byStream.end())
        return;
    const auto entry = found->second;
    byStream.erase(found);
    const auto listed = byDescriptor.find(entry->fd);
    if (listed != byDescriptor.end() && listed->second == entry) {
        byDescriptor.erase(listed);
        // A descriptor that has been closed left the set with it, and its number may be
        // another socket's by now: only one still the socket's is taken out.
        if (entry->socket && entry->socket->socketDescriptor() == entry->fd)
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
    }
    if (--perAddress[entry->address] <= 0)
        perAddress.remove(entry->address);
    byAge.erase(entry->age);
    byHeard.erase(entry);
}

void HandshakeRoster::heardNow(Entries::iterator entry)
{
    entry->heard = now();
    byHeard.splice(byHeard.end(), byHeard, entry);
}

void HandshakeRoster::poll()
{
    if (epoll < 0)
        return;
    epoll_event events[256];
    for (int handled = 0; handled < reportsPerTurn;) {
        const int count = ::epoll_wait(epoll, events, 256, 0);
        if (count < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; ++i) {
            const auto found = byDescriptor.find(events[i].data.fd);
            if (found != byDescriptor.end())
                heardNow(found->second);
        }
        if (count < 256)
            break;
        handled += count;
    }
}

bool HandshakeRoster::waitingForUs(const Entry &entry) const
{
    if (!entry.socket || entry.socket->socketDescriptor() != entry.fd)
        return false;
    int pending = 0;
    return ::ioctl(entry.fd, FIONREAD, &pending) == 0 && pending > 0;
}

QVector<HandshakeRoster::Victim> HandshakeRoster::victims(int count, qint64 minSilence,
                                                          qint64 minAge)
{
    QVector<Victim> chosen;
    if (count <= 0 || byHeard.empty())
        return chosen;
    // Arrivals not yet reported would make a peer look more silent than it is.
    poll();
    const qint64 time = now();
    // Candidates from the front of both orders: the most silent, and the oldest. A bounded
    // number of each, so that the cost of a choice does not grow with the handshakes running.
    const int look = 2 * count + 32;
    std::vector<Entries::iterator> candidates;
    std::unordered_set<const Entry *> seen;
    int looked = 0;
    for (auto entry = byHeard.begin(); entry != byHeard.end() && looked < look; ++entry, ++looked)
        if (time - entry->heard >= minSilence || time - entry->started >= minAge) {
            candidates.push_back(entry);
            seen.insert(&*entry);
        }
    looked = 0;
    for (auto entry = byAge.begin(); entry != byAge.end() && looked < look; ++entry, ++looked) {
        if (time - (*entry)->started < minAge)
            break;
        if (!seen.count(&**entry))
            candidates.push_back(*entry);
    }
    // The address that holds the most gives one up first (no address has a bound of its own: a
    // node's ranks share one, and so do the peers behind a gateway), its most silent, then its
    // oldest. Oldest first was tried: under a trickle from the honest clients' own address it
    // let fewer of them through, since an honest handshake slowed by the flood became the
    // oldest in turn.
    QHash<QByteArray, int> share;
    for (const auto &candidate : candidates)
        share.insert(candidate->address, perAddress.value(candidate->address));
    while (chosen.size() < count && !candidates.empty()) {
        auto best = candidates.begin();
        for (auto candidate = candidates.begin(); candidate != candidates.end(); ++candidate) {
            const int here = share.value((*candidate)->address);
            const int bestShare = share.value((*best)->address);
            if (here > bestShare ||
                (here == bestShare &&
                 ((*candidate)->heard < (*best)->heard ||
                  ((*candidate)->heard == (*best)->heard &&
                   (*candidate)->started < (*best)->started))))
                best = candidate;
        }
        const Entries::iterator entry = *best;
        candidates.erase(best);
        if (!entry->stream)
            continue;
        if (waitingForUs(*entry)) {
            heardNow(entry);
            continue;
        }
        chosen.append(Victim {entry->stream, time - entry->heard});
        --share[entry->address];
    }
    return chosen;
}

qint64 HandshakeRoster::msecsToEvictable(qint64 minSilence, qint64 minAge) const
{
    if (byHeard.empty())
        return -1;
    const qint64 time = now();
    const qint64 silent = byHeard.front().heard + minSilence - time;
    const qint64 old = byAge.front()->started + minAge - time;
    return qMax<qint64>(0, qMin(silent, old));
}
