#include "pidfileholder_p.h"

#include "procfiles.h"
#include "systemcalls.h"

#include <QFile>
#include <QList>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace PidFileHolder {

namespace {

// A pid file without a pid may be a holder's, caught between creating and writing it (a peer
// that writes in two steps, or our own way on file systems without hard links): it is held until
// it has been left unchanged this long.
constexpr time_t staleContentSeconds = 10;
// For files that say no more than a pid: a process that started this long after a file was last
// written cannot have written it, its pid is a reused one. The start time is read against the
// wall clock as it is now; the margin keeps a clock stepped forward a little since the holder
// started from making it look like a newcomer.
constexpr qint64 reuseMarginNanoseconds = 2000000000;
// A pid file is a pid, a host name and what tells the process apart; anything longer is not one
// of ours.
constexpr qint64 largestContent = 4096;

QByteArray readSmallFile(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.read(1024) : QByteArray();
}

quint64 inodeOf(const char *path)
{
    struct stat status;
    return ::stat(path, &status) == 0 ? quint64(status.st_ino) : 0;
}

Process readSelf()
{
    Process process;
    const QByteArray stat = readSmallFile("/proc/self/stat");
    process.start = ProcFiles::startTime(stat.constData(), stat.size());
    process.pidNamespace = inodeOf("/proc/self/ns/pid");
    process.timeNamespace = inodeOf("/proc/self/ns/time");
    process.boot = readSmallFile("/proc/sys/kernel/random/boot_id").trimmed();
    return parse(line(process)).known() ? process : Process();
}

// /proc shows the processes of this process's pid namespace: a pid read from a file names the
// same process there as it does to kill(). Not so when /proc was mounted for another namespace
// (a process moved into a new pid namespace without a /proc of its own).
bool procIsOurs()
{
    char target[32] = {};
    const ssize_t size = ::readlink("/proc/self", target, sizeof target - 1);
    return size > 0 && QByteArray(target, int(size)) == QByteArray::number(::getpid());
}

// When the process started, on the wall clock as it reads now, in nanoseconds since the epoch;
// 0 when that cannot be read (the process has ended).
qint64 processStartedAt(pid_t pid)
{
    char buffer[1024];
    const int size = ProcFiles::read(pid, "stat", buffer, sizeof buffer);
    const unsigned long long ticks = size > 0 ? ProcFiles::startTime(buffer, size) : 0;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    timespec now;
    timespec sinceBoot;
    if (ticks == 0 || ticksPerSecond <= 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return 0;
    const auto nanoseconds = [](const timespec &time) {
        return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return nanoseconds(now) - nanoseconds(sinceBoot) + qint64(ticks / ticksPerSecond) * 1000000000 +
            qint64(ticks % ticksPerSecond) * 1000000000 / ticksPerSecond;
}

bool decimal(const QByteArray &text, quint64 *value)
{
    if (text.isEmpty() || text.size() > 20)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    bool ok = false;
    *value = text.toULongLong(&ok);
    return ok;
}

// The pid answers kill() as a process of another user's, and /proc will not show it (hidepid):
// nothing more can be learnt of it. Pid files live in the user's private directory; one that this
// user's process made (not root's) named a process of this user, and a process of another user
// that has its pid now is not that holder.
bool hiddenStranger(const Content &content)
{
    return errno == EPERM && ::geteuid() != 0 && content.owner == ::geteuid();
}

// Every thread of the process has ended, and its parent has not yet reaped it (a zombie): its pid
// is still taken, but its holder is gone. The first thread shows as a zombie once it has ended,
// while the others may run on (a program whose main() called pthread_exit).
bool ended(pid_t pid)
{
    const auto zombie = [](const char *buffer, int size) {
        const QByteArray state = size > 0 ? ProcFiles::field(buffer, size, "State:") : QByteArray();
        return state.startsWith('Z') || state.startsWith('X');
    };
    char buffer[ProcFiles::statusSize];
    if (!zombie(buffer, ProcFiles::read(pid, "status", buffer, sizeof buffer)))
        return false;
    for (const pid_t thread : ProcFiles::threadIds(pid)) {
        if (!zombie(buffer, ProcFiles::readThread(pid, thread, "status", buffer, sizeof buffer)))
            return false;
    }
    return true;
}

// The holder named by a file of ours: the same boot, pid namespace and clock, so that its pid and
// start are read here as they were written, exactly, whatever the wall clock has done since.
Holder sameProcess(const Content &content)
{
    if (sc_kill(content.pid, 0) == -1 && errno == ESRCH)
        return Holder::Gone;
    char buffer[1024];
    const int size = ProcFiles::read(content.pid, "stat", buffer, sizeof buffer);
    const quint64 start = size > 0 ? ProcFiles::startTime(buffer, size) : 0;
    if (start == 0) {
        // Ended since the probe, or not to be read.
        if (sc_kill(content.pid, 0) == -1 && (errno == ESRCH || hiddenStranger(content)))
            return Holder::Gone;
        return Holder::Alive;
    }
    return start == content.holder.start && !ended(content.pid) ? Holder::Alive : Holder::Gone;
}

// A file of an older version's (or of another boot, or another clock): a live process that
// started clearly after the file was last written is not its holder.
Holder byWrittenTime(const Content &content)
{
    // A process of another user answers EPERM: it is alive.
    if (sc_kill(content.pid, 0) == -1 && errno == ESRCH)
        return Holder::Gone;
    if (!procIsOurs())
        return Holder::Alive;
    const qint64 started = processStartedAt(content.pid);
    if (started == 0 && sc_kill(content.pid, 0) == -1 &&
        (errno == ESRCH || hiddenStranger(content)))
        return Holder::Gone;
    const qint64 written = qint64(content.modified.tv_sec) * 1000000000 + content.modified.tv_nsec;
    if (started != 0 && started > written + reuseMarginNanoseconds)
        return Holder::Gone;
    return ended(content.pid) ? Holder::Gone : Holder::Alive;
}

} // namespace

Process self()
{
    static QBasicMutex mutex;
    static Process cached;
    static pid_t cachedFor = 0;
    const QMutexLocker locker(&mutex);
    // A forked child is another process with a start of its own.
    if (cachedFor != ::getpid()) {
        cached = readSelf();
        cachedFor = ::getpid();
    }
    return cached;
}

QByteArray line(const Process &process)
{
    if (process.boot.isEmpty() || process.pidNamespace == 0 || process.start == 0)
        return QByteArray();
    return "boot=" + process.boot + " pidns=" + QByteArray::number(process.pidNamespace) +
            " timens=" + QByteArray::number(process.timeNamespace) +
            " start=" + QByteArray::number(process.start);
}

Process parse(const QByteArray &line)
{
    Process process;
    bool boot = false;
    bool pidNamespace = false;
    bool timeNamespace = false;
    bool start = false;
    for (const QByteArray &field : line.split(' ')) {
        const int equals = field.indexOf('=');
        const QByteArray key = field.left(equals);
        const QByteArray value = field.mid(equals + 1);
        if (equals <= 0)
            return Process();
        // Fields a later version adds are passed over; a known one said twice, or unreadable,
        // makes the line mean nothing.
        if (key == "boot") {
            if (boot || value.isEmpty() || value.size() > 64 ||
                value.size() != int(std::strspn(value.constData(), "0123456789abcdef-")))
                return Process();
            process.boot = value;
            boot = true;
        } else if (key == "pidns") {
            if (pidNamespace || !decimal(value, &process.pidNamespace))
                return Process();
            pidNamespace = true;
        } else if (key == "timens") {
            if (timeNamespace || !decimal(value, &process.timeNamespace))
                return Process();
            timeNamespace = true;
        } else if (key == "start") {
            if (start || !decimal(value, &process.start))
                return Process();
            start = true;
        }
    }
    if (!boot || !pidNamespace || !timeNamespace || !start || !process.known())
        return Process();
    return process;
}

PidFile::Identity identityOf(const struct stat &status)
{
    PidFile::Identity identity;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.modified = status.st_mtim;
    identity.changed = status.st_ctim;
    return identity;
}

Content read(const QString &file)
{
    Content content;
    const QByteArray name = QFile::encodeName(file);
    // A pipe at the path must not hold the reader up, nor a link lead it elsewhere: anything but
    // a regular file is found, and names no holder.
    const int fd = sc_open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        content.openError = errno;
        // A link (ELOOP) or a socket (ENXIO) is there, and is no pid file.
        content.opened = content.openError == ELOOP || content.openError == ENXIO;
        struct stat status;
        if (content.opened && ::lstat(name.constData(), &status) == 0) {
            content.modified = status.st_mtim;
            content.identity = identityOf(status);
        }
        return content;
    }
    content.opened = true;
    struct stat status;
    QByteArray bytes;
    if (::fstat(fd, &status) == 0) {
        content.modified = status.st_mtim;
        content.identity = identityOf(status);
        content.owner = status.st_uid;
        content.directory = S_ISDIR(status.st_mode);
        if (S_ISREG(status.st_mode)) {
            content.regular = true;
            bytes.resize(int(largestContent));
            const ssize_t got = ::read(fd, bytes.data(), size_t(bytes.size()));
            bytes.resize(got > 0 ? int(got) : 0);
        }
    }
    sc_close(fd);
    const QList<QByteArray> lines = bytes.split('\n');
    // Decimal digits only, from 1 to INT_MAX: 0 and negative numbers would probe (or signal)
    // process groups.
    const pid_t pid = ProcFiles::number(lines.value(0));
    content.pid = pid > 0 ? int(pid) : 0;
    if (lines.size() > 1)
        content.host = QString::fromLocal8Bit(lines.at(1));
    content.holder = parse(lines.value(2));
    return content;
}

Holder holderOf(const Content &content, const QString &hostName)
{
    if (content.pid <= 0)
        return Holder::NoPid;
    if (!hostName.isNull() && content.host != hostName)
        return Holder::OtherHost;
    const Process here = self();
    if (content.holder.known() && here.known() && content.holder.boot == here.boot) {
        // A pid of another pid namespace names another process here, or none: its holder can no
        // more be probed than another host's, whatever line 2 says (or whether it is compared).
        if (content.holder.pidNamespace != here.pidNamespace)
            return Holder::OtherHost;
        if (content.holder.timeNamespace == here.timeNamespace && procIsOurs())
            return sameProcess(content);
    }
    return byWrittenTime(content);
}

qint64 ageInSeconds(const timespec &time)
{
    return qint64(std::time(nullptr)) - qint64(time.tv_sec);
}

bool holderIsGone(const Content &content, const QString &hostName)
{
    switch (holderOf(content, hostName)) {
    case Holder::NoPid:
        // A regular file may be a holder's that is being written: young, it is held, whatever
        // the host line says; left unchanged for a while, it is stale. Anything else at the path
        // was never written by a holder.
        return !content.regular || ageInSeconds(content.modified) >= staleContentSeconds;
    case Holder::OtherHost:
    case Holder::Alive:
        return false;
    case Holder::Gone:
        break;
    }
    return true;
}

QByteArray holderLines(const QString &hostName)
{
    QByteArray lines = QByteArray::number(sc_getpid()) + '\n';
    const QByteArray identity = line(self());
    if (hostName.isNull() && identity.isEmpty())
        return lines;
    lines += hostName.toLocal8Bit() + '\n';
    if (!identity.isEmpty())
        lines += identity + '\n';
    return lines;
}

} // namespace PidFileHolder
