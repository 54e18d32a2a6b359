// Image loading: what the strip readers call (row conversions) and what the
// load driver calls around them (palettes, orientation, plane merging).
#pragma once

#include <cstdint>

#include "filter/structure/structure.h"

// ---- Sample conversion (rows in place unless an output is given) ----------

void dropExtraSamples(uint8_t* row, uint32_t byteCount, int32_t totalBits, int32_t extraBits);
void clampSignedSamples(uint8_t* row, uint32_t byteCount, int32_t bitsPerSample);
void convertCmykRow(uint8_t* row, int32_t pixelCount, bool keepAlpha, int32_t extraSamplesToSkip);
void convertLabRow(uint8_t* row, int32_t pixelCount, int32_t bytesPerPixel);
void buildYccTables(TiffDirectory* directory);
// YCbCr to RGB for 2x1 subsampling; output null converts in place.
void convertYccPairs(uint8_t* unitRow, uint8_t* output, const TiffDirectory* directory);
// YCbCr to RGB for any subsampling: YCbCrSubsamplingV output rows, each
// `outputStride` bytes apart, none wider than `outputBytes`.
void convertYccUnits(const uint8_t* unitRow, uint8_t* output, uint32_t outputStride,
                     uint32_t outputBytes, const TiffDirectory* directory);

// Applies, in order and each under its condition, the conversions a strip
// reader runs on one stored unit row after its own byte-level steps:
// extra samples, signed clamp, then CMYK or CIELab (YCbCr stays with the
// readers, which own the output buffer). `targetBitsPerPixel` is the bitmap's.
void convertStoredRow(uint8_t* row, uint32_t unitRowBytes, const TiffDirectory* directory,
                      bool clampSigned, int32_t targetBitsPerPixel, bool skipExtraSamples);

int32_t mergePlanes(BitmapDescriptor* sink, BitmapDescriptor* planes, TiffDirectory* directory,
                    uintptr_t contextValue, FltRowCallback callback, uintptr_t userValue);

// ---- Palettes ------------------------------------------------------------

int32_t readColorMap(int32_t file, TiffDirectory* directory, PaletteEntry* palette,
                     bool bigEndian);
void buildGrayPalette(TiffDirectory* directory, PaletteEntry* palette);
void buildCmykPalette(PaletteEntry* palette);
void convertLabPalette(PaletteEntry* palette, int32_t entryCount);

// ---- The row collector ---------------------------------------------------

// Row callback that stores rows into the bitmap it is called with.
int32_t collectRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows,
                    uint32_t flags, int32_t firstRow, int32_t rowCount, uintptr_t userValue);
