// PackBits (TIFF Compression 32773) encoding of one row: runs of three to 128
// equal bytes are replicated, everything else goes into literal runs of up to
// 128 bytes, which end where three equal bytes start. The row is looked at
// 64 positions at a time: a word of marks where a byte equals the next
// (sixteen compared at a time with SSE2) and one where three equal bytes
// start; run ends are then found with bit scans, most of them within the
// word the run starts in. Literals are copied in two fixed 16-byte pieces
// wherever the row and the caller's room hold them.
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

// Bit i set where p[i] == p[i + 1], for i < 64 (p[64] is read).
inline uint64_t equalMarks(const uint8_t* p) {
#if defined(__SSE2__)
    uint64_t marks = 0;
    for (uint32_t i = 0; i < 64; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        marks |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))) << i;
    }
    return marks;
#else
    uint64_t marks = 0;
    for (uint32_t i = 0; i < 64; ++i) marks |= uint64_t(p[i] == p[i + 1]) << i;
    return marks;
#endif
}

// The same marks for the `available` bytes of the row from p (fewer than
// 65), none past its end: from the 65 bytes that end where the row does (p
// lies `before` bytes into the row), or from a copy in a shorter row.
inline uint64_t lastEqualMarks(const uint8_t* p, uint32_t available, uint32_t before) {
    if (available < 2) return 0;  // no pair
    if (before + available >= 65) return equalMarks(p + available - 65) >> (65 - available);
    uint8_t copy[80] = {};
    copyShort(copy, p, available);
    return equalMarks(copy) & ((uint64_t(1) << (available - 1)) - 1);
}

inline void loadBlock(Block* block, const uint8_t* row, uint32_t length, uint32_t first) {
    block->First = first;
    const uint32_t available = length - first;
    block->Equal =
        available >= 65 ? equalMarks(row + first) : lastEqualMarks(row + first, available, first);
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

}  // namespace

void packBitsEncodeRow(uint8_t** cursor, const uint8_t* row, uint32_t length) {
    uint8_t* out = *cursor;
    // The room the caller gives: literals whose two fixed pieces fit in it
    // and in the row are copied in those pieces, which may store past the
    // literal (bytes the runs that follow overwrite, or past the encoded row).
    const uint8_t* const roomEnd = out + length + (length + LONGEST_RUN - 1) / LONGEST_RUN;
    Block block;
    uint32_t at = 0;
    while (at < length) {
        const uint32_t remaining = length - at;
        const uint32_t limit = remaining < LONGEST_RUN ? remaining : LONGEST_RUN;
        const uint8_t* p = row + at;
        const uint32_t shift = enterBlock(&block, row, length, at);
        const uint64_t triples = block.Triple >> shift;
        if (triples & 1) {
            // Marks end before the row does, so the run stays inside it.
            // Most runs end in the block they start in.
            const uint64_t differ = ~(block.Equal >> shift);  // bits past 63 - shift read as set
            const uint32_t ones = differ ? uint32_t(__builtin_ctzll(differ)) : 64;
            uint32_t n = ones < 64 - shift ? (ones < limit - 1 ? ones : limit - 1)
                                           : equalCount(&block, row, length, at, limit - 1);
            ++n;
            *out++ = uint8_t(1 - int32_t(n));
            *out++ = p[0];
            at += n;
            continue;
        }
        // So do most literals.
        uint32_t n;
        if (triples >> 1) {
            n = 1 + uint32_t(__builtin_ctzll(triples >> 1));
            n = n < limit ? n : limit;
        } else {
            n = literalEnd(&block, row, length, at, limit);
        }
        *out++ = uint8_t(n - 1);
        if (remaining >= 32 && roomEnd - out >= 32) {
            copyPiece(out, p);
            copyPiece(out + 16, p + 16);
            if (n > 32) copyRest(out, p, n, 32);
        } else if (n >= 16) {
            copyRest(out, p, n, 0);
        } else {
            copyShort(out, p, n);
        }
        out += n;
        at += n;
    }
    *cursor = out;
}
