/*
 * Checks a self-extracting program against the record its packer left in it, and streams the
 * program's payload to a sink. The record lives in a marker structure in the program's own data.
 * readLayout takes the sizes and digests from it and compares them with the file's size. checkStub
 * hashes the program part with the record's filled span zeroed. readPayload reads the payload
 * once, hashing every byte and feeding the archive reader in slices. openSelf supplies the
 * descriptor and name that all three use, and readLayout must succeed first, because the other two
 * rely on the sizes it checked.
 */
#include "selfcheck.h"

#include "messages.h"
#include "sha256.h"
#include "supervision.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace SE = SelfExtracting;

// The marker record that the packer patches (selfextracting.h). It is written out byte by byte
// so that the magic exists nowhere else in this program: the packer patches the first copy it
// finds. Read through volatile, since the compiler would otherwise take the zeros below for
// the values it holds at run time.
struct alignas(16) MarkerRecord
{
    unsigned char base[SE::markerBytes];
    unsigned char digestTag[sizeof SE::digestTag];
    unsigned char digests[SE::recordBytes - SE::payloadBytesAt];
    unsigned char dimensionTag[sizeof SE::dimensionTag];
    // readLayout reads these as a little-endian count, and readPayload passes it to the reader as
    // the unpacked limit.
    unsigned char unpackedBytes[8];
};
static_assert(offsetof(MarkerRecord, dimensionTag) == SE::dimensionTagAt &&
                      offsetof(MarkerRecord, unpackedBytes) == SE::unpackedBytesAt &&
                      sizeof(MarkerRecord) == SE::dimensionedRecordBytes,
              "the record's layout is the one selfextracting.h gives");
extern "C" {
// The "used" attribute keeps the record in the program even though only loadedRecord refers to it.
// Fields the initializer leaves out are zero until the file is patched.
__attribute__((used)) volatile MarkerRecord orvexSetupRecord = {
        {'M', 'A', 'G', 'I', 'C', 'x', '_', 'P'},
        {'O', 'r', 'v', 'e', 'x', 'S', 'u', 'm'},
        {},
        {'O', 'r', 'v', 'e', 'x', 'D', 'i', 'm'},
        {}};
}

namespace {

// Byte 0 is the least significant: the bytes 01 02 00 00 00 00 00 00 give 0x0201, which is 513.
std::uint64_t littleEndian(const unsigned char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// The record as the packer left it in this program's file, read from the loaded copy.
void loadedRecord(unsigned char record[SE::dimensionedRecordBytes])
{
    // The record is copied one byte at a time through a volatile pointer, so each byte is read
    // from memory as the file's contents put it there.
    const volatile unsigned char *bytes =
            reinterpret_cast<const volatile unsigned char *>(&orvexSetupRecord);
    for (std::size_t i = 0; i < SE::dimensionedRecordBytes; ++i)
        record[i] = bytes[i];
}

// A percentage on the terminal while a large payload is read; nothing on a pipe or a log.
class Progress
{
public:
    Progress(std::uint64_t total, const char *what)
        : total(total), what(what), shown(::isatty(STDERR_FILENO) == 1 && total > (32u << 20))
    { }
    ~Progress() { clear(); }
    void update(std::uint64_t done)
    {
        if (!shown)
            return;
        timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long milliseconds = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
        // The line is redrawn at most every 100 ms, and the first call always draws.
        if (drawn && milliseconds - last < 100)
            return;
        last = milliseconds;
        // "\r" returns to the start of the line so each figure overwrites the last: done 50 of a
        // total of 200 shows " 25%".
        std::fprintf(stderr, "\r%s: %3d%%", what, int(done * 100 / total));
        std::fflush(stderr);
        drawn = true;
    }
    void clear()
    {
        // "\033[K" erases the rest of the line, so later messages don't start after a stale
        // percentage.
        if (drawn)
            std::fputs("\r\033[K", stderr);
        drawn = false;
    }

private:
    const std::uint64_t total;
    const char *const what;
    const bool shown;
    bool drawn = false;
    long long last = 0;
};

} // namespace

int openSelf(const char *argv0, std::string *path)
{
    char link[4096];
    // /proc/self/exe is tried first because it names the running file however the program was
    // started. argv0 and the PATH search are fallbacks.
    const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (length > 0) {
        link[length] = '\0';
        *path = link;
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    // A name containing a slash is opened as given, relative to the working directory.
    if (std::strchr(argv0, '/')) {
        *path = argv0;
        return ::open(argv0, O_RDONLY | O_CLOEXEC);
    }
    const char *search = std::getenv("PATH");
    std::string directories = search ? search : "";
    std::size_t start = 0;
    // Using "<=" lets an empty last element count. PATH "a::b" tries "a/x", "./x" and "b/x" in
    // turn, and an unset PATH tries only "./x".
    while (start <= directories.size()) {
        std::size_t end = directories.find(':', start);
        if (end == std::string::npos)
            end = directories.size();
        const std::string candidate =
                (end > start ? directories.substr(start, end - start) : std::string(".")) + "/" +
                argv0;
        const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            *path = candidate;
            return fd;
        }
        start = end + 1;
    }
    *path = argv0;
    return -1;
}

bool readLayout(int fd, const std::string &name, Layout *layout)
{
    unsigned char record[SE::dimensionedRecordBytes];
    loadedRecord(record);
    // A stub size of zero means the record was never filled in for a distribution.
    layout->stubBytes = littleEndian(record + 8);
    if (layout->stubBytes == 0) {
        say("this program carries no distribution: it is the stub that orvex-pack --stub puts "
            "in front of one.");
        return false;
    }
    layout->payloadBytes = littleEndian(record + SE::payloadBytesAt);
    std::memcpy(layout->payloadDigest, record + SE::payloadDigestAt, SE::digestBytes);
    std::memcpy(layout->stubDigest, record + SE::stubDigestAt, SE::digestBytes);
    layout->unpackedBytes = littleEndian(record + SE::unpackedBytesAt);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        say("can't read \"%s\": %s.", name.c_str(), std::strerror(errno));
        return false;
    }
    layout->fileBytes = std::uint64_t(info.st_size);
    const unsigned char none[SE::digestBytes] = {};
    if (layout->payloadBytes == 0 && std::memcmp(layout->payloadDigest, none, sizeof none) == 0 &&
        std::memcmp(layout->stubDigest, none, sizeof none) == 0) {
        say("\"%s\" records no checksum, so it cannot be checked: it was written where it "
            "could not be read back. Pack it again into a file.",
            name.c_str());
        return false;
    }
    if (layout->payloadBytes == 0) {
        damaged(name, "it records an empty payload");
        return false;
    }
    // Summed only where the sum cannot wrap: a damaged record may hold any numbers.
    const bool fits = layout->stubBytes <= layout->fileBytes &&
            layout->payloadBytes <= layout->fileBytes - layout->stubBytes;
    // With a stub of 100, a payload of 50 and a file of 140 bytes, fits is false and expected is
    // 150, so the file is reported as 140 of 150 bytes. If the sum wrapped below stubBytes, the
    // record itself cannot be right.
    const std::uint64_t expected = layout->stubBytes + layout->payloadBytes;
    if (!fits && expected < layout->stubBytes) {
        damaged(name, "its record of where the payload lies cannot be right");
        return false;
    }
    if (!fits) {
        say("\"%s\" is incomplete: it has %llu bytes of the %llu it should have (a download "
            "cut short?). Nothing was unpacked; download it again.",
            name.c_str(), static_cast<unsigned long long>(layout->fileBytes),
            static_cast<unsigned long long>(expected));
        return false;
    }
    // Here fits holds, so fileBytes is at least expected and the difference cannot underflow: a
    // 160-byte file gives 10 more.
    if (layout->fileBytes != expected) {
        const std::uint64_t more = layout->fileBytes - expected;
        say("\"%s\" is damaged: it has %llu byte%s more than it should have. Nothing was "
            "unpacked; download it again.",
            name.c_str(), static_cast<unsigned long long>(more), more == 1 ? "" : "s");
        return false;
    }
    return true;
}

bool readAt(int fd, unsigned char *buffer, std::size_t size, std::uint64_t at)
{
    // pread may return fewer bytes than asked, so the loop continues until size is reached. A
    // return of 0 means the file ended first, and the function then returns false.
    while (size > 0) {
        const ssize_t got = ::pread(fd, buffer, size, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= std::size_t(got);
        at += std::uint64_t(got);
    }
    return true;
}

bool checkStub(int fd, const std::string &name, const Layout &layout)
{
    unsigned char loaded[SE::dimensionedRecordBytes];
    loadedRecord(loaded);
    std::vector<unsigned char> stub(layout.stubBytes);
    if (!readAt(fd, stub.data(), stub.size(), 0)) {
        say("can't read \"%s\": %s.", name.c_str(), errno ? std::strerror(errno) : "it ends early");
        return false;
    }
    std::size_t record = 0;
    // Candidates are tried in steps of markerBytes and compared on their first 8 bytes. The first
    // match must then equal the whole loaded record.
    for (; record + SE::dimensionedRecordBytes <= stub.size(); record += SE::markerBytes)
        if (std::memcmp(stub.data() + record, loaded, 8) == 0)
            break;
    if (record + SE::dimensionedRecordBytes > stub.size() ||
        std::memcmp(stub.data() + record, loaded, SE::dimensionedRecordBytes) != 0) {
        damaged(name, "its program part does not hold the record it was started with");
        return false;
    }
    // The span from filledFrom to recordBytes is zeroed before hashing, so stubDigest is compared
    // with a hash that does not depend on the values written in that span.
    std::memset(stub.data() + record + SE::filledFrom, 0, SE::recordBytes - SE::filledFrom);
    Sha256 digest;
    digest.add(stub.data(), stub.size());
    unsigned char result[Sha256::digestBytes];
    digest.finish(result);
    if (std::memcmp(result, layout.stubDigest, sizeof result) != 0) {
        damaged(name, "the checksum of its program part does not match");
        return false;
    }
    return true;
}

PayloadResult readPayload(int fd, const std::string &name, const Layout &layout, PayloadSink &sink,
                          const char *activity)
{
    PayloadReader reader(sink);
    // The record's unpacked size bounds what the reader may unpack, and 0 there means no limit.
    reader.setUnpackedLimit(layout.unpackedBytes);
    Sha256 digest;
    std::vector<unsigned char> buffer(1 << 20);
    // Fed in slices, so that an interrupt is noticed soon even where a slice inflates a
    // thousandfold.
    constexpr std::size_t slice = 64 * 1024;
    Progress progress(layout.payloadBytes, activity);
    std::uint64_t at = layout.stubBytes;
    const std::uint64_t end = layout.stubBytes + layout.payloadBytes;
    // After the reader gave up, the rest is still read for the digest: a file damaged on the
    // way says so, whatever the damage did to the archive first.
    bool parsing = true;
    while (at < end) {
        if (caughtSignal)
            return PayloadResult::Interrupted;
        // The last read shrinks to what is left of the payload, so no byte past end is hashed or
        // parsed.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), end - at));
        const ssize_t got = ::pread(fd, buffer.data(), want, off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            progress.clear();
            say("can't read \"%s\": %s.", name.c_str(),
                got < 0 ? std::strerror(errno) : "it ends early");
            return PayloadResult::Failed;
        }
        // Every byte read is hashed before it is parsed, including the bytes that come after the
        // reader has failed.
        digest.add(buffer.data(), std::size_t(got));
        // A full 1 MiB read is fed in 16 slices of 64 KiB, with a signal check before each one.
        for (std::size_t done = 0; parsing && done < std::size_t(got); done += slice) {
            if (caughtSignal)
                return PayloadResult::Interrupted;
            if (!reader.feed(buffer.data() + done, std::min(slice, std::size_t(got) - done))) {
                parsing = false;
                if (caughtSignal)
                    return PayloadResult::Interrupted;
                // A disk that is full is no damage of the file.
                if (sink.systemFailure())
                    return PayloadResult::Failed;
            }
        }
        at += std::uint64_t(got);
        progress.update(at - layout.stubBytes);
    }
    progress.clear();
    if (caughtSignal)
        return PayloadResult::Interrupted;
    unsigned char result[Sha256::digestBytes];
    digest.finish(result);
    if (std::memcmp(result, layout.payloadDigest, sizeof result) != 0) {
        damaged(name, "the checksum of its payload does not match the one it records");
        return PayloadResult::Damaged;
    }
    // With the digest matching, a reader failure means the packed archive itself is wrong.
    // finish() is skipped once feeding has failed, and reader.error() then holds the reason feed()
    // gave.
    if (!parsing || !reader.finish()) {
        madeWrong(name, reader.error().c_str());
        return PayloadResult::Damaged;
    }
    return PayloadResult::Good;
}
