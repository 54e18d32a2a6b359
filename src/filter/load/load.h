// Image loading: what the strip readers call (row conversions) and what the
// load driver calls around them (palettes, orientation, plane merging).
#pragma once

#include <cstdint>

#include "filter/interface/thread_state.h"
#include "filter/structure/structure.h"

// ---- Load driver -----------------------------------------------------------

// Lowers each strip's byte count so that it reaches neither into the strip
// that follows it in the file nor past the end of the file (FileSize).
void repairStripTable(TiffDirectory* directory);

// ---- Sample conversion (rows in place unless an output is given) ----------

// Keeps the first TotalBits - ExtraBits bits of every pixel (whole bytes only).
void dropExtraSamples(uint8_t* row, uint32_t byteCount, int32_t totalBits, int32_t extraBits);
// Sets negative samples (8 or 16 bits, 16-bit ones little-endian) to 0.
void clampSignedSamples(uint8_t* row, uint32_t byteCount, int32_t bitsPerSample);
void convertCmykRow(uint8_t* row, int32_t pixelCount, bool keepAlpha, int32_t extraSamplesToSkip);
void convertLabRow(uint8_t* row, int32_t pixelCount, int32_t bytesPerPixel);
// One CIELab pixel (L, a, b as stored) to red, green, blue.
void convertLabPixel(uint8_t l, uint8_t a, uint8_t b, uint8_t* red, uint8_t* green, uint8_t* blue);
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

// Joins the planes of a separate-plane page (plane p's row r is row
// p x sink Height + r of `planes`) and hands each row to the callback.
int32_t mergePlanes(BitmapDescriptor* sink, BitmapDescriptor* planes, TiffDirectory* directory,
                    uintptr_t contextValue, FltRowCallback callback, uintptr_t userValue);
// Interleaves 1-bit or 8-bit plane rows into one row of pixels.
void interleavePlanes(uint8_t* output, uint8_t* const* planeRows, int32_t planeCount, int32_t width,
                      int32_t bitsPerSample);
// CMYK 8-bit planes (cyan, magenta, yellow, black, optional alpha) to RGB(A).
void convertCmykPlanes(uint8_t* output, uint8_t* const* inkRows, const uint8_t* alphaRow,
                       int32_t width, int32_t bitsPerSample);

// ---- Palettes ------------------------------------------------------------

constexpr int32_t PALETTE_SIZE = 256;

int32_t readColorMap(int32_t file, TiffDirectory* directory, PaletteEntry* palette, bool bigEndian);
void buildGrayPalette(TiffDirectory* directory, PaletteEntry* palette);
void buildCmykPalette(PaletteEntry* palette);
void convertLabPalette(PaletteEntry* palette, int32_t entryCount);

// ---- The row collector ---------------------------------------------------

// Row callback that stores rows into the bitmap it is called with.
int32_t collectRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                    int32_t firstRow, int32_t rowCount, uintptr_t userValue);

// ---- Orientation ---------------------------------------------------------

struct ClipRectangle;  // decode.h

constexpr int32_t ADAPT_REVERSE = 1;
constexpr int32_t ADAPT_MIRROR = 2;

// State of the keep-view row adapter of one load.
struct ViewAdapter {
    int32_t Mode;  // ADAPT_REVERSE or ADAPT_MIRROR
    FltRowCallback Callback;
    uintptr_t UserValue;
    uint8_t* Scratch;
    uint32_t ScratchSize;
};

// Where the rows of a page go once the orientation is taken care of.
struct RowSink {
    BitmapDescriptor* Bitmap;
    FltRowCallback Callback;
    uintptr_t UserValue;
};

constexpr int32_t ORIENT_VIEW_CODE = 0;  // Orientation 1 or 4: rows straight through
constexpr int32_t ORIENT_KEEP_VIEW = 1;  // stored shape, view codes and the row adapter
constexpr int32_t ORIENT_TRANSFORM = 2;  // temporary bitmap, turned afterwards

// Everything the orientation step of one load holds between sink choice and finish.
struct OrientationState {
    int32_t Mode;  // ORIENT_...
    int32_t Orientation;
    bool TemporaryAllocated;
    BitmapDescriptor Temporary;
    ViewAdapter Adapter;
};

// The orientation mode a page needs: view code only, keep-view or transform.
int32_t chooseOrientationMode(int32_t orientation, uint32_t optionFlags);

// View code the caller gets in keep-view mode for an Orientation.
int32_t keepViewCode(int32_t orientation);

// Carries the request's clip rectangle (displayed coordinates) over to stored
// columns and rows, clamped to the stored page.
void carryClipRectangle(const LoadRequest* request, int32_t orientation, int32_t storedWidth,
                        int32_t storedLength, ClipRectangle* rectangle);

// Fills `state` and `sink` for the load. state->Mode and Orientation must be
// set. SUCCESS or ERROR_NO_MEMORY (nothing left to release on failure).
int32_t chooseSink(OrientationState* state, LoadRequest* request, TiffDirectory* directory,
                   ThreadState* thread, RowSink* sink);

// Ends the orientation step: transform mode re-delivers the page when
// `result` is SUCCESS; both modes release what they hold. Returns the result.
int32_t finishOrientation(OrientationState* state, LoadRequest* request, ThreadState* thread,
                          int32_t result);

// Row callback of keep-view mode; its user value is a ViewAdapter.
int32_t adaptRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t userValue);
