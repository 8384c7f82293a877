#include "directoryallocator.h"
#include "directoryallocator_p.h"

#include "buildinfo.h"
#include "networkaddresses.h"
#include "settings.h"
#include "systemcalls.h"
#include "toolnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void fatalHandler(const QString &message)
{
    qFatal("%s", message.toLocal8Bit().constData());
}

// A name that is there at mkdir and gone at the look was put there and taken away by someone
// else (this user's programs never remove it): tried again this many times, then counted as
// another user's.
constexpr int vanishedAttempts = 5;

enum class Claim {
    Ours,     // made, or a directory of the user's, set to 0700
    Theirs,   // another user's: a directory, a link or a file of theirs
    Vanished, // there at the creation, gone by the look
    Failed    // anything else (the reason in failure)
};

// Makes path a directory with mode 0700, or judges what is at the name from one look at it.
Claim claim(const QString &path, QString *failure)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) == 0)
        return Claim::Ours;
    if (errno != EEXIST) {
        *failure = QStringLiteral("Failed to create temporary directory: %1 (%2)")
                           .arg(path, sc_strerror(errno));
        return Claim::Failed;
    }
    // Someone else may have put the name there first: a link or another user's directory would
    // hand our run files to them, so the existing entry is checked without following links.
    if (beforeLookingAtPrivateName)
        beforeLookingAtPrivateName(path);
    struct stat status;
    const bool looked = ::lstat(encoded.constData(), &status) == 0;
    const int lookError = errno;
    if (afterLookingAtPrivateName)
        afterLookingAtPrivateName(path);
    if (!looked) {
        *failure = QStringLiteral("Failed to get file information of temporary directory: %1 (%2)")
                           .arg(path, sc_strerror(lookError));
        return lookError == ENOENT ? Claim::Vanished : Claim::Failed;
    }
    const bool theirs = status.st_uid != ::getuid();
    if (!S_ISDIR(status.st_mode)) {
        *failure = QStringLiteral("Temporary directory is not a directory: %1 (%2)")
                           .arg(path)
                           .arg(status.st_mode & S_IFMT);
        return theirs ? Claim::Theirs : Claim::Failed;
    }
    if (theirs) {
        *failure = QStringLiteral("Temporary directory is owned by someone else: %1 (%2)")
                           .arg(path)
                           .arg(status.st_uid);
        return Claim::Theirs;
    }
    const mode_t permissions = status.st_mode & 07777;
    if (permissions != 0700 && ::chmod(encoded.constData(), 0700) != 0) {
        *failure = QStringLiteral("Temporary directory has wrong permissions: %1 (%2)")
                           .arg(path)
                           .arg(permissions, 0, 8);
        return Claim::Failed;
    }
    return Claim::Ours;
}

// claim(), again while the name comes and goes; one that keeps doing so is another user's.
Claim claimSettled(const QString &path, QString *failure)
{
    for (int attempt = 1;; ++attempt) {
        const Claim result = claim(path, failure);
        if (result != Claim::Vanished)
            return result;
        if (attempt == vanishedAttempts) {
            *failure = QStringLiteral("Temporary directory is taken and let go again by someone "
                                      "else: %1")
                               .arg(path);
            return Claim::Theirs;
        }
    }
}

// The name comes from the environment. With a slash, or as "." or "..", or empty, it leads to a
// directory that is not ours to make, or to the temporary directory itself or its parent, which
// the checks would then accept as private and chmod to 0700.
bool singleComponent(const QString &name, const std::function<void(const QString &)> &report)
{
    if (!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
        !name.contains(QLatin1Char('/')))
        return true;
    report(QStringLiteral("Temporary directory name is not a single path component: \"%1\"")
                   .arg(name));
    return false;
}

bool isDirectory(const QString &path)
{
    struct stat status;
    return !path.isNull() && ::lstat(QFile::encodeName(path).constData(), &status) == 0 &&
            S_ISDIR(status.st_mode);
}

} // namespace

std::function<void(const QString &)> beforeLookingAtPrivateName;
std::function<void(const QString &)> afterLookingAtPrivateName;

std::function<void(const QString &)> DirectoryAllocator::errorHandler = fatalHandler;

QString DirectoryAllocator::systemTemporaryDirectory()
{
    QString path = QDir::tempPath();
    const QString fallback = QStringLiteral("/tmp");
    QFileInfo info(path);
    if ((!info.exists() || !info.isWritable()) && QFileInfo::exists(fallback)) {
        path = fallback;
        info = QFileInfo(path);
    }
    if (!info.exists())
        errorHandler(QStringLiteral("Temporary directory does not exist: %1").arg(path));
    else if (!info.isWritable())
        errorHandler(QStringLiteral("Temporary directory is not writable: %1").arg(path));
    else if (!info.isDir())
        errorHandler(QStringLiteral("Temporary directory is really a file: %1").arg(path));
    return info.absoluteFilePath();
}

QString DirectoryAllocator::userTempName()
{
    const QString setting = Settings::userTempName.value();
    if (!setting.isNull())
        return setting;
    QString user = QStringLiteral("unknown");
    // An empty value counts as set: a batch job with an empty id must not borrow the login name.
    for (const char *name : {"BG_JOBID", "LOGNAME", "USER", "USERNAME", "SLURM_JOB_USER"}) {
        if (qEnvironmentVariableIsSet(name)) {
            user = QString::fromLocal8Bit(qgetenv(name));
            break;
        }
    }
    return QStringLiteral("%1-%2").arg(QString::fromLatin1(toolNames.suiteFileStem), user);
}

QString DirectoryAllocator::userTemporaryDirectory(const QString &base)
{
    return userTemporaryDirectory(base, errorHandler);
}

QString
DirectoryAllocator::userTemporaryDirectory(const QString &base,
                                           const std::function<void(const QString &)> &report)
{
    const QString parent = base.isNull() ? systemTemporaryDirectory() : base;
    const QString name = userTempName();
    if (!singleComponent(name, report))
        return QString();
    return ownDirectory(parent + QLatin1Char('/') + name, report);
}

QString DirectoryAllocator::ownDirectory(const QString &path,
                                         const std::function<void(const QString &)> &report)
{
    QString failure;
    if (claimSettled(path, &failure) == Claim::Ours)
        return path;
    report(failure);
    return QString();
}

QString DirectoryAllocator::runtimeDirectory()
{
    const QByteArray path = qgetenv("XDG_RUNTIME_DIR");
    struct stat status;
    if (!path.startsWith('/') || ::lstat(path.constData(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 07777) != 0700)
        return QString();
    return QFile::decodeName(path);
}

QString DirectoryAllocator::homeRunPath(QString *why)
{
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        const struct passwd *entry = sc_getpwuid(::getuid());
        home = entry && entry->pw_dir ? QByteArray(entry->pw_dir) : QByteArray();
    }
    const QString homePath = QFile::decodeName(home);
    struct stat status;
    if (!home.startsWith('/')) {
        *why = QStringLiteral("the user has no home directory");
        return QString();
    }
    // The home itself may be reached through a link (an automounted /home): whatever it is, it
    // must be the user's, and no one else's to write in.
    if (::stat(home.constData(), &status) != 0) {
        *why = QStringLiteral("%1 (%2)").arg(homePath, sc_strerror(errno));
        return QString();
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) {
        *why = QStringLiteral("%1 is not a directory of the user's").arg(homePath);
        return QString();
    }
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = QStringLiteral("others may write to %1").arg(homePath);
        return QString();
    }
    const QString host = localHostName();
    if (host.isEmpty() || host == QLatin1String(".") || host == QLatin1String("..") ||
        host.contains(QLatin1Char('/'))) {
        *why = QStringLiteral("the host name is not a file name: \"%1\"").arg(host);
        return QString();
    }
    return homePath + QStringLiteral("/.") + QString::fromLatin1(toolNames.suiteFileStem) +
            QLatin1Char('/') + host;
}

QString DirectoryAllocator::homeRunDirectory(QString *why)
{
    const QString path = homeRunPath(why);
    if (path.isNull())
        return QString();
    const auto keep = [why](const QString &failure) { *why = failure; };
    if (ownDirectory(QFileInfo(path).path(), keep).isNull())
        return QString();
    return ownDirectory(path, keep);
}

QString DirectoryAllocator::privateDirectory()
{
    const QString parent = systemTemporaryDirectory();
    const QString name = userTempName();
    if (!singleComponent(name, errorHandler))
        return QString();
    // Where this user's programs on this host go when another user has the name: the same place
    // for every one of them, a directory of this host's under the home (homes are shared between
    // the nodes of a cluster), or where the home cannot hold one, the runtime directory (which
    // programs without a login session lack).
    QString homeWhy;
    QString runtimeWhy = QStringLiteral("XDG_RUNTIME_DIR is not set");
    const QString home = homeRunPath(&homeWhy);
    const QString runtime = runtimeDirectory();
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtime.isNull())
        runtimeWhy = QStringLiteral("XDG_RUNTIME_DIR is not a directory of the user's with mode "
                                    "0700");
    const QString fallbackParent = !home.isNull() ? home : runtime;
    const QString fallback =
            fallbackParent.isNull() ? QString() : fallbackParent + QLatin1Char('/') + name;
    // Once one program has fallen back, every other one goes there too, whatever another user
    // has at the name in the temporary directory by now (taken back, or put there again): the
    // choice must not depend on the moment at which a program looks. Checked again after the
    // name has been had, for a peer that fell back just before the name came free.
    const auto settled = [&]() {
        return isDirectory(fallback) ? ownDirectory(fallback, errorHandler) : QString();
    };
    if (isDirectory(fallback))
        return settled();
    const QString path = parent + QLatin1Char('/') + name;
    QString failure;
    switch (claimSettled(path, &failure)) {
    case Claim::Ours:
        return isDirectory(fallback) ? settled() : path;
    case Claim::Failed:
        errorHandler(failure);
        return QString();
    case Claim::Theirs:
    case Claim::Vanished:
        break;
    }
    // Another user took the name first: from one look at it, never a second one that may find it
    // gone again. The home first, then the runtime directory.
    QString made;
    if (!home.isNull()) {
        made = homeRunDirectory(&homeWhy);
        if (!made.isNull())
            made = userTemporaryDirectory(made,
                                          [&homeWhy](const QString &text) { homeWhy = text; });
    }
    if (made.isNull() && !runtime.isNull())
        made = userTemporaryDirectory(runtime,
                                      [&runtimeWhy](const QString &text) { runtimeWhy = text; });
    if (!made.isNull()) {
        qWarning("%s: using %s instead", qPrintable(failure), qPrintable(made));
        return made;
    }
    const QString message =
            QStringLiteral("%1; no private directory of the user's to use instead: %2; %3")
                    .arg(failure, runtimeWhy, homeWhy);
    // Not a program's fault but the machine's: the initial handler's abort (and core dump) would
    // say otherwise. A handler put in place by the program still decides.
    const auto initial = errorHandler.target<void (*)(const QString &)>();
    if (initial && *initial == fatalHandler) {
        qCritical("%s", message.toLocal8Bit().constData());
        std::exit(1);
    }
    errorHandler(message);
    return QString();
}

QString DirectoryAllocator::makeTemporaryFile(const QString &directory, const QString &prefix)
{
    QByteArray name =
            QFile::encodeName(QStringLiteral("%1/%2XXXXXX").arg(directory, prefix.left(5)));
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return QString();
    ::close(fd);
    return QFile::decodeName(name);
}

QString DirectoryAllocator::platformPath()
{
    return QStringLiteral("%1/%2/%3")
            .arg(QString::fromLatin1(buildInfo.buildArchitecture),
                 QString::fromLatin1(buildInfo.buildOsName),
                 QString::fromLatin1(buildInfo.buildOsVersion));
}
