// Pixel conversions shared by the strip readers and the loader: extra and
// signed samples, CMYK, CIELab, YCbCr and the interleaving of separate
// planes. Rows are converted in place unless an output is given. Depends on
// structure/ only.
#pragma once

#include <cstdint>

#include "filter/structure/structure.h"

// ---- Conversions -------------------------------------------------------------

// The light an ink leaves under a black ink, both 0 to 255.
inline uint8_t inkToLight(int32_t ink, int32_t black) {
    const int32_t value = 255 - ink - black;
    return static_cast<uint8_t>(value < 0 ? 0 : value);
}

// Keeps the first TotalBits - ExtraBits bits of every pixel (whole bytes only).
void dropExtraSamples(uint8_t* row, uint32_t byteCount, int32_t totalBits, int32_t extraBits);
// Sets negative samples (8 or 16 bits, 16-bit ones little-endian) to 0.
void clampSignedSamples(uint8_t* row, uint32_t byteCount, int32_t bitsPerSample);
void convertCmykRow(uint8_t* row, int32_t pixelCount, bool keepAlpha, int32_t extraSamplesToSkip);
void convertLabRow(uint8_t* row, int32_t pixelCount, int32_t bytesPerPixel);
// One CIELab pixel (L, a, b as stored) to red, green, blue.
void convertLabPixel(uint8_t l, uint8_t a, uint8_t b, uint8_t* red, uint8_t* green, uint8_t* blue);
// RGBA pixels whose colour is premultiplied by alpha (associated alpha) to
// straight colour: c * 255 / a, truncated, capped at 255; a = 0 gives 0.
void unpremultiplyRow(uint8_t* row, int32_t pixelCount);
// Pixels of `pixelBits` bits whose first three samples are `sampleBits`-bit
// RGB (packed most significant bit first) to 8-bit RGB, each sample scaled
// v * 255 / max, rounded; `bytesPerPixel` 3, or 4 with an opaque alpha byte.
// In place: the row must have room for pixelCount x bytesPerPixel bytes.
void expandNarrowRgb(uint8_t* row, int32_t pixelCount, int32_t sampleBits, int32_t pixelBits,
                     int32_t bytesPerPixel);
void buildYccTables(TiffDirectory* directory);
// YCbCr to RGB for 2x1 subsampling; output null converts in place. Writes at
// most StripWidth pixels (6 x ceil(StripWidth / 2) bytes of room are needed
// for the in-place case, as the unit row itself occupies that much).
void convertYccPairs(uint8_t* unitRow, uint8_t* output, const TiffDirectory* directory);
// YCbCr to RGB for any subsampling: YCbCrSubsamplingV output rows, each
// `outputStride` bytes apart, none wider than `outputBytes`. Pixels at or past
// StripWidth are not written.
void convertYccUnits(const uint8_t* unitRow, uint8_t* output, uint32_t outputStride,
                     uint32_t outputBytes, const TiffDirectory* directory);

// Applies, in order and each under its condition, the conversions a strip
// reader runs on one stored unit row after its own byte-level steps:
// extra samples, signed clamp, then CMYK or CIELab (YCbCr stays with the
// readers, which own the output buffer). `targetBitsPerPixel` is the bitmap's.
// `skipExtraSamples` true leaves the extra samples where they are: the
// uncompressed reader passes it for rows it repacked from 12, 48 or 64 bits.
void convertStoredRow(uint8_t* row, uint32_t unitRowBytes, const TiffDirectory* directory,
                      bool clampSigned, int32_t targetBitsPerPixel, bool skipExtraSamples);

// Interleaves 1-bit or 8-bit plane rows into one row of pixels.
void interleavePlanes(uint8_t* output, uint8_t* const* planeRows, int32_t planeCount, int32_t width,
                      int32_t bitsPerSample);
// Three planes of `sampleBits`-bit samples (1 to 7) to 8-bit RGB pixels,
// scaled as expandNarrowRgb does; `bytesPerPixel` 3, or 4 with opaque alpha.
void mergeNarrowPlanes(uint8_t* output, uint8_t* const* planeRows, int32_t width,
                       int32_t sampleBits, int32_t bytesPerPixel);
// CMYK 8-bit planes (cyan, magenta, yellow, black, optional alpha) to RGB(A).
void convertCmykPlanes(uint8_t* output, uint8_t* const* inkRows, const uint8_t* alphaRow,
                       int32_t width, int32_t bitsPerSample);
