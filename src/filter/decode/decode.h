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

// What one strip reader needs from the load driver.
struct ReadJob {
    LoadRequest* Request;  // the CCITT codec reads its default resolutions here
    int32_t File;
    uintptr_t ContextValue;
    BitmapDescriptor* Target;
    FltRowCallback Callback;
    uintptr_t UserValue;
    TiffDirectory* Directory;
    uint32_t FileRowBytes;
    uint32_t LargestStrip;
    bool BigEndian;
    bool Clipped;
    ClipRectangle Clip;
    bool ClampSigned;
};

// How the readers' walk covers a page on a target bitmap.
struct PageWalk {
    bool Tiled;
    uint32_t TileColumns;
    uint64_t Strips;  // entries of the strip list it visits: blocks x tile columns
};

// Fills `walk` from the page's geometry. SUCCESS, or ERROR_FEATURE_NOT_SUPPORTED
// for a layout the readers cannot walk.
int32_t describePageWalk(const TiffDirectory* directory, const BitmapDescriptor* target,
                         PageWalk* walk);

// A strip reader: decodes the strips of job->Directory into rows of
// job->Target and hands them to job->Callback. A result code.
using StripReader = int32_t (*)(ReadJob* job);

// The reader of a compression, or null when the filter reads no such data.
StripReader readerFor(uint32_t compression);

// COMPRESS_NONE.
int32_t readUncompressedStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                               FltRowCallback callback, TiffDirectory* directory,
                               uint32_t fileRowBytes, const uint32_t* stripOffsets,
                               const uint32_t* stripByteCounts, uintptr_t userValue, bool bigEndian,
                               bool clipped, const ClipRectangle* rectangle, bool clampSigned);

// COMPRESS_PACKBITS.
int32_t readPackBitsStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                           FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                           uintptr_t userValue, bool clampSigned, bool bigEndian);

// COMPRESS_LZW.
int32_t readLzwStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                      FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                      uint32_t largestStrip, uintptr_t userValue, bool clampSigned, bool bigEndian);

// COMPRESS_MODIFIED_HUFFMAN.
int32_t readModifiedHuffmanStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                                  FltRowCallback callback, TiffDirectory* directory,
                                  uint32_t fileRowBytes, uint32_t largestStrip,
                                  uintptr_t userValue);

// COMPRESS_T4 and COMPRESS_T6, through the fax codec.
int32_t readFaxStrips(ReadJob* job);

// Replaces every byte by its bit-reversed value.
void reverseBits(uint8_t* buffer, uint32_t length);
extern const uint8_t BIT_REVERSE[256];
