// Helpers of the kernel tests: a reference pixel accessor written bit by bit
// (independent of the kernel's own), bitmaps filled with a fixed pattern, and a
// guard that frees a bitmap when a test ends.
#pragma once

#include <cstdint>
#include <vector>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace kt {

inline const int32_t kDepths[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32};

// Pixel i of a row in the kernel's layouts, read bit by bit.
inline uint32_t refGet(const uint8_t* row, int64_t i, int32_t bits) {
    if (bits == 12) {
        const uint8_t* p = row + (i / 2) * 3;
        return i % 2 == 0 ? p[0] + 256u * (p[1] & 0x0F) : (p[1] >> 4) + 16u * p[2];
    }
    if (bits >= 8) {
        uint32_t v = 0;
        for (int32_t k = 0; k < bits / 8; ++k) v |= uint32_t(row[i * (bits / 8) + k]) << (8 * k);
        return v;
    }
    uint32_t v = 0;
    for (int32_t k = 0; k < bits; ++k) {
        int64_t bit = i * bits + k;
        v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return v;
}

inline void refSet(uint8_t* row, int64_t i, int32_t bits, uint32_t value) {
    if (bits == 12) {
        uint8_t* p = row + (i / 2) * 3;
        if (i % 2 == 0) {
            p[0] = uint8_t(value);
            p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            p[1] = uint8_t((p[1] & 0x0F) | ((value & 0x0F) << 4));
            p[2] = uint8_t(value >> 4);
        }
        return;
    }
    if (bits >= 8) {
        for (int32_t k = 0; k < bits / 8; ++k) row[i * (bits / 8) + k] = uint8_t(value >> (8 * k));
        return;
    }
    for (int32_t k = 0; k < bits; ++k) {
        int64_t bit = i * bits + k;
        uint8_t mask = uint8_t(0x80u >> (bit % 8));
        if ((value >> (bits - 1 - k)) & 1u)
            row[bit / 8] |= mask;
        else
            row[bit / 8] &= uint8_t(~mask);
    }
}

inline uint32_t maxValue(int32_t bits) {
    return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}

// A value that differs from pixel to pixel and from row to row.
inline uint32_t pattern(int32_t x, int32_t y, int32_t bits) {
    uint32_t v = uint32_t(x) * 2654435761u ^ (uint32_t(y) * 40503u + 12345u);
    v ^= v >> 13;
    return v & maxValue(bits);
}

struct BitmapGuard {
    BitmapDescriptor* bitmap;
    ~BitmapGuard() {
        if (bitmap->Palette) kernelFreePalette(bitmap->Palette);
        bitmap->Palette = 0;
        kernelFreeBitmap(bitmap);
    }
};

// An allocated bitmap whose pixels follow pattern().
inline bool makePatternBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                              int32_t bits) {
    kernelInitBitmap(bitmap, width, height, bits);
    if (kernelAllocBitmap(bitmap, 1) != SUCCESS) return false;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(bitmap, y);
        for (int32_t x = 0; x < width; ++x) refSet(row, x, bits, pattern(x, y, bits));
    }
    return true;
}

inline uint32_t pixelAt(const BitmapDescriptor* bitmap, int32_t x, int32_t y) {
    return refGet(kernelBitmapRow(bitmap, y), x, bitmap->BitsPerPixel);
}

}  // namespace kt
