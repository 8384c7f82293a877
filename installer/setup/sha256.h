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

    Sha256();
    void add(const void *data, std::size_t size);
    // The digest of everything added; the object is spent afterwards.
    void finish(unsigned char digest[digestBytes]);

    static std::string hex(const unsigned char digest[digestBytes]);

private:
    void compress(const unsigned char block[64]);

    std::uint32_t state[8];
    unsigned char pending[64];
    std::size_t pendingBytes = 0;
    std::uint64_t totalBytes = 0;
};

#endif // SHA256_H
