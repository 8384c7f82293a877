#ifndef TAR_P_H
#define TAR_P_H

// Pieces shared by the reading and the writing half of Tar; not part of its interface.

#include <QDir>
#include <QFile>
#include <QFileInfoList>
#include <QString>

#include "filedescriptor.h"

#include <archive.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <unistd.h>

namespace TarInternal {

using ::FileDescriptor;

// Files and archives move in blocks of this size; memory use does not grow with their size.
constexpr int blockSize = 4096;

struct ReaderFree
{
    // Freeing a reader closes it first.
    void operator()(archive *reader) const { archive_read_free(reader); }
};
struct WriterFree
{
    // Freeing a writer closes it first: that completes an archive, and a disk writer gives its
    // directories their final permissions and times then (they stay writable while entries are
    // written into them). A caller that needs to know whether closing worked closes first.
    void operator()(archive *writer) const { archive_write_free(writer); }
};
using ArchiveReader = std::unique_ptr<archive, ReaderFree>;
using ArchiveWriter = std::unique_ptr<archive, WriterFree>;

// Reads until the buffer is full or the file ends: a read may return less (after a signal, from
// a pipe), and callers rely on every block but the last being whole (the marker search in a
// stub, for one). -1 on an error.
inline ssize_t readBlock(int fd, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += size_t(got);
    }
    return ssize_t(done);
}

// Writes all of the buffer; a write may take part of it (a pipe, a signal), and only a write
// that takes nothing is a failure. A write that blocks (a pipe nobody reads) can only be left
// through a signal: when stop is set by then, the write gives up with ECANCELED. (A signal
// that comes between the look at stop and the write is not noticed until the write returns.)
inline bool writeAll(int fd, const char *buffer, size_t size,
                     const std::atomic<bool> *stop = nullptr)
{
    bool interrupted = false;
    for (size_t done = 0; done < size;) {
        // Looked at only after a write that was cut short, which an interrupted write is: it
        // fails, or returns the part it took. A cancel alone does not stop a write that works,
        // so that an archive cancelled between files can still be completed.
        if (interrupted && stop && stop->load()) {
            errno = ECANCELED;
            return false;
        }
        const ssize_t put = ::write(fd, buffer + done, size - done);
        interrupted = (put < 0 && errno == EINTR) || (put > 0 && size_t(put) < size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += size_t(put);
    }
    return true;
}

// A stored name's components as the disk writers resolve it: without empty and "." ones.
inline QList<QByteArray> nameComponents(const QByteArray &name)
{
    QList<QByteArray> components;
    for (const QByteArray &component : name.split('/'))
        if (!component.isEmpty() && component != ".")
            components.append(component);
    return components;
}

// The reason a reader or writer gives for its last failure.
inline QString errorText(archive *a)
{
    return QString::fromLocal8Bit(archive_error_string(a));
}

inline QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The reader's or writer's reason, with the system's reason added where libarchive names only
// the step that failed ("Write error", "Cannot stat"): a full disk and a missing file should say
// so. Its own codes for format and usage errors are no system reasons.
inline QString errorWithReason(archive *a)
{
    QString text = errorText(a);
    const int code = archive_errno(a);
    if (code > 0 && code != EILSEQ && code != EINVAL) {
        const QString reason = systemErrorText(code);
        if (!text.contains(reason))
            text += QLatin1String(": ") + reason;
    }
    return text;
}

// The toolkit's default listing without "." and "..": files and directories, links resolved,
// sorted by name without regard to case; hidden names, broken links and special files are left
// out.
inline QFileInfoList listing(const QString &directory)
{
    return QDir(directory, QString(), QDir::Name | QDir::IgnoreCase,
                QDir::AllEntries | QDir::NoDotAndDotDot)
            .entryInfoList();
}

// Whether the directory can be listed. The toolkit's listing of a directory it cannot read is
// just empty, so a walk asks first: a directory left out without a word would make the result
// look complete. Opening it is the only test that the kernel's own rules answer.
inline bool readableDirectory(const QString &directory)
{
    DIR *opened = ::opendir(QFile::encodeName(directory).constData());
    if (!opened)
        return false;
    ::closedir(opened);
    return true;
}

} // namespace TarInternal

#endif // TAR_P_H
