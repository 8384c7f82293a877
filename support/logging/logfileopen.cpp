#include "logfileopen_p.h"

#include "systemcalls.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int linkLimit = 40;

// A descriptor closed when the scope ends, unless released.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : fd(fd) { }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd; }
    void reset(int replacement = -1)
    {
        if (fd >= 0)
            sc_close(fd);
        fd = replacement;
    }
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

// Why a link met on the way may not be followed; null when it may. A link is the user's or
// root's, or it leads wherever its owner likes. Root's links lie in every tree root has installed
// into (a library's versioned names, say), and the owner of such a tree may move them to any name
// in it: one of root's is followed only from a directory no one else can write to. The user's
// own links lead only where the user pointed them, unless someone made a second name for one
// (where protected_hardlinks is off).
const char *refusal(const struct stat &link, const struct stat &directory, uid_t self)
{
    if (link.st_uid != self && link.st_uid != 0)
        return "of another user";
    const bool othersMayWrite = (directory.st_uid != self && directory.st_uid != 0) ||
            (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!othersMayWrite)
        return nullptr;
    if (link.st_uid == 0)
        return "in a directory others may write to";
    return link.st_nlink > 1 ? "with other hard links" : nullptr;
}

// The kernel's own links (/proc/self, /proc/<pid>/fd/<n>, /proc/<pid>/cwd) name what no text
// names (a pipe, a deleted file); only the kernel can follow them.
bool inProc(int directory)
{
    struct statfs system;
    return ::fstatfs(directory, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// The terminal this process runs on: its controlling terminal, or the device its standard
// input, output or error is.
bool ownTerminal(dev_t device)
{
    if (device == makedev(5, 0)) // /dev/tty, which is always the caller's own
        return true;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat standard;
        if (::fstat(fd, &standard) == 0 && S_ISCHR(standard.st_mode) && standard.st_rdev == device)
            return true;
    }
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // tty_nr, field 7, follows the command name's last ")": state, ppid, pgrp, session, tty_nr.
    const QByteArray text = stat.read(1024);
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    bool ok = false;
    const unsigned int terminal = fields.value(4).toUInt(&ok);
    return ok && terminal != 0 &&
            device ==
            makedev((terminal >> 8) & 0xfff, (terminal & 0xff) | ((terminal >> 12) & 0xfff00));
}

// What the log may be, once it is open.
int checkOpened(Descriptor &file, bool truncate, uid_t self, QString *error)
{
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
    } else if (S_ISCHR(opened.st_mode)) {
        // Another user's terminal is theirs to read, and to stop (Ctrl-S), holding every write.
        if (opened.st_uid != self && opened.st_rdev != makedev(1, 3) &&
            !ownTerminal(opened.st_rdev))
            return failWith(error, QStringLiteral("it is a device of another user"));
    } else {
        return failWith(error, QStringLiteral("it is not a file, a pipe or a device"));
    }
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return failWith(error, sc_strerror(errno));
    return file.release();
}

struct Component
{
    QByteArray name;
    bool named; // one of the path's own, not a link's
};

// The components of a path or of a link's text; a trailing slash asks for a directory, which
// the last component "." keeps asking for.
void prepend(QList<Component> *pending, const QByteArray &text, bool named)
{
    QList<Component> components;
    for (const QByteArray &part : text.split('/')) {
        if (!part.isEmpty() && part != ".")
            components.append({part, named});
    }
    if (text.endsWith('/') || text.endsWith("/.") || text == ".")
        components.append({QByteArrayLiteral("."), named});
    *pending = components + *pending;
}

} // namespace

int openLogDescriptor(const QString &path, bool truncate, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty())
        return failWith(error, sc_strerror(ENOENT));
    const uid_t self = ::geteuid();
    // The path is walked a component at a time, every link judged where it lies before it is
    // followed, so that no link on the way (in the name's chain, or in its directory's path) leads
    // the log where someone else chose: the kernel would follow them all unasked. Each step goes
    // from a descriptor of the directory judged, never again by name.
    Descriptor directory(
            ::open(name.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0)
        return failWith(error, sc_strerror(errno));
    QList<Component> pending;
    prepend(&pending, name, true);
    int links = 0;
    // Not truncated on open: only once it is known to be a regular file of ours. Non-blocking, so
    // that a pipe without a reader refuses at once instead of holding the program.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!truncate)
        flags |= O_APPEND;
    while (!pending.isEmpty()) {
        const Component component = pending.takeFirst();
        const bool last = pending.isEmpty();
        const QByteArray &part = component.name;
        if (last && (part == "." || part == ".."))
            return failWith(error, sc_strerror(EISDIR));
        if (part == "..") {
            directory.reset(::openat(directory.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (directory.get() < 0)
                return failWith(error, sc_strerror(errno));
            continue;
        }
        if (part == ".")
            continue;
        // A directory on the way is entered (O_DIRECTORY: an automounted one is mounted first);
        // anything else there is looked at as it is, a link as the link.
        if (!last) {
            const int entered = ::openat(directory.get(), part.constData(),
                                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (entered >= 0) {
                directory.reset(entered);
                continue;
            }
            if (errno != ENOTDIR)
                return failWith(error, sc_strerror(errno));
        }
        // The name is looked at through a descriptor of what is there, so that the owner judged
        // and the target followed are those of one link: one swapped in after the look is never
        // read.
        const Descriptor look(
                ::openat(directory.get(), part.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat entry;
        if (look.get() < 0 && !(last && errno == ENOENT))
            return failWith(error, sc_strerror(errno));
        if (look.get() >= 0 && ::fstat(look.get(), &entry) != 0)
            return failWith(error, sc_strerror(errno));
        if (look.get() >= 0 && S_ISLNK(entry.st_mode)) {
            if (++links > linkLimit)
                return failWith(error, sc_strerror(ELOOP));
            struct stat directoryStatus;
            if (::fstat(directory.get(), &directoryStatus) != 0)
                return failWith(error, sc_strerror(errno));
            if (const char *why = refusal(entry, directoryStatus, self)) {
                if (last && component.named)
                    return failWith(
                            error,
                            QStringLiteral("it is a symbolic link %1").arg(QLatin1String(why)));
                return failWith(error,
                                QStringLiteral("the way to it passes a symbolic link %1 (%2)")
                                        .arg(QLatin1String(why), QFile::decodeName(part)));
            }
            if (inProc(directory.get())) {
                if (last) {
                    Descriptor file(::openat(directory.get(), part.constData(), flags, 0666));
                    if (file.get() < 0) {
                        if (errno == ENXIO)
                            return failWith(
                                    error,
                                    QStringLiteral("it is a pipe without a reader, or a socket"));
                        return failWith(error, sc_strerror(errno));
                    }
                    return checkOpened(file, truncate, self, error);
                }
                directory.reset(::openat(directory.get(), part.constData(),
                                         O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (directory.get() < 0)
                    return failWith(error, sc_strerror(errno));
                continue;
            }
            QByteArray target;
            if (!linkTarget(look.get(), &target))
                return failWith(error, sc_strerror(errno));
            // A relative target goes on from the link's own directory, as the kernel's would.
            if (target.startsWith('/')) {
                directory.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (directory.get() < 0)
                    return failWith(error, sc_strerror(errno));
            }
            prepend(&pending, target, false);
            continue;
        }
        if (!last)
            return failWith(error, sc_strerror(ENOTDIR));
        if (betweenLogLookAndOpen)
            betweenLogLookAndOpen(path);
        // A name that was no link when looked at must not be one now: if one has been put there
        // meanwhile, it is looked at and judged like any other.
        Descriptor file(::openat(directory.get(), part.constData(), flags | O_NOFOLLOW, 0666));
        if (file.get() < 0) {
            const int failure = errno;
            if (failure == ELOOP) {
                if (++links > linkLimit)
                    return failWith(error, sc_strerror(ELOOP));
                pending.prepend(component);
                continue;
            }
            if (failure == ENXIO)
                return failWith(error,
                                QStringLiteral("it is a pipe without a reader, or a socket"));
            return failWith(error, sc_strerror(failure));
        }
        return checkOpened(file, truncate, self, error);
    }
    return failWith(error, sc_strerror(EISDIR));
}

std::function<void(const QString &)> betweenLogLookAndOpen;
