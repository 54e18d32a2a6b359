// The strip readers, one per compression family, and their shared geometry.
#pragma once

#include <cstdint>

#include "filter/structure/structure.h"

// A clip rectangle in stored page columns and rows (right and bottom exclusive).
struct ClipRectangle {
    int32_t Left;
    int32_t Top;
    int32_t Right;
    int32_t Bottom;
};

// Compression 1.
int32_t readUncompressedStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                               FltRowCallback callback, TiffDirectory* directory,
                               uint32_t fileRowBytes, const uint32_t* stripOffsets,
                               const uint32_t* stripByteCounts, uintptr_t userValue, bool bigEndian,
                               bool clipped, const ClipRectangle* rectangle, bool clampSigned);

// Compression 32773.
int32_t readPackBitsStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                           FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                           uintptr_t userValue, bool clampSigned, bool bigEndian);

// Compression 5.
int32_t readLzwStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                      FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                      uint32_t largestStrip, uintptr_t userValue, bool clampSigned, bool bigEndian);

// Replaces every byte by its bit-reversed value.
void reverseBits(uint8_t* buffer, uint32_t length);
extern const uint8_t BIT_REVERSE[256];
