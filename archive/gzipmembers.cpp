#include "gzipmembers.h"

#include <cstring>
#include <zlib.h>

namespace GzipMembers {

namespace {

// Magic, deflate, FEXTRA only, no time (so that equal input packs to equal bytes), no extra
// flags, Unix.
const unsigned char headerStart[10] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3};

void putLittle(QByteArray &bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += char((value >> (8 * i)) & 0xff);
}

std::uint64_t little(const unsigned char *bytes, int size)
{
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

QByteArray header(char id2, std::size_t fieldBytes)
{
    QByteArray bytes(reinterpret_cast<const char *>(headerStart), sizeof headerStart);
    putLittle(bytes, 4 + fieldBytes, 2);
    bytes += 'O';
    bytes += id2;
    putLittle(bytes, fieldBytes, 2);
    return bytes;
}

bool headerMatches(const unsigned char *bytes, char id2, std::size_t fieldBytes)
{
    const QByteArray expected = header(id2, fieldBytes);
    // The time, extra flags and system are not ours to insist on; the rest is.
    return std::memcmp(bytes, expected.constData(), 4) == 0 &&
            std::memcmp(bytes + 10, expected.constData() + 10, 6) == 0;
}

} // namespace

QByteArray dataHeader(std::uint32_t memberBytes)
{
    QByteArray bytes = header('X', 4);
    putLittle(bytes, memberBytes, 4);
    return bytes;
}

std::uint32_t dataMemberBytes(const unsigned char *header)
{
    if (!headerMatches(header, 'X', 4))
        return 0;
    const auto size = std::uint32_t(little(header + 16, 4));
    // At least the header, an empty deflate block and the trailer; at most a full block's worst.
    if (size < dataHeaderBytes + 2 + trailerBytes || size > largestDataMember)
        return 0;
    return size;
}

QByteArray indexMember(const Index &index)
{
    QByteArray fields(indexMagic, sizeof indexMagic);
    putLittle(fields, index.entries, 8);
    putLittle(fields, index.streamBytes, 8);
    putLittle(fields, index.members, 4);
    putLittle(fields,
              crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(fields.constData()),
                    uInt(fields.size())),
              4);
    QByteArray member = header('I', indexFieldBytes) + fields;
    // An empty final block of fixed codes, then the CRC-32 and size of nothing.
    member += char(0x03);
    member += char(0x00);
    member += QByteArray(int(trailerBytes), '\0');
    return member;
}

bool parseIndexMember(const unsigned char *member, Index *index)
{
    if (!headerMatches(member, 'I', indexFieldBytes))
        return false;
    const unsigned char *fields = member + 16;
    if (std::memcmp(fields, indexMagic, sizeof indexMagic) != 0)
        return false;
    const uLong checksum = crc32(crc32(0, nullptr, 0), fields, uInt(indexFieldBytes - 4));
    if (little(fields + indexFieldBytes - 4, 4) != checksum)
        return false;
    const unsigned char *rest = fields + indexFieldBytes;
    static const unsigned char emptyEnd[10] = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(rest, emptyEnd, sizeof emptyEnd) != 0)
        return false;
    index->entries = little(fields + 8, 8);
    index->streamBytes = little(fields + 16, 8);
    index->members = std::uint32_t(little(fields + 24, 4));
    return true;
}

} // namespace GzipMembers
