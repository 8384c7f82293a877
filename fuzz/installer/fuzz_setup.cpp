// Arbitrary bytes as the payload of a self-extracting file, fed in pieces whose size the first
// byte chooses, read by the stub's reader and written by its tree writer below a directory of
// its own, and read again for the check that writes nothing (--check, --list). Whatever the bytes,
// the entries handed on are plain relative paths, a file's data adds up to its size, nothing
// appears beside the directory written in, the check's verdict is the writer's, sentence for
// sentence, and with a limit from the second byte nothing past the limit is handed on.
#include "payloadreader.h"
#include "treecheck.h"
#include "treewriter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool plainRelative(const std::string &path)
{
    if (path.empty() || path[0] == '/' || path.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Checks what the reader hands on, then passes it to the writer.
class Checker : public PayloadSink
{
public:
    explicit Checker(PayloadSink &next) : next(next) { }
    bool entry(const PayloadEntry &entry) override
    {
        if (inFile || !plainRelative(entry.path))
            std::abort();
        if (entry.type == PayloadEntry::HardLink && !plainRelative(entry.target))
            std::abort();
        if (entry.type == PayloadEntry::SymbolicLink &&
            (entry.target.empty() || entry.target[0] == '/'))
            std::abort();
        inFile = entry.type == PayloadEntry::File;
        expected = entry.size;
        received = 0;
        // What the entry takes, as the reader counts it, at the least: a block and its data.
        handed += 4096 + (entry.size + 4095) / 4096 * 4096;
        return next.entry(entry);
    }
    bool data(const char *bytes, std::size_t size) override
    {
        received += size;
        if (!inFile || received > expected)
            std::abort();
        return next.data(bytes, size);
    }
    bool endFile() override
    {
        if (!inFile || received != expected)
            std::abort();
        inFile = false;
        return next.endFile();
    }
    std::string error() const override { return next.error(); }
    std::uint64_t handedOn() const { return handed; }

private:
    PayloadSink &next;
    bool inFile = false;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::uint64_t handed = 0;
};

int entriesIn(const char *path)
{
    DIR *listing = ::opendir(path);
    if (!listing)
        std::abort();
    int count = 0;
    while (const dirent *item = ::readdir(listing))
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            ++count;
    ::closedir(listing);
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static std::string parent = [] {
        char pattern[] = "/tmp/fuzz-setup-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        return std::string(pattern);
    }();
    if (size < 2)
        return 0;
    const std::size_t piece = std::size_t(data[0]) * 37 + 1;
    // 0 for none, else a limit from 4 KiB to 1 MiB.
    const std::uint64_t limit = std::uint64_t(data[1]) * 4096;
    data += 2;
    size -= 2;

    const auto readThrough = [&](PayloadSink &sink, std::uint64_t *unpacked) {
        Checker checker(sink);
        PayloadReader reader(checker);
        reader.setUnpackedLimit(limit);
        bool ok = true;
        for (std::size_t at = 0; ok && at < size; at += piece)
            ok = reader.feed(data + at, size - at < piece ? size - at : piece);
        ok = ok && reader.finish();
        *unpacked = reader.unpackedBytes();
        if (limit > 0 && checker.handedOn() > limit)
            std::abort();
        return ok ? std::string() : reader.error();
    };

    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0 || ::mkdirat(parentFd, "root", 0700) != 0)
        std::abort();
    const int root = ::openat(parentFd, "root", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string written, checked;
    std::uint64_t writtenBytes = 0, checkedBytes = 0;
    bool systemFailure = false;
    {
        TreeWriter writer(root, 022);
        written = readThrough(writer, &writtenBytes);
        if (written.empty() && !writer.finish())
            written = writer.error();
        systemFailure = writer.systemFailure();
    }
    {
        TreeCheck check;
        checked = readThrough(check, &checkedBytes);
        if (checked.empty() && !check.finish())
            checked = check.error();
    }
    // The same archive, the same verdict, unless the system refused the writer something (a
    // name too long for it, say).
    if (!systemFailure && (written != checked || writtenBytes != checkedBytes))
        std::abort();
    ::close(root);
    // Only the directory written in may be there.
    if (entriesIn(parent.c_str()) != 1 || !removeTree(parentFd, "root"))
        std::abort();
    ::close(parentFd);
    return 0;
}
