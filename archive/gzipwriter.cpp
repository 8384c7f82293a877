#include "gzipwriter.h"
#include "gzipmembers.h"
#include "tar_p.h"

#include <algorithm>
#include <cerrno>
#include <libdeflate.h>
#include <system_error>

using namespace TarInternal;

namespace {

// libdeflate's level 6 makes archives a little smaller than gzip's default level (zlib's 6) in
// about half its time, independent blocks included.
constexpr int level = 6;

void putLittle32(char *bytes, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * i)) & 0xff);
}

} // namespace

GzipWriter::GzipWriter(int fd, const std::atomic<bool> *stop) : fd(fd), stop(stop)
{
    // A thread the system refuses (a limit on threads or memory) leaves fewer; with none, the
    // blocks are compressed on the writing thread.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < std::min(cores, 8u); ++i)
            workers.emplace_back(&GzipWriter::work, this);
    } catch (const std::system_error &) { }
    current.reserve(int(GzipMembers::blockBytes));
}

GzipWriter::~GzipWriter()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    workAvailable.notify_all();
    for (std::thread &worker : workers)
        worker.join();
}

bool GzipWriter::write(const char *data, std::size_t size)
{
    if (failed)
        return false;
    while (size > 0) {
        const std::size_t room = GzipMembers::blockBytes - std::size_t(current.size());
        const std::size_t taken = std::min(room, size);
        current.append(data, int(taken));
        data += taken;
        size -= taken;
        if (std::size_t(current.size()) == GzipMembers::blockBytes) {
            submit();
            // Keeps the memory bounded: a few blocks per worker at most are on their way.
            const bool written = writeDone(inOrder.size() >= 2 * workers.size());
            if (!written)
                return false;
        }
    }
    return true;
}

bool GzipWriter::finish(quint64 entries)
{
    if (failed)
        return false;
    if (!current.isEmpty())
        submit();
    while (!inOrder.empty())
        if (!writeDone(true))
            return false;
    GzipMembers::Index index;
    index.entries = entries;
    index.streamBytes = streamBytes;
    index.members = members;
    const QByteArray member = GzipMembers::indexMember(index);
    return writeBytes(member.constData(), std::size_t(member.size()));
}

void GzipWriter::submit()
{
    auto block = std::make_shared<Block>();
    block->input = current;
    current.clear();
    current.reserve(int(GzipMembers::blockBytes));
    inOrder.push_back(block);
    if (workers.empty()) {
        if (!inPlace)
            inPlace.reset(libdeflate_alloc_compressor(level));
        compress(inPlace.get(), *block);
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(block);
    }
    workAvailable.notify_one();
}

bool GzipWriter::writeDone(bool wait)
{
    while (!inOrder.empty()) {
        const std::shared_ptr<Block> block = inOrder.front();
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!block->done && !wait)
                return true;
            blockDone.wait(lock, [&block] { return block->done; });
        }
        inOrder.pop_front();
        wait = false;
        if (!block->compressed) {
            failed = ENOMEM;
            return false;
        }
        streamBytes += quint64(block->input.size());
        ++members;
        if (!writeBytes(block->output.constData(), std::size_t(block->output.size())))
            return false;
    }
    return true;
}

bool GzipWriter::writeBytes(const char *data, std::size_t size)
{
    if (!writeAll(fd, data, size, stop)) {
        failed = errno;
        return false;
    }
    return true;
}

void GzipWriter::work()
{
    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
            libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    for (;;) {
        std::shared_ptr<Block> block;
        {
            std::unique_lock<std::mutex> lock(mutex);
            workAvailable.wait(lock, [this] { return quit || !queue.empty(); });
            if (quit)
                return;
            block = queue.front();
            queue.pop_front();
        }
        compress(compressor.get(), *block);
    }
}

void GzipWriter::compress(libdeflate_compressor *compressor, Block &block)
{
    // One whole gzip member: our header, the block deflated on its own, the trailer.
    bool compressed = false;
    if (compressor) {
        const std::size_t inputBytes = std::size_t(block.input.size());
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor, inputBytes);
        block.output.resize(int(GzipMembers::dataHeaderBytes + bound + GzipMembers::trailerBytes));
        char *deflated = block.output.data() + GzipMembers::dataHeaderBytes;
        const std::size_t deflatedBytes = libdeflate_deflate_compress(
                compressor, block.input.constData(), inputBytes, deflated, bound);
        const std::size_t memberBytes =
                GzipMembers::dataHeaderBytes + deflatedBytes + GzipMembers::trailerBytes;
        compressed = deflatedBytes > 0 && memberBytes <= GzipMembers::largestDataMember;
        if (compressed) {
            const QByteArray header = GzipMembers::dataHeader(quint32(memberBytes));
            std::copy(header.cbegin(), header.cend(), block.output.begin());
            char *trailer = deflated + deflatedBytes;
            putLittle32(trailer, quint32(libdeflate_crc32(0, block.input.constData(), inputBytes)));
            putLittle32(trailer + 4, quint32(inputBytes));
            block.output.truncate(int(memberBytes));
        }
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        block.compressed = compressed;
        block.done = true;
    }
    blockDone.notify_all();
}
