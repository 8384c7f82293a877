#include "installationfiles.h"

#include "filedescriptor.h"
#include "productidentity.h"
#include "tar.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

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

QString findInstallationFiles(const QString &programDirectory, const QString &workingDirectory)
{
    const QString archive = QLatin1Char('/') + identityText(productIdentity.payloadArchiveName);
    const QStringList candidates = installationCandidates(programDirectory, workingDirectory);
    for (const QString &candidate : candidates) {
        if (entryExists(candidate + archive) ||
            entryExists(candidate + QLatin1String("/bin/zuv")) ||
            entryExists(candidate + QLatin1String("/bin/hok")))
            return candidate;
    }
    return QString();
}

QString findInstallationFiles()
{
    return findInstallationFiles(QCoreApplication::applicationDirPath(), QDir::currentPath());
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

// Whether the entry's access control list lets a named user other than root and the caller, or
// a named group with others in it, write (through the list's mask). The list is the kernel's
// extended attribute: a version word, then entries of a tag, permissions and an id, little-endian.
bool aclLetsOthersWrite(const QByteArray &path, uid_t self)
{
    unsigned char list[8192];
    const ssize_t size =
            ::lgetxattr(path.constData(), "system.posix_acl_access", list, sizeof list);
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
        if (tag == namedGroup && othersInGroup(gid_t(id), self))
            return true;
    }
    return false;
}

} // namespace

QString pathOthersCanChange(const QString &path, QString *resolved)
{
    *resolved = QFileInfo(path).canonicalFilePath();
    // Nothing can be said of a path that does not resolve (gone, or a link loop): it counts as
    // changeable, so that no caller runs a program from "" + "/name".
    if (resolved->isEmpty())
        return path;
    const uid_t self = ::geteuid();
    const auto othersCanChange = [self](const QString &entry) {
        const QByteArray name = QFile::encodeName(entry);
        struct stat status;
        if (::lstat(name.constData(), &status) != 0)
            return true;
        if (status.st_uid != 0 && status.st_uid != self)
            return true;
        // The sticky bit keeps others from renaming or removing what is not theirs; it says
        // nothing of a file's contents.
        if (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0)
            return false;
        return (status.st_mode & S_IWOTH) != 0 ||
                ((status.st_mode & S_IWGRP) != 0 && othersInGroup(status.st_gid, self)) ||
                aclLetsOthersWrite(name, self);
    };
    QString prefix = QStringLiteral("/");
    if (othersCanChange(prefix))
        return prefix;
    for (const QString &component : resolved->split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += (prefix.size() > 1 ? QLatin1String("/") : QLatin1String("")) + component;
        if (othersCanChange(prefix))
            return prefix;
    }
    return QString();
}

QString absoluteDestination(const QString &text)
{
    QString path = text;
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path.replace(0, 1, QDir::homePath());
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}
