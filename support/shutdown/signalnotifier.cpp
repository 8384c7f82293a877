#include "signalnotifier.h"

#include "eventloopready_p.h"
#include "systemcalls.h"

#include <QSocketNotifier>
#include <QThread>
#include <QtDebug>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

SignalNotifier::SignalNotifier(QObject *parent) : QObject(parent)
{
    int ends[2];
    // Non-blocking, so that a handler never waits on a full pipe; close-on-exec, so that no
    // program this one starts holds it open.
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        pipe.readFd = ends[0];
        pipe.writeFd = ends[1];
    } else {
        pipe.error = errno;
    }
    if (!isValid()) {
        qWarning("%s",
                 qPrintable(QStringLiteral("Could not open a pipe for signal monitoring.  The "
                                           "error was: %1")
                                    .arg(errorString())));
        return;
    }
    // Made before the application, the notifier waits for it: bytes written meanwhile stay in
    // the pipe and wake the loop as soon as it watches.
    whenEventDispatcherReady(this, [this] {
        notifier = new QSocketNotifier(pipe.readFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &SignalNotifier::notifierActivated);
    });
}

SignalNotifier::~SignalNotifier()
{
    const auto closeRetrying = [this](int fd) {
        int result;
        do
            result = ::close(fd);
        while (result != 0 && errno == EINTR);
        if (result != 0)
            pipe.error = errno;
        return result == 0;
    };
    if (pipe.readFd >= 0 && closeRetrying(pipe.readFd))
        pipe.readFd = -1;
    const int writeFd = pipe.writeFd.exchange(-1);
    // A notify() that read the descriptor before the exchange may still be writing to it.
    while (notifying.load() != 0)
        QThread::yieldCurrentThread();
    if (writeFd >= 0)
        closeRetrying(writeFd);
}

bool SignalNotifier::notify()
{
    const int savedErrno = errno;
    notifying.fetch_add(1);
    const int fd = pipe.writeFd.load();
    bool written = false;
    if (fd >= 0) {
        const char byte = '\n';
        ssize_t result;
        do
            result = ::write(fd, &byte, 1);
        while (result < 0 && errno == EINTR);
        written = result == 1;
        if (!written)
            pipe.error = errno;
    }
    notifying.fetch_sub(1);
    errno = savedErrno;
    return written;
}

bool SignalNotifier::isValid() const
{
    return pipe.readFd >= 0 && pipe.writeFd.load() >= 0;
}

bool SignalNotifier::isEnabled() const
{
    return isValid() && notifier && notifier->isEnabled();
}

QString SignalNotifier::errorString() const
{
    return sc_strerror(pipe.error);
}

void SignalNotifier::notifierActivated()
{
    char byte;
    ssize_t result;
    do
        result = ::read(pipe.readFd, &byte, 1);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        pipe.error = errno;
    emit activated();
}
