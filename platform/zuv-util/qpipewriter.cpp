#include "qpipewriter.h"

#include "descriptors.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// What one write hands over at most. A pipe that reports room has at least this much (one
// page), so a write of this size never waits for the reader.
constexpr int chunkSize = PIPE_BUF;

// write(2) without the SIGPIPE that a pipe without reader raises: the signal is held back on
// this thread for the call, and one that the call raised is taken away before it is let go.
ssize_t writeWithoutSigpipe(int fd, const char *bytes, size_t length)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool alreadyPending = sigismember(&pendingBefore, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    ssize_t written;
    do
        written = ::write(fd, bytes, length);
    while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec none {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &none) == -1 && errno == EINTR) { }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

// Whether the descriptor takes bytes now (waiting up to timeout ms, -1 without limit); the
// poll flags it reported go to revents.
bool hasRoom(int fd, int timeout, short *revents)
{
    pollfd ready {fd, POLLOUT, 0};
    int polled;
    do
        polled = ::poll(&ready, 1, timeout);
    while (polled < 0 && errno == EINTR);
    *revents = polled > 0 ? ready.revents : 0;
    return polled > 0 && (ready.revents & POLLOUT);
}

} // namespace

QPipeWriter::QPipeWriter(QObject *parent) : QIODevice(parent) { }

QPipeWriter::~QPipeWriter()
{
    close();
}

bool QPipeWriter::open(int descriptor, OpenMode mode)
{
    if (isOpen() || descriptor < 0 || (mode & ReadWrite) != WriteOnly ||
        !usableDescriptor(descriptor, true)) {
        setErrorString(QStringLiteral("Cannot open descriptor %1 for writing").arg(descriptor));
        return false;
    }
    fd = descriptor;
    failed = false;
    pending.clear();
    room = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(room, &QSocketNotifier::activated, this, [this] {
        if (writePending())
            updateNotifiers();
    });
    hangup = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(hangup, &QSocketNotifier::activated, this, &QPipeWriter::readerGone);
    updateNotifiers();
    return QIODevice::open(mode | Unbuffered);
}

void QPipeWriter::close()
{
    if (!isOpen())
        return;
    if (!failed)
        writePending();
    QIODevice::close();
    delete room;
    room = nullptr;
    delete hangup;
    hangup = nullptr;
    fd = -1;
    pending.clear();
}

qint64 QPipeWriter::bytesToWrite() const
{
    return pending.size();
}

void QPipeWriter::updateNotifiers()
{
    if (room)
        room->setEnabled(!failed && !pending.isEmpty());
    if (hangup)
        hangup->setEnabled(!failed);
}

bool QPipeWriter::writePending()
{
    while (!failed && !pending.isEmpty()) {
        short revents = 0;
        if (!hasRoom(fd, 0, &revents)) {
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // No reader any more: the write says so with EPIPE, and takes nothing.
                const ssize_t written = writeWithoutSigpipe(fd, pending.readPointer(), 1);
                if (written < 0) {
                    fail(errno);
                    return false;
                }
                pending.skip(int(written));
                reportWritten(written);
                continue;
            }
            break;
        }
        const int length = qMin(pending.nextBlockSize(), chunkSize);
        const ssize_t written = writeWithoutSigpipe(fd, pending.readPointer(), size_t(length));
        if (written < 0) {
            if (errno == EAGAIN)
                break;
            fail(errno);
            return false;
        }
        pending.skip(int(written));
        reportWritten(written);
    }
    updateNotifiers();
    return !failed;
}

void QPipeWriter::reportWritten(qint64 count)
{
    // Inside write(), like a failure, reported from the event loop (as sockets do).
    if (!writing) {
        emit bytesWritten(count);
        return;
    }
    if (writtenInWrite == 0)
        QMetaObject::invokeMethod(
                this,
                [this] {
                    const qint64 count = writtenInWrite;
                    writtenInWrite = 0;
                    if (count > 0)
                        emit bytesWritten(count);
                },
                Qt::QueuedConnection);
    writtenInWrite += count;
}

void QPipeWriter::fail(int error)
{
    failed = true;
    pending.clear();
    setErrorString(QString::fromLocal8Bit(std::strerror(error)));
    updateNotifiers();
    // Inside write() the signal waits for the event loop: a handler may delete this device, and
    // QIODevice::write() still has work to do on it when writeData() returns.
    if (writing)
        QMetaObject::invokeMethod(this, &QPipeWriter::writeError, Qt::QueuedConnection);
    else
        emit writeError();
}

void QPipeWriter::readerGone()
{
    // A write end turns readable only in error: the pipe has no reader any more.
    if (failed)
        return;
    pollfd state {fd, POLLOUT, 0};
    if (::poll(&state, 1, 0) <= 0 || !(state.revents & (POLLERR | POLLHUP))) {
        // Something else (a socket with bytes to read, say): nothing to watch here.
        hangup->setEnabled(false);
        return;
    }
    failed = true;
    pending.clear();
    setErrorString(QString::fromLocal8Bit(std::strerror(EPIPE)));
    updateNotifiers();
    emit eof();
}

bool QPipeWriter::flush()
{
    return isOpen() && writePending() && pending.isEmpty();
}

bool QPipeWriter::waitForBytesWritten(int msecs)
{
    if (!isOpen() || failed)
        return false;
    const QDeadlineTimer deadline(msecs);
    while (!pending.isEmpty()) {
        short revents = 0;
        const int timeout = int(qMin<qint64>(deadline.remainingTime(), INT_MAX));
        if (!hasRoom(fd, timeout, &revents) && !(revents & (POLLERR | POLLHUP | POLLNVAL))) {
            if (deadline.hasExpired())
                return false;
            continue;
        }
        if (!writePending())
            return false;
    }
    return true;
}

qint64 QPipeWriter::writeData(const char *data, qint64 maxSize)
{
    if (failed)
        return -1;
    // The queue holds at most INT_MAX bytes: what does not fit now is not taken (a partial
    // write), never taken and lost.
    const qint64 taken = qMin<qint64>(maxSize, INT_MAX - pending.size());
    pending.append(data, int(taken));
    // Whatever the descriptor takes now goes at once; the rest when there is room.
    writing = true;
    writePending();
    writing = false;
    return failed ? -1 : taken;
}

qint64 QPipeWriter::readData(char *, qint64)
{
    return -1;
}
