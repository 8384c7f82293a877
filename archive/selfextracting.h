#ifndef SELFEXTRACTING_H
#define SELFEXTRACTING_H

// The marker record of a self-extracting file, shared by the writer (Tar::createArchive) and
// our stub program, which includes this header without the toolkit.
//
// The record lies in the stub at an offset that is a multiple of 16; the writer patches the
// first one in file order. Its first 16 bytes are the base record: the magic, then the payload
// offset (the stub's size), little-endian. A stub that also wants its file checked makes the
// record 96 bytes long and puts the digest tag after the base record; the writer then fills in,
// once the payload is complete:
//
//   offset 24, 8 bytes: the payload's size in bytes, little-endian
//   offset 32, 32 bytes: the SHA-256 of the payload (the file from the payload offset to its end)
//   offset 64, 32 bytes: the SHA-256 of the stub as written (the file up to the payload offset),
//                        with bytes 24 to 95 of the record taken as zeros
//
// A stub that also wants what it unpacks bounded makes the record 112 bytes long and puts the
// dimension tag at offset 96, with zeros after it; the packer (orvex-pack) then fills in, once the
// writer is done, and takes the stub's digest again, so that the digest covers it:
//
//   offset 104, 8 bytes: what the payload takes once unpacked, in bytes, little-endian, as the
//                        stub's reader counts it (PayloadReader::unpackedBytes); 0 where no
//                        packer filled it in, which our stub refuses to unpack
//
// The writer knows nothing of it: to the writer the tag and the field are bytes of the stub, so a
// stub of either length works with it, and a file it wrote alone holds the stub's zeros there.
// A packer fills the field in only behind a stub whose record has the tag.
//
// A stub must never hold the magic as a constant of its own code or data anywhere before its
// record: the writer would patch that copy instead. It reads the record from memory (the loaded
// copy of its data holds what the writer patched) and compares its file against that.

#include <cstddef>

namespace SelfExtracting {

constexpr char markerMagic[8] = {'M', 'A', 'G', 'I', 'C', 'x', '_', 'P'};
constexpr std::size_t markerBytes = 16;

constexpr char digestTag[8] = {'O', 'r', 'v', 'e', 'x', 'S', 'u', 'm'};
constexpr std::size_t tagAt = 16;
constexpr std::size_t payloadBytesAt = 24;
constexpr std::size_t payloadDigestAt = 32;
constexpr std::size_t stubDigestAt = 64;
constexpr std::size_t digestBytes = 32;
constexpr std::size_t recordBytes = 96;
// The part of the record that the stub's digest takes as zeros: what is written after the
// payload, which the digest cannot cover since it is part of it.
constexpr std::size_t filledFrom = payloadBytesAt;

constexpr char dimensionTag[8] = {'O', 'r', 'v', 'e', 'x', 'D', 'i', 'm'};
constexpr std::size_t dimensionTagAt = 96;
constexpr std::size_t unpackedBytesAt = 104;
constexpr std::size_t dimensionedRecordBytes = 112;

} // namespace SelfExtracting

#endif // SELFEXTRACTING_H
