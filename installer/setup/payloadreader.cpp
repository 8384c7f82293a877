#include "payloadreader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

constexpr std::size_t blockBytes = 512;
// An extended header holds a few names and numbers; anything much larger is not ours, and
// would only make the reader hold it in memory.
constexpr std::size_t largestExtendedHeader = 1 << 20;
constexpr std::size_t largestLongName = 1 << 16;
// Names and link targets longer than this are no distribution's; with it, paths stay within
// what the system takes and directories within a depth that the descriptors of a walk allow.
constexpr std::size_t longestName = 1024;
// Nor a part of a name longer than a file system takes (NAME_MAX).
constexpr std::size_t longestComponent = 255;
// Every name is kept by the writer or the listing: these bound the memory they take.
constexpr std::uint64_t mostEntries = 1000000;
constexpr std::uint64_t mostNameBytes = 64u << 20;
// A distribution carries a few symbolic links (a library's names, say), hundreds in a large one.
// Every link is followed through the others once the tree is complete; this bounds that work.
constexpr std::uint64_t mostSymbolicLinks = 10000;
// Sizes and times beyond this are not a file of a distribution, and would overflow the sums
// made with them.
constexpr std::uint64_t largestNumber = std::uint64_t(1) << 62;
// What an entry and a directory take at least, in the unpacked count.
constexpr std::uint64_t countedBlock = 4096;

// A directory's path, as a number: the directories met are kept as these (a few bytes each,
// whatever the path's length). Two paths on one number make the count a block short, which
// nobody can aim at usefully. The number of every leading part of a path is a state of the same
// sum on the way, so a path is summed once, however deep.
constexpr std::uint64_t pathNumberStart = 14695981039346656037ull;

std::uint64_t pathNumberStep(std::uint64_t number, char next)
{
    return (number ^ static_cast<unsigned char>(next)) * 1099511628211ull;
}

// The text of a header field: up to its first NUL or its whole length.
std::string field(const unsigned char *header, std::size_t at, std::size_t length)
{
    const char *start = reinterpret_cast<const char *>(header + at);
    return std::string(start, strnlen(start, length));
}

// A numeric header field: octal digits (surrounded by spaces or NULs), or the base-256 form
// of large values (first byte 0x80). False for anything else.
bool number(const unsigned char *header, std::size_t at, std::size_t length, std::uint64_t *value)
{
    const unsigned char *bytes = header + at;
    std::uint64_t result = 0;
    if (bytes[0] == 0x80) {
        for (std::size_t i = 1; i < length; ++i) {
            if (result > (largestNumber >> 8))
                return false;
            result = result << 8 | bytes[i];
        }
        *value = result;
        return result <= largestNumber;
    }
    std::size_t i = 0;
    while (i < length && bytes[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '7'; ++i) {
        if (result > (largestNumber >> 3))
            return false;
        result = result << 3 | std::uint64_t(bytes[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (bytes[i] != ' ' && bytes[i] != '\0')
            return false;
    *value = result;
    return digits;
}

bool decimal(const std::string &text, std::uint64_t *value)
{
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + std::uint64_t(c - '0');
    }
    *value = result;
    return result <= largestNumber;
}

// Makes path a plain relative path ("a/b/c"), or returns false when it cannot be one: empty,
// absolute, climbing with "..", or holding a NUL. A leading "./", repeated slashes and a trailing
// slash are forgiven, as tar forgives them.
bool normalise(std::string *path)
{
    if (path->empty() || (*path)[0] == '/' || path->find('\0') != std::string::npos)
        return false;
    std::string result;
    std::size_t start = 0;
    while (start <= path->size()) {
        std::size_t end = path->find('/', start);
        if (end == std::string::npos)
            end = path->size();
        const std::string component = path->substr(start, end - start);
        if (component == "..")
            return false;
        if (!component.empty() && component != ".") {
            if (!result.empty())
                result += '/';
            result += component;
        }
        start = end + 1;
    }
    if (result.empty())
        return false;
    *path = result;
    return true;
}

// Whether path names the top itself: ".", "./", ".//." and the like.
bool isTop(const std::string &path)
{
    return !path.empty() && path[0] != '/' && path.find_first_not_of("./") == std::string::npos &&
            path.find("..") == std::string::npos;
}

// Whether a symbolic link's target stays inside the tree when followed from the link's
// directory: relative, and never climbing above the top.
bool targetInside(const std::string &link, const std::string &target)
{
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos)
        return false;
    long depth = long(std::count(link.begin(), link.end(), '/'));
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string component = target.substr(start, end - start);
        if (component == "..") {
            if (--depth < 0)
                return false;
        } else if (!component.empty() && component != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

std::string printableName(const std::string &name)
{
    // Read as UTF-8: what a terminal would take as a control (C0, DEL, C1, the direction
    // overrides) or cannot read as text at all becomes '?'.
    std::string result;
    for (std::size_t i = 0; i < name.size();) {
        const unsigned char lead = static_cast<unsigned char>(name[i]);
        std::size_t length = lead < 0x80      ? 1
                : lead >= 0xc2 && lead < 0xe0 ? 2
                : lead >= 0xe0 && lead < 0xf0 ? 3
                : lead >= 0xf0 && lead < 0xf5 ? 4
                                              : 0;
        std::uint32_t point = length == 1 ? lead
                : length == 2             ? lead & 0x1f
                : length == 3             ? lead & 0x0f
                                          : lead & 0x07;
        bool valid = length > 0 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(name[i + k]);
            valid = (next & 0xc0) == 0x80;
            point = point << 6 | (next & 0x3f);
        }
        const bool shortest = length < 3 || (length == 3 && point >= 0x800) ||
                (length == 4 && point >= 0x10000 && point < 0x110000);
        const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0) ||
                (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
        if (!valid || !shortest || control || (point >= 0xd800 && point < 0xe000)) {
            result += '?';
            i += valid ? length : 1;
            continue;
        }
        result.append(name, i, length);
        i += length;
    }
    return result;
}

// The tar stream, block by block.
class PayloadReader::Tar
{
public:
    explicit Tar(PayloadSink &sink) : sink(sink) { }

    bool feed(const unsigned char *bytes, std::size_t size);
    bool finish();
    std::string error;
    std::uint64_t unpacked = 0;
    std::uint64_t unpackedLimit = 0;

private:
    enum class State { Header, FileData, Extended, Skip, Padding, Ended };

    bool fail(const std::string &reason)
    {
        error = reason;
        return false;
    }
    bool sinkFailed()
    {
        error = sink.error();
        return false;
    }
    bool header();
    bool extendedHeader();
    bool count(const PayloadEntry &entry);
    // After an entry's data: the rest of its last block, then the next header.
    void afterData(std::uint64_t size)
    {
        padding = (blockBytes - size % blockBytes) % blockBytes;
        state = padding > 0 ? State::Padding : State::Header;
    }

    PayloadSink &sink;
    State state = State::Header;
    unsigned char block[blockBytes];
    std::size_t blockFill = 0;
    std::uint64_t remaining = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t padding = 0;
    int zeroBlocks = 0;
    char extendedType = 0;
    std::string extended;
    // What the extended headers before an entry say of it.
    bool havePath = false, haveLink = false, haveSize = false, haveTime = false;
    std::string path, link;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t entries = 0;
    std::uint64_t nameBytes = 0;
    std::uint64_t symbolicLinks = 0;
    std::unordered_set<std::uint64_t> directories;
};

bool PayloadReader::Tar::feed(const unsigned char *bytes, std::size_t count)
{
    while (count > 0) {
        switch (state) {
        case State::Header: {
            const std::size_t take = std::min(count, blockBytes - blockFill);
            std::memcpy(block + blockFill, bytes, take);
            blockFill += take;
            bytes += take;
            count -= take;
            if (blockFill == blockBytes) {
                blockFill = 0;
                if (!header())
                    return false;
            }
            break;
        }
        case State::FileData: {
            const std::size_t take = std::size_t(std::min<std::uint64_t>(count, remaining));
            if (!sink.data(reinterpret_cast<const char *>(bytes), take))
                return sinkFailed();
            bytes += take;
            count -= take;
            remaining -= take;
            if (remaining == 0) {
                if (!sink.endFile())
                    return sinkFailed();
                afterData(dataSize);
            }
            break;
        }
        case State::Extended: {
            const std::size_t take = std::size_t(std::min<std::uint64_t>(count, remaining));
            extended.append(reinterpret_cast<const char *>(bytes), take);
            bytes += take;
            count -= take;
            remaining -= take;
            if (remaining == 0) {
                if (!extendedHeader())
                    return false;
                afterData(dataSize);
            }
            break;
        }
        case State::Skip:
        case State::Padding: {
            std::uint64_t &left = state == State::Skip ? remaining : padding;
            const std::size_t take = std::size_t(std::min<std::uint64_t>(count, left));
            bytes += take;
            count -= take;
            left -= take;
            if (left == 0) {
                if (state == State::Skip)
                    afterData(dataSize);
                else
                    state = State::Header;
            }
            break;
        }
        case State::Ended:
            // Only the zeros that fill the last record may follow the end of the archive.
            for (std::size_t i = 0; i < count; ++i)
                if (bytes[i] != 0)
                    return fail("there is data after the end of the archive");
            return true;
        }
    }
    return true;
}

bool PayloadReader::Tar::finish()
{
    if (state == State::Ended)
        return true;
    if (state == State::FileData || state == State::Extended || state == State::Skip)
        return fail("the archive ends inside an entry");
    return fail("the archive ends before its end marker");
}

bool PayloadReader::Tar::header()
{
    if (std::all_of(block, block + blockBytes, [](unsigned char b) { return b == 0; })) {
        // The end is two zero blocks; extended headers must be followed by their entry.
        if (havePath || haveLink || haveSize || haveTime)
            return fail("an extended header is followed by no entry");
        if (++zeroBlocks == 2)
            state = State::Ended;
        return true;
    }
    if (zeroBlocks > 0)
        return fail("the archive goes on after an end marker");

    std::uint64_t recorded = 0;
    if (!number(block, 148, 8, &recorded))
        return fail("an entry's header is damaged");
    std::uint64_t sum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < blockBytes; ++i) {
        const unsigned char byte = i >= 148 && i < 156 ? ' ' : block[i];
        sum += byte;
        signedSum += static_cast<signed char>(byte);
    }
    if (recorded != sum && std::int64_t(recorded) != signedSum)
        return fail("an entry's header is damaged (its checksum does not match)");
    if (std::memcmp(block + 257, "ustar", 5) != 0)
        return fail("an entry's header is not in the tar format");

    const char type = char(block[156]);
    std::uint64_t headerSize = 0, mode = 0, time = 0;
    if (!number(block, 124, 12, &headerSize) || !number(block, 100, 8, &mode))
        return fail("an entry's header is damaged");
    // Some writers leave the time empty; it is not worth refusing a file for.
    if (!number(block, 136, 12, &time))
        time = 0;

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        const std::size_t limit =
                type == 'x' || type == 'g' ? largestExtendedHeader : largestLongName;
        if (headerSize > limit)
            return fail("an extended header is too large");
        extendedType = type;
        dataSize = remaining = headerSize;
        extended.clear();
        if (type == 'g') {
            // Global headers say nothing this reader uses.
            state = remaining > 0 ? State::Skip : State::Header;
            return true;
        }
        if (remaining == 0)
            return extendedHeader();
        state = State::Extended;
        return true;
    }

    PayloadEntry entry;
    switch (type) {
    case '0':
    case '\0':
    case '7':
        entry.type = PayloadEntry::File;
        break;
    case '5':
        entry.type = PayloadEntry::Directory;
        break;
    case '2':
        entry.type = PayloadEntry::SymbolicLink;
        break;
    case '1':
        entry.type = PayloadEntry::HardLink;
        break;
    default:
        return fail(std::string("an entry is of a type the installer does not ship (type '") +
                    (type >= 32 && type < 127 ? std::string(1, type) : std::string("?")) + "')");
    }
    if (havePath) {
        entry.path = path;
    } else {
        const std::string prefix = field(block, 345, 155);
        entry.path = field(block, 0, 100);
        if (!prefix.empty())
            entry.path = prefix + "/" + entry.path;
    }
    entry.target = haveLink ? link : field(block, 157, 100);
    const std::uint64_t contentSize = haveSize ? size : headerSize;
    entry.mode = std::uint32_t(mode & 07777);
    entry.mtime = haveTime ? mtime : std::int64_t(time);
    havePath = haveLink = haveSize = haveTime = false;

    if (entry.path.size() > longestName || entry.target.size() > longestName)
        return fail("an entry's name is longer than " + std::to_string(longestName) + " bytes");
    nameBytes += entry.path.size() + entry.target.size();
    if (++entries > mostEntries || nameBytes > mostNameBytes)
        return fail("the archive holds more entries than a distribution does");
    if (entry.type == PayloadEntry::SymbolicLink && ++symbolicLinks > mostSymbolicLinks)
        return fail("the archive holds more symbolic links than a distribution does (more than " +
                    std::to_string(mostSymbolicLinks) + ")");
    const std::string named = printableName(entry.path);
    // "./", the directory the archive was made in, is the directory it is unpacked in.
    if (entry.type == PayloadEntry::Directory && isTop(entry.path)) {
        dataSize = remaining = contentSize;
        if (remaining > 0)
            state = State::Skip;
        return true;
    }
    if (!normalise(&entry.path))
        return fail("an entry's name \"" + named +
                    "\" leads outside the directory it is unpacked in");
    for (std::size_t start = 0; start < entry.path.size();) {
        const std::size_t end = std::min(entry.path.find('/', start), entry.path.size());
        if (end - start > longestComponent)
            return fail("an entry's name \"" + named + "\" has a part longer than " +
                        std::to_string(longestComponent) + " bytes");
        start = end + 1;
    }
    if (entry.type == PayloadEntry::HardLink && !normalise(&entry.target))
        return fail("the hard link \"" + printableName(entry.path) +
                    "\" leads outside the directory it is unpacked in");
    if (entry.type == PayloadEntry::SymbolicLink && !targetInside(entry.path, entry.target))
        return fail("the symbolic link \"" + printableName(entry.path) +
                    "\" leads outside the directory it is unpacked in");
    if (entry.type != PayloadEntry::SymbolicLink && entry.type != PayloadEntry::HardLink)
        entry.target.clear();

    // Only a file's data is handed on; what other entries carry (none should) is passed over.
    entry.size = entry.type == PayloadEntry::File ? contentSize : 0;
    if (!count(entry))
        return false;
    if (!sink.entry(entry))
        return sinkFailed();
    dataSize = remaining = contentSize;
    if (entry.type != PayloadEntry::File) {
        if (remaining > 0)
            state = State::Skip;
        return true;
    }
    if (remaining > 0) {
        state = State::FileData;
        return true;
    }
    return sink.endFile() || sinkFailed();
}

bool PayloadReader::Tar::count(const PayloadEntry &entry)
{
    std::uint64_t blocks = 1;
    // The directories on the way that no entry brought before; they count as entries too, so
    // that the directories kept here stay within the bound of the entries.
    std::uint64_t number = pathNumberStart;
    for (const char c : entry.path) {
        if (c == '/' && directories.insert(number).second) {
            ++blocks;
            if (++entries > mostEntries)
                return fail("the archive holds more entries than a distribution does");
        }
        number = pathNumberStep(number, c);
    }
    if (entry.type == PayloadEntry::Directory)
        directories.insert(number);
    // Each part below 2^62, so that this sum cannot wrap; the total stops at the largest number.
    const std::uint64_t bytes =
            blocks * countedBlock + (entry.size + countedBlock - 1) / countedBlock * countedBlock;
    unpacked = bytes > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + bytes;
    if (unpackedLimit > 0 && unpacked > unpackedLimit)
        return fail("it unpacks to more than the " + std::to_string(unpackedLimit) +
                    " bytes its record gives (at \"" + printableName(entry.path) + "\")");
    return true;
}

bool PayloadReader::Tar::extendedHeader()
{
    if (extendedType == 'L' || extendedType == 'K') {
        std::string &target = extendedType == 'L' ? path : link;
        target.assign(extended.c_str());
        (extendedType == 'L' ? havePath : haveLink) = true;
        return true;
    }
    // Records of the form "<length> <key>=<value>\n", the length counting the whole record.
    std::size_t at = 0;
    while (at < extended.size()) {
        std::size_t length = 0;
        std::size_t digits = at;
        while (digits < extended.size() && extended[digits] >= '0' && extended[digits] <= '9' &&
               length < largestExtendedHeader) {
            length = length * 10 + std::size_t(extended[digits] - '0');
            ++digits;
        }
        if (digits == at || digits >= extended.size() || extended[digits] != ' ' ||
            length > extended.size() - at || length < digits - at + 3 ||
            extended[at + length - 1] != '\n')
            return fail("an extended header is damaged");
        const std::string record = extended.substr(digits + 1, at + length - 1 - (digits + 1));
        at += length;
        const std::size_t equals = record.find('=');
        if (equals == std::string::npos || equals == 0)
            return fail("an extended header is damaged");
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        if (key == "path") {
            path = value;
            havePath = true;
        } else if (key == "linkpath") {
            link = value;
            haveLink = true;
        } else if (key == "size") {
            if (!decimal(value, &size))
                return fail("an extended header is damaged");
            haveSize = true;
        } else if (key == "mtime") {
            const bool negative = !value.empty() && value[0] == '-';
            std::uint64_t seconds = 0;
            const std::string whole =
                    value.substr(negative ? 1 : 0, value.find('.') - (negative ? 1 : 0));
            if (!decimal(whole, &seconds))
                return fail("an extended header is damaged");
            mtime = negative ? -std::int64_t(seconds) : std::int64_t(seconds);
            haveTime = true;
        }
    }
    return true;
}

// The gzip members, inflated one after another (RFC 1952 allows any number of them).
class PayloadReader::Gzip
{
public:
    Gzip() : output(256 * 1024) { }
    ~Gzip()
    {
        if (initialised)
            inflateEnd(&stream);
    }

    // Inflates bytes and hands what comes out to deliver; false on damaged data (error) or
    // when deliver refused.
    template<typename Deliver>
    bool feed(const unsigned char *bytes, std::size_t size, Deliver deliver);
    bool finish();
    std::string error;

private:
    z_stream stream {};
    bool initialised = false;
    // Between members: the next byte starts a new one, or the payload ends here.
    bool betweenMembers = true;
    std::vector<unsigned char> output;
};

template<typename Deliver>
bool PayloadReader::Gzip::feed(const unsigned char *bytes, std::size_t size, Deliver deliver)
{
    while (size > 0) {
        if (betweenMembers) {
            const int started =
                    initialised ? inflateReset(&stream) : inflateInit2(&stream, 15 + 16);
            if (started != Z_OK) {
                error = "the payload could not be decompressed (out of memory)";
                return false;
            }
            initialised = true;
            betweenMembers = false;
        }
        // zlib counts in unsigned ints; larger pieces are taken in turns.
        const unsigned int piece = unsigned(std::min<std::size_t>(size, 1u << 30));
        stream.next_in = const_cast<unsigned char *>(bytes);
        stream.avail_in = piece;
        int result = Z_OK;
        while (stream.avail_in > 0 && result != Z_STREAM_END) {
            stream.next_out = output.data();
            stream.avail_out = unsigned(output.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                error = std::string("the compressed data is damaged") +
                        (stream.msg ? std::string(" (") + stream.msg + ")" : std::string());
                return false;
            }
            const std::size_t produced = output.size() - stream.avail_out;
            if (produced > 0 && !deliver(output.data(), produced))
                return false;
            if (result == Z_BUF_ERROR && produced == 0)
                break;
        }
        const std::size_t used = piece - stream.avail_in;
        bytes += used;
        size -= used;
        if (result == Z_STREAM_END)
            betweenMembers = true;
        else if (used == 0 && stream.avail_in > 0) {
            error = "the compressed data is damaged";
            return false;
        }
    }
    return true;
}

bool PayloadReader::Gzip::finish()
{
    if (!betweenMembers || !initialised) {
        error = "the compressed data ends early";
        return false;
    }
    return true;
}

PayloadReader::PayloadReader(PayloadSink &sink) : tar(std::make_unique<Tar>(sink)) { }

PayloadReader::~PayloadReader() = default;

bool PayloadReader::compressed() const
{
    return gzip != nullptr;
}

std::uint64_t PayloadReader::unpackedBytes() const
{
    return tar->unpacked;
}

void PayloadReader::setUnpackedLimit(std::uint64_t limit)
{
    tar->unpackedLimit = limit;
}

bool PayloadReader::fail(const std::string &reason)
{
    failed = true;
    failure = reason;
    return false;
}

bool PayloadReader::feedTar(const unsigned char *bytes, std::size_t size)
{
    return tar->feed(bytes, size) || fail(tar->error);
}

bool PayloadReader::feed(const unsigned char *bytes, std::size_t size)
{
    if (failed)
        return false;
    if (size == 0)
        return true;
    if (!started) {
        started = true;
        // A tar archive starts with a name; 0x1f is the first byte of a gzip member.
        if (bytes[0] == 0x1f)
            gzip = std::make_unique<Gzip>();
    }
    if (!gzip)
        return feedTar(bytes, size);
    const bool fed = gzip->feed(bytes, size, [this](const unsigned char *out, std::size_t n) {
        return feedTar(out, n);
    });
    if (!fed && !failed)
        return fail(gzip->error);
    return fed;
}

bool PayloadReader::finish()
{
    if (failed)
        return false;
    if (!started)
        return fail("the payload is empty");
    if (gzip && !gzip->finish())
        return fail(gzip->error);
    return tar->finish() || fail(tar->error);
}
