#ifndef SHA256_H
#define SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

// SHA-256 (FIPS 180-4), for the stub, which checks its own file without the toolkit or a
// cryptographic library so that it starts on a node that has neither.
class Sha256
{
public:
    static constexpr std::size_t digestBytes = 32;

    // accelerated: use the processor's SHA instructions where it has them (x86-64); the
    // portable code otherwise, or when told not to (the tests compare the two).
    explicit Sha256(bool accelerated = true);
    void add(const void *data, std::size_t size);
    // The digest of everything added; the object is spent afterwards.
    void finish(unsigned char digest[digestBytes]);

    // Whether the processor's SHA instructions do the work.
    bool isAccelerated() const { return accelerated; }

    static std::string hex(const unsigned char digest[digestBytes]);

private:
    // Compresses count whole blocks.
    void compress(const unsigned char *blocks, std::size_t count);
    void compressPortable(const unsigned char block[64]);

    const bool accelerated;
    std::uint32_t state[8];
    unsigned char pending[64];
    std::size_t pendingBytes = 0;
    std::uint64_t totalBytes = 0;
};

#endif // SHA256_H
