// PackBits (TIFF Compression 32773) encoding of one row: runs of three to 128
// equal bytes are replicated, everything else goes into literal runs of up to
// 128 bytes, which end where three equal bytes start. Runs and their ends are
// found sixteen (SSE2) or eight bytes at a time.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/short_copies.h"
#include "filter/save/save.h"

namespace {

constexpr uint64_t LOW_BITS = 0x0101010101010101ull;
constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

inline uint64_t load64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);  // the first byte in the lowest bits
#endif
    return word;
}

// Flags the zero bytes of `word`; the lowest flag is exact.
inline uint64_t zeroBytes(uint64_t word) {
    return (word - LOW_BITS) & ~word & HIGH_BITS;
}

// Length of the run of bytes equal to p[0], at most `limit`.
uint32_t equalRun(const uint8_t* p, uint32_t limit) {
    uint32_t n = 1;
    const uint64_t repeated = p[0] * LOW_BITS;
    while (n + 8 <= limit) {
        const uint64_t differ = load64(p + n) ^ repeated;
        if (differ) return n + uint32_t(__builtin_ctzll(differ) / 8);
        n += 8;
    }
    while (n < limit && p[n] == p[0]) ++n;
    return n;
}

// Position of the first three equal bytes at or after 1 and below `limit`
// (within `remaining` bytes), or `limit`.
uint32_t literalEnd(const uint8_t* p, uint32_t remaining, uint32_t limit) {
    uint32_t n = 1;
#if defined(__SSE2__)
    // Sixteen positions at a time: bit i of the mask is set where the bytes
    // at n + i, n + i + 1 and n + i + 2 are equal.
    while (n + 18 <= remaining && n < limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n + 1));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n + 2));
        const uint32_t triples =
            uint32_t(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, y), _mm_cmpeq_epi8(y, z))));
        if (triples) {
            const uint32_t at = n + uint32_t(__builtin_ctz(triples));
            return at < limit ? at : limit;
        }
        n += 16;
    }
#endif
    while (n + 10 <= remaining && n < limit) {
        const uint64_t x = load64(p + n), y = load64(p + n + 1), z = load64(p + n + 2);
        const uint64_t triples = zeroBytes((x ^ y) | (y ^ z));
        if (triples) {
            const uint32_t at = n + uint32_t(__builtin_ctzll(triples) / 8);
            return at < limit ? at : limit;
        }
        n += 8;
    }
    for (; n < limit; ++n) {
        if (n + 2 < remaining && p[n] == p[n + 1] && p[n + 1] == p[n + 2]) return n;
    }
    return limit;
}

// Copies `n` bytes rounded up to 16, in 16-byte pieces (short literals
// otherwise go through a general copy that branches on their length).
inline void copyChunks(uint8_t* out, const uint8_t* p, uint32_t n) {
#if defined(__SSE2__)
    for (uint32_t i = 0; i < n; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    }
#else
    std::memcpy(out, p, (n + 15) & ~15u);
#endif
}

// Bytes of the row left after a literal from which the runs that follow
// surely take 16 bytes or more: eight runs of 128 at two bytes each.
constexpr uint32_t CHUNKED_TAIL = 8 * 128;

}  // namespace

void packBitsEncodeRow(uint8_t** cursor, const uint8_t* row, uint32_t length) {
    uint8_t* out = *cursor;
    uint32_t at = 0;
    while (at < length) {
        const uint32_t remaining = length - at;
        const uint8_t* p = row + at;
        const uint32_t limit = remaining < 128 ? remaining : 128;
        if (remaining >= 3 && p[0] == p[1] && p[1] == p[2]) {
            const uint32_t n = equalRun(p, limit);
            *out++ = uint8_t(1 - int32_t(n));
            *out++ = p[0];
            at += n;
            continue;
        }
        const uint32_t n = literalEnd(p, remaining, limit);
        *out++ = uint8_t(n - 1);
        if (remaining - n >= CHUNKED_TAIL) {
            // In 16-byte chunks, which store up to 15 bytes past the literal:
            // the runs that follow overwrite them.
            copyChunks(out, p, n);
        } else {
            copyShort(out, p, n);
        }
        out += n;
        at += n;
    }
    *cursor = out;
}
