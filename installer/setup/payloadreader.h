#ifndef PAYLOADREADER_H
#define PAYLOADREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One entry of the distribution as the payload's tar stream describes it. Paths are relative,
// without "." or ".." components, empty components or a trailing slash: the reader refuses
// an archive that names anything else.
struct PayloadEntry
{
    enum Type { File, Directory, SymbolicLink, HardLink };

    Type type = File;
    std::string path;
    // The link's target (a symbolic link's text, or the path of the entry a hard link shares
    // its file with).
    std::string target;
    std::uint32_t mode = 0;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
};

// What the reader hands the entries to: a listing, a check that keeps nothing, or a writer of
// the files. A call that returns false stops the reading; error() then says why.
class PayloadSink
{
public:
    virtual ~PayloadSink() = default;
    // Every entry, in archive order; a file's contents follow in data() calls and end with
    // endFile().
    virtual bool entry(const PayloadEntry &entry) = 0;
    virtual bool data(const char *bytes, std::size_t size) = 0;
    virtual bool endFile() = 0;
    virtual std::string error() const = 0;
    // Whether the refusal was the system's (a full disk) rather than a fault of the archive.
    virtual bool systemFailure() const { return false; }
};

// Reads the payload of a self-extracting file as it streams past: a tar archive (ustar headers
// with pax extended headers, as our packer writes them), gzip-compressed in any number of
// members or not compressed at all. The bytes come in pieces of any size, so that a caller can
// read its file once and check its digest on the same pieces.
//
// Nothing is trusted: header checksums, sizes, names and the end of the archive are checked,
// and memory stays bounded whatever the input claims.
class PayloadReader
{
public:
    explicit PayloadReader(PayloadSink &sink);
    ~PayloadReader();
    PayloadReader(const PayloadReader &) = delete;
    PayloadReader &operator=(const PayloadReader &) = delete;

    // The next bytes of the payload; false once the payload is found bad or the sink refused.
    bool feed(const unsigned char *bytes, std::size_t size);
    // The payload has ended: false when the archive or the compressed stream is incomplete.
    bool finish();
    // Why feed() or finish() failed: a sentence without a final full stop.
    const std::string &error() const { return failure; }
    bool compressed() const;

    // What the entries so far take once unpacked, counted as the file system is at least asked
    // for: a block of 4 KiB for every entry and for every directory a path brings that no entry
    // named before, and a file's data in whole blocks. Counted before an entry is handed on.
    std::uint64_t unpackedBytes() const;
    // Refuses the entry that would take the count past limit (0: no limit), before it is handed
    // on: the file's record says what its payload takes.
    void setUnpackedLimit(std::uint64_t limit);

private:
    class Tar;
    class Gzip;

    bool fail(const std::string &reason);
    bool feedTar(const unsigned char *bytes, std::size_t size);

    std::unique_ptr<Tar> tar;
    std::unique_ptr<Gzip> gzip;
    bool started = false;
    bool failed = false;
    std::string failure;
};

// name with control characters shown as '?', for messages and listings on a terminal.
std::string printableName(const std::string &name);

#endif // PAYLOADREADER_H
