#include "waitingroom_p.h"

#include "cramtcpxmlstream.h"

#include <QSocketNotifier>

#include <cerrno>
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

} // namespace

WaitingRoom::WaitingRoom(int capacity, QObject *parent)
    : QObject(parent), limit(qMax(1, capacity))
{
    clock.start();
    sweeper.setSingleShot(true);
    connect(&sweeper, &QTimer::timeout, this, &WaitingRoom::sweep);
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return;
    notifier = new QSocketNotifier(epoll, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &WaitingRoom::readable);
}

WaitingRoom::~WaitingRoom()
{
    for (const Silent &entry : silentOnes)
        closeDescriptor(entry.fd);
    for (const int fd : spokenOnes)
        closeDescriptor(fd);
    delete notifier;
    if (epoll >= 0)
        ::close(epoll);
}

void WaitingRoom::setCapacity(int capacity)
{
    limit = qMax(1, capacity);
    while (size() > limit && dropSilent()) { }
}

void WaitingRoom::setIdleLimit(int msecs)
{
    idleLimit = qMax(1, msecs);
    sweeper.stop();
    armSweep();
}

void WaitingRoom::admit(int fd)
{
    if (size() >= limit && !dropSilent()) {
        // Full of connections that have spoken and wait for their handshake: the new one goes.
        closeDescriptor(fd);
        emit dropped(CramHandshake::crowdedOut);
        return;
    }
    // Without an epoll set nothing would tell when the connection speaks: it is handed on at
    // once, as if it had.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        spokenOnes.push_back(fd);
        emit spoken();
        return;
    }
    silentOnes.push_back(Silent {fd, clock.elapsed()});
    byDescriptor.emplace(fd, std::prev(silentOnes.end()));
    armSweep();
}

int WaitingRoom::takeSpoken()
{
    if (spokenOnes.empty())
        return -1;
    const int fd = spokenOnes.front();
    spokenOnes.pop_front();
    return fd;
}

bool WaitingRoom::dropSilent()
{
    bool movedOn = false;
    bool droppedOne = false;
    while (!silentOnes.empty() && !droppedOne) {
        const auto oldest = silentOnes.begin();
        // It may have spoken since the epoll set last told: then it is not silent.
        int pending = 0;
        if (::ioctl(oldest->fd, FIONREAD, &pending) == 0 && pending > 0) {
            markSpoken(oldest);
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

void WaitingRoom::unlist(std::list<Silent>::iterator entry)
{
    if (epoll >= 0)
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, entry->fd, nullptr);
    byDescriptor.erase(entry->fd);
    silentOnes.erase(entry);
}

void WaitingRoom::markSpoken(std::list<Silent>::iterator entry)
{
    const int fd = entry->fd;
    unlist(entry);
    spokenOnes.push_back(fd);
}

void WaitingRoom::drop(std::list<Silent>::iterator entry, const QString &reason)
{
    const int fd = entry->fd;
    unlist(entry);
    closeDescriptor(fd);
    emit dropped(reason);
}

void WaitingRoom::readable()
{
    bool anySpoke = false;
    epoll_event events[256];
    for (;;) {
        const int count = ::epoll_wait(epoll, events, 256, 0);
        if (count < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < count; ++i) {
            const auto found = byDescriptor.find(events[i].data.fd);
            if (found == byDescriptor.end())
                continue;
            char byte;
            const ssize_t peeked = ::recv(found->first, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked > 0) {
                markSpoken(found->second);
                anySpoke = true;
            } else if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                // Gone, or failed, without a word: nothing to shake hands with.
                drop(found->second, CramHandshake::endedEarly);
            }
        }
        if (count < 256)
            break;
    }
    if (anySpoke)
        emit spoken();
}

void WaitingRoom::armSweep()
{
    if (sweeper.isActive() || silentOnes.empty())
        return;
    const qint64 due = silentOnes.front().since + idleLimit - clock.elapsed();
    sweeper.start(int(qBound<qint64>(0, due, idleLimit)) + 1);
}

void WaitingRoom::sweep()
{
    const qint64 now = clock.elapsed();
    while (!silentOnes.empty() && now - silentOnes.front().since >= idleLimit)
        drop(silentOnes.begin(), CramHandshake::timedOut);
    armSweep();
}
