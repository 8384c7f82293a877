#include "installthread.h"

#include "installationfiles.h"
#include "productidentity.h"
#include "tar.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QMutex crayMarkerMutex;
QString &crayMarker()
{
    static QString path = QStringLiteral("/var/log/alps");
    return path;
}

// Makes name in directory an empty regular file. The name lies inside the installation, where
// the payload may have put anything: a symbolic link there is replaced, never followed (it could
// lead to any file of the system, which would be truncated), and a pipe or device is refused
// without being waited on.
bool createMarker(int directory, const char *name)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(directory, name,
                                O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != ELOOP || ::unlinkat(directory, name, 0) != 0)
                return false;
            continue;
        }
        struct stat st;
        const bool made = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0;
        return ::close(fd) == 0 && made;
    }
    return false;
}

} // namespace

int mkdirRecursive(const QString &path, int mode)
{
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        if (info.isDir())
            return 0;
        errno = EEXIST;
        return -1;
    }
    const QString parent = info.path();
    // The directory part of "a" is "." and of "/" is "/": both exist, so the recursion ends.
    if (parent != path) {
        const int result = mkdirRecursive(parent, 0777);
        if (result != 0)
            return result;
    }
    return ::mkdir(QFile::encodeName(path).constData(), mode_t(mode));
}

bool leadsToDirectory(const QString &path, int directory)
{
    struct stat now;
    struct stat held;
    return directory >= 0 && ::fstat(directory, &held) == 0 &&
            ::stat(QFile::encodeName(path).constData(), &now) == 0 && S_ISDIR(now.st_mode) &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

void InstallThread::setCrayMarkerPath(const QString &path)
{
    QMutexLocker locker(&crayMarkerMutex);
    crayMarker() = path;
}

QString InstallThread::crayMarkerPath()
{
    QMutexLocker locker(&crayMarkerMutex);
    return crayMarker();
}

InstallThread::InstallThread(const QString &source, const QString &destination)
    : tar(new Tar(this)), source(source), destination(destination)
{
    // Passed on at once, on the worker, so that tar's signals and the thread's own take the same
    // single path to the controller (its relay) and arrive in the order they were emitted.
    // Passed on through this object's own (user-interface) thread instead, they would take two
    // hops and could fall behind later signals of the worker: the last percentage after the
    // finish.
    connect(tar, &Tar::error, this, &InstallThread::error, Qt::DirectConnection);
    connect(tar, &Tar::status, this, &InstallThread::status, Qt::DirectConnection);
    connect(tar, &Tar::progress, this, &InstallThread::progress, Qt::DirectConnection);
    connect(tar, &Tar::cancelled, this, &InstallThread::cancelled, Qt::DirectConnection);
    // A tree copy goes on past a file that cannot be copied and still returns true; the worker
    // must know, so that it does not mark an incomplete installation as finished.
    connect(
            tar, &Tar::error, tar, [this] { errorReported = true; }, Qt::DirectConnection);
    connect(
            tar, &Tar::cancelled, tar, [this] { cancelReported = true; }, Qt::DirectConnection);
}

InstallThread::~InstallThread()
{
    stop();
}

void InstallThread::stop()
{
    tar->cancel();
    wait();
}

qint64 InstallThread::entriesDone() const
{
    return tar->entriesDone();
}

qint64 InstallThread::bytesDone() const
{
    return tar->bytesDone();
}

void InstallThread::run()
{
    emit status(tr("Examining source directory \"%1\"").arg(source));
    if (!entryExists(source)) {
        emit error(tr("Source directory \"%1\" does not exist.").arg(source));
        return;
    }

    const QString archivePath =
            source + QLatin1Char('/') + identityText(productIdentity.payloadArchiveName);
    if (entryExists(archivePath)) {
        archiveMode = true;
    } else if (!entryExists(source + QLatin1String("/bin/zuv"))) {
        emit error(tr("%1 installation files not found in \"%2\".")
                           .arg(identityText(productIdentity.productName), source));
        return;
    }

    emit status(tr("Creating destination directory \"%1\"").arg(destination));
    // Held open from here to the end: everything the installation writes or removes in the
    // destination goes through it, and the steps after the copy check that the path still leads
    // there. Whoever may write to a directory above could rename the destination meanwhile, and
    // put a link to another directory in its place.
    // Made and opened a component at a time, as mkdirRecursive() would make it, so that a link
    // on the way is judged as it is followed: one that another user could point elsewhere is
    // not followed at all.
    RefusedLink refused;
    heldDestination.reset(openDestination(destination, 0755, &refused));
    if (!refused.link.isEmpty()) {
        emit error(refused.holder.isEmpty()
                           ? tr("Destination \"%1\" cannot be used: \"%2\" is another user's "
                                "symbolic link.")
                                     .arg(destination, refused.link)
                           : tr("Destination \"%1\" cannot be used: the symbolic link \"%2\" "
                                "lies in \"%3\", which other users can change.")
                                     .arg(destination, refused.link, refused.holder));
        return;
    }
    if (!heldDestination.isOpen()) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        emit error(
                tr("Could not create destination directory \"%1\". %2").arg(destination, reason));
        return;
    }
    const int into = heldDestination.get();

    // The steps after the copy run the post-install script and register the file types that
    // this installation brings. Ones an earlier installation left behind (or anyone who could
    // write here put there) are not this installation's: they go before the copy, so that a
    // payload without them runs nothing. So does an earlier installation's marker: from here
    // on the tree is being replaced, and a copy that fails or is cancelled half-way must not
    // leave it looking finished.
    // A tree copied onto itself would lose those very files of the distribution, and every other
    // file would fail as a copy onto itself.
    struct stat from;
    struct stat to;
    if (!archiveMode && ::stat(QFile::encodeName(source).constData(), &from) == 0 &&
        ::fstat(into, &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino) {
        emit error(tr("Destination directory \"%1\" is the source directory.").arg(destination));
        return;
    }
    const QString marker = destination + QLatin1String("/.installed");

    emit status(tr("Counting files"));
    for (const char *consumed : {"post-install.sh", "hok-mime.xml", ".installed"})
        ::unlinkat(into, consumed, 0);
    const auto counted = [this](int count) {
        countedEntries.store(count, std::memory_order_relaxed);
        emit status(tr("Copying files"));
    };
    bool copied = false;
    if (archiveMode) {
        // Counted while it is extracted: an archive of anyone's is inflated twice, on two cores
        // at once. Everything is said as if the count had come first.
        copied = tar->countAndExtract(archivePath, destination, counted, into);
    } else {
        const int count = tar->countFiles(source);
        if (count == -1)
            return;
        counted(count);
        copied = tar->copyTree(source, destination, count, nullptr, into);
    }
    // tar has said why: an error or a cancellation. In tree mode a file that failed was reported
    // while the walk went on; the installation is then incomplete and is not marked finished.
    if (!copied || errorReported)
        return;
    // A cancel that came with the last entry, after extraction last looked: the copy is whole,
    // but the user asked to stop before anything was said to be finished.
    if (tar->isCancelRequested()) {
        cancelReported = true;
        emit cancelled();
        return;
    }

    if (entryExists(crayMarkerPath()))
        emit status(tr("Copying files for Cray XT system"));

    // The files are in the directory held; the path must lead there still, for the programs
    // checked below and for whatever the user is told is installed there.
    if (!leadsToDirectory(destination, into)) {
        emit error(tr("Destination \"%1\" was moved or replaced during the installation.")
                           .arg(destination));
        return;
    }
    if (!createMarker(into, ".installed")) {
        emit error(tr("Could not create \"%1\".").arg(marker));
        return;
    }

    const QString libexec = destination + QLatin1String("/libexec/");
    tar->libraryDependencies(libexec + identityText(productIdentity.backendExecutableName),
                             &missingLibraryNames);
    tar->libraryDependencies(libexec + QLatin1String("gdb"), &missingLibraryNames);
    // A cancel that stopped the listing (ldd can take long, or hang on what the payload put
    // beside its programs): the files are all there, but the user asked to stop, and the steps
    // that follow a finished installation (the post-install script among them) must not run.
    // Nor may the installation be marked finished when it is reported cancelled.
    if (tar->isCancelRequested()) {
        ::unlinkat(into, ".installed", 0);
        cancelReported = true;
        emit cancelled();
        return;
    }

    emit installerFinished();
}
