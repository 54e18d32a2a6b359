// Kernel bitmaps: descriptors, pixel memory and whole-row access.
//
// A bitmap's rows lie top to bottom in one block taken with kernelAlloc (so
// the live-block counter sees it), BytesPerLine bytes apart. Where the block
// is and how big it is lives in the descriptor's kernel words (see
// bitmap_internal.h). Every row service checks its rows against the size of
// the block itself, not only against Width and Height, so a descriptor whose
// public fields were changed after allocation cannot reach outside it.
#include <cstring>

#include "kernel/bitmap_internal.h"
#include "kernel/pending_rows.h"
#include "tiffilter/codes.h"
#include "tiffilter/kernel.h"

using namespace kernel_bitmap;

namespace {

// Colour order a new bitmap starts with: red first for 24 and 32 bits, grey for
// 12 bits (the kernel's only 12-bit layout), the kernel's own order otherwise.
int32_t defaultColorOrder(int32_t bits) {
    if (bits >= 24) return 0;
    if (bits == 12) return 2;
    return 1;
}

// Allocates a zero-filled block for `height` rows of `bytesPerLine`.
uint8_t* allocatePixels(uint64_t bytesPerLine, int64_t height, uint32_t* size) {
    uint64_t bytes = bytesPerLine * uint64_t(height);
    if (bytes > MAX_BITMAP_BYTES) return nullptr;
    auto* pixels = static_cast<uint8_t*>(kernelAlloc(uint32_t(bytes)));
    if (!pixels) return nullptr;
    std::memset(pixels, 0, size_t(bytes));
    *size = uint32_t(bytes);
    return pixels;
}

// Byte offset of `row` and whether `byteCount` bytes from there fit the block.
bool rowSpan(const BitmapDescriptor* bitmap, int32_t row, uint32_t byteCount, uint64_t* offset) {
    if (!isAllocated(bitmap) || row < 0 || row >= bitmap->Height) return false;
    uint64_t start = uint64_t(uint32_t(row)) * bitmap->BytesPerLine;
    if (start + byteCount > blockSize(bitmap)) return false;
    *offset = start;
    return true;
}

}  // namespace

extern "C" {

int32_t kernelInitBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                         int32_t bitsPerPixel) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    std::memset(bitmap, 0, sizeof *bitmap);
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bitsPerPixel;
    bitmap->LowBit = -1;
    bitmap->HighBit = -1;
    bitmap->ColorOrder = defaultColorOrder(bitsPerPixel);
    if (width < 0 || height < 0 || !validDepth(bitsPerPixel)) return ERROR_INVALID_PARAMETER;
    uint64_t rowBytes = alignedRowBytes(width, bitsPerPixel);
    if (rowBytes > UINT32_MAX) return ERROR_NO_MEMORY;
    bitmap->BytesPerLine = uint32_t(rowBytes);
    return SUCCESS;
}

int32_t kernelAllocBitmap(BitmapDescriptor* bitmap, int32_t memoryKind) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    if (bitmap->Width < 0 || bitmap->Height < 0 || !validDepth(bitmap->BitsPerPixel))
        return ERROR_INVALID_PARAMETER;
    if (bitmap->BytesPerLine < packedRowBytes(bitmap->Width, bitmap->BitsPerPixel))
        return ERROR_INVALID_PARAMETER;
    uint32_t size = 0;
    uint8_t* pixels = allocatePixels(bitmap->BytesPerLine, bitmap->Height, &size);
    if (!pixels) return ERROR_NO_MEMORY;
    kernelFreeBitmap(bitmap);
    setPixelMemory(bitmap, pixels, size, memoryKind);
    return SUCCESS;
}

int32_t kernelAccessBitmap(BitmapDescriptor* bitmap) {
    if (!isAllocated(bitmap)) return ERROR_INVALID_PARAMETER;
    ++bitmap->KernelWords2[1];
    return SUCCESS;
}

int32_t kernelReleaseBitmap(BitmapDescriptor* bitmap) {
    if (!isAllocated(bitmap)) return ERROR_INVALID_PARAMETER;
    if (bitmap->KernelWords2[1] > 0) --bitmap->KernelWords2[1];
    return SUCCESS;
}

int32_t kernelFreeBitmap(BitmapDescriptor* bitmap) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    if (isAllocated(bitmap)) kernelFree(pixelMemory(bitmap));
    dropPendingRows(bitmap);
    setPixelMemory(bitmap, nullptr, 0, 0);
    return SUCCESS;
}

int32_t kernelReallocBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                            int32_t bitsPerPixel) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    if (width < 0 || height < 0 || !validDepth(bitsPerPixel)) return ERROR_INVALID_PARAMETER;
    uint64_t rowBytes = alignedRowBytes(width, bitsPerPixel);
    if (rowBytes > UINT32_MAX) return ERROR_NO_MEMORY;
    uint32_t size = 0;
    uint8_t* pixels = allocatePixels(rowBytes, height, &size);
    if (!pixels) return ERROR_NO_MEMORY;
    int32_t kind = 1;
    settleBitmap(bitmap);
    if (isAllocated(bitmap)) {
        kind = int32_t(bitmap->KernelWords3[0]);
        // Same depth: the rows both geometries share keep their pixels.
        if (bitsPerPixel == bitmap->BitsPerPixel) {
            const uint8_t* old = pixelMemory(bitmap);
            uint64_t copy = rowBytes < bitmap->BytesPerLine ? rowBytes : bitmap->BytesPerLine;
            int32_t rows = height < bitmap->Height ? height : bitmap->Height;
            for (int32_t r = 0; r < rows; ++r) {
                uint64_t from = uint64_t(r) * bitmap->BytesPerLine;
                if (from + copy > blockSize(bitmap)) break;
                std::memcpy(pixels + uint64_t(r) * rowBytes, old + from, size_t(copy));
            }
        }
        kernelFree(pixelMemory(bitmap));
    }
    bitmap->Width = width;
    bitmap->Height = height;
    bitmap->BitsPerPixel = bitsPerPixel;
    bitmap->BytesPerLine = uint32_t(rowBytes);
    setPixelMemory(bitmap, pixels, size, kind);
    return SUCCESS;
}

uint8_t* kernelBitmapRow(const BitmapDescriptor* bitmap, int32_t row) {
    uint64_t offset = 0;
    if (!bitmap || !rowSpan(bitmap, row, bitmap->BytesPerLine, &offset)) return nullptr;
    settleRows(bitmap, row, 1);
    return pixelMemory(bitmap) + offset;
}

int32_t kernelPutRows(BitmapDescriptor* bitmap, const void* buffer, int32_t firstRow,
                      uint32_t byteCount) {
    uint64_t offset = 0;
    if (!buffer || !rowSpan(bitmap, firstRow, byteCount, &offset)) return 0;
    // Whole rows are overwritten; a row written only in part is cleared first.
    const uint32_t stride = bitmap->BytesPerLine;
    const int32_t whole = stride ? int32_t(byteCount / stride) : 0;
    markRowsWritten(bitmap, firstRow, whole);
    if (stride && byteCount % stride) settleRows(bitmap, firstRow + whole, 1);
    uint8_t* to = pixelMemory(bitmap) + offset;
    const auto* from = static_cast<const uint8_t*>(buffer);
    // Rows written where kernelLendRows lent them are in place already.
    if (from == to) return SUCCESS;
    const uint8_t* block = pixelMemory(bitmap);
    if (from < block + blockSize(bitmap) && from + byteCount > block) {
        std::memmove(to, from, byteCount);  // other rows of this bitmap
    } else {
        std::memcpy(to, from, byteCount);
    }
    return SUCCESS;
}

int32_t kernelLendRows(BitmapDescriptor* bitmap, int32_t firstRow, int32_t rowCount,
                       RowTarget* target) {
    if (!target) return 0;
    target->Pixels = nullptr;
    target->Stride = 0;
    uint64_t offset = 0;
    if (!bitmap || firstRow < 0 || rowCount <= 0 ||
        int64_t(firstRow) + rowCount > int64_t(bitmap->Height) ||
        !rowSpan(bitmap, firstRow + rowCount - 1, bitmap->BytesPerLine, &offset) ||
        !rowSpan(bitmap, firstRow, bitmap->BytesPerLine, &offset))
        return 0;
    target->Pixels = pixelMemory(bitmap) + offset;
    target->Stride = bitmap->BytesPerLine;
    return SUCCESS;
}

int32_t kernelPutRowSpan(BitmapDescriptor* bitmap, const RowSpan* span, int32_t firstRow,
                         int32_t rowCount) {
    if (!bitmap || !span || !span->Pixels || firstRow < 0 || rowCount < 0) return 0;
    const uint32_t stride = bitmap->BytesPerLine;
    if (uint64_t(span->FirstByte) + span->ByteCount > stride) return 0;
    if (int64_t(firstRow) + rowCount > bitmap->Height) return 0;
    if (rowCount == 0) return SUCCESS;
    uint64_t offset = 0;
    if (!rowSpan(bitmap, firstRow + rowCount - 1, stride, &offset) ||
        !rowSpan(bitmap, firstRow, stride, &offset))
        return 0;
    markSpanWritten(bitmap, firstRow, rowCount, span->FirstByte, span->ByteCount);
    uint8_t* to = pixelMemory(bitmap) + offset + span->FirstByte;
    const uint8_t* from = span->Pixels;
    for (int32_t r = 0; r < rowCount; ++r, to += stride, from += span->Stride)
        std::memcpy(to, from, span->ByteCount);
    return SUCCESS;
}

int32_t kernelGetRows(const BitmapDescriptor* bitmap, void* buffer, int32_t row,
                      uint32_t byteCount) {
    if (!buffer) return 0;
    uint64_t offset = 0;
    if (!rowSpan(bitmap, row, byteCount, &offset)) {
        // Nothing of an earlier use of the buffer is handed on as pixels.
        std::memset(buffer, 0, byteCount);
        return 0;
    }
    const uint32_t stride = bitmap->BytesPerLine;
    if (stride) settleRows(bitmap, row, int32_t((uint64_t(byteCount) + stride - 1) / stride));
    std::memcpy(buffer, pixelMemory(bitmap) + offset, byteCount);
    return SUCCESS;
}

}  // extern "C"
