/*
 * Cuts the bytes given to write into blocks of GzipMembers::blockBytes and hands each full block
 * to OrderedWorkers, where a per-thread compressor turns it into one whole data member; the
 * members are written to fd in the order the blocks were given. writeDone counts the tar bytes and
 * members it writes. finish sends the last, shorter block, waits for all of them, then appends the
 * index member built from those counts. The first failure is kept in failed and makes every later
 * write and finish return false.
 */
#include "gzipwriter.h"
#include "gzipmembers.h"
#include "tar_p.h"

#include <algorithm>
#include <cerrno>
#include <libdeflate.h>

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

GzipWriter::GzipWriter(int fd, const std::atomic<bool> *stop)
    : fd(fd), stop(stop), blocks([] {
          // Each thread compresses with a compressor of its own.
          const std::shared_ptr<libdeflate_compressor> compressor(
                  libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
          return [compressor](Block &block) {
              // One whole gzip member: our header, the block deflated on its own, the trailer.
              if (!compressor)
                  return;
              const std::size_t inputBytes = std::size_t(block.input.size());
              const std::size_t bound =
                      libdeflate_deflate_compress_bound(compressor.get(), inputBytes);
              // Room for the header, the most deflate can produce and the trailer; the buffer is
              // cut to the real size once it is known.
              block.output.resize(
                      int(GzipMembers::dataHeaderBytes + bound + GzipMembers::trailerBytes));
              char *deflated = block.output.data() + GzipMembers::dataHeaderBytes;
              const std::size_t deflatedBytes = libdeflate_deflate_compress(
                      compressor.get(), block.input.constData(), inputBytes, deflated, bound);
              const std::size_t memberBytes =
                      GzipMembers::dataHeaderBytes + deflatedBytes + GzipMembers::trailerBytes;
              // Returning here leaves compressed false, which writeDone turns into ENOMEM; a null
              // compressor does the same.
              if (deflatedBytes == 0 || memberBytes > GzipMembers::largestDataMember)
                  return;
              const QByteArray header = GzipMembers::dataHeader(quint32(memberBytes));
              std::copy(header.cbegin(), header.cend(), block.output.begin());
              char *trailer = deflated + deflatedBytes;
              putLittle32(trailer,
                          quint32(libdeflate_crc32(0, block.input.constData(), inputBytes)));
              // The trailer's size field holds the input's length, at most blockBytes, so it fits
              // 32 bits.
              putLittle32(trailer + 4, quint32(inputBytes));
              block.output.truncate(int(memberBytes));
              block.compressed = true;
          };
      })
{
    current.reserve(int(GzipMembers::blockBytes));
}

GzipWriter::~GzipWriter() = default;

bool GzipWriter::write(const char *data, std::size_t size)
{
    if (failed)
        return false;
    while (size > 0) {
        // With 1,048,000 bytes held, room is 576: a write of 1000 bytes fills and submits this
        // block, and its last 424 bytes start the next one.
        const std::size_t room = GzipMembers::blockBytes - std::size_t(current.size());
        const std::size_t taken = std::min(room, size);
        current.append(data, int(taken));
        data += taken;
        size -= taken;
        if (std::size_t(current.size()) == GzipMembers::blockBytes) {
            submit();
            // Keeps the memory bounded: a few blocks per worker at most are on their way.
            if (!writeDone(blocks.pending() >= blocks.bound()))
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
    // Waits for every block, so that the index counts each member written before it.
    while (blocks.pending() > 0)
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
    // clear() drops the buffer's capacity, so it is reserved again for the next block.
    current.reserve(int(GzipMembers::blockBytes));
    blocks.give(std::move(block));
}

bool GzipWriter::writeDone(bool wait)
{
    while (const std::shared_ptr<Block> block = blocks.take(wait)) {
        // Only the first take may wait; the rest take only blocks already done, still in order.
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
