/*
 * Puts the child into the chosen process group from the after-fork hook, and sets or clears a
 * descriptor's close-on-exec flag, writing the flags only when they change.
 */
#include "qprocessgroupprocess.h"

#include <fcntl.h>
#include <unistd.h>

QProcessGroupProcess::QProcessGroupProcess(QObject *parent) : QProcess(parent) { }

void QProcessGroupProcess::setupChildProcess()
{
    joinProcessGroup();
}

void QProcessGroupProcess::joinProcessGroup()
{
    if (processGroup != -1)
        ::setpgid(0, processGroup);
}

int setCloseOnExec(int fd, bool on)
{
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags == -1)
        return -1;
    const int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (wanted == flags)
        return flags;
    return ::fcntl(fd, F_SETFD, wanted);
}
