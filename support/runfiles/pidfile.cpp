#include "pidfile.h"

#include "directoryallocator.h"
#include "networkaddresses.h"
#include "pidfileholder_p.h"
#include "settings.h"
#include "systemcalls.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtDebug>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace PidFileHolder;

// A companion lock that names no holder this host can probe (an empty one, as older versions
// make, or another host's) is taken as left behind by a process that died holding it once it is
// this old.
constexpr time_t staleLockSeconds = 9;
constexpr int waitBoundCap = 16;

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file with the same contents: the inode and its modification time.
bool sameIdentity(const PidFile::Identity &a, const PidFile::Identity &b)
{
    return a.device == b.device && a.inode == b.inode && sameTime(a.modified, b.modified);
}

// The same, and not renamed or linked since by anyone: both change the inode's change time. A
// file moved away and put back by someone who took it for stale is not the one it was.
bool untouched(const PidFile::Identity &a, const PidFile::Identity &b)
{
    return sameIdentity(a, b) && sameTime(a.changed, b.changed);
}

// What is at path now, without following a link; false when nothing is.
bool identityAt(const QByteArray &path, PidFile::Identity *identity)
{
    struct stat status;
    if (::lstat(path.constData(), &status) != 0)
        return false;
    *identity = identityOf(status);
    return true;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = sc_write(fd, bytes.constData() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += n;
    }
    return true;
}

// A unique, empty file beside target ("<target>.XXXXXX"), open for writing; -1 with errno.
int createBeside(const QString &target, QByteArray *name)
{
    *name = encoded(target) + ".XXXXXX";
    return ::mkostemp(name->data(), O_CLOEXEC);
}

// WriteFailed: the file could be made but not written (a full file system); nothing is left at
// the target.
enum class Creation { Created, Exists, Failed, WriteFailed };

// No room for another file or its bytes: the file system is full, not unusable.
bool fileSystemFull(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

// Writes content to the open file, reads its status and closes it; false, with the error, when
// any of that fails.
bool writeAndClose(int fd, const QByteArray &content, struct stat *status, int *error)
{
    const bool written = writeAll(fd, content) && ::fstat(fd, status) == 0;
    const int writeError = errno;
    if (sc_close(fd) != 0 || !written) {
        *error = written ? errno : writeError;
        return false;
    }
    return true;
}

// How a written file is put at its target: Exclusive fails if the target exists; Replace
// renames over it; Exchange swaps the two names where the file system can (keeping what was at
// the target under the written file's unique name, to be put back or removed) and renames over
// it where it cannot. A target gone by the time of the exchange is created exclusively: whoever
// let it go may have a successor that made its own.
enum class Placing { Exclusive, Replace, Exchange };

// Puts a file holding content at target, whole or not at all: written under a unique name first,
// then put in place as placing says. displaced, for Exchange: the unique name of what was at the
// target, or null when nothing was kept.
Creation createWithContent(const QString &target, const QByteArray &content, Placing placing,
                           PidFile::Identity *identity, int *error, QByteArray *displaced = nullptr)
{
    if (displaced)
        *displaced = QByteArray();
    QByteArray temporary;
    const int fd = createBeside(target, &temporary);
    if (fd < 0) {
        *error = errno;
        // As with an exclusive open, an existing file says "exists" before a directory that
        // cannot be written to says anything.
        struct stat existing;
        if (placing == Placing::Exclusive && ::lstat(encoded(target).constData(), &existing) == 0) {
            *error = EEXIST;
            return Creation::Exists;
        }
        return fileSystemFull(*error) ? Creation::WriteFailed : Creation::Failed;
    }
    struct stat status;
    if (!writeAndClose(fd, content, &status, error)) {
        ::unlink(temporary.constData());
        return Creation::WriteFailed;
    }
    *identity = identityOf(status);
    const QByteArray targetName = encoded(target);
    if (placing == Placing::Exchange) {
        if (::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, targetName.constData(),
                        RENAME_EXCHANGE) == 0) {
            // Swapped with anything, a directory too, which a rename would refuse to replace.
            struct stat swapped;
            if (::lstat(temporary.constData(), &swapped) == 0 && S_ISDIR(swapped.st_mode)) {
                ::renameat2(AT_FDCWD, temporary.constData(), AT_FDCWD, targetName.constData(),
                            RENAME_EXCHANGE);
                ::unlink(temporary.constData());
                *error = EISDIR;
                return Creation::Failed;
            }
            *displaced = temporary;
            return Creation::Created;
        }
        if (errno == ENOENT)
            placing = Placing::Exclusive;
        else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            placing = Placing::Replace; // NFS and older kernels cannot exchange
        else {
            *error = errno;
            ::unlink(temporary.constData());
            return Creation::Failed;
        }
    }
    if (placing == Placing::Replace) {
        if (::rename(temporary.constData(), targetName.constData()) == 0)
            return Creation::Created;
        *error = errno;
        ::unlink(temporary.constData());
        return Creation::Failed;
    }
    if (::link(temporary.constData(), targetName.constData()) == 0) {
        ::unlink(temporary.constData());
        return Creation::Created;
    }
    *error = errno;
    // Over NFS a link can succeed although its reply is lost: the second name tells.
    struct stat after;
    const bool linked = ::stat(temporary.constData(), &after) == 0 && after.st_nlink == 2;
    if (!linked && (*error == EPERM || *error == EOPNOTSUPP || *error == ENOSYS)) {
        // A file system without hard links: create exclusively and write. The file is briefly
        // empty there, which others read as no holder; nothing better exists on such systems.
        ::unlink(temporary.constData());
        const int direct =
                sc_open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (direct < 0) {
            *error = errno;
            return *error == EEXIST ? Creation::Exists : Creation::Failed;
        }
        if (!writeAndClose(direct, content, &status, error)) {
            ::unlink(targetName.constData());
            return Creation::WriteFailed;
        }
        *identity = identityOf(status);
        return Creation::Created;
    }
    ::unlink(temporary.constData());
    if (linked)
        return Creation::Created;
    return *error == EEXIST ? Creation::Exists : Creation::Failed;
}

// Takes back a file this process has just put at path (created): what was there before is put
// back where the file system kept it (displaced), and this process's file goes; a file put there
// by someone else since is left alone. The names are exchanged first and what came out looked at
// after: looked at first, a file another process exchanged in between the look and the exchange
// would be swapped out and removed, its holder running on without it.
void giveBack(const QString &path, const PidFile::Identity &created, const QByteArray &displaced)
{
    const QByteArray name = encoded(path);
    if (!displaced.isNull()) {
        if (PidFile::beforeGivingBack)
            PidFile::beforeGivingBack(path);
        if (::renameat2(AT_FDCWD, displaced.constData(), AT_FDCWD, name.constData(),
                        RENAME_EXCHANGE) == 0) {
            PidFile::Identity out;
            if (identityAt(displaced, &out) && sameIdentity(out, created)) {
                ::unlink(displaced.constData());
                return;
            }
            // Another process's file, which had taken the place of ours: back at once (or, if
            // the path has been let go meanwhile, where it was only while it is free).
            if (::renameat2(AT_FDCWD, displaced.constData(), AT_FDCWD, name.constData(),
                            RENAME_EXCHANGE) != 0)
                ::link(displaced.constData(), name.constData());
            ::unlink(displaced.constData());
            return;
        }
        ::unlink(displaced.constData());
    }
    PidFile::removeIfUnchanged(path, created);
}

// The companion lock of a pid file, "<file>.lock": whoever created it may read and replace the
// pid file. It names its holder as a pid file does (pid and host), so that a holder held up inside
// it for any length of time (stopped, swapped out) keeps it while it lives. Released (removed, if
// still the one made) when the object goes.
class Companion
{
public:
    enum class Attempt {
        Taken,   // held now
        Busy,    // another process holds it
        Stale,   // one left behind was there and is gone now: try again
        Blocked, // a directory is at its name, which no process of ours made or removes
        Failed   // it cannot be created (errno in error())
    };

    // content: this process's pid and host, as a pid file with its host line holds them.
    Companion(const QString &pidPath, const QByteArray &content, const QString &hostName)
        : lockPath(pidPath + QStringLiteral(".lock")),
          name(encoded(lockPath)),
          content(content),
          hostName(hostName)
    { }
    ~Companion()
    {
        if (held)
            PidFile::removeIfUnchanged(lockPath, identity);
    }
    Companion(const Companion &) = delete;
    Companion &operator=(const Companion &) = delete;

    Attempt attempt()
    {
        Identity made;
        switch (createWithContent(lockPath, content, Placing::Exclusive, &made, &failure)) {
        case Creation::Created:
            // As it stands now that it is in place: linking it there changed its change time.
            held = identityAt(name, &identity) && sameIdentity(identity, made);
            return held ? Attempt::Taken : Attempt::Busy;
        case Creation::Failed:
        case Creation::WriteFailed:
            return Attempt::Failed;
        case Creation::Exists:
            break;
        }
        failure = EEXIST;
        const Content found = PidFileHolder::read(lockPath);
        if (!found.opened)
            return Attempt::Busy;
        // No companion of ours (a mistake, or another tool's lock made with mkdir): not ours to
        // remove, and it will not go of itself.
        if (found.directory) {
            failure = EISDIR;
            return Attempt::Blocked;
        }
        deadPid = 0;
        switch (holderOf(found, hostName)) {
        case Holder::Alive:
            return Attempt::Busy;
        case Holder::Gone:
            deadPid = found.pid;
            break;
        case Holder::NoPid:
        case Holder::OtherHost:
            // Made by an older version (empty), or being written where there are no hard links,
            // or another host's: judged by its age, as companions always were.
            if (ageInSeconds(found.modified) <= staleLockSeconds)
                return Attempt::Busy;
            break;
        }
        // Gone: another process removed it first. Changed: a fresh one took its place.
        const PidFile::Removal removal = PidFile::removeIfUnchanged(lockPath, found.identity);
        return removal == PidFile::Removal::Removed || removal == PidFile::Removal::Gone
                ? Attempt::Stale
                : Attempt::Busy;
    }

    // Still the companion this object made: someone who took it for stale may have moved it
    // away and put it back meanwhile, or removed it, and a third process may then have come in.
    bool untouched() const
    {
        Identity now;
        return held && identityAt(name, &now) && ::untouched(now, identity);
    }
    QString path() const { return lockPath; }
    int error() const { return failure; }
    // After Stale: the pid of the dead holder of the one removed, or 0 when it went by its age.
    int stalePid() const { return deadPid; }

private:
    using Identity = PidFile::Identity;
    QString lockPath;
    QByteArray name;
    QByteArray content;
    QString hostName;
    bool held = false;
    int failure = 0;
    int deadPid = 0;
    Identity identity;
};

// The companion, for a short change of the pid file that must not interleave with another
// process's (a forced lock replacing the file, an unlock removing it): waits up to two seconds
// for another attempt to end. Without it after that, the change is made anyway, as before
// companions existed.
class BriefCompanion
{
public:
    BriefCompanion(const QString &pidPath, const QByteArray &content, const QString &hostName)
        : companion(pidPath, content, hostName)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const Companion::Attempt result = companion.attempt();
            if (result == Companion::Attempt::Taken || result == Companion::Attempt::Failed ||
                result == Companion::Attempt::Blocked)
                return;
            if (result == Companion::Attempt::Busy)
                sc_usleep(10000);
        }
    }

private:
    Companion companion;
};

[[noreturn]] void endProcess()
{
    std::exit(1);
}

} // namespace

std::function<void(const QString &)> PidFile::insideCompanionLock;
std::function<void(const QString &)> PidFile::beforeReadingHolder;
std::function<void(const QString &)> PidFile::beforeReplacingHolder;
std::function<void(const QString &)> PidFile::beforeGivingBack;

PidFile::Identity PidFile::currentIdentity(const QString &path)
{
    Identity identity;
    identityAt(encoded(path), &identity);
    return identity;
}

PidFile::PidFile(bool writeHost)
    : hostName(localHostName()), writeHost(writeHost), debug(Settings::pidfileDebug.value())
{ }

PidFile::PidFile(const QString &name, bool writeHost) : PidFile(writeHost)
{
    setName(name);
}

PidFile::~PidFile()
{
    releaseLockedFile();
}

void PidFile::setName(const QString &name)
{
    const QString directory = DirectoryAllocator::privateDirectory();
    // The alternate lies in the shared /tmp, where anyone may have put something at its name:
    // that only costs the alternate, never the process.
    const QString alternateDirectory = DirectoryAllocator::userTemporaryDirectory(
            QStringLiteral("/tmp"), [](const QString &failure) {
                qWarning("PidFile: no alternate directory: %s", qPrintable(failure));
            });
    path = directory.isNull() ? QString() : QDir(directory).filePath(name);
    alternatePath =
            alternateDirectory.isNull() ? QString() : QDir(alternateDirectory).filePath(name);
}

bool PidFile::lock(bool force)
{
    const char *forceText = force ? "true" : "false";
    const int self = static_cast<int>(sc_getpid());
    const QByteArray content = holderLines(writeHost ? hostName : QString());

    QString p = path;
    auto log = [&](const char *what) {
        if (debug)
            qDebug("PidFile::lock(force = %s),%s,%d %s", forceText, qPrintable(p), self, what);
    };
    auto fail = [&](const char *what, const QString &file, int error) {
        if (debug)
            qDebug("PidFile::lock(force = %s),%s,%d %s errno %d", forceText, qPrintable(p), self,
                   what, error);
        qCritical("%s (%s)", qPrintable(file), qPrintable(sc_strerror(error)));
        endProcess();
    };
    // A file that cannot be written, or made, on a full file system (/tmp on a node) is not held:
    // one left without a pid would pass for stale after a while and be taken by another process,
    // which would then hold it as well as this one. Nothing is left at the path, and the process
    // goes on.
    auto writeFailed = [&](int error) {
        p = path;
        log("= false (failed to write to file)");
        qWarning("PidFile::lock: cannot write %s (%s)", qPrintable(path),
                 qPrintable(sc_strerror(error)));
        return false;
    };

    // Without a name there is no file to make: the process ends as for any file that cannot be
    // made, before anything is done in the working directory (where a nameless companion lock
    // would be taken, or a stale one there removed).
    if (path.isEmpty())
        fail("failed to create file", path, ENOENT);

    Identity created;
    int error = 0;
    Creation creation = Creation::Failed;
    const QByteArray companionContent = holderLines(hostName);
    if (force) {
        const BriefCompanion companion(path, companionContent, hostName);
        creation = createWithContent(path, content, Placing::Replace, &created, &error);
    } else {
        creation = createWithContent(path, content, Placing::Exclusive, &created, &error);
    }
    if (creation == Creation::WriteFailed)
        return writeFailed(error);
    if (creation == Creation::Failed) {
        if (alternatePath.isNull() || alternatePath == path ||
            sc_access(encoded(alternatePath).constData(), R_OK) != 0)
            fail("failed to create file", path, error);
        p = alternatePath;
        creation = Creation::Exists;
    }

    if (creation == Creation::Exists) {
        Companion companion(p, companionContent, hostName);
        for (;;) {
            const Companion::Attempt attempt = companion.attempt();
            if (attempt == Companion::Attempt::Failed && fileSystemFull(companion.error()))
                return writeFailed(companion.error());
            if (attempt == Companion::Attempt::Failed)
                fail("failed to create temporary lock file", companion.path(), companion.error());
            if (attempt == Companion::Attempt::Taken)
                break;
            if (attempt == Companion::Attempt::Blocked) {
                qWarning("PidFile::lock: cannot take %s (%s)", qPrintable(companion.path()),
                         qPrintable(sc_strerror(companion.error())));
                break;
            }
            log("temporary lock file already exists");
            if (attempt != Companion::Attempt::Stale)
                break;
            if (companion.stalePid() == 0)
                log("temporary lock file is old");
            else if (debug)
                qDebug("PidFile::lock(force = %s),%s,%d temporary lock file exists but pid %d is "
                       "dead",
                       forceText, qPrintable(p), self, companion.stalePid());
            // Another process that found it stale tries again after the same pause.
            sc_sleep(1);
        }
        if (companion.untouched()) {
            if (beforeReadingHolder)
                beforeReadingHolder(p);
            const Content found = PidFileHolder::read(p);
            if (!found.opened && found.openError != ENOENT) {
                log("failed to open file");
            } else {
                if (debug)
                    qDebug("PidFile::lock(force = %s),%s,%d pid in file = %d", forceText,
                           qPrintable(p), self, found.pid);
                if (!found.opened || holderIsGone(found, writeHost ? hostName : QString())) {
                    if (debug)
                        qDebug("PidFile::lock(force = %s),%s,%d file exists but pid %d is dead",
                               forceText, qPrintable(p), self, found.pid);
                    if (p != path) {
                        if (::unlink(encoded(p).constData()) == 0)
                            creation = createWithContent(path, content, Placing::Exclusive,
                                                         &created, &error);
                    } else {
                        if (insideCompanionLock)
                            insideCompanionLock(companion.path());
                        // A file that was there and is gone was let go by its holder, and
                        // anyone may have made a new one since without asking for the
                        // companion (an exclusive creation needs none): only a file that is
                        // still there and stale is replaced; a vanished one is created as the
                        // first attempt was, never over another's.
                        if (companion.untouched()) {
                            if (beforeReplacingHolder)
                                beforeReplacingHolder(path);
                            QByteArray displaced;
                            creation = createWithContent(path, content,
                                                         found.opened ? Placing::Exchange
                                                                      : Placing::Exclusive,
                                                         &created, &error, &displaced);
                            if (creation == Creation::Failed)
                                qWarning("PidFile::lock: cannot replace %s (%s)", qPrintable(path),
                                         qPrintable(sc_strerror(error)));
                            // Held up since the look (stopped, swapped out), this process may
                            // have had its companion taken for stale by a process that judges it
                            // by age alone, which may then have taken the file: the lock is
                            // given back, and what was there put back where it can be.
                            if (creation == Creation::Created && !companion.untouched()) {
                                log("temporary lock file was taken meanwhile");
                                giveBack(path, created, displaced);
                                creation = Creation::Exists;
                            } else if (!displaced.isNull()) {
                                ::unlink(displaced.constData());
                            }
                        }
                    }
                }
            }
        }
    }

    if (creation == Creation::WriteFailed)
        return writeFailed(error);
    if (creation != Creation::Created) {
        log("= false (file exists)");
        return false;
    }
    p = path;
    log("= true (file created)");
    lockedPath = encoded(path);
    lockedIdentity = created;
    lockedBy = self;
    locked = true;
    return true;
}

bool PidFile::waitForLock()
{
    for (;;) {
        for (int attempt = 0; attempt < 31; ++attempt) {
            if (lock(false))
                return true;
            sc_sleep(static_cast<unsigned>(
                    QRandomGenerator::global()->bounded(1, waitBound(attempt) + 1)));
        }
    }
}

int PidFile::waitBound(int attempt)
{
    // 2^(attempt + 1) - 1, held below the cap before it can overflow.
    int bound = 1;
    for (int i = 0; i < attempt && bound < waitBoundCap; ++i)
        bound = 2 * bound + 1;
    return qMin(bound, waitBoundCap);
}

void PidFile::unlock()
{
    if (debug)
        qDebug("PidFile::unlock(),%s,%d", qPrintable(path), static_cast<int>(sc_getpid()));
    releaseLockedFile();
}

void PidFile::releaseLockedFile()
{
    if (lockedPath.isNull())
        return;
    // Only the file this object made, and only in the process that made it (a child forked
    // while the lock was held has a copy of this object, not the lock). Another process may own
    // what is at the path by now (a forced lock): it is looked at, not moved, so that the path
    // is never empty for a moment in which a third process could create its own file there.
    if (sc_getpid() == lockedBy) {
        // Under the companion, so that a forced lock cannot put its file in place between the
        // look and the removal.
        const BriefCompanion companion(QFile::decodeName(lockedPath), holderLines(hostName),
                                       hostName);
        Identity now;
        if (identityAt(lockedPath, &now) && sameIdentity(now, lockedIdentity))
            ::unlink(lockedPath.constData());
    }
    lockedPath = QByteArray();
    locked = false;
}

bool PidFile::exists()
{
    const int self = static_cast<int>(sc_getpid());
    Content found = PidFileHolder::read(path);
    if (!found.opened && !alternatePath.isNull() && alternatePath != path)
        found = PidFileHolder::read(alternatePath);
    if (!found.opened) {
        if (debug)
            qDebug("PidFile::exists(),%s,%d = false (lock file not found)", qPrintable(path), self);
        return false;
    }
    if (holderIsGone(found, writeHost ? hostName : QString())) {
        if (debug)
            qDebug("PidFile::exists(),%s,%d = false (lock file found but pid is dead)",
                   qPrintable(path), self);
        return false;
    }
    if (debug)
        qDebug("PidFile::exists(),%s,%d = true", qPrintable(path), self);
    return true;
}

bool PidFile::waitForExists()
{
    unsigned seconds = 1;
    while (!exists()) {
        sc_sleep(seconds);
        if (seconds < 10)
            seconds *= 2;
    }
    return true;
}

PidFile::Removal PidFile::removeIfUnchanged(const QString &path, const Identity &judged)
{
    const QByteArray name = encoded(path);
    QByteArray aside;
    const int placeholder = createBeside(path, &aside);
    if (placeholder < 0)
        return Removal::Failed;
    sc_close(placeholder);
    if (::rename(name.constData(), aside.constData()) != 0) {
        const int error = errno;
        ::unlink(aside.constData());
        return error == ENOENT ? Removal::Gone : Removal::Failed;
    }
    struct stat status;
    if (::lstat(aside.constData(), &status) == 0 && sameIdentity(identityOf(status), judged)) {
        ::unlink(aside.constData());
        return Removal::Removed;
    }
    // Not the file judged: someone else's, made after the judgement. Back where it was, unless
    // yet another file has taken the path meanwhile.
    ::link(aside.constData(), name.constData());
    ::unlink(aside.constData());
    return Removal::Changed;
}

PidFileWaiter::PidFileWaiter(PidFile *pidFile) : pidFile(pidFile), timer(this)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &PidFileWaiter::check);
}

void PidFileWaiter::start()
{
    check();
}

void PidFileWaiter::check()
{
    if (pidFile->exists()) {
        timer.stop();
        emit exists();
        return;
    }
    timer.start(interval);
    if (interval <= 9999)
        interval *= 2;
}
