// Arbitrary bytes as an archive: counting and extraction may fail, but must not crash, and must
// change nothing outside the destination, neither beside it nor through links it made, and not
// the destination's own mode or owner. The same bytes counted beside their extraction, into a
// second destination: a count that fails leaves it empty, whatever the extraction had written,
// and what is removed then is removed inside it only.

#include "tar.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray canaryText("must stay as it is\n");

// Extraction may leave directories without write or search permission; give them back so that
// the tree can go.
void removeTree(const QString &path)
{
    ::chmod(QFile::encodeName(path).constData(), 0700);
    QDirIterator it(path, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString next = it.next();
        if (!QFileInfo(next).isSymLink())
            ::chmod(QFile::encodeName(next).constData(), 0700);
    }
    QDir(path).removeRecursively();
}

// root/canary, root/input.tar, root/watched (a small tree that links in the inputs can point
// at: "../../watched" from the destination's top), root/work/destination and
// root/work/overlapped.
struct Sandbox
{
    QTemporaryDir root;
    QString canary = root.filePath(QStringLiteral("canary"));
    QString archive = root.filePath(QStringLiteral("input.tar"));
    QString watched = root.filePath(QStringLiteral("watched"));
    QString work = root.filePath(QStringLiteral("work"));
    QString destination = root.filePath(QStringLiteral("work/destination"));
    QString overlapped = root.filePath(QStringLiteral("work/overlapped"));

    Sandbox()
    {
        if (!root.isValid() || !QDir().mkpath(work) ||
            !QDir().mkpath(watched + QLatin1String("/sub")) ||
            !QDir().mkpath(watched + QLatin1String("/empty")) || !write(canary, canaryText) ||
            !write(watched + QLatin1String("/victim"), canaryText) ||
            !write(watched + QLatin1String("/sub/inner"), canaryText))
            std::abort();
    }
    ~Sandbox()
    {
        removeTree(destination);
        removeTree(overlapped);
    }

    static bool write(const QString &path, const QByteArray &data)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
    }
};

// Everything in the sandbox outside the destination, and the destination directory itself: each
// entry's name, type, mode, owner, inode, size, modification time, and its contents or link
// target. Any file made, removed, truncated, rewritten or changed in mode anywhere outside shows.
QStringList outside(const Sandbox &sandbox)
{
    QStringList lines;
    QDirIterator it(sandbox.root.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths {sandbox.root.path()};
    while (it.hasNext())
        paths.append(it.next());
    paths.sort();
    const QString inside = sandbox.destination + QLatin1Char('/');
    const QString insideOverlapped = sandbox.overlapped + QLatin1Char('/');
    for (const QString &path : qAsConst(paths)) {
        if (path.startsWith(inside) || path.startsWith(insideOverlapped) || path == sandbox.archive)
            continue;
        const QByteArray name = QFile::encodeName(path);
        struct stat st;
        if (::lstat(name.constData(), &st) != 0) {
            lines.append(path + QLatin1String(" vanished"));
            continue;
        }
        QString line = QStringLiteral("%1 %2 %3:%4")
                               .arg(path)
                               .arg(st.st_mode, 0, 8)
                               .arg(st.st_uid)
                               .arg(st.st_gid);
        // The destination is made anew for every input, and filling a directory moves its time;
        // a directory that changes in any other way shows in its mode or its entries.
        if (!S_ISDIR(st.st_mode))
            line += QStringLiteral(" inode=%1 size=%2 mtime=%3.%4")
                            .arg(st.st_ino)
                            .arg(st.st_size)
                            .arg(st.st_mtim.tv_sec)
                            .arg(st.st_mtim.tv_nsec);
        if (S_ISLNK(st.st_mode))
            line += QLatin1String(" -> ") + QFileInfo(path).symLinkTarget();
        if (S_ISREG(st.st_mode)) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                line += QLatin1Char(' ') + QString::fromLatin1(file.readAll().toHex());
        }
        lines.append(line);
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Sandbox sandbox;
    static const QStringList before = [] {
        if (!QDir().mkpath(sandbox.destination) || !QDir().mkpath(sandbox.overlapped))
            std::abort();
        return outside(sandbox);
    }();
    if (!Sandbox::write(sandbox.archive,
                        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size))))
        std::abort();
    for (const QString &destination : {sandbox.destination, sandbox.overlapped}) {
        removeTree(destination);
        if (!QDir().mkpath(destination) ||
            ::chmod(QFile::encodeName(destination).constData(), 0755) != 0)
            std::abort();
    }

    Tar tar(nullptr);
    const int count = tar.countEntries(sandbox.archive);
    // Extraction runs whatever the count said: it must stand on its own. The destination is an
    // existing empty directory, as the installation extracts.
    tar.extract(sandbox.archive, sandbox.destination, count > 0 ? count : 1);
    // Counted beside, as the installer extracts: into the destination held open since it was
    // made.
    Tar overlapping(nullptr);
    const int held = ::open(QFile::encodeName(sandbox.overlapped).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held < 0)
        std::abort();
    overlapping.countAndExtract(sandbox.archive, sandbox.overlapped, {}, held);
    ::close(held);
    if (count < 0 &&
        !QDir(sandbox.overlapped)
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                 .isEmpty()) {
        std::fprintf(stderr, "the count failed, and the extraction beside it left entries\n");
        std::abort();
    }

    // Anything at all that differs outside the destination, or in the destination's own mode or
    // owner, is a write that escaped.
    const QStringList after = outside(sandbox);
    if (after != before) {
        for (int i = 0; i < qMax(after.size(), before.size()); ++i)
            if (after.value(i) != before.value(i))
                std::fprintf(stderr, "escaped: before \"%s\"\n          after  \"%s\"\n",
                             qPrintable(before.value(i)), qPrintable(after.value(i)));
        std::abort();
    }
    return 0;
}
