// Image loading: the load driver and what it calls around the strip readers
// (palettes, orientation, plane merging, the row collector).
#pragma once

#include <cstdint>

#include "filter/interface/thread_state.h"
#include "filter/structure/structure.h"

// ---- Load driver -----------------------------------------------------------

// Lowers each strip's byte count so that it reaches neither into the strip
// that follows it in the file nor past the end of the file (FileSize).
void repairStripTable(TiffDirectory* directory);

// ---- Plane merging ---------------------------------------------------------

// Joins the planes of a separate-plane page (plane p's row r is row
// p x sink Height + r of `planes`) and hands each row to the callback.
int32_t mergePlanes(BitmapDescriptor* sink, BitmapDescriptor* planes, TiffDirectory* directory,
                    uintptr_t contextValue, FltRowCallback callback, uintptr_t userValue);

constexpr int32_t MAX_MERGED_PLANES = 5;

// How the planes of a page become the rows of a sink `Width` pixels wide.
struct PlaneMerge {
    int32_t Count;  // planes merged
    int32_t Bits;   // bits of one plane sample
    int64_t Width;
    bool CmykPixels;
    int32_t SinkBytes;
    int32_t Narrow;  // narrowRgbBits, when narrow RGB planes become 8-bit RGB
    bool Lab;
    bool Premultiplied;
    int64_t Written;      // bytes of a row the merge writes
    int64_t OutputBytes;  // bytes of the output row: the sink's row at least
};

// Plans the merge of plane rows `width` pixels wide into rows of `sink`'s
// depth. SUCCESS or ERROR_FEATURE_NOT_SUPPORTED.
int32_t planPlaneMerge(const BitmapDescriptor* sink, const BitmapDescriptor* planes,
                       const TiffDirectory* directory, int64_t width, PlaneMerge* merge);
// Merges one row of each plane (`rows`, merge.Count of them) into `output`
// (OutputBytes bytes).
void mergePlaneRow(const PlaneMerge& merge, uint8_t* output, uint8_t* const* rows);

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
    // A separate-plane page in transform mode: the planes, held in place of
    // the temporary bitmap's pixels and merged row by row as they are turned.
    bool PlanesHeld;
    BitmapDescriptor Planes;
    const TiffDirectory* Directory;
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

// Transform mode, separate planes: the orientation step takes over the
// loaded planes (accessed; it releases and frees them) and merges them as it
// turns them.
void holdPlanes(OrientationState* state, BitmapDescriptor* planes, const TiffDirectory* directory);
// Ends the orientation step: transform mode re-delivers the page when
// `result` is SUCCESS; both modes release what they hold. Returns the result.
int32_t finishOrientation(OrientationState* state, LoadRequest* request, ThreadState* thread,
                          int32_t result);

// Row callback of keep-view mode; its user value is a ViewAdapter.
int32_t adaptRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t userValue);
