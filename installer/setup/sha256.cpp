/*
 * Computes SHA-256 digests a piece at a time. add() gathers bytes into 64-byte blocks, keeps any
 * remainder in pending, and passes whole blocks to compress(), which works on the shared
 * eight-word state. compress() runs either the SHA-instruction path or the portable one. finish()
 * pads through add() itself, with the 0x80 byte, zeros and the bit length, then writes the state
 * out big-endian. The choice of path is const and fixed at construction, so one digest never mixes
 * the two.
 */
#include "sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// One constant per round, indexed by round number by both paths; the accelerated path reads them
// four at a time.
constexpr std::uint32_t roundConstants[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};

// Callers pass only 2 to 25: a count of 0 would shift by 32, which C++ leaves undefined.
inline std::uint32_t rotateRight(std::uint32_t value, int bits)
{
    return (value >> bits) | (value << (32 - bits));
}

#if defined(__x86_64__)
// The SHA extensions (and SSE4.1, for the blends): on most x86-64 processors since 2016 and on
// this project's build machines, several times the speed of the portable code, which decides
// how soon a large .run file reaches its installer.
bool processorHasSha()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1))
        return false;
    // __get_cpuid_count fails when leaf 7 lies beyond the highest leaf the processor reports, and
    // the processor is then taken to have no SHA instructions.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    return (ebx & bit_SHA) != 0;
}

// Four rounds at a time: the state as the instructions want it (ABEF and CDGH), the message
// schedule in four registers that take turns, as Intel's description of the extensions lays it
// out.
__attribute__((target("sha,sse4.1"))) void
compressWithSha(std::uint32_t state[8], const unsigned char *blocks, std::size_t count)
{
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i cdab = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[0]));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&state[4]));
    cdab = _mm_shuffle_epi32(cdab, 0xB1);
    efgh = _mm_shuffle_epi32(efgh, 0x1B);
    // Counting lanes from low to high, abef ends as f,e,b,a and cdgh as h,g,d,c; read from the
    // top, these are the ABEF and CDGH the instructions take.
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        // Kept for the feed-forward after the 64 rounds, as compressPortable adds its working
        // values back into state.
        const __m128i abefBefore = abef;
        const __m128i cdghBefore = cdgh;
        __m128i m[4];
        // Sixteen passes of four rounds each. Each _mm_sha256rnds2_epu32 does two rounds with the
        // low two words of message.
        for (int i = 0; i < 16; ++i) {
            // Only the first four groups of message words come from the block; later groups are
            // built in m by the schedule steps below.
            if (i < 4)
                m[i] = _mm_shuffle_epi8(
                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)),
                        byteOrder);
            __m128i message = _mm_add_epi32(
                    m[i % 4],
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(&roundConstants[4 * i])));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            // For passes 3 to 14 this completes group i+1 just before pass i+1 needs it: the
            // word-carrying alignr supplies the w[i-7] terms, then msg2 adds the rest. Group 15 is
            // the last one needed, so the schedule ends at 14.
            if (i >= 3 && i <= 14) {
                const __m128i carried = _mm_alignr_epi8(m[i % 4], m[(i + 3) % 4], 4);
                m[(i + 1) % 4] = _mm_add_epi32(m[(i + 1) % 4], carried);
                m[(i + 1) % 4] = _mm_sha256msg2_epu32(m[(i + 1) % 4], m[i % 4]);
            }
            // Moves the upper two words down for the second pair of rounds.
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
            // Starts group i+3 in the slot of group i-1, which is no longer needed. For i from 1
            // to 12 this yields groups 4 to 15.
            if (i >= 1 && i <= 12)
                m[(i + 3) % 4] = _mm_sha256msg1_epu32(m[(i + 3) % 4], m[i % 4]);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    // Undoes the arrangement made on loading, so state goes back in a..h order for finish() and
    // for a later call.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

} // namespace

Sha256::Sha256(bool accelerated)
    :
#if defined(__x86_64__)
      accelerated(accelerated && processorHasSha()),
#else
      accelerated(false),
#endif
      state {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{ }

// A count of 0 leaves state untouched on either path.
void Sha256::compress(const unsigned char *blocks, std::size_t count)
{
#if defined(__x86_64__)
    if (accelerated) {
        compressWithSha(state, blocks, count);
        return;
    }
#endif
    for (; count > 0; --count, blocks += 64)
        compressPortable(blocks);
}

void Sha256::compressPortable(const unsigned char block[64])
{
    std::uint32_t w[64];
    // Message words are read big-endian: bytes 01 02 03 04 give 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
                std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
                rotateRight(w[i - 15], 7) ^ rotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
                rotateRight(w[i - 2], 17) ^ rotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
        const std::uint32_t s0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

// For example, with pendingBytes 60 and size 10: 4 bytes complete pending, that block is
// compressed, no whole block follows, and 6 bytes stay pending.
void Sha256::add(const void *data, std::size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    totalBytes += size;
    if (pendingBytes > 0) {
        const std::size_t take = size < 64 - pendingBytes ? size : 64 - pendingBytes;
        std::memcpy(pending + pendingBytes, bytes, take);
        pendingBytes += take;
        bytes += take;
        size -= take;
        // Still short of a block (also when size is 0): nothing to compress yet.
        if (pendingBytes < 64)
            return;
        compress(pending, 1);
        pendingBytes = 0;
    }
    // Whole blocks are compressed straight from the caller's memory, without a copy.
    compress(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    std::memcpy(pending, bytes, size);
    pendingBytes = size;
}

void Sha256::finish(unsigned char digest[digestBytes])
{
    // Taken before padding, because the add() calls below also raise totalBytes.
    const std::uint64_t bits = totalBytes * 8;
    const unsigned char one = 0x80;
    add(&one, 1);
    const unsigned char zeros[64] = {};
    // Brings pending to 56, so the length fills the block to 64. For example, 3 bytes plus 0x80
    // leave 4 pending and 52 zeros are added. With 60 pending, 60 zeros are added: 4 close this
    // block and 56 start the next. At most 63 zeros are needed, which fits in the array.
    add(zeros, (pendingBytes <= 56 ? 56 : 120) - pendingBytes);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    add(length, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<unsigned char>(state[i] >> (24 - 8 * j));
}

// Two lowercase digits per byte, high half first, giving 64 characters.
std::string Sha256::hex(const unsigned char digest[digestBytes])
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < digestBytes; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}
