#include "directoryallocator.h"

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

} // namespace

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
    // The name comes from the environment. With a slash, or as "." or "..", or empty, it leads
    // to a directory that is not ours to make, or to the temporary directory itself or its
    // parent, which the checks below would then accept as private and chmod to 0700.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/'))) {
        report(QStringLiteral("Temporary directory name is not a single path component: "
                              "\"%1\"")
                       .arg(name));
        return QString();
    }
    return ownDirectory(parent + QLatin1Char('/') + name, report);
}

QString DirectoryAllocator::ownDirectory(const QString &path,
                                         const std::function<void(const QString &)> &report)
{
    const QByteArray encoded = QFile::encodeName(path);
    if (::mkdir(encoded.constData(), 0700) == 0)
        return path;
    if (errno != EEXIST) {
        report(QStringLiteral("Failed to create temporary directory: %1 (%2)")
                       .arg(path, sc_strerror(errno)));
        return QString();
    }
    // Someone else may have put the name there first: a link or another user's directory would
    // hand our run files to them, so the existing entry is checked without following links.
    struct stat status;
    if (::lstat(encoded.constData(), &status) != 0) {
        report(QStringLiteral("Failed to get file information of temporary directory: %1 (%2)")
                       .arg(path, sc_strerror(errno)));
        return QString();
    }
    if (!S_ISDIR(status.st_mode)) {
        report(QStringLiteral("Temporary directory is not a directory: %1 (%2)")
                       .arg(path)
                       .arg(status.st_mode & S_IFMT));
        return QString();
    }
    if (status.st_uid != ::getuid()) {
        report(QStringLiteral("Temporary directory is owned by someone else: %1 (%2)")
                       .arg(path)
                       .arg(status.st_uid));
        return QString();
    }
    const mode_t permissions = status.st_mode & 07777;
    if (permissions != 0700 && ::chmod(encoded.constData(), 0700) != 0) {
        report(QStringLiteral("Temporary directory has wrong permissions: %1 (%2)")
                       .arg(path)
                       .arg(permissions, 0, 8));
        return QString();
    }
    return path;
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

QString DirectoryAllocator::homeRunDirectory(QString *why)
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
    const auto keep = [why](const QString &failure) { *why = failure; };
    const QString suite = ownDirectory(
            homePath + QStringLiteral("/.") + QString::fromLatin1(toolNames.suiteFileStem), keep);
    if (suite.isNull())
        return QString();
    return ownDirectory(suite + QLatin1Char('/') + host, keep);
}

QString DirectoryAllocator::privateDirectory()
{
    const QString parent = systemTemporaryDirectory();
    QString failure;
    const QString path =
            userTemporaryDirectory(parent, [&failure](const QString &text) { failure = text; });
    if (!path.isNull())
        return path;
    struct stat status;
    const bool theirs =
            ::lstat(QFile::encodeName(parent + QLatin1Char('/') + userTempName()).constData(),
                    &status) == 0 &&
            status.st_uid != ::getuid();
    if (!theirs) {
        errorHandler(failure);
        return QString();
    }
    // Another user took the name first. Every program of this user on this host looks for a
    // place instead in the same order, and so they meet again: the runtime directory, then a
    // directory of this host's under the home (homes are shared between the nodes of a cluster).
    QString runtimeWhy = QStringLiteral("XDG_RUNTIME_DIR is not set");
    const QString runtime = runtimeDirectory();
    if (qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") && runtime.isNull())
        runtimeWhy = QStringLiteral("XDG_RUNTIME_DIR is not a directory of the user's with mode "
                                    "0700");
    QString fallback;
    if (!runtime.isNull())
        fallback = userTemporaryDirectory(
                runtime, [&runtimeWhy](const QString &text) { runtimeWhy = text; });
    QString homeWhy;
    if (fallback.isNull()) {
        const QString home = homeRunDirectory(&homeWhy);
        if (!home.isNull())
            fallback = userTemporaryDirectory(home,
                                              [&homeWhy](const QString &text) { homeWhy = text; });
    }
    if (!fallback.isNull()) {
        qWarning("%s: using %s instead", qPrintable(failure), qPrintable(fallback));
        return fallback;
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
