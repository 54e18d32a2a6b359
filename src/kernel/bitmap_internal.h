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
#include "common/pixel_packing.h"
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

// Pixel access at every depth: the packing the filter shares.
using pixel_packing::getPixel;
using pixel_packing::setPixel;

}  // namespace kernel_bitmap
