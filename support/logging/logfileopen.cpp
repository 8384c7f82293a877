#include "logfileopen_p.h"

#include "systemcalls.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A descriptor closed when the scope ends, unless released.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) { }
    ~Descriptor()
    {
        if (fd >= 0)
            sc_close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }

private:
    int fd;
};

bool sameEntry(const struct stat &a, const struct stat &b)
{
    // A rename changes the change time: a link moved away and put back is not the one judged.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
            a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

int failWith(QString *error, const QString &text)
{
    *error = text;
    return -1;
}

} // namespace

int openLogDescriptor(const QString &path, bool truncate, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int slash = name.lastIndexOf('/');
    const QByteArray directory = slash < 0 ? QByteArray(".")
            : slash == 0                   ? QByteArray("/")
                                           : name.left(slash);
    const QByteArray base = name.mid(slash + 1);
    if (base.isEmpty())
        return failWith(error, sc_strerror(EISDIR));
    // The name is looked at and opened relative to one directory, so that the directory the
    // checks saw is the one the file is opened in.
    const Descriptor parent(::open(directory.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentStatus;
    if (parent.get() < 0 || ::fstat(parent.get(), &parentStatus) != 0)
        return failWith(error, sc_strerror(errno));
    const uid_t self = ::geteuid();
    struct stat entry;
    const bool linked =
            ::fstatat(parent.get(), base.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(entry.st_mode);
    if (linked && entry.st_uid != self && entry.st_uid != parentStatus.st_uid)
        return failWith(error, QStringLiteral("it is a symbolic link of another user"));
    // Not truncated on open: only once it is known to be a regular file of ours. Non-blocking, so
    // that a pipe without a reader refuses at once instead of holding the program.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!truncate)
        flags |= O_APPEND;
    if (!linked)
        flags |= O_NOFOLLOW;
    Descriptor file(::openat(parent.get(), base.constData(), flags, 0666));
    if (file.get() < 0) {
        const int failure = errno;
        if (failure == ENXIO)
            return failWith(error, QStringLiteral("it is a pipe without a reader, or a socket"));
        if (failure == ELOOP && !linked)
            return failWith(error, QStringLiteral("it is a symbolic link of another user"));
        return failWith(error, sc_strerror(failure));
    }
    if (linked) {
        // Where others may write, the link judged may have been swapped for theirs meanwhile.
        struct stat now;
        if (::fstatat(parent.get(), base.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameEntry(now, entry))
            return failWith(error, QStringLiteral("the link was changed while it was opened"));
    }
    struct stat opened;
    if (::fstat(file.get(), &opened) != 0)
        return failWith(error, sc_strerror(errno));
    if (S_ISREG(opened.st_mode)) {
        if (opened.st_uid != self)
            return failWith(error, QStringLiteral("it is a file of another user"));
        // Another name for a file of ours that someone else made (protected_hardlinks may be off).
        if (opened.st_nlink > 1)
            return failWith(error, QStringLiteral("the file has other hard links"));
        if (truncate && ::ftruncate(file.get(), 0) != 0)
            return failWith(error, sc_strerror(errno));
    } else if (S_ISFIFO(opened.st_mode)) {
        if (opened.st_uid != self)
            return failWith(error, QStringLiteral("it is a pipe of another user"));
    } else if (!S_ISCHR(opened.st_mode)) {
        return failWith(error, QStringLiteral("it is not a file, a pipe or a device"));
    }
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return failWith(error, sc_strerror(errno));
    return file.release();
}
