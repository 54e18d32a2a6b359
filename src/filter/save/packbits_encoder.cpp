// PackBits (TIFF Compression 32773) encoding of one row: runs of three to 128
// equal bytes are replicated, everything else goes into literal runs of up to
// 128 bytes, which end where three equal bytes start. The row is looked at
// 64 positions at a time: a word of marks where a byte equals the next
// (sixteen compared at a time with SSE2) and one where three equal bytes
// start; run ends are then found with bit scans.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/short_copies.h"
#include "filter/save/save.h"

namespace {

constexpr uint32_t LONGEST_RUN = 128;

// Marks of 64 row positions from `first` (a multiple of 64): bit i of Equal
// is set where byte first + i equals the next, bit i of Triple where it
// equals the next two; no mark reaches past the row's end.
struct Block {
    uint32_t First = 1;  // no block yet
    uint64_t Equal = 0;
    uint64_t Triple = 0;
};

// Bit i set where p[i] == p[i + 1], for i < 64 and i + 1 < `available` (the
// row's bytes from p).
inline uint64_t equalMarks(const uint8_t* p, uint32_t available) {
#if defined(__SSE2__)
    // Near the row's end, from a copy: bytes past the row are never read.
    uint8_t copy[80] = {};
    const uint8_t* from = p;
    if (available < 65) {
        copyShort(copy, p, available);
        from = copy;
    }
    uint64_t marks = 0;
    for (uint32_t i = 0; i < 64; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 1));
        marks |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))) << i;
    }
    return available < 65 ? marks & ((uint64_t(1) << (available - 1)) - 1) : marks;
#else
    uint64_t marks = 0;
    const uint32_t pairs = available - 1 < 64 ? available - 1 : 64;
    for (uint32_t i = 0; i < pairs; ++i) marks |= uint64_t(p[i] == p[i + 1]) << i;
    return marks;
#endif
}

inline void loadBlock(Block* block, const uint8_t* row, uint32_t length, uint32_t first) {
    block->First = first;
    block->Equal = equalMarks(row + first, length - first);
    // The triple at position 63 needs the next block's first mark.
    const uint32_t next = first + 64;
    const uint64_t carry = next + 1 < length ? uint64_t(row[next] == row[next + 1]) << 63 : 0;
    block->Triple = block->Equal & ((block->Equal >> 1) | carry);
}

// The block holding `position`, loaded where it is not yet; returns the
// position's bit in it.
inline uint32_t enterBlock(Block* block, const uint8_t* row, uint32_t length, uint32_t position) {
    if ((position & ~63u) != block->First) loadBlock(block, row, length, position & ~63u);
    return position & 63;
}

// Positions from `at` on whose byte equals the next, counted up to `limit`.
inline uint32_t equalCount(Block* block, const uint8_t* row, uint32_t length, uint32_t at,
                           uint32_t limit) {
    uint32_t n = 0;
    while (n < limit) {
        const uint32_t shift = enterBlock(block, row, length, at + n);
        const uint64_t differ = ~(block->Equal >> shift);  // bits past 63 - shift read as set
        const uint32_t ones = differ ? uint32_t(__builtin_ctzll(differ)) : 64;
        n += ones;
        if (ones < 64 - shift) break;
    }
    return n < limit ? n : limit;
}

// Offset from `at` of the first position in (at, at + limit) where three
// equal bytes start, or `limit`.
inline uint32_t literalEnd(Block* block, const uint8_t* row, uint32_t length, uint32_t at,
                           uint32_t limit) {
    uint32_t n = 1;
    while (n < limit) {
        const uint32_t shift = enterBlock(block, row, length, at + n);
        const uint64_t triples = block->Triple >> shift;
        if (triples) {
            n += uint32_t(__builtin_ctzll(triples));
            break;
        }
        n += 64 - shift;
    }
    return n < limit ? n : limit;
}

inline void copyPiece(uint8_t* out, const uint8_t* from) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#else
    std::memcpy(out, from, 16);
#endif
}

// Bytes `from` to `n` (n >= 16) in 16-byte pieces, the last ending at n.
inline void copyRest(uint8_t* out, const uint8_t* p, uint32_t n, uint32_t from) {
    for (uint32_t i = from; i + 16 < n; i += 16) copyPiece(out + i, p + i);
    copyPiece(out + n - 16, p + n - 16);
}

// Bytes of the row left after a literal from which the runs that follow
// surely write 16 bytes or more: eight runs of 128 at two bytes each.
constexpr uint32_t COVERED_TAIL = 8 * LONGEST_RUN;

}  // namespace

void packBitsEncodeRow(uint8_t** cursor, const uint8_t* row, uint32_t length) {
    uint8_t* out = *cursor;
    Block block;
    uint32_t at = 0;
    while (at < length) {
        const uint32_t remaining = length - at;
        const uint32_t limit = remaining < LONGEST_RUN ? remaining : LONGEST_RUN;
        const uint8_t* p = row + at;
        const uint32_t shift = enterBlock(&block, row, length, at);
        if ((block.Triple >> shift) & 1) {
            // Marks end before the row does, so the run stays inside it.
            const uint32_t n = equalCount(&block, row, length, at, limit - 1) + 1;
            *out++ = uint8_t(1 - int32_t(n));
            *out++ = p[0];
            at += n;
            continue;
        }
        const uint32_t n = literalEnd(&block, row, length, at, limit);
        *out++ = uint8_t(n - 1);
        if (remaining - n >= 2 * COVERED_TAIL) {
            // The first 32 bytes in fixed pieces, which may store past the
            // literal: the runs that follow overwrite those bytes.
            copyPiece(out, p);
            copyPiece(out + 16, p + 16);
            if (n > 32) copyRest(out, p, n, 32);
        } else if (n >= 16) {
            copyRest(out, p, n, 0);
        } else if (remaining - n >= COVERED_TAIL) {
            copyPiece(out, p);
        } else {
            copyShort(out, p, n);
        }
        out += n;
        at += n;
    }
    *cursor = out;
}
