#include "logfileopen_p.h"

#include "systemcalls.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <climits>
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

// The text of the link that descriptor (opened with O_PATH | O_NOFOLLOW) is: the link judged,
// whatever is at its name by now.
bool linkTarget(int link, QByteArray *target)
{
    QByteArray text(PATH_MAX, Qt::Uninitialized);
    const ssize_t size = ::readlinkat(link, "", text.data(), size_t(text.size()));
    if (size >= text.size())
        errno = ENAMETOOLONG;
    if (size <= 0 || size >= text.size())
        return false;
    text.resize(int(size));
    *target = text;
    return true;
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
    if (parent.get() < 0)
        return failWith(error, sc_strerror(errno));
    const uid_t self = ::geteuid();
    // The name is looked at through a descriptor of what is there, so that the owner judged and
    // the target followed are those of one link: one swapped in after the look is never read.
    const Descriptor look(
            ::openat(parent.get(), base.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat entry;
    if (look.get() < 0 && errno != ENOENT)
        return failWith(error, sc_strerror(errno));
    if (look.get() >= 0 && ::fstat(look.get(), &entry) != 0)
        return failWith(error, sc_strerror(errno));
    const bool linked = look.get() >= 0 && S_ISLNK(entry.st_mode);
    QByteArray target;
    if (linked) {
        if (entry.st_uid != self && entry.st_uid != 0)
            return failWith(error, QStringLiteral("it is a symbolic link of another user"));
        if (!linkTarget(look.get(), &target))
            return failWith(error, sc_strerror(errno));
    }
    if (betweenLogLookAndOpen)
        betweenLogLookAndOpen(path);
    // Not truncated on open: only once it is known to be a regular file of ours. Non-blocking, so
    // that a pipe without a reader refuses at once instead of holding the program.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!truncate)
        flags |= O_APPEND;
    // Our link's target is opened as the link named it, relative to the link's directory; a
    // name that was no link when looked at must not be one now.
    Descriptor file(linked ? ::openat(parent.get(), target.constData(), flags, 0666)
                           : ::openat(parent.get(), base.constData(), flags | O_NOFOLLOW, 0666));
    if (file.get() < 0) {
        const int failure = errno;
        if (failure == ENXIO)
            return failWith(error, QStringLiteral("it is a pipe without a reader, or a socket"));
        if (failure == ELOOP && !linked)
            return failWith(error, QStringLiteral("it is a symbolic link of another user"));
        return failWith(error, sc_strerror(failure));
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

std::function<void(const QString &)> betweenLogLookAndOpen;
