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

// Bytes of a 1-bit row as one 64-bit word, the leftmost pixel in the top bit.
uint64_t loadWord(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

void storeWord(uint8_t* p, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(p, &word, 8);
}

// Turns each bit into the parity of itself and all bits to its left; `carry`
// is all ones when the bits before the word had odd parity.
uint64_t prefixParity(uint64_t word, uint64_t carry) {
    word ^= word >> 1;
    word ^= word >> 2;
    word ^= word >> 4;
    word ^= word >> 8;
    word ^= word >> 16;
    word ^= word >> 32;
    return word ^ carry;
}

// Expands one row's runs into `rowBytes` bytes of a 1-bit row, `width` pixels
// wide (at most 8 * rowBytes); the rest of the row is 0. Instead of filling
// each black run, the row gets one set bit where the colour changes, and then
// every bit becomes the parity of the bits up to it, 64 at a time, which turns
// the marks into the runs: a few instructions per run and per 64 pixels, and
// no branch per run that hangs on its length.
void expandRow(uint8_t* row, uint64_t rowBytes, const uint8_t* runs, uint32_t runCount,
               uint64_t width) {
    std::memset(row, 0, size_t(rowBytes));
    // The colour changes at the end of every run but a final white one. Two
    // marks on one pixel (a run of 0) cancel, as they should.
    uint32_t ends = runCount & ~1u;
    uint32_t marks = 0;
    uint64_t column = 0;
    // Two runs a step while both end left of the width (runs only add), then
    // one at a time up to the width.
    for (; marks + 2 <= ends; marks += 2) {
        const uint64_t end1 = column + readRun(runs + 2 * uint64_t(marks));
        const uint64_t end2 = end1 + readRun(runs + 2 * uint64_t(marks) + 2);
        if (end2 >= width) break;
        row[end1 / 8] ^= uint8_t(0x80u >> (end1 % 8));
        row[end2 / 8] ^= uint8_t(0x80u >> (end2 % 8));
        column = end2;
    }
    for (; marks < ends; ++marks) {
        uint64_t next = column + readRun(runs + 2 * uint64_t(marks));
        if (next >= width) break;
        column = next;
        row[column / 8] ^= uint8_t(0x80u >> (column % 8));
    }
    if (marks == 0) return;
    uint64_t first = readRun(runs), last = column;
    if (marks % 2 == 1) {
        // Black up to the width: end it there unless the row ends there.
        const uint64_t rowBits = rowBytes * 8;
        if (width < rowBits) row[width / 8] ^= uint8_t(0x80u >> (width % 8));
        last = width < rowBits ? width : rowBits - 1;
    }
    // Before the first mark and after the last the row stays 0.
    uint64_t carry = 0;
    const uint64_t end = last / 8 + 1;
    for (uint64_t offset = first / 64 * 8; offset < end; offset += 8) {
        if (offset + 8 <= rowBytes) {
            // No test for words without marks: they alternate with marked
            // words too irregularly to predict.
            const uint64_t word = prefixParity(loadWord(row + offset), carry);
            storeWord(row + offset, word);
            carry = uint64_t(0) - (word & 1);
            continue;
        }
        uint8_t tail[8] = {};
        std::memcpy(tail, row + offset, size_t(rowBytes - offset));
        storeWord(tail, prefixParity(loadWord(tail), carry));
        std::memcpy(row + offset, tail, size_t(rowBytes - offset));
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
