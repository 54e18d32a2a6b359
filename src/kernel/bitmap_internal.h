// What the kernel's bitmap, transform and conversion files share: where a
// bitmap keeps its pixel memory, row geometry, and pixel access for every
// depth the kernel stores.
//
// Kernel words of a BitmapDescriptor, as the kernel uses them:
//   KernelWords1[0], [1]  pixel memory pointer, low and high 32 bits
//   KernelWords2[0]       state: BITMAP_ALLOCATED when it owns pixel memory
//   KernelWords2[1]       access depth (kernelAccessBitmap minus kernelReleaseBitmap)
//   KernelWords3[0]       memory kind passed to kernelAllocBitmap
//   KernelWords3[1]       size of the pixel block in bytes
//   KernelWords3[2]       BITMAP_MAGIC while the pixel memory is live
//   KernelWords4[0], [1]  ledger of rows not yet written (pending_rows.h), or 0
// Every other kernel word stays 0.
#pragma once

#include <cstdint>

#include "common/page_rules.h"
#include "tiffilter/kernel.h"

namespace kernel_bitmap {

constexpr uint32_t BITMAP_ALLOCATED = 0x1u;
constexpr uint32_t BITMAP_MAGIC = 0x504d424bu;  // "KBMP"
// Largest pixel block, depths and row lengths: the rules the filter shares.
constexpr uint64_t MAX_BITMAP_BYTES = MAX_BLOCK_BYTES;
inline bool validDepth(int32_t bits) {
    return acceptedDepth(bits);
}

inline uint8_t* pixelMemory(const BitmapDescriptor* bitmap) {
    uint64_t address =
        uint64_t(bitmap->KernelWords1[0]) | (uint64_t(bitmap->KernelWords1[1]) << 32);
    return reinterpret_cast<uint8_t*>(uintptr_t(address));
}

inline void setPixelMemory(BitmapDescriptor* bitmap, uint8_t* pixels, uint32_t size, int32_t kind) {
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(pixels));
    bitmap->KernelWords1[0] = uint32_t(address);
    bitmap->KernelWords1[1] = uint32_t(address >> 32);
    bitmap->KernelWords2[0] = pixels ? BITMAP_ALLOCATED : 0;
    bitmap->KernelWords2[1] = 0;
    bitmap->KernelWords3[0] = pixels ? uint32_t(kind) : 0;
    bitmap->KernelWords3[1] = pixels ? size : 0;
    bitmap->KernelWords3[2] = pixels ? BITMAP_MAGIC : 0;
}

inline bool isAllocated(const BitmapDescriptor* bitmap) {
    return bitmap && (bitmap->KernelWords2[0] & BITMAP_ALLOCATED) &&
           bitmap->KernelWords3[2] == BITMAP_MAGIC && pixelMemory(bitmap);
}

inline uint32_t blockSize(const BitmapDescriptor* bitmap) {
    return bitmap->KernelWords3[1];
}

// Pixel i of a packed row. Depths 1 to 8 are packed most significant bits
// first and may straddle a byte; 12 bits keep two samples in three bytes
// (sample 0 = b0 + 256 * (b1 & 0x0F), sample 1 = (b1 >> 4) + 16 * b2); 16, 24
// and 32 bits are whole bytes, read here as one little-endian number.
inline uint32_t getPixel(const uint8_t* row, int64_t i, int32_t bits) {
    if (bits < 8) {
        uint64_t bit = uint64_t(i) * uint32_t(bits);
        const uint8_t* p = row + bit / 8;
        uint32_t offset = uint32_t(bit % 8);
        uint32_t window = uint32_t(p[0]) << 8;
        if (offset + uint32_t(bits) > 8) window |= p[1];
        return (window >> (16 - offset - uint32_t(bits))) & ((1u << bits) - 1);
    }
    switch (bits) {
        case 8:
            return row[i];
        case 12: {
            const uint8_t* p = row + (i / 2) * 3;
            if (i % 2 == 0) return p[0] | (uint32_t(p[1] & 0x0F) << 8);
            return (p[1] >> 4) | (uint32_t(p[2]) << 4);
        }
        case 16:
            return row[2 * i] | (uint32_t(row[2 * i + 1]) << 8);
        case 24: {
            const uint8_t* p = row + 3 * i;
            return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        }
        default: {
            const uint8_t* p = row + 4 * i;
            return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        }
    }
}

inline void setPixel(uint8_t* row, int64_t i, int32_t bits, uint32_t value) {
    if (bits < 8) {
        uint64_t bit = uint64_t(i) * uint32_t(bits);
        uint8_t* p = row + bit / 8;
        uint32_t shift = 16 - uint32_t(bit % 8) - uint32_t(bits);
        uint32_t mask = ((1u << bits) - 1) << shift;
        uint32_t v = (value << shift) & mask;
        p[0] = uint8_t((p[0] & ~(mask >> 8)) | (v >> 8));
        if (mask & 0xFF) p[1] = uint8_t((p[1] & ~mask) | v);
        return;
    }
    switch (bits) {
        case 8:
            row[i] = uint8_t(value);
            return;
        case 12: {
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
        case 16:
            row[2 * i] = uint8_t(value);
            row[2 * i + 1] = uint8_t(value >> 8);
            return;
        case 24: {
            uint8_t* p = row + 3 * i;
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
            p[2] = uint8_t(value >> 16);
            return;
        }
        default: {
            uint8_t* p = row + 4 * i;
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
            p[2] = uint8_t(value >> 16);
            p[3] = uint8_t(value >> 24);
            return;
        }
    }
}

}  // namespace kernel_bitmap
