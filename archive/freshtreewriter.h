#ifndef FRESHTREEWRITER_H
#define FRESHTREEWRITER_H

// The fast writer of an extraction into a destination that was empty when it began; part of
// Tar's reading half, not of its interface.

#include "filedescriptor.h"
#include "orderedworkers.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

struct archive_entry;

// Writes the plain entries of an extraction (new regular files, directories and symbolic links
// at names that nothing else holds yet) through descriptors of the directories they go into,
// never following a symbolic link on the way, and leaves the rest to the caller's general
// writer: hard links, special files, sparse files, names with "..", names that exist already,
// and paths that meet a link or a file where a directory should be. Before it hands an entry
// back it has finished everything it was given, so that the general writer, with its guard
// against links on, sees the tree as the archive's order made it.
//
// Small files are gathered into batches and written on threads of their own, which is where an
// extraction of many small files spends its time (the creation of each file in the kernel);
// large ones are written on the calling thread while the payload's inflater works ahead. Every
// entry that has been given is written, also after a cancel: what the caller reported as done is
// on the disk when the extraction ends. Files and links are complete when given back; directories
// get their modes and times in finish(), once everything below them is written, as the general
// writer does.
//
// Modes follow the general writer's rules with permissions restored: a file gets the entry's
// mode less the set-user bit when the entry's owner is not the file's, and the set-group bit
// when the group differs; a directory gets the entry's mode as it is. Times are the entry's
// modification and access times; a missing one is the time the extraction began.
//
// A file that fails on a writing thread (a full disk) is noticed at a later entry, up to a few
// batches on: the failure is still the extraction's one outcome, and names that file.
//
// Used from one thread; the writing of batches happens on threads of its own.
class FreshTreeWriter
{
public:
    enum class Outcome { Taken, Declined, Failed };
    // What went wrong with an entry, in the words the caller composes its sentence from.
    struct Failure
    {
        enum class Step { Creating, Writing, Closing };
        Step step = Step::Creating;
        QByteArray name; // as stored in the archive
        QString reason;
    };

    // root is the destination's descriptor, base its path (for the texts of failures), umask
    // the file-creation mask. Ending without finish() abandons the entry under way and waits
    // for the rest.
    FreshTreeWriter(FileDescriptor root, const QByteArray &base, mode_t umask);
    ~FreshTreeWriter();
    FreshTreeWriter(const FreshTreeWriter &) = delete;
    FreshTreeWriter &operator=(const FreshTreeWriter &) = delete;

    // Starts an entry whose stored name is stored (not absolute, not naming the destination).
    // Declined: the caller writes it, after everything given so far has been written. Failed:
    // failure() says why. Taken: data() receives the contents of a regular file, then
    // finishEntry() completes it.
    Outcome begin(archive_entry *entry, const QByteArray &stored);
    bool data(const void *bytes, std::size_t size, std::int64_t offset);
    bool finishEntry();
    // The entry under way is not to be completed (a cancel, a damaged archive): a half-written
    // file goes, and everything given before it is written.
    void abandon();
    // Everything given is written, and the general writer may write anything anywhere: what
    // the caller does before it hands over a hard link, whose target must be on the disk.
    void makeWay();
    // Waits for everything given and gives the directories it made their modes and times;
    // false when an entry failed.
    bool finish();

    // Whether an entry written so far failed; the first failure noticed.
    bool failed();
    const Failure &failure() const { return first; }

private:
    struct File
    {
        std::shared_ptr<FileDescriptor> parent;
        QByteArray base;
        QByteArray stored;
        QByteArray normalized;
        QByteArray contents;
        std::int64_t size = 0;
        mode_t mode = 0;
        std::int64_t uid = 0;
        std::int64_t gid = 0;
        struct timespec times[2];
    };
    struct Batch
    {
        std::vector<File> files;
        std::size_t bytes = 0;
        bool failed = false;
        Failure failure;
    };
    struct Directory
    {
        QByteArray normalized;
        QByteArray stored;
        mode_t mode = 0;
        bool setTimes = true;
        struct timespec times[2];
    };

    void writeFile(File &file, Batch &batch) const;
    // The mode a file is created with: its own where the mask leaves it as it is (and no list
    // takes the mask's place), so that no change of mode follows; else one for its owner only.
    bool createdWithMode(const File &file) const
    {
        const mode_t mode = file.mode & 07777;
        return creationModes && (mode & ~mode_t(0777)) == 0 && (mode & mask) == 0;
    }
    mode_t creationMode(const File &file) const
    {
        return createdWithMode(file) ? file.mode & 0777 : 0600;
    }
    bool finishFile(int fd, const File &file, Failure *failure) const;
    // The directory that holds the components of name but the last, made where missing; null
    // with *decline set when the way meets anything but a directory, with failed() when the
    // system refuses.
    std::shared_ptr<FileDescriptor> openParent(const QList<QByteArray> &components,
                                               const QByteArray &normalized,
                                               const QByteArray &stored, bool *decline);
    void fillTimes(archive_entry *entry, struct timespec *times) const;
    Outcome decline();
    void forgetDirectories();
    void rememberDirectory(const QByteArray &normalized);
    // Gives the directory mode (and times, unless null) in finish(), after earlier listings.
    void deferAttributes(const QByteArray &normalized, const QByteArray &stored, mode_t mode,
                         const struct timespec *times);
    void send();
    // Takes back the batches that are written (the first one waited for when wait is set).
    void collect(bool wait);
    void waitForAll();
    bool fail(Failure::Step step, const QByteArray &stored, const QString &reason);
    bool failWithErrno(Failure::Step step, const QByteArray &stored, const char *what,
                       const QByteArray &path, int error);
    void setDirectoryAttributes();
    QByteArray pathOf(const QByteArray &normalized) const { return base + '/' + normalized; }

    const std::shared_ptr<FileDescriptor> root;
    const QByteArray base;
    const std::int64_t started;
    const mode_t mask;
    // Whether a mode that the mask leaves as it is can be given at creation: not where the
    // destination has a default access list, which replaces the mask for what is made below it.
    bool creationModes = false;
    bool finished = false;
    // Until the general writer has written anything, everything in the destination is this
    // writer's own: a name that exists is a directory it knows of, or a link or a file it made,
    // which a new file simply replaces. So a file needs no look at its name first.
    bool clean = true;
    QSet<QByteArray> knownDirectories;
    // Set by the first file a writing thread could not write; read by the threads only.
    mutable std::atomic<bool> writingFailed {false};
    std::unique_ptr<OrderedWorkers<Batch>> workers;
    std::shared_ptr<Batch> batch;
    // Names given to the workers and not yet seen written: a later entry of the same name, or
    // one below it, waits for them.
    QSet<QByteArray> inFlight;
    // The directories of the last entries, by their normalized names.
    QHash<QByteArray, std::shared_ptr<FileDescriptor>> directories;
    std::vector<Directory> fixups;

    // The entry under way.
    enum class Current { None, Buffered, Direct };
    Current current = Current::None;
    File file;
    FileDescriptor direct {-1};
    std::int64_t directEnd = 0;

    bool hasFailed = false;
    Failure first;
};

#endif // FRESHTREEWRITER_H
