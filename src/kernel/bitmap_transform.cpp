// Turning and mirroring kernel bitmaps and single rows, at every depth the
// kernel stores (sub-byte pixels and 12-bit pairs included).
#include <array>
#include <cstring>

#include "kernel/bitmap_internal.h"
#include "kernel/pending_rows.h"
#include "tiffilter/codes.h"
#include "tiffilter/kernel.h"

using namespace kernel_bitmap;

namespace {

void swapBytes(uint8_t* a, uint8_t* b, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        uint8_t t = a[k];
        a[k] = b[k];
        b[k] = t;
    }
}

// Swaps rows i and Height - 1 - i of a bitmap in place.
void reverseRows(BitmapDescriptor* bitmap) {
    for (int32_t top = 0, bottom = bitmap->Height - 1; top < bottom; ++top, --bottom)
        swapBytes(kernelBitmapRow(bitmap, top), kernelBitmapRow(bitmap, bottom),
                  int32_t(bitmap->BytesPerLine));
}

// Mirrors a row of `width` 1-bit pixels (first pixel in the top bit) a byte
// at a time: each byte's bits reversed, the bytes in reverse order, then the
// row shifted back by its padding bits, which keep their values. A wide
// bilevel page turned half round (orientation 3) mirrors every row.
void mirrorBitRow(uint8_t* row, int64_t width) {
    static const auto reversed = [] {
        std::array<uint8_t, 256> table{};
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t r = 0;
            for (uint32_t b = 0; b < 8; ++b) r |= ((v >> b) & 1u) << (7 - b);
            table[v] = uint8_t(r);
        }
        return table;
    }();
    const int64_t bytes = (width + 7) / 8;
    const uint32_t pad = uint32_t(bytes * 8 - width);
    const uint8_t padMask = uint8_t((1u << pad) - 1);
    const uint8_t padding = row[bytes - 1] & padMask;
    for (int64_t i = 0, j = bytes - 1; i <= j; ++i, --j) {
        const uint8_t a = reversed[row[i]];
        row[i] = reversed[row[j]];
        row[j] = a;
    }
    if (pad == 0) return;
    for (int64_t i = 0; i + 1 < bytes; ++i)
        row[i] = uint8_t(row[i] << pad | row[i + 1] >> (8 - pad));
    row[bytes - 1] = uint8_t((row[bytes - 1] << pad) & ~padMask) | padding;
}

// Angle in degrees, positive clockwise, as a count of quarter turns 0 to 3;
// -1 for an angle that is no multiple of 90.
int32_t quarterTurns(int32_t angle) {
    if (angle % 90 != 0) return -1;
    int32_t turns = (angle / 90) % 4;
    return turns < 0 ? turns + 4 : turns;
}

}  // namespace

extern "C" {

void kernelMirrorRow(void* row, int32_t width, int32_t bitsPerPixel) {
    if (!row || width < 2 || !validDepth(bitsPerPixel)) return;
    auto* pixels = static_cast<uint8_t*>(row);
    if (bitsPerPixel % 8 == 0) {
        int32_t bytes = bitsPerPixel / 8;
        for (int64_t left = 0, right = width - 1; left < right; ++left, --right)
            swapBytes(pixels + left * bytes, pixels + right * bytes, bytes);
        return;
    }
    if (bitsPerPixel == 1) {
        mirrorBitRow(pixels, width);
        return;
    }
    for (int64_t left = 0, right = width - 1; left < right; ++left, --right) {
        uint32_t a = getPixel(pixels, left, bitsPerPixel);
        uint32_t b = getPixel(pixels, right, bitsPerPixel);
        setPixel(pixels, left, bitsPerPixel, b);
        setPixel(pixels, right, bitsPerPixel, a);
    }
}

int32_t kernelMirrorBitmap(BitmapDescriptor* bitmap) {
    if (!isAllocated(bitmap)) return ERROR_INVALID_PARAMETER;
    for (int32_t r = 0; r < bitmap->Height; ++r) {
        uint8_t* row = kernelBitmapRow(bitmap, r);
        if (!row) return ERROR_INVALID_PARAMETER;
        kernelMirrorRow(row, bitmap->Width, bitmap->BitsPerPixel);
    }
    return SUCCESS;
}

// Turns the contents by `angle` degrees (a multiple of 90, positive
// clockwise). A half turn works in place. A quarter turn builds the turned
// pixels in a new block: with `resize` 1 the bitmap takes the turned width
// and height (and swaps its resolutions); with 0 it keeps its own, and the
// turned image is placed at the top left, cut where it does not fit and the
// rest set to 0. The bitmap is unchanged when the new block cannot be had.
int32_t kernelRotateBitmap(BitmapDescriptor* bitmap, int32_t angle, int32_t resize) {
    if (!isAllocated(bitmap)) return ERROR_INVALID_PARAMETER;
    int32_t turns = quarterTurns(angle);
    if (turns < 0) return ERROR_INVALID_PARAMETER;
    int32_t width = bitmap->Width, height = bitmap->Height, bits = bitmap->BitsPerPixel;
    if (uint64_t(bitmap->BytesPerLine) * uint64_t(height) > blockSize(bitmap))
        return ERROR_INVALID_PARAMETER;
    if (turns == 0) return SUCCESS;
    if (turns == 2) {
        reverseRows(bitmap);
        return kernelMirrorBitmap(bitmap);
    }

    BitmapDescriptor turned;
    kernelInitBitmap(&turned, resize == 1 ? height : width, resize == 1 ? width : height, bits);
    int32_t result = kernelAllocBitmap(&turned, int32_t(bitmap->KernelWords3[0]));
    if (result != SUCCESS) return result;
    // Turned image: height columns wide and width rows high. Clockwise, its
    // pixel (x, y) is source pixel (y, height - 1 - x); counter-clockwise it is
    // source pixel (width - 1 - y, x).
    int32_t outWidth = turned.Width < height ? turned.Width : height;
    int32_t outHeight = turned.Height < width ? turned.Height : width;
    bool bytePixels = bits % 8 == 0;
    int32_t pixelBytes = bits / 8;
    settleBitmap(bitmap);
    const uint8_t* source = pixelMemory(bitmap);
    uint64_t sourceStride = bitmap->BytesPerLine;
    for (int32_t y = 0; y < outHeight; ++y) {
        uint8_t* out = kernelBitmapRow(&turned, y);
        for (int32_t x = 0; x < outWidth; ++x) {
            int32_t sx = turns == 1 ? y : width - 1 - y;
            int32_t sy = turns == 1 ? height - 1 - x : x;
            const uint8_t* in = source + uint64_t(sy) * sourceStride;
            if (bytePixels)
                std::memcpy(out + int64_t(x) * pixelBytes, in + int64_t(sx) * pixelBytes,
                            size_t(pixelBytes));
            else
                setPixel(out, x, bits, getPixel(in, sx, bits));
        }
    }
    int32_t kind = int32_t(bitmap->KernelWords3[0]);
    uint32_t accessDepth = bitmap->KernelWords2[1];
    kernelFree(pixelMemory(bitmap));
    bitmap->Width = turned.Width;
    bitmap->Height = turned.Height;
    bitmap->BytesPerLine = turned.BytesPerLine;
    setPixelMemory(bitmap, pixelMemory(&turned), blockSize(&turned), kind);
    bitmap->KernelWords2[1] = accessDepth;
    if (resize == 1) {
        int32_t x = bitmap->XResolution;
        bitmap->XResolution = bitmap->YResolution;
        bitmap->YResolution = x;
    }
    return SUCCESS;
}

}  // extern "C"
