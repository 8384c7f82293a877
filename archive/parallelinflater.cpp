#include "parallelinflater.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <libdeflate.h>
#include <sys/stat.h>
#include <system_error>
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

void ParallelInflater::startWorkers()
{
    // Started with the first read: counting entries needs none. A thread the system refuses
    // (a limit on threads or memory) leaves fewer; with none, the reader inflates in place.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::min(cores, 8u);
    try {
        for (unsigned i = 0; i < threads; ++i)
            workers.emplace_back(&ParallelInflater::work, this);
    } catch (const std::system_error &) { }
    bound = workers.empty() ? 1 : 2 * workers.size();
    started = true;
}

ParallelInflater::~ParallelInflater()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    workAvailable.notify_all();
    for (std::thread &worker : workers)
        worker.join();
}

std::int64_t ParallelInflater::read(const char **data)
{
    if (!started)
        startWorkers();
    // Blocks are used again rather than allocated anew: fresh memory for every mebibyte would
    // cost the kernel a page fault for every page of the archive.
    if (current)
        spare.push_back(std::move(current));
    if (!failure.isNull() || !fill())
        return -1;
    if (inOrder.empty()) {
        if (delivered != contents.streamBytes) {
            fail(QCoreApplication::translate("Tar",
                                             "the archive's index does not match its contents"));
            return -1;
        }
        return 0;
    }
    const std::shared_ptr<Job> job = inOrder.front();
    if (workers.empty()) {
        if (!inPlace)
            inPlace.reset(libdeflate_alloc_decompressor());
        inflate(inPlace.get(), *job);
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        jobDone.wait(lock, [&job] { return job->done; });
    }
    inOrder.pop_front();
    if (!job->inflated) {
        // As an ordinary gzip reader says it of damaged data.
        fail(QStringLiteral("gzip decompression failed"));
        return -1;
    }
    delivered += std::uint64_t(job->output.size());
    // Every block but the last is whole, and none is empty: a reader takes an empty piece for
    // the end of the stream.
    const bool last = inOrder.empty() && nextMember == contents.members;
    if (job->output.isEmpty() ||
        (!last && std::size_t(job->output.size()) != GzipMembers::blockBytes) ||
        delivered > contents.streamBytes) {
        fail(QCoreApplication::translate("Tar", "the archive's index does not match its contents"));
        return -1;
    }
    current = job;
    *data = job->output.constData();
    return job->output.size();
}

bool ParallelInflater::fill()
{
    while (nextMember < contents.members && inOrder.size() < bound) {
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
            job->done = false;
            job->inflated = false;
        }
        job->input.resize(int(bytes));
        if (!readAt(file.get(), job->input.data(), bytes, nextOffset)) {
            fail(QStringLiteral("truncated gzip input"));
            return false;
        }
        ++nextMember;
        nextOffset += bytes;
        if (!workers.empty()) {
            const std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(job);
        }
        inOrder.push_back(job);
        workAvailable.notify_one();
    }
    return true;
}

void ParallelInflater::fail(const QString &text)
{
    if (failure.isNull())
        failure = text;
}

void ParallelInflater::work()
{
    const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor *)>
            decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            workAvailable.wait(lock, [this] { return quit || !queue.empty(); });
            if (quit)
                return;
            job = queue.front();
            queue.pop_front();
        }
        inflate(decompressor.get(), *job);
    }
}

void ParallelInflater::inflate(libdeflate_decompressor *decompressor, Job &job)
{
    // The whole member, header and trailer included: libdeflate checks the CRC-32 and the size,
    // and must have used every byte, or the member is not what its header says.
    bool inflated = false;
    if (decompressor) {
        job.output.resize(int(GzipMembers::blockBytes));
        std::size_t used = 0;
        std::size_t produced = 0;
        inflated = libdeflate_gzip_decompress_ex(decompressor, job.input.constData(),
                                                 std::size_t(job.input.size()), job.output.data(),
                                                 GzipMembers::blockBytes, &used,
                                                 &produced) == LIBDEFLATE_SUCCESS &&
                used == std::size_t(job.input.size());
        job.output.truncate(inflated ? int(produced) : 0);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        job.inflated = inflated;
        job.done = true;
    }
    jobDone.notify_all();
}
