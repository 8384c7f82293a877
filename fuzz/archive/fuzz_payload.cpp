// Arbitrary bytes as one of our payloads: the index at the end and the member headers decide
// whether the parallel reader takes the file at all, and what it then inflates must stay within
// what the index promises, block by block, however the members lie.
#include "filedescriptor.h"
#include "gzipmembers.h"
#include "parallelinflater.h"

#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir directory;
    static const QByteArray path = QFile::encodeName(directory.filePath(QStringLiteral("p.tgz")));
    {
        FileDescriptor out(
                ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.isOpen() || ::write(out.get(), data, size) != ssize_t(size))
            std::abort();
    }
    std::unique_ptr<ParallelInflater> inflater =
            ParallelInflater::open(FileDescriptor(::open(path.constData(), O_RDONLY | O_CLOEXEC)));
    if (!inflater)
        return 0;
    const GzipMembers::Index index = inflater->index();
    if (std::uint64_t(index.members) * GzipMembers::dataHeaderBytes > size)
        std::abort();
    std::uint64_t delivered = 0;
    for (;;) {
        const char *bytes = nullptr;
        const std::int64_t got = inflater->read(&bytes);
        if (got < 0) {
            if (inflater->errorText().isEmpty())
                std::abort();
            break;
        }
        if (got == 0) {
            if (delivered != index.streamBytes)
                std::abort();
            break;
        }
        if (std::uint64_t(got) > GzipMembers::blockBytes || !bytes)
            std::abort();
        delivered += std::uint64_t(got);
        if (delivered > index.streamBytes)
            std::abort();
    }
    return 0;
}
