// Run-length rows, as the Group 3/4 codec may deliver a bilevel page: each row
// is a 32-bit run count n (native byte order) followed by n 16-bit run lengths,
// and the next row follows at once (no padding, so counts and lengths are
// read unaligned). Runs alternate white, black, white, ... starting with
// white; a row that begins with black starts with a white run of 0. Expanded
// into a 1-bit bitmap, white is 0 and black is 1, the bit rows the fax
// decoders hand over and the grey palette of such pages shows (index 0
// white, index 1 black).
//
// The runs of a row are taken to cover the row: mirroring reverses them, so
// a row whose runs fall short of the page width would come out shifted.
#include <cstring>

#include "common/bit_row_masks.h"
#include "kernel/bitmap_internal.h"
#include "tiffilter/codes.h"
#include "tiffilter/kernel.h"

using namespace kernel_bitmap;

namespace {

uint32_t readCount(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

uint16_t readRun(const uint8_t* p) {
    uint16_t run;
    std::memcpy(&run, p, 2);
    return run;
}

void writeCount(uint8_t* p, uint32_t n) {
    std::memcpy(p, &n, 4);
}
void writeRun(uint8_t* p, uint16_t run) {
    std::memcpy(p, &run, 2);
}

uint64_t runRowBytes(uint32_t runCount) {
    return 4 + 2 * uint64_t(runCount);
}

// The last of the 64 pixels of a row word (0 or 1).
uint64_t lastPixel(uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return (word >> 56) & 1;
#else
    return word & 1;
#endif
}

// Expands one row's runs into `rowBytes` bytes of a 1-bit row, `width` pixels
// wide (at most 8 * rowBytes); the rest of the row is 0. Instead of filling
// each black run, every place where the colour changes gets a mark: the word
// holding it has the bits from there to the word's end flipped. Within a word
// that leaves each bit the parity of the marks up to it; one pass over the
// words then flips the words that follow an odd number of marks in earlier
// words (the word's last bit holds the parity of its own marks). A few
// instructions per run and per 64 pixels, and no branch per run that hangs on
// its length.
void expandRow(uint8_t* row, uint64_t rowBytes, const uint8_t* runs, uint32_t runCount,
               uint64_t width) {
    std::memset(row, 0, size_t(rowBytes));
    // Marks come left to right. The word they fall in is built in `bits` and
    // stored after each mark (a plain store: no load that waits on the last
    // mark's store), so words without marks keep the zeros. Marks in a last
    // partial word go to `tail`, which is copied into the row at the end.
    const uint64_t wholeWords = rowBytes / 8;
    uint8_t tail[8] = {};
    uint64_t bits = 0;
    uint64_t current = 0;  // index of the word in `bits`
    // Adds the mark at `at` to the word in `bits`; returns the word's index.
    auto addMark = [&](uint64_t at) {
        const uint64_t index = at / 64;
        // A mask rather than a choice, which compilers may turn into a
        // branch that mispredicts on most rows.
        const uint64_t same = uint64_t(0) - uint64_t(index == current);
        bits = (bits & same) ^ SUFFIX_MASKS.Masks[at % 64];
        current = index;
        return index;
    };
    auto markWhole = [&](uint64_t at) { std::memcpy(row + 8 * addMark(at), &bits, 8); };
    auto mark = [&](uint64_t at) {
        const uint64_t index = addMark(at);
        std::memcpy(index < wholeWords ? row + 8 * index : tail, &bits, 8);
    };
    // The colour changes at the end of every run but a final white one. Two
    // marks on one pixel (a run of 0) cancel, as they should.
    uint32_t ends = runCount & ~1u;
    uint32_t marks = 0;
    uint64_t column = 0;
    // Two runs a step while both end left of the width (runs only add): first
    // while they end in the row's whole words, then into the partial word;
    // then one at a time up to the width.
    auto twoAtATime = [&](uint64_t limit, auto&& put) {
        for (; marks + 2 <= ends; marks += 2) {
            const uint64_t end1 = column + readRun(runs + 2 * uint64_t(marks));
            const uint64_t end2 = end1 + readRun(runs + 2 * uint64_t(marks) + 2);
            if (end2 >= limit) break;
            put(end1);
            put(end2);
            column = end2;
        }
    };
    twoAtATime(wholeWords * 64 < width ? wholeWords * 64 : width, markWhole);
    twoAtATime(width, mark);
    for (; marks < ends; ++marks) {
        uint64_t next = column + readRun(runs + 2 * uint64_t(marks));
        if (next >= width) break;
        column = next;
        mark(column);
    }
    if (marks == 0) return;
    uint64_t first = readRun(runs), last = column;
    if (marks % 2 == 1) {
        // Black up to the width: end it there unless the row ends there.
        const uint64_t rowBits = rowBytes * 8;
        if (width < rowBits) mark(width);
        last = width < rowBits ? width : rowBits - 1;
    }
    // Before the first mark's word and after the last one the row stays 0.
    uint64_t carry = 0;
    uint64_t index = first / 64;
    const uint64_t end = last / 64 + 1;
    for (; index < end && index < wholeWords; ++index) {
        uint64_t word;
        std::memcpy(&word, row + 8 * index, 8);
        const uint64_t flipped = word ^ carry;
        std::memcpy(row + 8 * index, &flipped, 8);
        // The word's last pixel, the low bit of its last byte.
        carry ^= uint64_t(0) - lastPixel(word);
    }
    if (index < end) {
        const uint64_t bytes = rowBytes - 8 * index;
        for (uint64_t k = 0; k < 8; ++k) tail[k] ^= uint8_t(carry);
        std::memcpy(row + 8 * index, tail, size_t(bytes));
    }
}

// True when the `aSize` bytes from `a` and the `bSize` bytes from `b` meet.
bool overlaps(const void* a, uint64_t aSize, const void* b, uint64_t bSize) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + bSize && y < x + aSize;
}

}  // namespace

extern "C" {

// Expands `rowCount` run-length rows into the 1-bit bitmap rows from
// `firstRow` on. Each row is built straight in the bitmap row; only a row
// whose own runs lie in that bitmap row is built in `scratchRow` (one
// BytesPerLine row; when null, in place all the same) and then stored. Runs
// beyond the bitmap's width are cut there. Returns 1, or 0 when the bitmap is
// not a 1-bit bitmap with pixel memory or the rows do not fit it.
int32_t kernelPutRunRows(BitmapDescriptor* bitmap, uint8_t* scratchRow, const void* runRows,
                         int32_t firstRow, int32_t rowCount) {
    if (!isAllocated(bitmap) || bitmap->BitsPerPixel != 1 || !runRows || rowCount < 0 ||
        firstRow < 0 || int64_t(firstRow) + rowCount > bitmap->Height)
        return 0;
    const auto* source = static_cast<const uint8_t*>(runRows);
    const uint64_t rowBytes = bitmap->BytesPerLine;
    uint64_t width = uint64_t(bitmap->Width > 0 ? bitmap->Width : 0);
    if (width > rowBytes * 8) width = rowBytes * 8;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint8_t* target = kernelBitmapRow(bitmap, firstRow + r);
        if (!target) return 0;
        uint32_t runs = readCount(source);
        uint64_t sourceBytes = runRowBytes(runs);
        bool inTarget = scratchRow && overlaps(source, sourceBytes, target, rowBytes);
        uint8_t* row = inTarget ? scratchRow : target;
        expandRow(row, rowBytes, source + 4, runs, width);
        if (row != target) std::memcpy(target, row, size_t(rowBytes));
        source += sourceBytes;
    }
    return SUCCESS;
}

// Writes the rows mirrored left to right: each row's runs in reverse order.
// A row with an even number of runs ends in black, so its mirror gets a
// leading white run of 0 (two more bytes); an odd count keeps its size.
int32_t kernelMirrorRunRows(const void* source, void* destination, int32_t rowCount) {
    if (!source || !destination || rowCount < 0) return ERROR_INVALID_PARAMETER;
    const auto* in = static_cast<const uint8_t*>(source);
    auto* out = static_cast<uint8_t*>(destination);
    for (int32_t r = 0; r < rowCount; ++r) {
        uint32_t runs = readCount(in);
        bool addWhite = runs % 2 == 0 && runs > 0;
        uint32_t outRuns = runs + (addWhite ? 1 : 0);
        writeCount(out, outRuns);
        uint8_t* outRun = out + 4;
        if (addWhite) {
            writeRun(outRun, 0);
            outRun += 2;
        }
        for (uint32_t k = runs; k > 0; --k, outRun += 2)
            writeRun(outRun, readRun(in + 4 + 2 * uint64_t(k - 1)));
        in += runRowBytes(runs);
        out += runRowBytes(outRuns);
    }
    return SUCCESS;
}

// Writes the rows in reverse order: the last source row comes first. The
// destination holds exactly as many bytes as the source.
int32_t kernelReverseRunRows(const void* source, void* destination, int32_t rowCount) {
    if (!source || !destination || rowCount < 0) return ERROR_INVALID_PARAMETER;
    const auto* in = static_cast<const uint8_t*>(source);
    uint64_t total = 0;
    for (int32_t r = 0; r < rowCount; ++r) total += runRowBytes(readCount(in + total));
    auto* out = static_cast<uint8_t*>(destination);
    uint64_t offset = 0;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint64_t bytes = runRowBytes(readCount(in + offset));
        offset += bytes;
        std::memcpy(out + (total - offset), in + offset - bytes, size_t(bytes));
    }
    return SUCCESS;
}

}  // extern "C"
