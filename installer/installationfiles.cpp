#include "installationfiles.h"

#include "filedescriptor.h"
#include "productidentity.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

QStringList installationCandidates(const QString &programDirectory, const QString &workingDirectory)
{
    // QFileInfo::path() is the directory part of a path; for "/" it is "/" again.
    return {programDirectory, QFileInfo(programDirectory).path(), workingDirectory,
            QFileInfo(workingDirectory).path()};
}

QStringList licenceTermFiles(const QString &source)
{
    const QDir terms(QDir(source).filePath(QStringLiteral("license_terms")));
    return {terms.filePath(QStringLiteral("license_agreement.txt")),
            terms.filePath(QStringLiteral("supplementary_terms.txt"))};
}

namespace {

// A licence is a few pages: more than this is no licence, and would be read whole into memory.
constexpr off_t largestTerms = 4 << 20;

// The whole of a regular file of at most largestTerms bytes, decoded as the locale's text. Not
// blocking on a pipe put in its place, nor reading a device without end.
bool readTerms(const QString &path, QString *text)
{
    const FileDescriptor fd(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (!fd.isOpen() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > largestTerms)
        return false;
    QFile file;
    if (!file.open(fd.get(), QIODevice::ReadOnly | QIODevice::Text, QFileDevice::DontCloseHandle))
        return false;
    QTextStream stream(&file);
    *text = stream.readAll();
    return stream.status() == QTextStream::Ok;
}

} // namespace

LicenceTerms readLicenceTerms(const QString &source, QString *text)
{
    text->clear();
    const QStringList files = licenceTermFiles(source);
    if (!QFileInfo::exists(files.at(0)) || !QFileInfo::exists(files.at(1)))
        return LicenceTerms::Missing;
    QString agreement;
    QString supplementary;
    if (!readTerms(files.at(0), &agreement) || !readTerms(files.at(1), &supplementary))
        return LicenceTerms::Unreadable;
    *text = agreement + QLatin1String("\n\n") + supplementary;
    return LicenceTerms::Read;
}

bool acceptableDestination(const QString &text)
{
    static const QRegularExpression noWhitespace(QStringLiteral("^\\S+$"));
    return noWhitespace.match(text).hasMatch();
}

namespace {

// Whether a group has a member other than root and the caller, by every account the system lets
// us see: each group entry with the number (a number may stand in several), and each user whose
// primary group it is (such users are not listed in the group). Debian's /usr/local belongs to
// the group staff and is writable by it, which has no members unless the administrator names
// some. Where accounts cannot be listed (a directory service without enumeration), members by
// primary group stay unseen.
bool othersInGroup(gid_t gid, uid_t self)
{
    const struct passwd *caller = ::getpwuid(self);
    const QByteArray callerName = caller ? QByteArray(caller->pw_name) : QByteArray();
    const auto listsOthers = [&callerName](const struct group *entry) {
        for (char **member = entry ? entry->gr_mem : nullptr; member && *member; ++member)
            if (qstrcmp(*member, "root") != 0 && callerName != *member)
                return true;
        return false;
    };
    if (listsOthers(::getgrgid(gid)))
        return true;
    bool others = false;
    ::setgrent();
    while (const struct group *entry = ::getgrent()) {
        if (entry->gr_gid == gid && listsOthers(entry)) {
            others = true;
            break;
        }
    }
    ::endgrent();
    if (others)
        return true;
    ::setpwent();
    while (const struct passwd *user = ::getpwent()) {
        if (user->pw_gid == gid && user->pw_uid != 0 && user->pw_uid != self) {
            others = true;
            break;
        }
    }
    ::endpwent();
    return others;
}

// Judges entries for the caller. Group memberships are looked up once each: a tree's walk meets
// the same few groups on every file, and each look-up goes through all accounts.
class OthersCheck
{
public:
    OthersCheck() : self(::geteuid()) { }

    bool groupHasOthers(gid_t gid)
    {
        const auto known = groups.constFind(gid);
        if (known != groups.constEnd())
            return known.value();
        const bool others = othersInGroup(gid, self);
        groups.insert(gid, others);
        return others;
    }

    // Whether another user could change the entry itself (a symbolic link is not followed):
    // owned by someone other than root and the caller, or writable by others (a directory:
    // unless sticky), by a group with other members, or by another user or such a group
    // through an access control list. A missing entry counts as one they could make.
    bool canChange(const QByteArray &name)
    {
        struct stat status;
        if (::lstat(name.constData(), &status) != 0)
            return true;
        return canChange(status, name, false);
    }

    // The same for an entry already looked at: status, its access control list read from path
    // (followed, when follow is set: a descriptor's name under /proc/self/fd).
    bool canChange(const struct stat &status, const QByteArray &path, bool follow)
    {
        if (status.st_uid != 0 && status.st_uid != self)
            return true;
        // A link's own permission bits mean nothing: only its owner can change it, and
        // whoever may write to its directory, which is judged on its own.
        if (S_ISLNK(status.st_mode))
            return false;
        // The sticky bit keeps others from renaming or removing what is not theirs in a
        // directory; it says nothing of a file's contents.
        if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0)
            return false;
        return (status.st_mode & S_IWOTH) != 0 ||
                ((status.st_mode & S_IWGRP) != 0 && groupHasOthers(status.st_gid)) ||
                aclLetsOthersWrite(path, follow);
    }

    // The first entry on the resolved path, from "/" down, that another user could change.
    QString onResolvedPath(const QString &resolved)
    {
        QString prefix = QStringLiteral("/");
        if (canChange(QFile::encodeName(prefix)))
            return prefix;
        for (const QString &component : resolved.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            prefix += (prefix.size() > 1 ? QLatin1String("/") : QLatin1String("")) + component;
            if (canChange(QFile::encodeName(prefix)))
                return prefix;
        }
        return QString();
    }

private:
    // Whether the entry's access control list lets a named user other than root and the caller,
    // or a named group with others in it, write (through the list's mask). The list is the
    // kernel's extended attribute: a version word, then entries of a tag, permissions and an
    // id, little-endian.
    bool aclLetsOthersWrite(const QByteArray &path, bool follow)
    {
        unsigned char list[8192];
        const ssize_t size = follow
                ? ::getxattr(path.constData(), "system.posix_acl_access", list, sizeof list)
                : ::lgetxattr(path.constData(), "system.posix_acl_access", list, sizeof list);
        if (size < 0)
            // No list, or none on this file system; one too long to read cannot be judged.
            return errno == ERANGE;
        const auto little = [&list](ssize_t at, int bytes) {
            quint32 value = 0;
            for (int i = bytes - 1; i >= 0; --i)
                value = (value << 8) | list[at + i];
            return value;
        };
        // A list in a form other than the one known here cannot be judged.
        if (size < 4 || little(0, 4) != 2)
            return true;
        enum : quint32 { namedUser = 0x02, namedGroup = 0x08, mask = 0x10, write = 0x02 };
        quint32 maskPermissions = 07;
        for (ssize_t at = 4; at + 8 <= size; at += 8)
            if (little(at, 2) == mask)
                maskPermissions = little(at + 2, 2);
        if ((maskPermissions & write) == 0)
            return false;
        for (ssize_t at = 4; at + 8 <= size; at += 8) {
            const quint32 tag = little(at, 2);
            if ((little(at + 2, 2) & write) == 0)
                continue;
            const quint32 id = little(at + 4, 4);
            if (tag == namedUser && id != 0 && id != self)
                return true;
            if (tag == namedGroup && groupHasOthers(gid_t(id)))
                return true;
        }
        return false;
    }

    const uid_t self;
    QHash<gid_t, bool> groups;
};

// A component of a path being walked: one of the path itself (which may be made, where a walk
// makes what is missing), or of a link's target, which is only followed.
struct Component
{
    QByteArray name;
    bool named;
};

void prependComponents(std::deque<Component> &pending, const QByteArray &path, bool named)
{
    const QList<QByteArray> parts = path.split('/');
    for (auto part = parts.crbegin(); part != parts.crend(); ++part)
        if (!part->isEmpty())
            pending.push_front({*part, named});
}

// name in directory, as a text.
QString below(const QString &directory, const QByteArray &name)
{
    if (directory.isEmpty())
        return QFile::decodeName(name);
    return directory + (directory.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
            QFile::decodeName(name);
}

// The first entry another user could change on the way the kernel takes to path, walked a
// component at a time: "/", every directory the way passes through and every link it meets
// (with the links of a chain, and the directories their targets pass through, each judged as it
// stands: a link of theirs could be pointed elsewhere, or removed, even where its target is
// beyond their reach). Empty when there is none. A link that leads nowhere yet is judged by the
// directories on its way, whoever could change the deepest of them could make its target; any
// other path that does not resolve (something missing, a file on the way, a loop) is returned
// itself.
QString namedPathOthersCanChange(OthersCheck &check, const QString &path)
{
    // Not cleaned: ".." after a link is the parent of where the link leads, as the kernel has it.
    const QString absolute = QDir::current().absoluteFilePath(path);
    QString walked = QStringLiteral("/");
    if (check.canChange(QFile::encodeName(walked)))
        return walked;
    std::deque<Component> pending;
    prependComponents(pending, QFile::encodeName(absolute), true);
    // As many links as the kernel follows in one lookup.
    int links = 0;
    while (!pending.empty()) {
        const Component next = pending.front();
        pending.pop_front();
        if (next.name == ".")
            continue;
        // The way walked is a real path, links replaced by where they lead: its parent is the
        // kernel's, and has been judged.
        if (next.name == "..") {
            walked = QFileInfo(walked).path();
            continue;
        }
        const QString entry = below(walked, next.name);
        const QByteArray name = QFile::encodeName(entry);
        struct stat status;
        if (::lstat(name.constData(), &status) != 0) {
            const bool lastLinkEnds = !next.named &&
                    std::none_of(pending.begin(), pending.end(),
                                 [](const Component &component) { return component.named; });
            return lastLinkEnds ? QString() : absolute;
        }
        if (check.canChange(status, name, false))
            return entry;
        if (S_ISLNK(status.st_mode)) {
            char text[PATH_MAX];
            const ssize_t length = ::readlink(name.constData(), text, sizeof text);
            if (++links > 40 || length <= 0 || length == ssize_t(sizeof text))
                return absolute;
            const QByteArray target(text, int(length));
            prependComponents(pending, target, false);
            if (target.startsWith('/'))
                walked = QStringLiteral("/");
            continue;
        }
        if (!S_ISDIR(status.st_mode) && !pending.empty())
            return absolute;
        walked = entry;
    }
    return QString();
}

// What a tree's copy would take from below directory, walked as the copy walks it: hidden names
// left out, links followed, each directory entered once. The first entry another user could
// change, or empty. directory itself has been judged.
QString treeOthersCanChange(OthersCheck &check, const QString &directory,
                            QSet<QPair<dev_t, ino_t>> &entered)
{
    QList<QByteArray> names;
    if (DIR *listing = ::opendir(QFile::encodeName(directory).constData())) {
        while (const dirent *item = ::readdir(listing))
            if (item->d_name[0] != '.')
                names.append(QByteArray(item->d_name));
        ::closedir(listing);
    }
    // What cannot be listed is not copied either (the copy reports it). In a fixed order, so
    // that the entry named is the same every time.
    std::sort(names.begin(), names.end());
    QStringList below;
    for (const QByteArray &entryName : qAsConst(names)) {
        const QString path = directory + QLatin1Char('/') + QFile::decodeName(entryName);
        const QByteArray name = QFile::encodeName(path);
        struct stat entry;
        if (::lstat(name.constData(), &entry) != 0)
            continue;
        if (check.canChange(name))
            return path;
        struct stat target = entry;
        if (S_ISLNK(entry.st_mode)) {
            // Every link and directory on the way to what the copy would read.
            const QString found = namedPathOthersCanChange(check, path);
            if (!found.isEmpty())
                return found;
            if (::stat(name.constData(), &target) != 0)
                continue;
        }
        if (S_ISDIR(target.st_mode) && !entered.contains({target.st_dev, target.st_ino})) {
            entered.insert({target.st_dev, target.st_ino});
            below.append(path);
        }
    }
    for (const QString &directoryBelow : qAsConst(below)) {
        const QString found = treeOthersCanChange(check, directoryBelow, entered);
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

// The first entry of a candidate that another user could change, among what the installer
// would take from it: the directory, its archive or (without one) its tree, its licence terms
// and its Makefile. Empty when there is none.
QString candidateOthersCanChange(OthersCheck &check, const QString &candidate,
                                 const QString &archive)
{
    QString found = namedPathOthersCanChange(check, candidate);
    if (!found.isEmpty())
        return found;
    if (entryExists(archive)) {
        found = namedPathOthersCanChange(check, archive);
    } else {
        struct stat top;
        QSet<QPair<dev_t, ino_t>> entered;
        if (::stat(QFile::encodeName(candidate).constData(), &top) == 0)
            entered.insert({top.st_dev, top.st_ino});
        found = treeOthersCanChange(check, candidate, entered);
    }
    QStringList others = licenceTermFiles(candidate);
    others.append(candidate + QLatin1String("/Makefile"));
    for (int i = 0; found.isEmpty() && i < others.size(); ++i)
        if (entryExists(others.at(i)))
            found = namedPathOthersCanChange(check, others.at(i));
    return found;
}

} // namespace

QString pathOthersCanChange(const QString &path, QString *resolved)
{
    *resolved = QFileInfo(path).canonicalFilePath();
    // Nothing can be said of a path that does not resolve (gone, or a link loop): it counts as
    // changeable, so that no caller runs a program from "" + "/name".
    if (resolved->isEmpty())
        return path;
    OthersCheck check;
    return check.onResolvedPath(*resolved);
}

QString namedPathOthersCanChange(const QString &path)
{
    OthersCheck check;
    return namedPathOthersCanChange(check, path);
}

int openDestination(const QString &path, int mode, RefusedLink *refused)
{
    *refused = RefusedLink();
    OthersCheck check;
    const QByteArray bytes = QFile::encodeName(path);
    const bool absolute = bytes.startsWith('/');
    FileDescriptor current(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.isOpen())
        return -1;
    // The way so far as the texts show it: the path, with each link's target for the link.
    QString walked = absolute ? QStringLiteral("/") : QString();
    const auto below = [](const QString &directory, const QByteArray &name) {
        return directory.isEmpty() ? QFile::decodeName(name)
                                   : directory +
                        (directory.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) +
                        QFile::decodeName(name);
    };
    std::deque<Component> pending;
    prependComponents(pending, bytes, true);
    // As many links as the kernel follows in one lookup.
    int links = 0;
    while (!pending.empty()) {
        const Component next = pending.front();
        pending.pop_front();
        if (next.name == ".")
            continue;
        const QString shown = below(walked, next.name);
        struct stat info;
        if (::fstatat(current.get(), next.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // Made as mkdirRecursive() makes it; a link that leads nowhere is no directory.
            if (errno != ENOENT || mode < 0 || !next.named) {
                if (errno == ENOENT && mode >= 0)
                    errno = EEXIST;
                return -1;
            }
            if (::mkdirat(current.get(), next.name.constData(),
                          mode_t(pending.empty() ? mode : 0777)) != 0 &&
                errno != EEXIST)
                return -1;
            // Looked at again: someone else may have made it meanwhile.
            pending.push_front(next);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // Anybody else's link could be pointed anywhere, at the moment of their choosing, and
            // so could one in a directory they may change (the kernel's protection of links in
            // sticky directories, protected_symlinks, is off on many machines).
            if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
                refused->link = shown;
                errno = 0;
                return -1;
            }
            struct stat holder;
            const QByteArray holderName = "/proc/self/fd/" + QByteArray::number(current.get());
            if (::fstat(current.get(), &holder) != 0 || check.canChange(holder, holderName, true)) {
                refused->link = shown;
                refused->holder = walked.isEmpty() ? QStringLiteral(".") : walked;
                errno = 0;
                return -1;
            }
            if (++links > 40) {
                errno = ELOOP;
                return -1;
            }
            char text[PATH_MAX];
            const ssize_t length =
                    ::readlinkat(current.get(), next.name.constData(), text, sizeof text);
            if (length <= 0 || length == ssize_t(sizeof text)) {
                if (length >= 0)
                    errno = ENAMETOOLONG;
                return -1;
            }
            const QByteArray target(text, int(length));
            prependComponents(pending, target, false);
            if (target.startsWith('/')) {
                current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!current.isOpen())
                    return -1;
                walked = QStringLiteral("/");
            }
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        current.reset(::openat(current.get(), next.name.constData(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current.isOpen())
            return -1;
        walked = shown;
    }
    // To read and write through; a directory its owner may not read is held all the same.
    const int fd = ::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return ::fcntl(current.get(), F_DUPFD_CLOEXEC, 0);
}

QString findInstallationFiles(const QString &programDirectory, const QString &workingDirectory,
                              QList<PassedOver> *passedOver)
{
    const QString archive = QLatin1Char('/') + identityText(productIdentity.payloadArchiveName);
    const QStringList candidates = installationCandidates(programDirectory, workingDirectory);
    OthersCheck check;
    QStringList judged;
    for (const QString &candidate : candidates) {
        if (!entryExists(candidate + archive) &&
            !entryExists(candidate + QLatin1String("/bin/zuv")) &&
            !entryExists(candidate + QLatin1String("/bin/hok")))
            continue;
        // The same directory twice (a program in "/") is passed over once.
        if (judged.contains(candidate))
            continue;
        judged.append(candidate);
        const QString changeable = candidateOthersCanChange(check, candidate, candidate + archive);
        if (changeable.isEmpty())
            return candidate;
        if (passedOver)
            passedOver->append({candidate, changeable});
    }
    return QString();
}

QString findInstallationFiles(QList<PassedOver> *passedOver)
{
    return findInstallationFiles(QCoreApplication::applicationDirPath(), QDir::currentPath(),
                                 passedOver);
}

QString absoluteDestination(const QString &text)
{
    QString path = text;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path.replace(0, 1, QDir::homePath());
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}
