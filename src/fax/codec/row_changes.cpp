// Conversions between 1-bit rows and changing-element lists.
#include <cstring>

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

namespace {

// Eight bytes of a 1-bit row hold 64 pixels, the leftmost in the top bit of
// the first byte. SUFFIX_MASKS.Masks[n] has the bits from pixel n (0 to 63)
// to the last one, as a word loaded from those bytes in native order.
struct SuffixMasks {
    uint64_t Masks[64];
    constexpr SuffixMasks() : Masks() {
        for (int n = 0; n < 64; ++n) {
            const uint64_t bits = ~uint64_t(0) >> n;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            Masks[n] = __builtin_bswap64(bits);
#else
            Masks[n] = bits;
#endif
        }
    }
};
constexpr SuffixMasks SUFFIX_MASKS;

// The last of the 64 pixels of such a word, as all bits of a word.
inline uint64_t lastPixelWord(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return uint64_t(0) - ((word >> 56) & 1);
#else
    return uint64_t(0) - (word & 1);
#endif
}

}  // namespace

void writeChangeRow(uint8_t* row, uint64_t rowBytes, const uint32_t* changes, uint32_t count,
                    uint64_t width, bool invert) {
    std::memset(row, 0, size_t(rowBytes));
    const uint64_t rowBits = rowBytes * 8;
    if (width > rowBits) width = rowBits;
    uint32_t kept = count;
    while (kept > 0 && changes[kept - 1] >= width) --kept;
    const uint32_t marks = kept + (invert ? 1 : 0);
    if (marks == 0) return;
    // Every change gets a mark: the word holding it has the bits from there
    // to the word's end flipped, which leaves each bit of a word the parity
    // of the marks up to it within the word. The word being built is kept in
    // `bits` and stored after every mark (words without marks keep the
    // row's zeros); a pass over the words then flips those that follow an
    // odd number of marks in earlier words. Marks in a last partial word go
    // to `tail`, copied into the row at the end.
    const uint64_t wholeWords = rowBytes / 8;
    uint8_t tail[8] = {};
    uint64_t bits = 0;
    uint64_t current = 0;  // index of the word in `bits`
    auto addMark = [&](uint64_t at) {
        const uint64_t index = at / 64;
        // A mask rather than a choice: a branch on whether the change falls
        // in the same word as the last one mispredicts on most rows.
        const uint64_t same = uint64_t(0) - uint64_t(index == current);
        bits = (bits & same) ^ SUFFIX_MASKS.Masks[at % 64];
        current = index;
        return index;
    };
    auto mark = [&](uint64_t at) {
        const uint64_t index = addMark(at);
        std::memcpy(index < wholeWords ? row + 8 * index : tail, &bits, 8);
    };
    // A white-is-black row starts black: a mark at its first pixel.
    const uint64_t first = invert ? 0 : changes[0];
    if (invert) mark(0);
    uint32_t i = 0;
    const uint64_t wholeLimit = wholeWords * 64;
    for (; i < kept && changes[i] < wholeLimit; ++i)
        std::memcpy(row + 8 * addMark(changes[i]), &bits, 8);
    for (; i < kept; ++i) mark(changes[i]);
    uint64_t last = kept > 0 ? changes[kept - 1] : 0;
    if (marks % 2 == 1) {
        // Black up to the width: end it there unless the row ends there.
        if (width < rowBits) mark(width);
        last = width < rowBits ? width : rowBits - 1;
    }
    uint64_t carry = 0;
    uint64_t index = first / 64;
    const uint64_t end = last / 64 + 1;
    for (; index < end && index < wholeWords; ++index) {
        uint64_t word;
        std::memcpy(&word, row + 8 * index, 8);
        const uint64_t flipped = word ^ carry;
        std::memcpy(row + 8 * index, &flipped, 8);
        carry ^= lastPixelWord(word);
    }
    if (index < end) {
        for (uint64_t k = 0; k < 8; ++k) tail[k] ^= uint8_t(carry);
        std::memcpy(row + 8 * index, tail, size_t(rowBytes - 8 * index));
    }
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
