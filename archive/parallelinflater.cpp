#include "parallelinflater.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// pread until the whole range is read; false on an error or at the end of the file.
bool readAt(int fd, char *buffer, std::size_t size, std::int64_t offset)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

} // namespace

std::unique_ptr<ParallelInflater> ParallelInflater::open(FileDescriptor file)
{
    struct stat status;
    if (!file.isOpen() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        std::uint64_t(status.st_size) < GzipMembers::indexMemberBytes)
        return nullptr;
    const std::int64_t indexOffset = status.st_size - std::int64_t(GzipMembers::indexMemberBytes);
    unsigned char indexBytes[GzipMembers::indexMemberBytes];
    GzipMembers::Index index;
    if (!readAt(file.get(), reinterpret_cast<char *>(indexBytes), sizeof indexBytes, indexOffset) ||
        !GzipMembers::parseIndexMember(indexBytes, &index))
        return nullptr;
    // Every block but the last is a full one, so the stream's length fixes the number of
    // members; that bounds the walk below, whatever the index claims, by the file's own size.
    const std::uint64_t blocks =
            (index.streamBytes + GzipMembers::blockBytes - 1) / GzipMembers::blockBytes;
    if (index.members != blocks)
        return nullptr;
    // Every header, from the first byte on, must lead to the next and the last to the index:
    // then the index describes this file, as far as can be told without inflating it. Nothing
    // is kept of the walk, so that a file of many tiny members costs no memory.
    std::uint64_t members = 0;
    std::int64_t offset = 0;
    while (offset < indexOffset) {
        if (members >= index.members)
            return nullptr;
        unsigned char header[GzipMembers::dataHeaderBytes];
        if (indexOffset - offset < std::int64_t(sizeof header) ||
            !readAt(file.get(), reinterpret_cast<char *>(header), sizeof header, offset))
            return nullptr;
        const std::uint32_t bytes = GzipMembers::dataMemberBytes(header);
        if (bytes == 0 || bytes > indexOffset - offset)
            return nullptr;
        ++members;
        offset += bytes;
    }
    if (members != index.members)
        return nullptr;
    return std::unique_ptr<ParallelInflater>(
            new ParallelInflater(std::move(file), index, status.st_size));
}

ParallelInflater::ParallelInflater(FileDescriptor file, const GzipMembers::Index &index,
                                   std::int64_t fileBytes)
    : file(std::move(file)), contents(index), fileBytes(fileBytes)
{ }

ParallelInflater::~ParallelInflater() = default;

std::int64_t ParallelInflater::read(const char **data)
{
    // Started with the first read: counting entries needs no threads.
    if (!jobs)
        jobs = std::make_unique<OrderedWorkers<Job>>([] {
            // Each thread inflates with a decompressor of its own.
            const std::shared_ptr<libdeflate_decompressor> decompressor(
                    libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
            return [decompressor](Job &job) {
                // The whole member, header and trailer included: libdeflate checks the CRC-32
                // and the size, and must have used every byte, or the member is not what its
                // header says.
                job.output.resize(int(GzipMembers::blockBytes));
                std::size_t used = 0;
                std::size_t produced = 0;
                job.inflated = decompressor &&
                        libdeflate_gzip_decompress_ex(decompressor.get(), job.input.constData(),
                                                      std::size_t(job.input.size()),
                                                      job.output.data(), GzipMembers::blockBytes,
                                                      &used, &produced) == LIBDEFLATE_SUCCESS &&
                        used == std::size_t(job.input.size());
                job.output.truncate(job.inflated ? int(produced) : 0);
            };
        });
    // Blocks are used again rather than allocated anew: fresh memory for every mebibyte would
    // cost the kernel a page fault for every page of the archive.
    if (current)
        spare.push_back(std::move(current));
    if (!failure.isNull() || !fill())
        return -1;
    const std::shared_ptr<Job> job = jobs->take(true);
    if (!job) {
        if (delivered != contents.streamBytes) {
            fail(mismatchText());
            return -1;
        }
        return 0;
    }
    if (!job->inflated) {
        // As an ordinary gzip reader says it of damaged data.
        fail(QStringLiteral("gzip decompression failed"));
        return -1;
    }
    delivered += std::uint64_t(job->output.size());
    // Every block but the last is whole, and none is empty: a reader takes an empty piece for
    // the end of the stream.
    const bool last = jobs->pending() == 0 && nextMember == contents.members;
    if (job->output.isEmpty() ||
        (!last && std::size_t(job->output.size()) != GzipMembers::blockBytes) ||
        delivered > contents.streamBytes) {
        fail(mismatchText());
        return -1;
    }
    current = job;
    *data = job->output.constData();
    return job->output.size();
}

bool ParallelInflater::fill()
{
    while (nextMember < contents.members && jobs->pending() < jobs->bound()) {
        // The walk in open() found every header sound; it is read again here, since nothing of
        // it was kept (the file may also have changed since, which the sizes then show).
        unsigned char header[GzipMembers::dataHeaderBytes];
        const std::int64_t indexOffset = fileBytes - std::int64_t(GzipMembers::indexMemberBytes);
        std::uint32_t bytes = 0;
        if (indexOffset - nextOffset >= std::int64_t(sizeof header) &&
            readAt(file.get(), reinterpret_cast<char *>(header), sizeof header, nextOffset))
            bytes = GzipMembers::dataMemberBytes(header);
        if (bytes == 0 || bytes > indexOffset - nextOffset) {
            fail(QStringLiteral("truncated gzip input"));
            return false;
        }
        std::shared_ptr<Job> job;
        if (spare.empty()) {
            job = std::make_shared<Job>();
        } else {
            job = std::move(spare.back());
            spare.pop_back();
            job->inflated = false;
        }
        job->input.resize(int(bytes));
        if (!readAt(file.get(), job->input.data(), bytes, nextOffset)) {
            fail(QStringLiteral("truncated gzip input"));
            return false;
        }
        ++nextMember;
        nextOffset += bytes;
        jobs->give(std::move(job));
    }
    return true;
}

QString ParallelInflater::mismatchText()
{
    return QCoreApplication::translate("Tar", "the archive's index does not match its contents");
}

void ParallelInflater::fail(const QString &text)
{
    if (failure.isNull())
        failure = text;
}
