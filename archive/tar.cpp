#include "tar.h"
#include "freshtreewriter.h"
#include "parallelinflater.h"
#include "tar_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace TarInternal;

namespace {

// The disk writer of an extraction.
using DiskWriter = ArchiveWriter;

// Our own payload, opened for reading: null for anything else.
std::unique_ptr<ParallelInflater> openPayload(const QString &path)
{
    // Only a regular file is opened: opening a pipe would let its writer go on, and opening a
    // device can do something of its own (rewind a tape). The ordinary reader refuses both.
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    if (::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    FileDescriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return ParallelInflater::open(std::move(file));
}

// Our own payload says how many entries it holds. Whether it is right shows in extraction,
// which fails when the entries do not match it.
int indexedCount(const ParallelInflater &payload)
{
    return int(std::min<quint64>(payload.index().entries, std::numeric_limits<int>::max()));
}

la_ssize_t readPayload(archive *reader, void *data, const void **buffer)
{
    auto *inflater = static_cast<ParallelInflater *>(data);
    const char *bytes = nullptr;
    const std::int64_t size = inflater->read(&bytes);
    if (size < 0) {
        archive_set_error(reader, EINVAL, "%s", inflater->errorText().toLocal8Bit().constData());
        return ARCHIVE_FATAL;
    }
    *buffer = bytes;
    return la_ssize_t(size);
}

// A reader of the tar stream that the inflater gives, which outlives it.
ArchiveReader openPayloadReader(ParallelInflater *inflater, int *result)
{
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    *result = archive_read_open(reader.get(), inflater, nullptr, &readPayload, nullptr);
    return reader;
}

ArchiveReader openArchive(const QString &path, int *result)
{
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    const QByteArray name = QFile::encodeName(path);
    // Opening a pipe would wait for a writer for ever, with no cancel that could end the wait,
    // and a device has no end at all.
    struct stat st;
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        archive_set_error(reader.get(), EINVAL, "Not a regular file");
        *result = ARCHIVE_FATAL;
        return reader;
    }
    *result = archive_read_open_filename(reader.get(), name.constData(), blockSize);
    return reader;
}

// The directory below which extraction writes: the destination with every symbolic link and
// ".." resolved, in the local 8-bit encoding and without a trailing slash. The guard against
// writing through symbolic links looks at every component of the path it is given, so an
// unresolved link in the destination's own path (an /opt that points to another disk, say)
// would make it refuse every entry. Components that do not exist yet are kept as given; the
// writer creates them.
QByteArray extractionBase(const QString &destination)
{
    QString path = QDir::cleanPath(QDir::current().absoluteFilePath(
            destination.isEmpty() ? QStringLiteral(".") : destination));
    QString missing;
    for (;;) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty()) {
            path = canonical;
            break;
        }
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            break;
        missing.prepend(path.mid(slash));
        path.truncate(slash);
    }
    if (path == QLatin1String("/"))
        path.clear();
    return QFile::encodeName(path + missing);
}

// The file-creation mask, read without changing it: setting it to read it back, as umask()
// requires, would leave every other thread of the process without a mask for that moment.
mode_t currentUmask()
{
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned int mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return mode_t(mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// A stored name as the writer resolves it: without empty and "." components.
QByteArray normalizedName(const QByteArray &name)
{
    return nameComponents(name).join('/');
}

// Whether the directory held open has nothing in it: everything in it after an extraction is
// the extraction's own.
bool emptyDirectory(int directory)
{
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent *item = ::readdir(listing)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

// Whether path, its last component not followed, is still the directory held open as held:
// whoever may write to a directory above it could have renamed it and put another directory or
// a link in its place since it was opened.
bool namesDirectory(const QByteArray &path, const struct stat &held)
{
    struct stat now;
    return ::lstat(path.constData(), &now) == 0 && S_ISDIR(now.st_mode) &&
            now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Removes name in the directory parent, and everything below it when it is a directory, never
// following a symbolic link (what an archive made may lead anywhere) and never going into
// another file system than device (one mounted below the destination is not the extraction's).
// A directory that denies its owner reading or writing (as an archive may list one) is opened
// up first. True when the name is gone.
bool removeTree(int parent, const char *name, dev_t device)
{
    if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT)
        return true;
    struct stat status;
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_dev != device)
        return false;
    // Opened before its mode is touched, and opened up through the descriptor: the name, looked
    // up again, could be a link by then (another user may write to the destination), and the
    // mode would go to whatever it leads to.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // Closed to its owner: held by its name alone, opened up through that, then read.
        const FileDescriptor named(
                ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(named.get());
        if (named.isOpen() && ::chmod(self.constData(), 0700) == 0)
            fd = ::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISDIR(opened.st_mode) || opened.st_dev != device) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0700);
    DIR *listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return false;
    }
    // Names removed while the directory is read may make the reading skip others: it is read
    // again until a reading removes nothing.
    bool removedAll = true;
    for (bool removed = true; removed;) {
        removed = false;
        removedAll = true;
        ::rewinddir(listing);
        while (const dirent *item = ::readdir(listing)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            if (removeTree(fd, item->d_name, device))
                removed = true;
            else
                removedAll = false;
        }
    }
    ::closedir(listing);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && removedAll;
}

// Whether the name, or one of the directories on its way, is one of the links.
bool reachesLink(const QSet<QByteArray> &links, const QByteArray &name)
{
    const QByteArray normalized = normalizedName(name);
    for (int slash = normalized.indexOf('/'); slash >= 0;
         slash = normalized.indexOf('/', slash + 1))
        if (links.contains(normalized.left(slash)))
            return true;
    return links.contains(normalized);
}

} // namespace

bool entryExists(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

Tar::Tar(QObject *parent) : QObject(parent)
{
    connect(this, &Tar::error, this, &Tar::noteError);
}

void Tar::cancel()
{
    cancelRequested = true;
}

void Tar::noteError(const QString &error)
{
    lastError = error;
}

int Tar::countEntries(const QString &archivePath)
{
    if (cancelRequested) {
        emit cancelled();
        return -1;
    }
    if (const std::unique_ptr<ParallelInflater> payload = openPayload(archivePath))
        return indexedCount(*payload);
    int opened = ARCHIVE_OK;
    const ArchiveReader reader = openArchive(archivePath, &opened);
    if (opened != ARCHIVE_OK) {
        emit error(
                tr("Can't open \"%1\" for reading: %2.").arg(archivePath, errorText(reader.get())));
        return -1;
    }
    int count = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF)
            return count;
        // Warnings count as failures too: an archive we would only half trust is no archive.
        if (result != ARCHIVE_OK) {
            emit error(tr("Error reading \"%1\": %2.").arg(archivePath, errorText(reader.get())));
            return -1;
        }
        if (cancelRequested) {
            emit cancelled();
            return -1;
        }
        ++count;
    }
}

// What extract() says while the count it needs is still under way on another thread: held back
// in order, to be said once the count is known, so that every line and percentage comes as a
// count followed by an extraction would have made them.
struct Tar::Deferral
{
    struct Report
    {
        QString status; // null for a percentage
        qint64 counter = 0;
    };
    // The count's result: pending, failed (its error in countError), or the number.
    static constexpr int pending = -2;
    static constexpr int failed = -1;
    std::atomic<int> count {pending};
    QString countError;
    std::vector<Report> reports;
    // The total once known; extraction's outcome, held back until the count ends.
    int total = pending;
    QString extractionError;
    bool extractionCancelled = false;
    std::function<void(int)> counted;
    // The names directly in the destination that the extraction wrote or began to write.
    QSet<QByteArray> made;
    // A cancel was noticed before the count was known: with the count first, nothing would
    // have been written.
    bool cancelledWhileCounting = false;
};

bool Tar::extract(const QString &archivePath, const QString &destination, int total,
                  int destinationDirectory)
{
    if (cancelRequested) {
        reportCancelled();
        return false;
    }
    // The secure options refuse ".." components and any path that leads through a symbolic
    // link (one an earlier entry made, for instance); the last component may be a link, which
    // is replaced. Absolute names cannot be left to the writer, which only ever sees paths that
    // the destination has made absolute, so they are refused here, before that.
    //
    // The link guard inspects every component of every path, the destination's own included,
    // which makes extraction half as slow again. It can only matter where a link can be: so it
    // is on for every entry unless the destination is an existing empty directory, and then only
    // for an entry whose path (or hard-link target) passes through or ends at a link that an
    // earlier entry made. Everything else in a fresh destination was made by this extraction
    // as a real file or directory.
    constexpr int options =
            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    constexpr int guardedOptions = options | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    DiskWriter writer(archive_write_disk_new());
    archive_write_disk_set_options(writer.get(), guardedOptions);
    // Our own payload is inflated on every core; anything else is read as before.
    const std::unique_ptr<ParallelInflater> payload = openPayload(archivePath);
    int opened = ARCHIVE_OK;
    const ArchiveReader reader =
            payload ? openPayloadReader(payload.get(), &opened) : openArchive(archivePath, &opened);
    if (opened != ARCHIVE_OK) {
        reportError(
                tr("Can't open \"%1\" for reading: %2.").arg(archivePath, errorText(reader.get())));
        return false;
    }
    // A payload's index that promises other entries than there are is a damaged archive.
    quint64 seen = 0;
    const auto indexMismatch = [&] {
        reportError(
                tr("Error reading \"%1\": %2.").arg(archivePath, ParallelInflater::mismatchText()));
        return false;
    };
    const QByteArray base = extractionBase(destination);
    // The destination as it was when the installation made it, held for the whole extraction:
    // whoever may write to a directory above it could rename it, and put a link to anywhere in
    // its place, while it is written into.
    FileDescriptor ownDirectory(-1);
    int held = destinationDirectory;
    if (held < 0 && !base.isEmpty()) {
        ownDirectory.reset(
                ::open(base.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        held = ownDirectory.get();
    }
    struct stat heldStatus;
    const bool heldKnown = held >= 0 && ::fstat(held, &heldStatus) == 0;
    // The general writer goes by the path: it must still lead to the directory held.
    const auto moved = [&] {
        if (!heldKnown || namesDirectory(base, heldStatus))
            return false;
        reportError(tr("Destination \"%1\" was moved or replaced during the extraction.")
                            .arg(destination));
        return true;
    };
    if (moved())
        return false;
    // A destination that does not exist yet is no fresh one: the writer would make its missing
    // parents, unlinking whatever non-directory stood in their way, and only the guard stops it.
    const bool fresh = heldKnown && emptyDirectory(held);
    QSet<QByteArray> links;
    // Into a fresh destination, the plain entries are written through directory descriptors on
    // threads of their own; what that writer declines comes here, with the guard on.
    std::unique_ptr<FreshTreeWriter> fast;
    if (fresh && !base.isEmpty()) {
        FileDescriptor root(::fcntl(held, F_DUPFD_CLOEXEC, 0));
        // A destination that cannot be written into is left to the general writer, which says
        // so at the first entry; the fast one would find out on a writing thread, later.
        if (root.isOpen() && ::faccessat(root.get(), ".", W_OK | X_OK, AT_EACCESS) == 0)
            fast = std::make_unique<FreshTreeWriter>(std::move(root), base, currentUmask());
    }
    const auto fastFailure = [&] {
        const FreshTreeWriter::Failure &failure = fast->failure();
        const QString failedName = QFile::decodeName(failure.name);
        const QString failedTarget =
                destination.isEmpty() ? failedName : destination + QLatin1Char('/') + failedName;
        switch (failure.step) {
        case FreshTreeWriter::Failure::Step::Creating:
            reportError(tr("Error extracting \"%1\" to \"%2\": %3")
                                .arg(failedName, failedTarget, failure.reason));
            break;
        case FreshTreeWriter::Failure::Step::Writing:
            reportError(tr("Error writing \"%1\": %2").arg(failedTarget, failure.reason));
            break;
        case FreshTreeWriter::Failure::Step::Closing:
            reportError(tr("Error closing \"%1\": %2").arg(failedTarget, failure.reason));
            break;
        }
        return false;
    };
    // Both writers give the directories they made their attributes as they end. The general
    // writer goes first: the directories it makes in a fresh destination are the few that
    // replace something an earlier entry made, below the fast writer's as often as not, and a
    // directory closed to its owner by the one could no longer be reached by the other.
    bool writersEnded = false;
    const auto endWriters = [&] {
        writersEnded = true;
        if (!fast)
            return true;
        fast->abandon();
        archive_write_close(writer.get());
        return fast->finish();
    };
    const auto onExit = qScopeGuard([&] {
        if (!writersEnded)
            endWriters();
    });
    // Everything the fast writer was given is on the disk, with the directories' attributes.
    const auto complete = [&] { return endWriters() || fastFailure(); };
    // A failure of a file on its way to the disk is the outcome, even after a cancel: the
    // entry was reported done.
    const auto cancelledNow = [&] {
        if (fast) {
            fast->abandon();
            if (fast->failed())
                return fastFailure();
        }
        reportCancelled();
        return false;
    };

    qint64 counter = 100;
    for (;;) {
        archive_entry *entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) {
            if (!payload)
                return complete();
            // The tar stream ends before the payload does (the padding of its last record):
            // the rest is inflated too, so that every member's checksum and the stream's length
            // are checked, as a complete read of the file would check them. More than a block
            // or two of it is no padding, and a cancel is still a cancel.
            const char *rest = nullptr;
            std::int64_t got = 0;
            std::int64_t left = 2 * std::int64_t(GzipMembers::blockBytes);
            while ((got = payload->read(&rest)) > 0) {
                if (cancelRequested)
                    return cancelledNow();
                left -= got;
                if (left < 0)
                    return indexMismatch();
            }
            if (got < 0) {
                reportError(tr("Error reading \"%1\": %2.").arg(archivePath, payload->errorText()));
                return false;
            }
            return seen == payload->index().entries ? complete() : indexMismatch();
        }
        if (result != ARCHIVE_OK) {
            reportError(tr("Error reading \"%1\": %2.").arg(archivePath, errorText(reader.get())));
            return false;
        }
        // A count that failed or was cancelled is the outcome, and what was extracted goes:
        // nothing more is worth extracting.
        if (cancelRequested || (deferral && deferral->count.load() == Deferral::failed))
            return cancelledNow();
        if (fast && fast->failed())
            return fastFailure();
        // A hard link's target must be on the disk before it is looked at below.
        if (fast && archive_entry_hardlink(entry)) {
            fast->makeWay();
            if (fast->failed())
                return fastFailure();
        }
        if (payload && ++seen > payload->index().entries)
            return indexMismatch();

        // The stored name's bytes go to the disk as they are; decoding them and encoding them
        // back could change a name that is not valid in the local encoding.
        const QByteArray stored(archive_entry_pathname(entry));
        const QString name = QFile::decodeName(stored);
        const bool absolute = stored.startsWith('/');
        QString target = name;
        if (!destination.isEmpty() && !name.isEmpty() && !absolute)
            target = destination + QLatin1Char('/') + name;
        reportStatus(tr("Extracting \"%1\" to \"%2\"").arg(name, target));

        const mode_t type = archive_entry_filetype(entry);
        const bool namesDestination = !stored.isEmpty() && normalizedName(stored).isEmpty();
        QString refusal;
        if (absolute) {
            refusal = tr("Path is absolute");
        } else if (namesDestination && type != AE_IFDIR) {
            // "." or "./" as anything but a directory would replace the destination itself:
            // with a file, or with a link to anywhere, into which the installation goes on.
            refusal = tr("Path names the destination itself");
        } else if (type == AE_IFCHR || type == AE_IFBLK) {
            // As root the writer would make the node, and with it raw access to a disk or to
            // the kernel's memory for whoever may open it.
            refusal = tr("Entry is a device node");
        } else if (namesDestination) {
            // The destination itself, as a directory: it is there already, and its mode, owner
            // and times are the user's, not the archive's ("./" is the first entry of every
            // archive packed with "tar -C tree .", carrying the mode of the packer's directory).
            doneEntries.fetch_add(1, std::memory_order_relaxed);
            reportProgress(counter, total);
            counter += 100;
            continue;
        } else if (!stored.isEmpty()) {
            // Noted before anything is written: a failure half-way can leave the name behind.
            // Never "..", the destination's parent (the writer refuses such a name anyway).
            const QByteArray first = nameComponents(stored).constFirst();
            if (deferral && first != "..")
                deferral->made.insert(first);
            archive_entry_set_pathname(entry, QByteArray(base + '/' + stored).constData());
            // A hard link's target is a name stored in the same archive, so it lies below the
            // destination too; left as it is, it would name a file relative to the working
            // directory.
            if (const char *link = archive_entry_hardlink(entry)) {
                const QByteArray linkTarget(link);
                const QByteArray resolved = base + '/' + linkTarget;
                struct stat targetStatus;
                if (linkTarget.startsWith('/')) {
                    refusal = tr("Hard link target is absolute");
                } else if (::lstat(resolved.constData(), &targetStatus) == 0 &&
                           S_ISLNK(targetStatus.st_mode)) {
                    // link(2) does not follow the link it is given: the new name would be a second
                    // name of the symbolic link itself, and the writer, taking the entry for a
                    // file, would then give the link's target the entry's mode and times, outside
                    // the destination as well as in it.
                    refusal = tr("Hard link target is a symbolic link");
                } else {
                    archive_entry_set_hardlink(entry, resolved.constData());
                }
            }
        }
        bool taken = false;
        if (refusal.isEmpty() && fast) {
            const FreshTreeWriter::Outcome outcome = fast->begin(entry, stored);
            // Declining waits for what was given; a failure among it ends the extraction here.
            if (outcome == FreshTreeWriter::Outcome::Failed || fast->failed())
                return fastFailure();
            taken = outcome == FreshTreeWriter::Outcome::Taken;
        }
        if (refusal.isEmpty() && !taken) {
            const char *link = archive_entry_hardlink(entry);
            const bool guarded = !fresh || fast ||
                    (!links.isEmpty() &&
                     (reachesLink(links, stored) ||
                      (link && reachesLink(links, QByteArray(link).mid(base.size() + 1)))));
            archive_write_disk_set_options(writer.get(), guarded ? guardedOptions : options);
        }
        if (refusal.isEmpty() && !taken && moved())
            return false;
        if (!refusal.isEmpty() ||
            (!taken && archive_write_header(writer.get(), entry) != ARCHIVE_OK)) {
            if (refusal.isEmpty())
                refusal = errorWithReason(writer.get());
            reportError(tr("Error extracting \"%1\" to \"%2\": %3").arg(name, target, refusal));
            return false;
        }

        // The writer would complete the file to its stored size with zeros when it closes: a
        // half entry would look whole. It goes, as a half-copied file does.
        const auto dropHalfEntry = [&] {
            if (taken) {
                fast->abandon();
            } else {
                archive_write_finish_entry(writer.get());
                if (type == AE_IFREG)
                    ::unlink(archive_entry_pathname(entry));
            }
        };
        for (;;) {
            // A large entry is no reason to keep a cancelled installation waiting: the cancel
            // ends it within a block, as a tree copy's does.
            if (cancelRequested) {
                dropHalfEntry();
                return cancelledNow();
            }
            const void *buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(reader.get(), &buffer, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK) {
                // A damaged or truncated archive leaves no entry that looks whole either.
                dropHalfEntry();
                reportError(tr("Error reading \"%1\" from \"%2\": %3")
                                    .arg(name, archivePath, errorText(reader.get())));
                return false;
            }
            if (taken) {
                if (!fast->data(buffer, size, offset))
                    return fastFailure();
                doneBytes.fetch_add(qint64(size), std::memory_order_relaxed);
                continue;
            }
            // The offset carries the holes of a sparse entry over to the disk.
            if (archive_write_data_block(writer.get(), buffer, size, offset) != ARCHIVE_OK) {
                const QString reason = errorWithReason(writer.get());
                // A full disk leaves no file that looks whole either.
                dropHalfEntry();
                reportError(tr("Error writing \"%1\": %2").arg(target, reason));
                return false;
            }
            doneBytes.fetch_add(qint64(size), std::memory_order_relaxed);
        }
        if (taken && !fast->finishEntry())
            return fastFailure();
        if (!taken && archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            reportError(tr("Error closing \"%1\": %2").arg(target, errorWithReason(writer.get())));
            return false;
        }
        // Every name by which a later entry could reach a symbolic link must be known. Links
        // come into a fresh destination only as link entries: a hard link to one, which would
        // be a second name of the link, is refused above.
        if (type == AE_IFLNK)
            links.insert(normalizedName(stored));
        doneEntries.fetch_add(1, std::memory_order_relaxed);
        reportProgress(counter, total);
        counter += 100;
    }
}

void Tar::settleCount()
{
    if (!deferral || deferral->total != Deferral::pending)
        return;
    const int count = deferral->count.load();
    if (count < 0)
        return;
    deferral->total = count;
    if (deferral->counted)
        deferral->counted(count);
    // The reports leave the deferral first: a receiver may cancel, which changes nothing here.
    const std::vector<Deferral::Report> reports = std::move(deferral->reports);
    deferral->reports.clear();
    for (const Deferral::Report &report : reports) {
        // A receiver that cancelled has heard enough: a count followed by an extraction would
        // have stopped at the entry it was told of.
        if (cancelRequested)
            break;
        if (!report.status.isNull())
            emit status(report.status);
        else if (count > 0)
            emit progress(int(report.counter / count));
    }
}

void Tar::reportStatus(const QString &text)
{
    settleCount();
    if (deferral && deferral->total == Deferral::pending)
        deferral->reports.push_back({text, 0});
    else if (!heardEnough())
        emit status(text);
}

bool Tar::heardEnough() const
{
    // A receiver of what was held back cancelled: a count followed by an extraction would have
    // stopped at the entry it was told of, and said nothing of the one under way now.
    return deferral && cancelRequested;
}

void Tar::reportProgress(qint64 counter, int total)
{
    settleCount();
    if (deferral) {
        if (deferral->total == Deferral::pending)
            deferral->reports.push_back({QString(), counter});
        else if (deferral->total > 0 && !heardEnough())
            emit progress(int(counter / deferral->total));
        return;
    }
    if (total > 0)
        emit progress(int(counter / total));
}

void Tar::reportError(const QString &text)
{
    if (deferral)
        deferral->extractionError = text;
    else
        emit error(text);
}

void Tar::reportCancelled()
{
    if (deferral) {
        deferral->extractionCancelled = true;
        if (deferral->count.load() == Deferral::pending)
            deferral->cancelledWhileCounting = true;
    } else
        emit cancelled();
}

bool Tar::countAndExtract(const QString &archivePath, const QString &destination,
                          const std::function<void(int)> &counted, int destinationDirectory)
{
    // The destination is held from here to the end, the undo included: a path looked up again
    // could lead elsewhere by then.
    const QByteArray base = extractionBase(destination);
    FileDescriptor ownDirectory(-1);
    int directory = destinationDirectory;
    if (directory < 0 && !base.isEmpty()) {
        ownDirectory.reset(
                ::open(base.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        directory = ownDirectory.get();
    }
    const auto sequential = [&](int count) {
        if (count == -1)
            return false;
        if (counted)
            counted(count);
        return extract(archivePath, destination, count, directory);
    };
    if (cancelRequested)
        return sequential(countEntries(archivePath));
    // Our own payload is counted from its index at once; nothing to overlap.
    if (const std::unique_ptr<ParallelInflater> payload = openPayload(archivePath))
        return sequential(indexedCount(*payload));
    // A count that fails ends the installation before anything is written. Overlapped, what
    // the extraction wrote meanwhile is removed then, which only an empty destination allows:
    // elsewhere it would have replaced the destination's own files. (A missing destination
    // would be made with its parents; the root directory is never an empty one.)
    struct stat directoryStatus;
    if (directory < 0 || ::fstat(directory, &directoryStatus) != 0 ||
        !namesDirectory(base, directoryStatus) || !emptyDirectory(directory))
        return sequential(countEntries(archivePath));

    // The count inflates the whole archive, as the extraction does after it: on a second core
    // the two overlap, and the extraction no longer waits for a pass of its own.
    Deferral held;
    held.counted = counted;
    Tar counter(nullptr);
    connect(
            &counter, &Tar::error, &counter,
            [&held](const QString &text) { held.countError = text; }, Qt::DirectConnection);
    std::thread counting;
    try {
        counting = std::thread([&counter, &held, archivePath] {
            const int count = counter.countEntries(archivePath);
            held.count.store(count < 0 ? Deferral::failed : count);
        });
    } catch (const std::system_error &) {
        // No thread to be had (one core's quota, a process limit): one after the other.
        return sequential(countEntries(archivePath));
    }
    deferral = &held;
    const bool extracted = extract(archivePath, destination, Deferral::pending, directory);
    // The count's outcome decides what is said first, as it did when it came first.
    while (held.count.load() == Deferral::pending) {
        if (cancelRequested) {
            held.cancelledWhileCounting = true;
            counter.cancel();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    counting.join();
    deferral = nullptr;
    const int count = held.count.load();
    if (count == Deferral::failed || held.cancelledWhileCounting) {
        // Cancelled while counting, or the count's own failure, which a count before the
        // extraction would have reported before anything else.
        const bool countFailed =
                count == Deferral::failed && !cancelRequested && !held.countError.isNull();
        if (undoHook)
            undoHook();
        // The destination goes back to what it was before the copy, empty: with the count
        // first, nothing would have been written. Only where it still is: moved away, with
        // something else in its place, it is no longer the installation's to clean, and what
        // stands there now is never touched.
        if (!namesDirectory(base, directoryStatus)) {
            const QString left =
                    tr("The files extracted meanwhile were not removed: the destination \"%1\" "
                       "was moved or replaced during the extraction.")
                            .arg(destination);
            emit error(countFailed ? held.countError + QLatin1Char(' ') + left
                                   : tr("Cancelled. %1").arg(left));
            return false;
        }
        for (const QByteArray &name : qAsConst(held.made))
            removeTree(directory, name.constData(), directoryStatus.st_dev);
        if (countFailed)
            emit error(held.countError);
        else
            emit cancelled();
        return false;
    }
    // Whatever is still held goes out, then the extraction's own outcome.
    deferral = &held;
    settleCount();
    deferral = nullptr;
    if (!held.extractionError.isNull()) {
        emit error(held.extractionError);
        return false;
    }
    // Cancelled by a receiver of what was held back, after the extraction itself had ended.
    if (held.extractionCancelled || cancelRequested) {
        emit cancelled();
        return false;
    }
    return extracted;
}

int Tar::countFiles(const QString &directory)
{
    std::vector<DirectoryId> ancestors;
    struct stat st;
    if (::stat(QFile::encodeName(directory).constData(), &st) == 0)
        ancestors.emplace_back(st.st_dev, st.st_ino);
    treeRoot = QFileInfo(directory).canonicalFilePath();
    const int count = countFiles(directory, ancestors);
    treeRoot.clear();
    return count;
}

namespace {

// Whether the listed entry is a symbolic link that leads out of the tree whose real path is
// root: a tree's copy makes such a link a link again, to where it leads, rather than a copy of
// what lies outside (a file that only its owner may read would become one that anyone may,
// and the steps after the copy would take it for the installation's own).
bool leadsOutOf(const QString &root, const QFileInfo &info)
{
    if (!info.isSymLink() || root.isEmpty())
        return false;
    const QString target = info.canonicalFilePath();
    return target != root &&
            !target.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

// Whether the walk should go into the directory at path: not when it is one that the walk is
// already inside (a link back to an ancestor would otherwise lead to an endless descent) or
// one it must stay out of. A new directory is added to ancestors.
bool enterDirectory(const QString &path, std::vector<std::pair<dev_t, ino_t>> &ancestors)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return true;
    const std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end())
        return false;
    ancestors.push_back(id);
    return true;
}

} // namespace

int Tar::countFiles(const QString &directory, std::vector<DirectoryId> &ancestors)
{
    if (cancelRequested) {
        emit cancelled();
        return -1;
    }
    int count = 0;
    const QFileInfoList entries = listing(directory);
    for (const QFileInfo &info : entries) {
        if (cancelRequested) {
            emit cancelled();
            return -1;
        }
        const QString path = directory + QLatin1Char('/') + info.fileName();
        if (!info.isDir() || leadsOutOf(treeRoot, info)) {
            ++count;
            continue;
        }
        if (!enterDirectory(path, ancestors))
            continue;
        const int below = countFiles(path, ancestors);
        ancestors.pop_back();
        if (below == -1)
            return -1;
        count += below;
    }
    return count;
}

namespace {

// The directory name in parent, made where it is missing, opened without following a link: a
// link already at the name (an earlier installation's payload may have put it there) would lead
// the copy anywhere, so it is replaced, as extraction replaces one. -1 with errno set when that
// cannot be done; ENOTDIR when something else than a directory stands at the name.
int openDirectoryMade(int parent, const QByteArray &name)
{
    struct stat st;
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        ::unlinkat(parent, name.constData(), 0);
    // Someone else may make it between the look and here; what counts is that it is there.
    if (::mkdirat(parent, name.constData(), 0777) != 0 && errno != EEXIST)
        return -1;
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

bool Tar::copyTree(const QString &source, const QString &destination, int total, int *counter,
                   int destinationDirectory)
{
    std::vector<DirectoryId> ancestors;
    enterDirectory(source, ancestors);
    // Reading the mask costs as much as copying a small file, so a walk reads it once.
    copyMask = int(currentUmask());
    treeRoot = QFileInfo(source).canonicalFilePath();
    const bool copied = copyTree(source, destination, total, counter, ancestors,
                                 {-1, QByteArray(), destinationDirectory});
    treeRoot.clear();
    copyMask = -1;
    return copied;
}

bool Tar::copyTree(const QString &source, const QString &destination, int total, int *counter,
                   std::vector<DirectoryId> &ancestors, const CopyPlace &place)
{
    if (cancelRequested) {
        emit cancelled();
        return false;
    }
    emit status(tr("Creating directory \"%1\"").arg(destination));
    // Everything below is written through the directory's descriptor: a name on the way that
    // changed meanwhile (the destination renamed by whoever may write to its parent, and a link
    // put in its place) leads nowhere else. Only the top-level destination goes by its path,
    // when it is not held already: it is the user's choice and may be a link.
    FileDescriptor made(-1);
    int into = place.held;
    bool writable = true;
    if (into < 0) {
        if (place.parent < 0) {
            if (!makePath(destination)) {
                emit error(tr("Could not create directory \"%1\".").arg(destination));
                return false;
            }
            made.reset(::open(QFile::encodeName(destination).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else {
            made.reset(openDirectoryMade(place.parent, place.name));
        }
        // Something else than a directory at the name: each file below is reported as one that
        // cannot be written, and the first directory below ends the walk.
        if (!made.isOpen() && errno != ENOTDIR) {
            emit error(tr("Could not create directory \"%1\".").arg(destination));
            return false;
        }
        into = made.get();
        writable = made.isOpen();
    }
    // A destination inside the source would otherwise be listed and copied into itself, deeper
    // at every level. The top level's own destination is kept out for the whole walk.
    struct stat intoStatus;
    if (place.parent < 0 && writable && ::fstat(into, &intoStatus) == 0 &&
        std::find(ancestors.begin(), ancestors.end(),
                  DirectoryId(intoStatus.st_dev, intoStatus.st_ino)) == ancestors.end())
        ancestors.emplace_back(intoStatus.st_dev, intoStatus.st_ino);

    int localCounter = 0;
    if (!counter)
        counter = &localCounter;

    // Like a file that cannot be read: reported, and the rest of the tree is still copied.
    if (!readableDirectory(source)) {
        emit error(tr("Can't read directory \"%1\".").arg(source));
        return true;
    }
    const QFileInfoList entries = listing(source);
    for (const QFileInfo &info : entries) {
        if (cancelRequested) {
            emit cancelled();
            return false;
        }
        const QString from = source + QLatin1Char('/') + info.fileName();
        const QString to = destination + QLatin1Char('/') + info.fileName();
        const QByteArray name = QFile::encodeName(info.fileName());
        if (leadsOutOf(treeRoot, info)) {
            if (!copyLinkOut(from, to, info.canonicalFilePath(), writable ? into : -1, name))
                return false;
            doneEntries.fetch_add(1, std::memory_order_relaxed);
            ++*counter;
            if (total > 0)
                emit progress(int(qint64(*counter) * 100 / total));
            continue;
        }
        if (info.isDir()) {
            if (!enterDirectory(from, ancestors))
                continue;
            bool copied = false;
            if (writable) {
                copied = copyTree(from, to, total, counter, ancestors, {into, name, -1});
            } else {
                emit status(tr("Creating directory \"%1\"").arg(to));
                emit error(tr("Could not create directory \"%1\".").arg(to));
            }
            ancestors.pop_back();
            if (!copied)
                return false;
            continue;
        }
        // A file that fails has been reported; the rest of the tree is still worth copying.
        if (copyOneFile(from, to, writable ? into : -1, name) == FileCopy::Cancelled)
            return false;
        doneEntries.fetch_add(1, std::memory_order_relaxed);
        ++*counter;
        if (total > 0)
            emit progress(int(qint64(*counter) * 100 / total));
    }
    return true;
}

bool Tar::copyLinkOut(const QString &source, const QString &destination, const QString &target,
                      int directory, const QByteArray &name)
{
    if (cancelRequested) {
        emit cancelled();
        return false;
    }
    emit status(tr("Copying \"%1\" to \"%2\"")
                        .arg(QFileInfo(source).fileName(), QFileInfo(destination).path()));
    const QByteArray text = QFile::encodeName(target);
    bool made = directory >= 0 && ::symlinkat(text.constData(), directory, name.constData()) == 0;
    // What stands at the name (an earlier installation's file or link) is replaced; a directory
    // is not.
    struct stat existing;
    if (!made && directory >= 0 && errno == EEXIST &&
        ::fstatat(directory, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(existing.st_mode) && ::unlinkat(directory, name.constData(), 0) == 0)
        made = ::symlinkat(text.constData(), directory, name.constData()) == 0;
    if (!made)
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
    return true;
}

bool Tar::copyFile(const QString &source, const QString &destination)
{
    return copyOneFile(source, destination, AT_FDCWD, QFile::encodeName(destination)) ==
            FileCopy::Copied;
}

namespace {

// Opens path (in directory) without blocking on a pipe that nobody writes to or reads from. The
// flag makes no difference to the reads and writes of a regular file; anything else is made
// blocking again before it is used.
int openWithoutWaiting(const QByteArray &path, int flags, mode_t mode = 0, int directory = AT_FDCWD)
{
    return ::openat(directory, path.constData(), flags | O_NONBLOCK | O_CLOEXEC, mode);
}

void makeBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

} // namespace

Tar::FileCopy Tar::copyOneFile(const QString &source, const QString &destination, int directory,
                               const QByteArray &name)
{
    if (cancelRequested) {
        emit cancelled();
        return FileCopy::Cancelled;
    }
    emit status(tr("Copying \"%1\" to \"%2\"")
                        .arg(QFileInfo(source).fileName(), QFileInfo(destination).path()));

    FileDescriptor in(openWithoutWaiting(QFile::encodeName(source), O_RDONLY));
    if (!in.isOpen()) {
        emit error(tr("Can't open \"%1\" for reading.").arg(source));
        return FileCopy::Failed;
    }
    // The source's attributes come from the open file, which is the one that is read whatever
    // happens to its path meanwhile.
    struct stat info;
    if (::fstat(in.get(), &info) != 0) {
        emit error(tr("Error reading file information for \"%1\".").arg(source));
        return FileCopy::Failed;
    }
    // Only a regular file has contents to copy: a pipe would wait for a writer for ever, a
    // device such as /dev/zero would fill the disk.
    if (!S_ISREG(info.st_mode)) {
        emit error(tr("Can't copy \"%1\": it is not a regular file.").arg(source));
        return FileCopy::Failed;
    }
    // In a tree's copy the name is one in the directory being written, whose link is replaced
    // rather than written through; a single file's copy goes by its path, links and all.
    const bool replaceLinks = directory != AT_FDCWD;
    if (directory == -1) {
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
        return FileCopy::Failed;
    }
    const QByteArray &target = name;
    // A new file cannot be the source. An existing one is truncated only once it is known not to
    // be the source itself (under another name, perhaps), which would be lost.
    const int create = O_WRONLY | O_CREAT | O_EXCL;
    FileDescriptor out(openWithoutWaiting(target, create, 0666, directory));
    struct stat existing;
    if (!out.isOpen() && errno == EEXIST && replaceLinks &&
        ::fstatat(directory, target.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(existing.st_mode) && ::unlinkat(directory, target.constData(), 0) == 0)
        out.reset(openWithoutWaiting(target, create, 0666, directory));
    const bool created = out.isOpen();
    if (!out.isOpen() && errno == EEXIST) {
        out.reset(openWithoutWaiting(target, O_WRONLY | (replaceLinks ? O_NOFOLLOW : 0), 0,
                                     directory));
        if (out.isOpen() &&
            (::fstat(out.get(), &existing) != 0 ||
             (existing.st_dev == info.st_dev && existing.st_ino == info.st_ino) ||
             (S_ISREG(existing.st_mode) && ::ftruncate(out.get(), 0) != 0)))
            out.reset(-1);
        else if (out.isOpen() && !S_ISREG(existing.st_mode))
            makeBlocking(out.get());
    }
    if (!out.isOpen()) {
        emit error(tr("Can't open \"%1\" for writing.").arg(destination));
        return FileCopy::Failed;
    }

    char buffer[blockSize];
    for (;;) {
        // A large file is no reason to keep a cancelled installation waiting.
        if (cancelRequested) {
            // Half a file is no file: one this call made goes again.
            if (created)
                ::unlinkat(directory, target.constData(), 0);
            emit cancelled();
            return FileCopy::Cancelled;
        }
        const ssize_t got = readBlock(in.get(), buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            emit error(tr("Error reading from \"%1\".").arg(source));
            return FileCopy::Failed;
        }
        if (!writeAll(out.get(), buffer, size_t(got))) {
            emit error(tr("Error writing to \"%1\".").arg(destination));
            return FileCopy::Failed;
        }
        doneBytes.fetch_add(got, std::memory_order_relaxed);
    }

    // Never more for the group and others than the source gave them: a file only its owner may
    // read stays so. (The copy's owner is the one copying, who may change its mode anyway.)
    const mode_t mode = ((info.st_mode & S_IXUSR) ? 0777 : 0666) & ((info.st_mode & 077) | 0700);
    const mode_t mask = copyMask >= 0 ? mode_t(copyMask) : currentUmask();
    if (::fchmod(out.get(), mode & ~mask) != 0) {
        emit error(tr("Error changing permissions on \"%1\".").arg(destination));
        return FileCopy::Failed;
    }
    const timespec times[2] = {{info.st_atim.tv_sec, 0}, {info.st_mtim.tv_sec, 0}};
    if (::futimens(out.get(), times) != 0) {
        emit error(tr("Error changing timestamps on \"%1\".").arg(destination));
        return FileCopy::Failed;
    }
    if (!out.close()) {
        emit error(tr("Error writing to \"%1\".").arg(destination));
        return FileCopy::Failed;
    }
    return FileCopy::Copied;
}

bool makePath(const QString &path)
{
    const QString cleaned = QDir::cleanPath(path);
    if (cleaned.isEmpty())
        return false;
    if (entryExists(cleaned))
        return true;
    const QFileInfo info(cleaned);
    if (!makePath(info.path()))
        return false;
    // Someone else may create it between the check and here; what counts is that it is there.
    return QDir(info.path()).mkdir(info.fileName()) || info.dir().exists(info.fileName());
}
