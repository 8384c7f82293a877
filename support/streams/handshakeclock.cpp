#include "handshakeclock.h"

#include "settings.h"

#include <QAbstractSocket>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int hourMsecs = 3600 * 1000;

} // namespace

HandshakeClock::HandshakeClock(QObject *parent) : QObject(parent)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &HandshakeClock::check);
}

int HandshakeClock::idleLimitMsecs()
{
    // One second to an hour: anything larger would overflow the timer and keep no limit.
    return qBound(1, Settings::handshakeTimeout.value(), 3600) * 1000;
}

int HandshakeClock::totalLimitMsecs()
{
    return qBound(idleLimitMsecs(), qBound(1, Settings::handshakeTotalTimeout.value(), 3600) * 1000,
                  hourMsecs);
}

qint64 HandshakeClock::silentMsecs(const QAbstractSocket *socket)
{
    if (!socket || socket->socketDescriptor() < 0)
        return -1;
    tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    return qint64(info.tcpi_last_data_recv);
}

void HandshakeClock::start(QAbstractSocket *handshakeSocket)
{
    socket = handshakeSocket;
    idleLimit = idleLimitMsecs();
    totalLimit = totalLimitMsecs();
    running.start();
    timer.start(idleLimit);
}

void HandshakeClock::stop()
{
    timer.stop();
    socket = nullptr;
}

qint64 HandshakeClock::msecsToNextLook(qint64 elapsed, qint64 silent, int idleLimit, int totalLimit)
{
    // Without the kernel's word, the whole time counts as silence.
    if (silent < 0)
        silent = elapsed;
    if (elapsed >= totalLimit || silent >= idleLimit)
        return 0;
    // Again when the peer will have been silent for the limit, if it says nothing meanwhile, or
    // at the overall limit, whichever comes first: a peer that keeps talking must not outlive
    // the overall limit by an idle limit.
    return qMin<qint64>(idleLimit - silent, totalLimit - elapsed);
}

void HandshakeClock::check()
{
    const qint64 next =
            msecsToNextLook(running.elapsed(), silentMsecs(socket), idleLimit, totalLimit);
    if (next == 0) {
        socket = nullptr;
        emit expired();
        return;
    }
    timer.start(int(next) + 1);
}
