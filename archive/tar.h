#ifndef TAR_H
#define TAR_H

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <sys/types.h>
#include <utility>
#include <vector>

// What an archive is written from: pairs of a path on disk and the name to store it under. A
// null name stands for the path without its leading "/".
using ArchiveSources = QList<QPair<QString, QString>>;

// Moves files into an installation directory: counts and extracts tar archives (plain or
// gzip-compressed) and counts and copies unpacked trees, reporting each file through status(),
// the share done through progress(), a failure as one finished sentence through error(), and a
// noticed cancel() through cancelled(). Every operation runs synchronously on the calling
// thread; only cancel() may be called from another thread while one runs.
//
// An archive is untrusted input: extraction writes nothing outside the destination (absolute
// names, ".." components and paths through symbolic links are refused, hard links are made to
// files inside the destination). Once cancelled, the object stays cancelled.
class Tar : public QObject
{
    Q_OBJECT

public:
    explicit Tar(QObject *parent);

    // Number of entries in the archive, or -1 after an error() or cancelled().
    int countEntries(const QString &archive);
    // Extracts the archive below destination (the working directory when empty), with
    // permissions and modification times. total is countEntries()'s result; progress() reports
    // entries done against it. The first failure ends the extraction; what was written stays.
    // destinationDirectory, when given, is the destination held open since it was made: the
    // extraction goes into it, and fails when the path no longer leads to it. Otherwise the
    // destination is opened as the extraction begins.
    bool extract(const QString &archive, const QString &destination, int total,
                 int destinationDirectory = -1);
    // countEntries() and then extract(), with the same signals in the same order and the same
    // outcome, but overlapped: an archive that must be inflated to be counted (anyone's but our
    // own payload, whose index says) is counted on a thread of its own while it is extracted
    // here. What the extraction says meanwhile is held back until the count is known. counted,
    // when given, receives the count on this thread before any of the extraction is said. When
    // the count fails or is cancelled before it is known, what the extraction wrote is removed
    // through the destination's descriptor, as long as the path still leads to it (else an
    // error says that it was moved, and nothing is removed).
    bool countAndExtract(const QString &archive, const QString &destination,
                         const std::function<void(int)> &counted, int destinationDirectory = -1);
    // Called, when set, on the extracting thread just before countAndExtract() removes what it
    // wrote: lets a test change the destination at that moment.
    void setUndoHook(const std::function<void()> &hook) { undoHook = hook; }

    // Number of non-directory entries below directory, or -1 after cancelled().
    int countFiles(const QString &directory);
    // Copies the tree below source into destination. A file that cannot be copied is reported
    // and the walk goes on; a directory that cannot be created ends it with false. counter,
    // when given, is shared across calls so that progress() counts files against total.
    // Symbolic links are followed inside the tree; one that leads out of it is copied as a link
    // to where it leads (and counted as a file by countFiles()), never as what it leads to.
    // Everything below the destination is written through directory descriptors, never through
    // a link; destinationDirectory, when given, is the destination held open since it was made,
    // which the copy goes into whatever its path leads to by then.
    bool copyTree(const QString &source, const QString &destination, int total, int *counter,
                  int destinationDirectory = -1);
    // Copies one regular file's contents (links followed), its permissions (as rw or rwx for
    // all, less the file-creation mask, and never more for the group and others than the
    // source gives them) and its times in whole seconds. Anything else (a pipe, a device) is
    // refused, and a cancel ends the copy within a block.
    bool copyFile(const QString &source, const QString &destination);

    // The resolved paths of the shared libraries that ldd reports for file, in its order; the
    // names it cannot find are appended to missing when given. Emits nothing.
    QStringList libraryDependencies(const QString &file, QStringList *missing = nullptr) const;
    // Copies each resolved library of file to prefix followed by the library's file name (so a
    // directory prefix ends with "/"); failures are reported by copyFile() and the loop goes on.
    void copyWithDependencies(const QString &file, const QString &prefix);

    // Writes a tar archive in the pax format, gzip-compressed when asked, from sources in their
    // order; with a stub program (stub not null) the archive follows a copy of the stub, which
    // learns where its payload starts from its marker record, and the file is made executable.
    // A source that is a directory is stored with everything below it, under its name followed
    // by the path below it. counter, when given, is shared across calls like copyTree()'s; the
    // total is the number of sources. An existing file at the archive path is replaced; a
    // failed archive stays as far as it was written.
    bool createArchive(const QString &archivePath, const ArchiveSources &sources, bool gzip,
                       const QString &stub, int *counter = nullptr);
    // Copies the stub program to fd, with the payload offset (the stub's size) written into the
    // first marker record: the 8 bytes "MAGICx_P" at an offset that is a multiple of 16,
    // followed by 8 bytes that receive the offset, little-endian.
    bool writeSelfExtractingHeader(int fd, const QString &stub);
    // The files and symbolic links below directory, as paths that start with it, in the order of
    // the toolkit's case-insensitive listing; a link to a directory is listed, not entered.
    // Hidden names, broken links and special files are left out. A directory that cannot be
    // read is reported and the walk goes on. Empty after cancelled().
    QStringList listFiles(const QString &directory);

    // Whether cancel() has been called; true for good once it has.
    bool isCancelRequested() const { return cancelRequested; }

    // Entries extracted (the skipped entry for the destination itself included) or files copied,
    // and the bytes of contents written, since the object was made. Safe to read from any thread
    // while an operation runs: a display polls them at its own pace instead of taking a signal
    // for every block.
    qint64 entriesDone() const { return doneEntries.load(std::memory_order_relaxed); }
    qint64 bytesDone() const { return doneBytes.load(std::memory_order_relaxed); }

public Q_SLOTS:
    void cancel();

Q_SIGNALS:
    void cancelled();
    void error(QString error);
    void status(QString text);
    void progress(int progress);

private Q_SLOTS:
    void noteError(const QString &error);

private:
    // A directory's identity, so that a walk following symbolic links can tell a directory it
    // is already inside from a new one.
    using DirectoryId = std::pair<dev_t, ino_t>;

    struct Deferral;
    // extract() speaks through these: straight out, or held back while a count is pending.
    void settleCount();
    void reportStatus(const QString &text);
    void reportProgress(qint64 counter, int total);
    void reportError(const QString &text);
    void reportCancelled();
    bool heardEnough() const;

    enum class FileCopy { Copied, Failed, Cancelled };
    // copyFile(), telling a cancel (reported, the walk ends) from a failure (reported, the walk
    // goes on). The copy is name in directory; destination is its path, for the texts. In a
    // directory other than AT_FDCWD (a tree's copy) a symbolic link at the name is replaced by
    // the copy instead of written through; directory -1 stands for one that cannot be written.
    FileCopy copyOneFile(const QString &source, const QString &destination, int directory,
                         const QByteArray &name);
    // A tree's link source that leads out of the tree, made a link to target as name in directory
    // (-1: one that cannot be written); false after cancelled(), a failure reported.
    bool copyLinkOut(const QString &source, const QString &destination, const QString &target,
                     int directory, const QByteArray &name);
    int countFiles(const QString &directory, std::vector<DirectoryId> &ancestors);
    // Appends to files; false once cancelled() has been emitted.
    bool listFiles(const QString &directory, QStringList &files);
    // writeSelfExtractingHeader() that also tells where in the file the record was patched.
    bool writeSelfExtractingHeader(int fd, const QString &stub, quint64 *recordOffset);
    // Fills in the digest fields of a record that asks for them (selfextracting.h), once the
    // payload is complete; true when there was nothing to fill in.
    bool recordDigests(int fd, quint64 record, quint64 stubSize);
    // Where the walk writes a directory: at the top held already (held), or made there by its
    // path (parent -1); below, made as name in the directory parent.
    struct CopyPlace
    {
        int parent;
        QByteArray name;
        int held;
    };
    bool copyTree(const QString &source, const QString &destination, int total, int *counter,
                  std::vector<DirectoryId> &ancestors, const CopyPlace &place);

    QString lastError;
    std::atomic<bool> cancelRequested {false};
    std::atomic<qint64> doneEntries {0};
    std::atomic<qint64> doneBytes {0};
    // Set by countAndExtract() while its count runs.
    Deferral *deferral = nullptr;
    // The file-creation mask for the files of the tree being copied, or -1 outside a walk.
    int copyMask = -1;
    // The real path of the tree being counted or copied, empty outside a walk.
    QString treeRoot;
    std::function<void()> undoHook;
};

// Creates path and its missing parents with default permissions (less the file-creation mask).
// True when something exists at path afterwards, whatever its kind.
bool makePath(const QString &path);

// Whether one of the sources is stored from path.
bool containsSource(const ArchiveSources &sources, const QString &path);

// True when anything at all is at the path: a file, a directory, a device, or a symbolic link
// (dangling or not, since the link itself is not followed).
bool entryExists(const QString &path);

// True when the path names a regular file, symbolic links followed: something that can be read
// to its end without waiting, unlike a pipe, and that has an end, unlike a device.
bool isRegularFile(const QString &path);

#endif // TAR_H
