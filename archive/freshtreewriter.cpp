#include "freshtreewriter.h"
#include "tar_p.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace TarInternal;

namespace {

// Files up to this size are gathered into batches for the writing threads; larger ones are
// written as they come, which keeps the memory held by batches small.
constexpr std::int64_t smallFile = 1 << 20;
// A batch goes to the writers when it holds this many files or bytes. Every file in flight
// holds its directory's descriptor, so the count also bounds the descriptors in use.
constexpr std::size_t batchFiles = 64;
constexpr std::size_t batchBytes = 1 << 20;
// Directory descriptors kept for the entries that follow.
constexpr int cachedDirectories = 64;
// Names longer or deeper than this go to the general writer: the way to them is walked and
// remembered one directory at a time, which costs the square of their depth. No installation
// holds such paths, and a small archive could hold many.
constexpr int longestName = 1024;
constexpr int deepestName = 128;
// The directories remembered so that files need no look at their names: past this many, the
// names are looked at instead, and memory stays bounded whatever the archive holds.
constexpr int rememberedDirectories = 65536;

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mode a restored file gets: the set-user and set-group bits only where the entry's owner
// and group are the file's, as the general writer keeps them. (It gives directories theirs as
// the entry has them.)
mode_t restoredMode(mode_t mode, std::int64_t uid, std::int64_t gid, int fd)
{
    mode &= 07777;
    if (mode & (S_ISUID | S_ISGID)) {
        struct stat status;
        if (::fstat(fd, &status) != 0) {
            mode &= ~mode_t(S_ISUID | S_ISGID);
        } else {
            if (std::int64_t(status.st_uid) != uid)
                mode &= ~mode_t(S_ISUID);
            if (std::int64_t(status.st_gid) != gid)
                mode &= ~mode_t(S_ISGID);
        }
    }
    return mode;
}

QString reasonWithErrno(const char *what, const QByteArray &path, int error)
{
    QString text = QString::fromLatin1(what);
    if (!path.isNull())
        text += QLatin1String(" '") + QFile::decodeName(path) + QLatin1Char('\'');
    return text + QLatin1String(": ") + systemErrorText(error);
}

// Creates a file for writing, never through a link. An earlier file or link of its name (a later
// entry of a name waits for the earlier one, so it is complete) is replaced, as the general
// writer replaces it; a directory is not removed. -1 with errno on a failure.
int createReplacing(int parent, const QByteArray &name, mode_t mode)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(parent, name.constData(), flags, mode);
    if (fd >= 0 || errno != EEXIST || ::unlinkat(parent, name.constData(), 0) != 0)
        return fd;
    return ::openat(parent, name.constData(), flags, mode);
}

} // namespace

FreshTreeWriter::FreshTreeWriter(FileDescriptor rootDescriptor, const QByteArray &base,
                                 mode_t umask)
    : root(std::make_shared<FileDescriptor>(std::move(rootDescriptor))),
      base(base),
      started(std::int64_t(std::time(nullptr))),
      mask(umask)
{
    // Directories made below inherit a default list from the destination, and nothing else
    // gives them one.
    creationModes = ::fgetxattr(root->get(), "system.posix_acl_default", nullptr, 0) < 0 &&
            (errno == ENODATA || errno == ENOTSUP);
    workers = std::make_unique<OrderedWorkers<Batch>>([this] {
        return [this](Batch &batch) {
            for (File &file : batch.files) {
                // The extraction ends at the first file that failed: nothing after it is
                // begun, so no later file is left behind empty or cut short.
                if (writingFailed.load(std::memory_order_relaxed)) {
                    file.contents = QByteArray();
                    file.parent.reset();
                    continue;
                }
                writeFile(file, batch);
            }
        };
    });
    batch = std::make_shared<Batch>();
}

FreshTreeWriter::~FreshTreeWriter()
{
    if (!finished) {
        abandon();
        finish();
    }
}

void FreshTreeWriter::fillTimes(archive_entry *entry, struct timespec *times) const
{
    times[0] = {time_t(started), 0};
    times[1] = {time_t(started), 0};
    if (archive_entry_atime_is_set(entry))
        times[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
    if (archive_entry_mtime_is_set(entry))
        times[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
}

bool FreshTreeWriter::fail(Failure::Step step, const QByteArray &stored, const QString &reason)
{
    if (!hasFailed) {
        hasFailed = true;
        first = {step, stored, reason};
    }
    return false;
}

bool FreshTreeWriter::failWithErrno(Failure::Step step, const QByteArray &stored, const char *what,
                                    const QByteArray &path, int error)
{
    return fail(step, stored, reasonWithErrno(what, path, error));
}

FreshTreeWriter::Outcome FreshTreeWriter::decline()
{
    makeWay();
    return Outcome::Declined;
}

void FreshTreeWriter::makeWay()
{
    // The general writer may replace what is there, a directory of the cache among it.
    waitForAll();
    directories.clear();
    forgetDirectories();
}

void FreshTreeWriter::forgetDirectories()
{
    clean = false;
    knownDirectories = QSet<QByteArray>();
}

FreshTreeWriter::Outcome FreshTreeWriter::begin(archive_entry *entry, const QByteArray &stored)
{
    current = Current::None;
    const mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
        return decline();
    if (type == AE_IFREG &&
        (archive_entry_sparse_count(entry) > 0 || !archive_entry_size_is_set(entry)))
        return decline();
    if (type == AE_IFLNK && !archive_entry_symlink(entry))
        return decline();
    if (stored.size() > longestName)
        return decline();
    const QList<QByteArray> components = nameComponents(stored);
    if (components.isEmpty() || components.size() > deepestName ||
        components.contains(QByteArrayLiteral("..")))
        return decline();
    // A component the file system cannot hold: the general writer says so, at this entry.
    for (const QByteArray &component : components)
        if (component.size() > NAME_MAX)
            return decline();
    const QByteArray normalized = components.join('/');
    // An earlier entry of the same name must be on the disk first: this one replaces it.
    if (inFlight.contains(normalized))
        waitForAll();

    bool declined = false;
    const std::shared_ptr<FileDescriptor> parent =
            openParent(components, normalized, stored, &declined);
    if (!parent)
        return declined ? decline() : Outcome::Failed;
    const QByteArray last = components.last();
    struct stat existing;
    if (type == AE_IFREG && clean) {
        // A file or a link it made is replaced by the writing thread; a directory is not for it.
        if (knownDirectories.contains(normalized))
            return decline();
    } else if (::fstatat(parent->get(), last.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (type != AE_IFDIR || !S_ISDIR(existing.st_mode))
            return decline();
        // A directory that is there already (made for an earlier entry, or listed before) takes
        // this entry's times now, as the general writer gives them: what is written into it
        // later moves its time again, and the first listing's times, given at the end, win.
        // Its mode comes at the end, after the earlier listing's. What was given before it is
        // in it first, as it would have been written first.
        waitForAll();
        struct timespec times[2];
        fillTimes(entry, times);
        const FileDescriptor fd(::openat(parent->get(), last.constData(), directoryFlags));
        if (!fd.isOpen())
            return decline();
        deferAttributes(normalized, stored, archive_entry_mode(entry), nullptr);
        if (::futimens(fd.get(), times) != 0) {
            failWithErrno(Failure::Step::Closing, stored, "Can't restore time", QByteArray(),
                          errno);
            return Outcome::Failed;
        }
        rememberDirectory(normalized);
        return Outcome::Taken;
    } else if (errno != ENOENT) {
        failWithErrno(Failure::Step::Creating, stored, "Can't stat", pathOf(normalized), errno);
        return Outcome::Failed;
    } else if (type == AE_IFDIR) {
        // Writable for its owner until everything below it is written.
        if (::mkdirat(parent->get(), last.constData(), 0700) != 0) {
            failWithErrno(Failure::Step::Creating, stored, "Can't create", pathOf(normalized),
                          errno);
            return Outcome::Failed;
        }
    }

    if (type == AE_IFDIR) {
        rememberDirectory(normalized);
        struct timespec times[2];
        fillTimes(entry, times);
        deferAttributes(normalized, stored, archive_entry_mode(entry), times);
        return Outcome::Taken;
    }
    if (type == AE_IFLNK) {
        struct timespec times[2];
        fillTimes(entry, times);
        if (::symlinkat(archive_entry_symlink(entry), parent->get(), last.constData()) != 0) {
            failWithErrno(Failure::Step::Creating, stored, "Can't create", pathOf(normalized),
                          errno);
            return Outcome::Failed;
        }
        // The link's own times; its target is not touched.
        if (::utimensat(parent->get(), last.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            failWithErrno(Failure::Step::Closing, stored, "Can't restore time", QByteArray(),
                          errno);
            return Outcome::Failed;
        }
        return Outcome::Taken;
    }

    file = File();
    file.parent = parent;
    file.base = last;
    file.stored = stored;
    file.normalized = normalized;
    file.size = archive_entry_size(entry);
    file.mode = archive_entry_mode(entry);
    file.uid = archive_entry_uid(entry);
    file.gid = archive_entry_gid(entry);
    fillTimes(entry, file.times);
    if (file.size <= smallFile) {
        file.contents.reserve(int(file.size));
        current = Current::Buffered;
        return Outcome::Taken;
    }
    direct.reset(createReplacing(parent->get(), last, creationMode(file)));
    if (!direct.isOpen()) {
        failWithErrno(Failure::Step::Creating, stored, "Can't create", pathOf(normalized), errno);
        return Outcome::Failed;
    }
    directEnd = 0;
    current = Current::Direct;
    return Outcome::Taken;
}

std::shared_ptr<FileDescriptor> FreshTreeWriter::openParent(const QList<QByteArray> &components,
                                                            const QByteArray &normalized,
                                                            const QByteArray &stored, bool *decline)
{
    *decline = false;
    if (components.size() == 1)
        return root;
    const auto cached = directories.constFind(normalized.left(normalized.lastIndexOf('/')));
    if (cached != directories.constEnd())
        return cached.value();

    std::shared_ptr<FileDescriptor> directory = root;
    QByteArray path;
    for (int i = 0; i + 1 < components.size(); ++i) {
        const QByteArray &component = components.at(i);
        if (i > 0)
            path += '/';
        path += component;
        const auto known = directories.constFind(path);
        if (known != directories.constEnd()) {
            directory = known.value();
            continue;
        }
        int fd = ::openat(directory->get(), component.constData(), directoryFlags);
        if (fd < 0 && errno == ENOENT) {
            // A file of this name may be on its way to the disk: the general writer decides what
            // becomes of the path then.
            if (inFlight.contains(path)) {
                *decline = true;
                return nullptr;
            }
            // A directory the archive does not list gets the general writer's default mode: the
            // mask's, kept searchable and writable for its owner, never writable for all.
            const mode_t implicitMode = ((0777 & ~mask) | 0700) & 0775;
            if (::mkdirat(directory->get(), component.constData(), implicitMode) != 0 &&
                errno != EEXIST) {
                failWithErrno(Failure::Step::Creating, stored, "Can't create", pathOf(path), errno);
                return nullptr;
            }
            fd = ::openat(directory->get(), component.constData(), directoryFlags);
        }
        if (fd < 0) {
            // A symbolic link or a file on the way: the general writer refuses the one and
            // replaces the other, as it always has.
            if (errno == ELOOP || errno == ENOTDIR) {
                *decline = true;
                return nullptr;
            }
            failWithErrno(Failure::Step::Creating, stored, "Can't open", pathOf(path), errno);
            return nullptr;
        }
        directory = std::make_shared<FileDescriptor>(fd);
        if (directories.size() >= cachedDirectories)
            directories.clear();
        directories.insert(path, directory);
        rememberDirectory(path);
    }
    return directory;
}

bool FreshTreeWriter::data(const void *bytes, std::size_t size, std::int64_t offset)
{
    const char *from = static_cast<const char *>(bytes);
    if (current == Current::Buffered) {
        // Blocks come in order and without holes (sparse entries are declined); more than the
        // stored size is no entry the reader gives.
        if (offset != file.contents.size() || offset + std::int64_t(size) > file.size)
            return fail(Failure::Step::Writing, file.stored, systemErrorText(EINVAL));
        file.contents.append(from, int(size));
        return true;
    }
    if (current != Current::Direct)
        return true;
    if (offset != directEnd || offset + std::int64_t(size) > file.size)
        return fail(Failure::Step::Writing, file.stored, systemErrorText(EINVAL));
    if (!writeAll(direct.get(), from, size))
        return fail(Failure::Step::Writing, file.stored, systemErrorText(errno));
    directEnd += std::int64_t(size);
    return true;
}

bool FreshTreeWriter::finishEntry()
{
    const Current was = current;
    current = Current::None;
    if (was == Current::Buffered) {
        // The stored size holds: a short entry is filled up with zeros, as on the disk.
        if (file.contents.size() < file.size)
            file.contents.append(QByteArray(int(file.size - file.contents.size()), '\0'));
        batch->bytes += std::size_t(file.contents.size());
        inFlight.insert(file.normalized);
        batch->files.push_back(std::move(file));
        if (batch->files.size() >= batchFiles || batch->bytes >= batchBytes)
            send();
        return true;
    }
    if (was != Current::Direct)
        return true;
    if (directEnd < file.size && ::ftruncate(direct.get(), file.size) != 0)
        return fail(Failure::Step::Writing, file.stored, systemErrorText(errno));
    Failure failure;
    const bool finishedFile = finishFile(direct.get(), file, &failure);
    if (!direct.close() && finishedFile)
        return failWithErrno(Failure::Step::Closing, file.stored, "Can't close",
                             pathOf(file.normalized), errno);
    if (!finishedFile)
        return fail(failure.step, failure.name, failure.reason);
    return true;
}

bool FreshTreeWriter::finishFile(int fd, const File &file, Failure *failure) const
{
    const mode_t mode = restoredMode(file.mode, file.uid, file.gid, fd);
    if (!createdWithMode(file) && ::fchmod(fd, mode) != 0) {
        *failure = {Failure::Step::Closing, file.stored,
                    reasonWithErrno("Can't set permissions", QByteArray(), errno)};
        return false;
    }
    if (::futimens(fd, file.times) != 0) {
        *failure = {Failure::Step::Closing, file.stored,
                    reasonWithErrno("Can't restore time", QByteArray(), errno)};
        return false;
    }
    return true;
}

void FreshTreeWriter::writeFile(File &file, Batch &batch) const
{
    // Runs on a writing thread: only the file and the batch are touched.
    Failure failure;
    bool written = false;
    FileDescriptor fd(createReplacing(file.parent->get(), file.base, creationMode(file)));
    const bool created = fd.isOpen();
    if (!created) {
        failure = {Failure::Step::Creating, file.stored,
                   reasonWithErrno("Can't create", pathOf(file.normalized), errno)};
    } else if (!file.contents.isEmpty() &&
               !writeAll(fd.get(), file.contents.constData(), std::size_t(file.contents.size()))) {
        failure = {Failure::Step::Writing, file.stored, systemErrorText(errno)};
    } else if (finishFile(fd.get(), file, &failure)) {
        written = true;
        if (!fd.close()) {
            written = false;
            failure = {Failure::Step::Closing, file.stored,
                       reasonWithErrno("Can't close", pathOf(file.normalized), errno)};
        }
    }
    if (!written) {
        // A file the disk could not take in full would look installed, empty or cut short.
        if (created)
            ::unlinkat(file.parent->get(), file.base.constData(), 0);
        writingFailed.store(true, std::memory_order_relaxed);
    }
    // The contents and the directory are not needed any more; the batch stays until collected.
    file.contents = QByteArray();
    file.parent.reset();
    if (!written && !batch.failed) {
        batch.failed = true;
        batch.failure = failure;
    }
}

void FreshTreeWriter::send()
{
    if (batch->files.empty())
        return;
    while (workers->pending() >= workers->bound())
        collect(true);
    workers->give(std::move(batch));
    batch = std::make_shared<Batch>();
    collect(false);
}

void FreshTreeWriter::collect(bool wait)
{
    for (std::shared_ptr<Batch> done = workers->take(wait); done; done = workers->take(false)) {
        for (const File &written : done->files)
            inFlight.remove(written.normalized);
        if (done->failed)
            fail(done->failure.step, done->failure.name, done->failure.reason);
    }
}

void FreshTreeWriter::waitForAll()
{
    send();
    while (workers->pending() > 0)
        collect(true);
}

bool FreshTreeWriter::failed()
{
    collect(false);
    return hasFailed;
}

void FreshTreeWriter::abandon()
{
    if (current == Current::Direct) {
        // Never completed to its stored size: it would look whole.
        direct.reset(-1);
        ::unlinkat(file.parent->get(), file.base.constData(), 0);
    }
    current = Current::None;
    waitForAll();
}

bool FreshTreeWriter::finish()
{
    finished = true;
    waitForAll();
    setDirectoryAttributes();
    return !hasFailed;
}

void FreshTreeWriter::deferAttributes(const QByteArray &normalized, const QByteArray &stored,
                                      mode_t mode, const struct timespec *times)
{
    Directory directory;
    directory.normalized = normalized;
    directory.stored = stored;
    directory.mode = mode;
    directory.setTimes = times != nullptr;
    if (times) {
        directory.times[0] = times[0];
        directory.times[1] = times[1];
    }
    fixups.push_back(std::move(directory));
}

void FreshTreeWriter::rememberDirectory(const QByteArray &normalized)
{
    if (!clean)
        return;
    if (knownDirectories.size() >= rememberedDirectories)
        forgetDirectories();
    else
        knownDirectories.insert(normalized);
}

void FreshTreeWriter::setDirectoryAttributes()
{
    // Deepest first, so that a directory that loses its owner's write permission has nothing
    // left to receive; a directory listed twice gets its later entry's attributes.
    std::stable_sort(fixups.begin(), fixups.end(), [](const Directory &a, const Directory &b) {
        return a.normalized > b.normalized;
    });
    for (const Directory &directory : fixups) {
        // Walked again without following links: the general writer may have replaced a
        // directory on the way since.
        FileDescriptor fd(::dup(root->get()));
        for (const QByteArray &component : directory.normalized.split('/')) {
            if (!fd.isOpen())
                break;
            fd.reset(::openat(fd.get(), component.constData(), directoryFlags));
        }
        if (!fd.isOpen())
            continue;
        if (::fchmod(fd.get(), directory.mode & 07777) != 0)
            failWithErrno(Failure::Step::Closing, directory.stored, "Can't set permissions",
                          QByteArray(), errno);
        else if (directory.setTimes && ::futimens(fd.get(), directory.times) != 0)
            failWithErrno(Failure::Step::Closing, directory.stored, "Can't restore time",
                          QByteArray(), errno);
    }
    fixups.clear();
}
