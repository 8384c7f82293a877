#ifndef GZIPMEMBERS_H
#define GZIPMEMBERS_H

// The layout of our own compressed payloads. The file is one ordinary gzip file that any gzip
// reader takes whole, made of several gzip members (RFC 1952 allows any number, and readers
// join their contents):
//
// - Data members, each the deflated contents of one block of blockBytes of the tar stream (the
//   last one may be shorter, none is empty), compressed on its own (no dictionary from the block
//   before), so that the blocks can be inflated on all cores at once. Each header carries the extra
//   subfield "OX" of 4 bytes: the member's whole size (header to trailer) in bytes, little-endian,
//   so that a reader can walk from member to member without inflating anything.
// - At the very end, one empty member whose extra subfield "OI" is the index: a magic text, the
//   number of archive entries, the size of the whole tar stream, the number of data members, and
//   a CRC-32 of these. An empty member adds nothing to what a reader inflates, and readers skip
//   the extra field.
//
// A reader that knows the layout finds the index at a fixed distance from the end, checks the
// members against it, counts entries without inflating and inflates the members in parallel.
// Anything that does not match exactly is read as any gzip file is.

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace GzipMembers {

constexpr std::size_t blockBytes = 1 << 20;
// Header (10), extra length (2), subfield "OX" with its length (4) and the member size (4).
constexpr std::size_t dataHeaderBytes = 20;
// CRC-32 and size of the member's contents.
constexpr std::size_t trailerBytes = 8;
// No data member is larger: the worst case of deflate for a full block, with room to spare.
constexpr std::size_t largestDataMember = 2 * blockBytes;
constexpr char indexMagic[8] = {'O', 'r', 'v', 'e', 'x', 'I', 'x', '1'};
// Magic (8), entries (8), tar stream size (8), data members (4), CRC-32 of those (4).
constexpr std::size_t indexFieldBytes = 32;
// Header (10), extra length (2), subfield "OI" with its length (4), the index, an empty final
// deflate block (2) and the trailer (8).
constexpr std::size_t indexMemberBytes = 10 + 2 + 4 + indexFieldBytes + 2 + trailerBytes;

struct Index
{
    std::uint64_t entries = 0;
    std::uint64_t streamBytes = 0;
    std::uint32_t members = 0;
};

// The header of a data member whose whole size is memberBytes.
QByteArray dataHeader(std::uint32_t memberBytes);
// The whole size of the data member whose header starts at header (dataHeaderBytes bytes), or 0
// when it is not one of ours or its size cannot be right.
std::uint32_t dataMemberBytes(const unsigned char *header);

QByteArray indexMember(const Index &index);
// Reads the index member (indexMemberBytes bytes); false when it is not one, or not intact.
bool parseIndexMember(const unsigned char *member, Index *index);

} // namespace GzipMembers

#endif // GZIPMEMBERS_H
