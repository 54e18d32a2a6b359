/*
 * Keeps a per-row record of which pixel bytes still hold uncleared memory. allocatePendingBitmap
 * attaches a ledger to the descriptor; the settle and mark calls find it there, walk its set bits
 * through eachPendingRow, and either zero a row's unwritten tail or just unmark it. Once set up, a
 * mark only goes from set to clear, so a settled row is not zeroed again over later pixels. With
 * no ledger attached these calls do nothing.
 */
#include "kernel/pending_rows.h"

#include <cstdlib>
#include <cstring>

#include "kernel/bitmap_internal.h"
#include "tiffilter/codes.h"

namespace kernel_bitmap {
namespace {

// One malloc block holds everything, so a single free releases it. For 100 rows, Marks takes 2
// words (16 bytes) and Written points at the 400 bytes right behind them.
struct Ledger {
    uint32_t Rows;
    uint32_t Pending;   // rows still marked
    uint32_t* Written;  // per pending row: bytes from its start that spans wrote
    uint64_t Marks[];   // bit r: row r pending; then the Written words
};

Ledger* ledgerOf(const BitmapDescriptor* bitmap) {
    // Two zero words give a null pointer, which stands for "no ledger".
    uint64_t address =
        uint64_t(bitmap->KernelWords4[0]) | (uint64_t(bitmap->KernelWords4[1]) << 32);
    return reinterpret_cast<Ledger*>(uintptr_t(address));
}

void setLedger(BitmapDescriptor* bitmap, Ledger* ledger) {
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(ledger));
    bitmap->KernelWords4[0] = uint32_t(address);
    bitmap->KernelWords4[1] = uint32_t(address >> 32);
}

// Calls visit(row) for each pending row among [first, first + count).
template <typename Visit>
void eachPendingRow(Ledger* ledger, int32_t first, int32_t count, Visit visit) {
    if (!ledger || ledger->Pending == 0 || count <= 0) return;
    int64_t begin = first < 0 ? 0 : first;
    // Summed in 64 bits, so a `first` near INT32_MAX cannot overflow before the end is clipped to
    // Rows.
    int64_t end = int64_t(first) + count;
    if (end > int64_t(ledger->Rows)) end = ledger->Rows;
    for (int64_t row = begin; row < end; ++row) {
        // Read afresh for each row, because visit may have just cleared a bit in it.
        const uint64_t word = ledger->Marks[row / 64];
        if (!(word & (uint64_t(1) << (row % 64)))) {
            // Skip the rest of a word with no pending rows.
            if ((word >> (row % 64)) == 0) row |= 63;
            continue;
        }
        visit(row);
    }
}

// The row's bit must be set, or Pending would be counted down twice; eachPendingRow ensures that.
void dropMark(Ledger* ledger, int64_t row) {
    ledger->Marks[row / 64] &= ~(uint64_t(1) << (row % 64));
    --ledger->Pending;
}

// Zeroes what spans have not written of a pending row.
void clearUnwritten(const BitmapDescriptor* bitmap, const Ledger* ledger, int64_t row) {
    uint8_t* pixels = pixelMemory(bitmap);
    const uint64_t stride = bitmap->BytesPerLine;
    if (!pixels || uint64_t(row + 1) * stride > blockSize(bitmap)) return;
    const uint32_t written = ledger->Written[row];
    // `written` stays below the stride while BytesPerLine is unchanged, since markSpanWritten
    // unmarks a row that reaches it; the subtraction relies on this.
    std::memset(pixels + uint64_t(row) * stride + written, 0, size_t(stride - written));
}

// Unmarks the pending rows among [first, first + count); `clear` says whether
// what of them was not yet written is zeroed.
void unmark(const BitmapDescriptor* bitmap, int32_t first, int32_t count, bool clear) {
    Ledger* ledger = ledgerOf(bitmap);
    eachPendingRow(ledger, first, count, [&](int64_t row) {
        if (clear) clearUnwritten(bitmap, ledger, row);
        dropMark(ledger, row);
    });
}

}  // namespace

int32_t allocatePendingBitmap(BitmapDescriptor* bitmap, int32_t memoryKind) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    if (bitmap->Width < 0 || bitmap->Height < 0 || !validDepth(bitmap->BitsPerPixel) ||
        bitmap->BytesPerLine < packedRowBytes(bitmap->Width, bitmap->BitsPerPixel))
        return ERROR_INVALID_PARAMETER;
    uint64_t bytes = uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height);
    if (bytes > MAX_BITMAP_BYTES) return ERROR_NO_MEMORY;
    auto* pixels = static_cast<uint8_t*>(kernelAlloc(uint32_t(bytes)));
    if (!pixels) return ERROR_NO_MEMORY;
    // The old pixels go only once the new block is in hand, so a failed allocation leaves the
    // descriptor as it was.
    kernelFreeBitmap(bitmap);
    setPixelMemory(bitmap, pixels, uint32_t(bytes), memoryKind);
    const uint32_t rows = uint32_t(bitmap->Height);
    const size_t words = (size_t(rows) + 63) / 64;
    auto* ledger = static_cast<Ledger*>(
        std::malloc(sizeof(Ledger) + words * sizeof(uint64_t) + size_t(rows) * sizeof(uint32_t)));
    if (!ledger) {
        std::memset(pixels, 0, size_t(bytes));
        return SUCCESS;
    }
    ledger->Rows = rows;
    ledger->Pending = rows;
    // This also sets bits past the last row (100 to 127 for 100 rows). They have no effect because
    // eachPendingRow stops at Rows, and Pending is counted from the rows, not the bits.
    std::memset(ledger->Marks, 0xFF, words * sizeof(uint64_t));
    ledger->Written = reinterpret_cast<uint32_t*>(ledger->Marks + words);
    std::memset(ledger->Written, 0, size_t(rows) * sizeof(uint32_t));
    setLedger(bitmap, ledger);
    return SUCCESS;
}

void settleRows(const BitmapDescriptor* bitmap, int32_t first, int32_t count) {
    unmark(bitmap, first, count, true);
}

void markRowsWritten(const BitmapDescriptor* bitmap, int32_t first, int32_t count) {
    unmark(bitmap, first, count, false);
}

// Call this before storing the pixels, since the gap case zeroes up to the row's end. With a
// stride of 100, spans 0-39 and 40-79 raise Written to 40 and then 80, and 80-99 unmarks the row.
// Had a span started at 60 after the first, bytes 40-99 would be zeroed and the row unmarked.
void markSpanWritten(const BitmapDescriptor* bitmap, int32_t first, int32_t count,
                     uint32_t firstByte, uint32_t byteCount) {
    Ledger* ledger = ledgerOf(bitmap);
    const uint64_t stride = bitmap->BytesPerLine;
    const uint64_t end = uint64_t(firstByte) + byteCount;
    eachPendingRow(ledger, first, count, [&](int64_t row) {
        uint32_t& written = ledger->Written[row];
        if (firstByte > written) {
            // A gap would stay unwritten: the row is settled now.
            clearUnwritten(bitmap, ledger, row);
            dropMark(ledger, row);
        } else if (end >= stride) {
            dropMark(ledger, row);
        } else if (end > written) {
            written = uint32_t(end);
        }
    });
}

void settleBitmap(BitmapDescriptor* bitmap) {
    if (!bitmap || !ledgerOf(bitmap)) return;
    unmark(bitmap, 0, int32_t(ledgerOf(bitmap)->Rows), true);
    dropPendingRows(bitmap);
}

// Zeroing the words after the free makes a second call harmless.
void dropPendingRows(BitmapDescriptor* bitmap) {
    std::free(ledgerOf(bitmap));
    setLedger(bitmap, nullptr);
}

}  // namespace kernel_bitmap
