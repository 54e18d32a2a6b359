// Conversions between 1-bit rows and changing-element lists.
#include <cstring>

#include "common/bit_row_masks.h"
#include "fax/codec/row_coding.h"

namespace fax {

namespace {

// Set bits of a word, by adding up neighbouring bit fields (baseline x86-64
// has no population count instruction).
inline uint32_t countBits(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return uint32_t((x * 0x0101010101010101ull) >> 56);
}

// Appends the changes marked in `marks` (bit 63: pixel `base`). The lowest
// mark, the rightmost change, is taken first and stored last, so each step
// only clears one bit: no step waits on the one before but for that.
inline uint32_t appendMarks(uint32_t* changes, uint32_t count, uint64_t marks, uint32_t base) {
    const uint32_t n = countBits(marks);
    uint32_t* at = changes + count + n;
    while (marks) {
        *--at = base + 63 - uint32_t(__builtin_ctzll(marks));
        marks &= marks - 1;
    }
    return count + n;
}

inline uint64_t loadBigEndian(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

}  // namespace

uint32_t findChanges(const uint8_t* row, uint32_t width, uint8_t invert, uint32_t* changes) {
    const uint64_t flip = invert ? ~0ull : 0;
    uint32_t count = 0;
    uint64_t last = 0;  // the previous word's last pixel, in bit 63
    const uint32_t whole = width / 64;
    for (uint32_t k = 0; k < whole; ++k) {
        const uint64_t v = loadBigEndian(row + 8 * uint64_t(k)) ^ flip;
        // A mark where a pixel differs from the one to its left (white
        // before the row's first pixel).
        const uint64_t marks = v ^ (v >> 1 | last);
        last = v << 63;
        if (marks) count = appendMarks(changes, count, marks, k * 64);
    }
    const uint32_t tailBits = width % 64;
    if (tailBits) {
        // The last bytes of the row, bits beyond the width dropped; a change
        // at the width itself is no change of the row.
        uint8_t tail[8] = {};
        std::memcpy(tail, row + 8 * uint64_t(whole), (tailBits + 7) / 8);
        const uint64_t keep = ~0ull << (64 - tailBits);
        const uint64_t v = (loadBigEndian(tail) ^ flip) & keep;
        const uint64_t marks = (v ^ (v >> 1 | last)) & keep;
        if (marks) count = appendMarks(changes, count, marks, whole * 64);
    }
    return count;
}

namespace {

// Sets pixels [from, to) of an MSB-first row to 1.
void setSpan(uint8_t* row, uint32_t from, uint32_t to) {
    while (from < to && from % 8 != 0) {
        row[from / 8] |= uint8_t(0x80u >> (from % 8));
        ++from;
    }
    if (to - from >= 8) {
        std::memset(row + from / 8, 0xFF, (to - from) / 8);
        from += (to - from) / 8 * 8;
    }
    while (from < to) {
        row[from / 8] |= uint8_t(0x80u >> (from % 8));
        ++from;
    }
}

}  // namespace

void writeChangeRow(uint8_t* row, uint64_t rowBytes, const uint32_t* changes, uint32_t count,
                    uint64_t width, bool invert) {
    std::memset(row, 0, size_t(rowBytes));
    const uint64_t rowBits = rowBytes * 8;
    if (width > rowBits) width = rowBits;
    uint32_t kept = count;
    while (kept > 0 && changes[kept - 1] >= width) --kept;
    // Each black run [from, to) flips the bits from `from` to the end of its
    // word and, in the word of `to`, the bits before `to` (the bits from `to`
    // on when both lie in one word, which then leaves [from, to)); the words
    // between are black. A run ending at the row's bits ends in the word
    // after them, and the row's partial last word is built in `tail`: both
    // go to `tail`, of which the row's bytes are copied at the end.
    const uint64_t wholeWords = rowBytes / 8;
    uint8_t tail[16] = {};
    auto flip = [&](uint64_t index, uint64_t mask) {
        uint8_t* at = index < wholeWords ? row + 8 * index : tail + 8 * (index - wholeWords);
        uint64_t word;
        std::memcpy(&word, at, 8);
        word ^= mask;
        std::memcpy(at, &word, 8);
    };
    auto black = [&](uint64_t from, uint64_t to) {
        const uint64_t first = from / 64, last = to / 64;
        // Words apart: the end word takes its bits before `to`.
        const uint64_t apart = uint64_t(0) - uint64_t(first != last);
        flip(first, SUFFIX_MASKS.Masks[from % 64]);
        flip(last, SUFFIX_MASKS.Masks[to % 64] ^ apart);
        for (uint64_t k = first + 1; k < last; ++k) std::memset(row + 8 * k, 0xFF, 8);
    };
    // A white-is-black row starts black: a change at its first pixel.
    uint32_t i = 0;
    if (invert) {
        black(0, kept > 0 ? changes[0] : width);
        i = 1;
    }
    // Runs that end left of the partial last word first, all their words
    // whole. A run ending in a later word than it starts finds that word
    // still the row's zeros (runs come left to right): it is stored, not
    // flipped, and a run within one word flips that word once, its store
    // going to `spare`. So only a run that starts in the word the last one
    // ended in waits on a store.
    const uint64_t wholeBits = wholeWords * 64;
    uint64_t spare = 0;
    for (; i + 1 < kept && changes[i + 1] < wholeBits; i += 2) {
        const uint64_t from = changes[i], to = changes[i + 1];
        const uint64_t first = from / 64, last = to / 64;
        const uint64_t apart = uint64_t(0) - uint64_t(first != last);
        const uint64_t fromEnd = SUFFIX_MASKS.Masks[to % 64];
        uint64_t word;
        std::memcpy(&word, row + 8 * first, 8);
        word ^= SUFFIX_MASKS.Masks[from % 64] ^ (fromEnd & ~apart);
        std::memcpy(row + 8 * first, &word, 8);
        const uint64_t before = ~fromEnd;
        std::memcpy(first != last ? row + 8 * last : reinterpret_cast<uint8_t*>(&spare), &before,
                    8);
        if (__builtin_expect(last > first + 1, 0))
            std::memset(row + 8 * (first + 1), 0xFF, size_t(8 * (last - first - 1)));
    }
    for (; i + 1 < kept; i += 2) black(changes[i], changes[i + 1]);
    if (i < kept) black(changes[i], width);
    if (rowBytes % 8) std::memcpy(row + 8 * wholeWords, tail, size_t(rowBytes % 8));
}

void paintChanges(uint8_t* row, uint32_t rowWidth, uint32_t offset, const uint32_t* changes,
                  uint32_t count, uint32_t width) {
    for (uint32_t i = 0; i < count; i += 2) {
        const uint64_t from = uint64_t(offset) + changes[i];
        const uint64_t to = uint64_t(offset) + (i + 1 < count ? changes[i + 1] : width);
        if (from >= rowWidth) return;
        setSpan(row, uint32_t(from), uint32_t(to < rowWidth ? to : rowWidth));
    }
}

}  // namespace fax
