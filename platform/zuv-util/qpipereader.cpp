#include "qpipereader.h"

#include "descriptors.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What one read takes at most; a pipe holds 64 KiB unless told otherwise.
constexpr int chunkSize = 64 * 1024;

} // namespace

QPipeReader::QPipeReader(QObject *parent) : QIODevice(parent) { }

QPipeReader::~QPipeReader()
{
    close();
}

bool QPipeReader::open(int descriptor, OpenMode mode)
{
    if (isOpen() || descriptor < 0 || (mode & ReadWrite) != ReadOnly ||
        !usableDescriptor(descriptor, false)) {
        setErrorString(QStringLiteral("Cannot open descriptor %1 for reading").arg(descriptor));
        return false;
    }
    struct stat st;
    kind = Kind::Other;
    if (::fstat(descriptor, &st) == 0)
        kind = S_ISFIFO(st.st_mode)    ? Kind::Pipe
                : S_ISSOCK(st.st_mode) ? Kind::Socket
                                       : Kind::Other;
    fd = descriptor;
    finished = false;
    enabled = true;
    buffer.clear();
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QPipeReader::notified);
    // Unbuffered: the device's own buffer is this class's queue.
    return QIODevice::open(mode | Unbuffered);
}

void QPipeReader::close()
{
    if (!isOpen())
        return;
    QIODevice::close();
    delete notifier;
    notifier = nullptr;
    fd = -1;
    buffer.clear();
}

qint64 QPipeReader::bytesAvailable() const
{
    return buffer.size() + QIODevice::bytesAvailable();
}

void QPipeReader::setEnabled(bool on)
{
    enabled = on;
    updateNotifier();
}

void QPipeReader::updateNotifier()
{
    if (notifier)
        notifier->setEnabled(enabled && !finished);
}

int QPipeReader::fill()
{
    if (fd < 0 || finished)
        return -1;
    pollfd ready {fd, POLLIN, 0};
    int polled;
    do
        polled = ::poll(&ready, 1, 0);
    while (polled < 0 && errno == EINTR);
    if (polled <= 0)
        return 0;
    // From a pipe, only what is there: a read of more could wait for the rest, and block the
    // event loop, should someone else who shares the descriptor have taken the bytes first. A
    // socket is read without waiting for this one call (its end, after the peer's shutdown, is
    // readable with nothing queued). Files, terminals and devices say readable only when a read
    // returns at once.
    int waiting = chunkSize;
    int queued = 0;
    if (kind == Kind::Pipe && ::ioctl(fd, FIONREAD, &queued) == 0) {
        if (queued > 0)
            waiting = qMin(queued, chunkSize);
        else if (!(ready.revents & (POLLHUP | POLLERR)))
            return 0;
    }
    char chunk[chunkSize];
    ssize_t got;
    do
        got = kind == Kind::Socket ? ::recv(fd, chunk, size_t(waiting), MSG_DONTWAIT)
                                   : ::read(fd, chunk, size_t(waiting));
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        buffer.append(chunk, int(got));
        return 1;
    }
    if (got < 0 && errno == EAGAIN)
        return 0;
    finished = true;
    updateNotifier();
    if (got == 0) {
        emit readChannelFinished();
        emit eof();
    } else {
        setErrorString(QString::fromLocal8Bit(std::strerror(errno)));
        emit readError();
    }
    return -1;
}

void QPipeReader::notified()
{
    if (fill() > 0)
        emit readyRead();
}

bool QPipeReader::waitForReadyRead(int msecs)
{
    if (!isOpen() || finished)
        return false;
    if (buffer.size() > 0)
        return true;
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        pollfd ready {fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(qMin<qint64>(deadline.remainingTime(), INT_MAX)));
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled > 0) {
            const int got = fill();
            if (got > 0) {
                emit readyRead();
                return true;
            }
            if (got < 0)
                return false;
        }
        if (deadline.hasExpired())
            return false;
    }
}

qint64 QPipeReader::readData(char *data, qint64 maxSize)
{
    const int n = int(qMin<qint64>(maxSize, buffer.size()));
    if (n > 0)
        buffer.copyTo(data, 0, n);
    buffer.skip(n);
    // A device at its end says so with -1 once nothing is left.
    return n == 0 && finished ? -1 : n;
}

qint64 QPipeReader::writeData(const char *, qint64)
{
    return -1;
}
