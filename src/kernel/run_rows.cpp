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

// Sets `count` bits from bit `start` of an MSB-first row to 1.
void setBits(uint8_t* row, uint64_t start, uint64_t count) {
    while (count > 0 && start % 8 != 0) {
        row[start / 8] |= uint8_t(0x80u >> (start % 8));
        ++start;
        --count;
    }
    if (count >= 8) {
        std::memset(row + start / 8, 0xFF, size_t(count / 8));
        start += count / 8 * 8;
        count %= 8;
    }
    while (count > 0) {
        row[start / 8] |= uint8_t(0x80u >> (start % 8));
        ++start;
        --count;
    }
}

}  // namespace

extern "C" {

// Expands `rowCount` run-length rows into the 1-bit bitmap rows from
// `firstRow` on. Each row is built in `scratchRow` (one BytesPerLine row; when
// null, straight in the bitmap row) and then stored. Runs beyond the bitmap's
// width are cut there. Returns 1, or 0 when the bitmap is not a 1-bit bitmap
// with pixel memory or the rows do not fit it.
int32_t kernelPutRunRows(BitmapDescriptor* bitmap, uint8_t* scratchRow, const void* runRows,
                         int32_t firstRow, int32_t rowCount) {
    if (!isAllocated(bitmap) || bitmap->BitsPerPixel != 1 || !runRows || rowCount < 0 ||
        firstRow < 0 || int64_t(firstRow) + rowCount > bitmap->Height)
        return 0;
    const auto* source = static_cast<const uint8_t*>(runRows);
    uint64_t width = uint64_t(bitmap->Width > 0 ? bitmap->Width : 0);
    for (int32_t r = 0; r < rowCount; ++r) {
        uint8_t* target = kernelBitmapRow(bitmap, firstRow + r);
        if (!target) return 0;
        uint8_t* row = scratchRow ? scratchRow : target;
        std::memset(row, 0, bitmap->BytesPerLine);
        uint32_t runs = readCount(source);
        const uint8_t* run = source + 4;
        uint64_t column = 0;
        for (uint32_t k = 0; k < runs && column < width; ++k, run += 2) {
            uint64_t length = readRun(run);
            if (length > width - column) length = width - column;
            if (k % 2 == 1) setBits(row, column, length);
            column += length;
        }
        if (row != target) std::memcpy(target, row, bitmap->BytesPerLine);
        source += runRowBytes(runs);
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
