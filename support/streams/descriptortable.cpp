/*
 * Reports the process's soft limit on descriptors from getrlimit and counts its open descriptors
 * by reading the /proc/self/fd listing with raw getdents64 calls. The directory is opened once, at
 * construction, and each count rewinds it and reads it through, so its own descriptor is among
 * those counted.
 */
#include "descriptortable_p.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// One record of getdents64, as the kernel writes it.
struct LinuxDirent64
{
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

} // namespace

DescriptorTable::DescriptorTable()
    : directory(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{ }

DescriptorTable::~DescriptorTable()
{
    if (directory >= 0)
        ::close(directory);
}

int DescriptorTable::limit()
{
    rlimit files {};
    // No limit, or one beyond int, gives -1 rather than a truncated number.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
        files.rlim_cur > rlim_t(INT_MAX))
        return -1;
    return int(files.rlim_cur);
}

int DescriptorTable::openCount() const
{
    // The listing is made anew from the start at each read from offset 0.
    if (directory < 0 || ::lseek(directory, 0, SEEK_SET) != 0)
        return -1;
    alignas(LinuxDirent64) char buffer[16384];
    int count = 0;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got < 0)
            return -1;
        // 0 from getdents64 means the listing has been read to its end.
        if (got == 0)
            return count;
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + at);
            if (std::strcmp(entry->name, ".") != 0 && std::strcmp(entry->name, "..") != 0)
                ++count;
            // Records differ in size: the kernel's length covers name and padding, so it leads to
            // the next record.
            at += entry->length;
        }
    }
}
