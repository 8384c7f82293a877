/*
 * Keeps accepted descriptors in one epoll set until their peer sends bytes, then queues them per
 * address key, a whole opening ahead of a trickle, for takeSpoken() to hand out by the caller's
 * load. Silent entries sit in a list in admission order, and byDescriptor maps each descriptor to
 * its list entry so that epoll reports find it; a single-shot sweeper drops those silent beyond
 * idleLimit. When the room is full, admit() frees a place by dropping the longest silent one, else
 * a trickle, else the front of the address with the most waiting. Every descriptor let go here is
 * closed and reported through dropped(); one handed out by takeSpoken() leaves still open, for the
 * caller to own.
 */
#include "waitingroom_p.h"

#include "cramtcpxmlstream.h"

#include <QSocketNotifier>

#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void closeDescriptor(int fd)
{
    // Retried on EINTR would close a number given to something else meanwhile: Linux has
    // released it whatever close() says.
    ::close(fd);
}

// Bytes the kernel holds for us on the socket; 0 when none (or it cannot say).
int pendingBytes(int fd)
{
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 ? pending : 0;
}

} // namespace

// The smallest order across both queues, which says when this address's earliest waiting
// connection spoke: each deque is pushed with a rising spokenOrder, so its front is its minimum.
// It reads a front without checking, so at least one queue must be non-empty; takeFront() and
// dropTrickled() erase an address once it empties, which keeps this true for every entry of
// spokenOnes.
quint64 WaitingRoom::Waiting::firstOrder() const
{
    if (whole.empty())
        return trickled.front().order;
    if (trickled.empty())
        return whole.front().order;
    return qMin(whole.front().order, trickled.front().order);
}

// A capacity of 0 or less becomes 1. When epoll_create1 fails, epoll stays negative and no
// notifier exists, so admit() passes each connection on as spoken at once.
WaitingRoom::WaitingRoom(int capacity, QObject *parent) : QObject(parent), limit(qMax(1, capacity))
{
    elapsed.start();
    sweeper.setSingleShot(true);
    connect(&sweeper, &QTimer::timeout, this, &WaitingRoom::sweep);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return;
    // The notifier watches the epoll descriptor itself, which turns readable when any registered
    // socket is ready, so one notifier serves every silent connection.
    notifier = new QSocketNotifier(epoll, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &WaitingRoom::poll);
}

WaitingRoom::~WaitingRoom()
{
    // Descriptors are closed without dropped(), the spoken ones in both queues as well.
    for (const Silent &entry : silentOnes)
        closeDescriptor(entry.fd);
    for (const auto &address : spokenOnes) {
        for (const Spoken &entry : address.second.whole)
            closeDescriptor(entry.fd);
        for (const Spoken &entry : address.second.trickled)
            closeDescriptor(entry.fd);
    }
    delete notifier;
    if (epoll >= 0)
        ::close(epoll);
}

void WaitingRoom::setClock(const std::function<qint64()> &testClock)
{
    clock = testClock;
}

qint64 WaitingRoom::now() const
{
    // The test clock when one is set, else milliseconds since construction.
    return clock ? clock() : elapsed.elapsed();
}

void WaitingRoom::setCapacity(int capacity)
{
    // After this, each turn of the loop below removes one connection, and it stops once neither
    // drop finds one. dropSilent() may also move silent ones that have spoken into the queues,
    // which leaves size() unchanged.
    limit = qMax(1, capacity);
    // The descriptors beyond the new bound are wanted back now (the process may be out of them),
    // not at the next admission.
    while (size() > limit && (dropSilent() || dropWaiting())) { }
}

void WaitingRoom::setIdleLimit(int msecs)
{
    idleLimit = qMax(1, msecs);
    // armSweep() does nothing while the timer runs, so it is stopped first for the new limit to
    // apply to the current oldest entry.
    sweeper.stop();
    armSweep();
}

int WaitingRoom::msecsToSweep() const
{
    return sweeper.isActive() ? sweeper.remainingTime() : -1;
}

QByteArray WaitingRoom::addressKey(const sockaddr *address, socklen_t size)
{
    // A null address, an unknown family or a short size gives an empty key, so all such peers
    // share one key.
    if (!address)
        return QByteArray();
    if (address->sa_family == AF_INET && size >= socklen_t(sizeof(sockaddr_in))) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        return QByteArray(reinterpret_cast<const char *>(&v4->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6 && size >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        const auto *bytes = reinterpret_cast<const char *>(&v6->sin6_addr);
        // A v4-mapped IPv6 peer gets the same key as that peer over IPv4, and so is counted
        // against the same address.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return QByteArray(bytes + 12, 4);
        return QByteArray(bytes, 16);
    }
    return QByteArray();
}

void WaitingRoom::admit(int fd, const QByteArray &address)
{
    // A silent one is dropped first; dropSpokenFor() runs only when none could be. dropSilent()
    // may find that silent ones have spoken and move them, which still counts as no drop.
    if (size() >= limit && !dropSilent() && !dropSpokenFor(address)) {
        // Full of connections that spoke whole openings and wait for their handshake, as many
        // from the newcomer's address as from any: the new one goes.
        closeDescriptor(fd);
        emit dropped(CramHandshake::crowdedOut);
        return;
    }
    // Without an epoll set nothing would tell when the connection speaks: it is handed on at
    // once, as if it had spoken whole.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        // Without epoll the connection joins the whole queue, never the trickles.
        spokenOnes[address].whole.push_back(Spoken {fd, spokenOrder++});
        ++spokenCount;
        emit spoken();
        return;
    }
    // now() is monotonic, so appending keeps silentOnes ordered by since, its front the longest
    // silent; dropSilent(), sweep(), armSweep() and longestSilence() rely on that. A list iterator
    // stays valid while other entries come and go, so byDescriptor may hold it.
    silentOnes.push_back(Silent {fd, now(), address});
    byDescriptor.emplace(fd, std::prev(silentOnes.end()));
    armSweep();
}

WaitingRoom::Taken WaitingRoom::takeSpoken(const std::function<int(const QByteArray &)> &load)
{
    auto chosen = spokenOnes.end();
    int chosenLoad = 0;
    for (auto address = spokenOnes.begin(); address != spokenOnes.end(); ++address) {
        // Without a load function every address weighs 0 and the fewest waiting decides: with 5
        // waiting at one address and 2 at another, the second is taken from.
        const int here = load ? load(address->first) : 0;
        // A tie goes to the address with fewer waiting: a flood's address always has many.
        if (chosen == spokenOnes.end() || here < chosenLoad ||
            (here == chosenLoad &&
             (address->second.size() < chosen->second.size() ||
              (address->second.size() == chosen->second.size() &&
               address->second.firstOrder() < chosen->second.firstOrder())))) {
            chosen = address;
            chosenLoad = here;
        }
    }
    if (chosen == spokenOnes.end())
        return Taken();
    // The key is copied first: takeFront() erases the map entry, its key with it, when that
    // address empties.
    const QByteArray address = chosen->first;
    return Taken {takeFront(chosen), address};
}

int WaitingRoom::takeFront(Addresses::iterator address)
{
    std::deque<Spoken> &queue =
            address->second.whole.empty() ? address->second.trickled : address->second.whole;
    // A connection is taken from the trickles only when no whole one waits at that address, and
    // only then does trickledCount fall.
    if (&queue == &address->second.trickled)
        --trickledCount;
    const int fd = queue.front().fd;
    queue.pop_front();
    if (address->second.size() == 0)
        spokenOnes.erase(address);
    --spokenCount;
    return fd;
}

bool WaitingRoom::dropTrickled()
{
    // With trickledCount above 0 some address holds a trickle, so the loop below always finds one
    // and needs no end check.
    if (trickledCount == 0)
        return false;
    // The oldest trickle of the address that trickles most.
    auto busiest = spokenOnes.end();
    for (auto address = spokenOnes.begin(); address != spokenOnes.end(); ++address) {
        const auto &trickled = address->second.trickled;
        if (trickled.empty())
            continue;
        if (busiest == spokenOnes.end() || trickled.size() > busiest->second.trickled.size() ||
            (trickled.size() == busiest->second.trickled.size() &&
             trickled.front().order < busiest->second.trickled.front().order))
            busiest = address;
    }
    const int fd = busiest->second.trickled.front().fd;
    busiest->second.trickled.pop_front();
    --trickledCount;
    --spokenCount;
    if (busiest->second.size() == 0)
        spokenOnes.erase(busiest);
    closeDescriptor(fd);
    emit dropped(CramHandshake::crowdedOut);
    return true;
}

bool WaitingRoom::dropSpokenFor(const QByteArray &newcomer)
{
    // A trickle is worth less than a newcomer, who may be an honest peer about to speak whole.
    if (dropTrickled())
        return true;
    auto busiest = spokenOnes.end();
    for (auto address = spokenOnes.begin(); address != spokenOnes.end(); ++address)
        if (busiest == spokenOnes.end() || address->second.size() > busiest->second.size() ||
            (address->second.size() == busiest->second.size() &&
             address->second.firstOrder() < busiest->second.firstOrder()))
            busiest = address;
    if (busiest == spokenOnes.end())
        return false;
    // When the newcomer's own address already has at least as many waiting as the busiest, say 3
    // against 3, dropping would serve a flood at another's cost: nothing goes, and admit() closes
    // the newcomer.
    const auto own = spokenOnes.find(newcomer);
    if (own != spokenOnes.end() && own->second.size() >= busiest->second.size())
        return false;
    closeDescriptor(takeFront(busiest));
    emit dropped(CramHandshake::crowdedOut);
    return true;
}

bool WaitingRoom::dropWaiting()
{
    if (dropTrickled())
        return true;
    auto busiest = spokenOnes.end();
    for (auto address = spokenOnes.begin(); address != spokenOnes.end(); ++address)
        if (busiest == spokenOnes.end() || address->second.size() > busiest->second.size() ||
            (address->second.size() == busiest->second.size() &&
             address->second.firstOrder() < busiest->second.firstOrder()))
            busiest = address;
    if (busiest == spokenOnes.end())
        return false;
    closeDescriptor(takeFront(busiest));
    emit dropped(CramHandshake::crowdedOut);
    return true;
}

bool WaitingRoom::dropSilent()
{
    // The oldest entry is checked first: bytes pending mean it has spoken, and it moves to the
    // queues while the search goes on. The first with nothing pending is dropped. spoken() is
    // emitted once, after the loop.
    bool movedOn = false;
    bool droppedOne = false;
    while (!silentOnes.empty() && !droppedOne) {
        const auto oldest = silentOnes.begin();
        // It may have spoken since the epoll set last told: then it is not silent.
        const int pending = pendingBytes(oldest->fd);
        if (pending > 0) {
            markSpoken(oldest, pending);
            movedOn = true;
            continue;
        }
        drop(oldest, CramHandshake::crowdedOut);
        droppedOne = true;
    }
    if (movedOn)
        emit spoken();
    return droppedOne;
}

qint64 WaitingRoom::longestSilence() const
{
    // Clamped at 0 for a clock that stands behind an entry's since.
    return silentOnes.empty() ? -1 : qMax<qint64>(0, now() - silentOnes.front().since);
}

void WaitingRoom::unlist(std::list<Silent>::iterator entry)
{
    if (epoll >= 0)
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
    byDescriptor.erase(entry->fd);
    silentOnes.erase(entry);
}

void WaitingRoom::markSpoken(std::list<Silent>::iterator entry, int bytes)
{
    // Both are copied before unlist() erases the entry they live in.
    const int fd = entry->fd;
    const QByteArray address = entry->address;
    unlist(entry);
    Waiting &waiting = spokenOnes[address];
    // For example, a first word of 40 bytes is whole and one of 10 trickles.
    if (bytes >= openingBytes) {
        waiting.whole.push_back(Spoken {fd, spokenOrder++});
    } else {
        waiting.trickled.push_back(Spoken {fd, spokenOrder++});
        ++trickledCount;
    }
    ++spokenCount;
}

void WaitingRoom::drop(std::list<Silent>::iterator entry, const QString &reason)
{
    const int fd = entry->fd;
    unlist(entry);
    closeDescriptor(fd);
    emit dropped(reason);
}

void WaitingRoom::poll()
{
    if (epoll < 0)
        return;
    bool anySpoke = false;
    epoll_event events[256];
    // epoll_wait with timeout 0 never blocks. A full batch of 256 may mean more are ready, so it
    // loops until the limit, here 4 batches; the epoll set stays readable for what is left, and
    // the notifier fires again on a later turn.
    for (int handled = 0; handled < reportsPerTurn;) {
        const int count = ::epoll_wait(epoll, events, 256, 0);
        // An interrupted wait is retried without counting towards the limit.
        if (count < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; ++i) {
            // A report for a descriptor that is no longer listed here is ignored.
            const auto found = byDescriptor.find(events[i].data.fd);
            if (found == byDescriptor.end())
                continue;
            const int fd = found->first;
            const int pending = pendingBytes(fd);
            if (pending > 0) {
                markSpoken(found->second, pending);
                anySpoke = true;
                continue;
            }
            // Nothing to read: the peer has gone (or failed) without a word, or the report was
            // stale. Only the call just made tells which: errno may say anything before it.
            char byte;
            // MSG_PEEK leaves the byte in the socket for the handshake to read.
            const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked > 0) {
                markSpoken(found->second, int(peeked));
                anySpoke = true;
            } else if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop(found->second, CramHandshake::endedEarly);
            }
        }
        if (count < 256)
            break;
        handled += count;
    }
    if (anySpoke)
        emit spoken();
}

// The delay is the time until the oldest entry reaches idleLimit, clamped to 0..idleLimit, plus 1
// ms so that it is strictly due when sweep() runs: since 1000, idleLimit 30000 and now 5000 give
// 26000, so start(26001).
void WaitingRoom::armSweep()
{
    if (sweeper.isActive() || silentOnes.empty())
        return;
    const qint64 due = silentOnes.front().since + idleLimit - now();
    sweeper.start(int(qBound<qint64>(0, due, idleLimit)) + 1);
}

void WaitingRoom::sweep()
{
    const qint64 time = now();
    // The list is ordered by since, so the first entry not yet due ends the loop.
    while (!silentOnes.empty() && time - silentOnes.front().since >= idleLimit)
        drop(silentOnes.begin(), CramHandshake::timedOut);
    // The next one is due later: looked at again then.
    armSweep();
}
