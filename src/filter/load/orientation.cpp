// Orientation handling: view codes, the keep-view row adapter, transform mode
// through a temporary bitmap, and the clip rectangle carried over to stored
// rows and columns. Orientation values are those of TIFF 6.0.
#include <cstring>

#include "common/page_rules.h"
#include "common/pixel_packing.h"
#include "filter/decode/decode.h"
#include "filter/load/load.h"
#include "tiffilter/kernel_services.h"

using pixel_packing::getPixel;
using pixel_packing::setPixel;

namespace {

// How transform mode turns the temporary bitmap for each Orientation.
struct Turn {
    int32_t Angle;  // degrees, positive clockwise; 0 for none
    bool Mirror;
    bool Reverse;  // re-deliver rows last to first
};

Turn turnFor(int32_t orientation) {
    switch (orientation) {
        case ORIENTATION_TOP_RIGHT:
        case ORIENTATION_BOTTOM_RIGHT:
            return {0, true, false};
        case ORIENTATION_LEFT_TOP:
            return {-90, false, true};
        case ORIENTATION_RIGHT_TOP:
            return {90, false, false};
        case ORIENTATION_RIGHT_BOTTOM:
            return {90, false, true};
        case ORIENTATION_LEFT_BOTTOM:
            return {-90, false, false};
        default:
            return {0, false, false};
    }
}

// Adapter mode of keep-view mode; 0 when rows pass unchanged.
int32_t adapterMode(int32_t orientation) {
    switch (orientation) {
        case ORIENTATION_TOP_RIGHT:
        case ORIENTATION_BOTTOM_RIGHT:
            return ADAPT_MIRROR;
        case ORIENTATION_LEFT_TOP:
        case ORIENTATION_RIGHT_BOTTOM:
            return ADAPT_REVERSE;
        default:
            return 0;
    }
}

int64_t clampTo(int64_t value, int64_t low, int64_t high) {
    return value < low ? low : (value > high ? high : value);
}

bool growScratch(ViewAdapter* adapter, uint64_t size) {
    if (size <= adapter->ScratchSize) return true;
    if (size > UINT32_MAX) return false;
    const uint32_t wanted = static_cast<uint32_t>(size);
    void* grown = adapter->Scratch ? kernelRealloc(adapter->Scratch, wanted) : kernelAlloc(wanted);
    if (!grown) return false;
    adapter->Scratch = static_cast<uint8_t*>(grown);
    adapter->ScratchSize = wanted;
    return true;
}

// Bytes of `rowCount` run-length rows: a 32-bit run count, then the runs.
uint64_t runRowBytes(const uint8_t* rows, int32_t rowCount) {
    uint64_t offset = 0;
    for (int32_t k = 0; k < rowCount; ++k) {
        uint32_t runs;
        std::memcpy(&runs, rows + offset, sizeof runs);
        offset += 4 + 2 * static_cast<uint64_t>(runs);
    }
    return offset;
}

// A stored page (or one plane of it) in memory: `Height` rows of `Width`
// pixels, `Stride` bytes apart from `First` on.
struct StoredPixels {
    const uint8_t* First;
    uint64_t Stride;
    int32_t Width;
    int32_t Height;
    int32_t Bits;
};

// Row `row` of the stored page turned a quarter (`angle` 90 clockwise, -90
// counter-clockwise), its first `bytes` bytes into `out`: the turned row is
// a column of the stored page, so no turned copy is made.
void turnedRow(const StoredPixels& stored, int32_t angle, int32_t row, uint8_t* out,
               uint32_t bytes) {
    std::memset(out, 0, bytes);
    const int32_t bits = stored.Bits;
    const int64_t fits = static_cast<int64_t>(bytes) * 8 / bits;
    const int64_t pixels = stored.Height < fits ? stored.Height : fits;
    // Clockwise, turned pixel (x, row) is stored pixel (row, height - 1 - x);
    // counter-clockwise it is stored pixel (width - 1 - row, x).
    const int64_t column = angle > 0 ? row : stored.Width - 1 - row;
    for (int64_t x = 0; x < pixels; ++x) {
        const int64_t storedRow = angle > 0 ? stored.Height - 1 - x : x;
        setPixel(out, x, bits, getPixel(stored.First + storedRow * stored.Stride, column, bits));
    }
}

// Every row of the bitmap settled once (rows a damaged page never delivered
// read 0), so that its pixels are read straight from its memory.
bool settledPixels(const BitmapDescriptor* bitmap, StoredPixels* pixels) {
    for (int32_t r = 0; r < bitmap->Height; ++r) {
        if (!kernelBitmapRow(bitmap, r)) return false;
    }
    *pixels = {kernelBitmapRow(bitmap, 0), bitmap->BytesPerLine, bitmap->Width, bitmap->Height,
               bitmap->BitsPerPixel};
    return true;
}

// Where the re-delivery takes the rows of the turned page from: the stored
// page, or the planes of a separate-plane page, merged row by row.
struct TurnSource {
    Turn How;
    const BitmapDescriptor* Stored;  // the temporary bitmap: shape and depth of the stored page
    StoredPixels Pixels;             // stored page (no planes)
    const BitmapDescriptor* Planes;  // or its planes
    StoredPixels PlanePixels[MAX_MERGED_PLANES];
    PlaneMerge Merge;
    uint8_t* PlaneRows[MAX_MERGED_PLANES];
    uint8_t* Merged;
};

void closeTurnSource(TurnSource* source) {
    for (uint8_t* row : source->PlaneRows) {
        if (row) kernelFree(row);
    }
    if (source->Merged) kernelFree(source->Merged);
}

// SUCCESS, ERROR_NO_MEMORY or the merge's refusal; closeTurnSource releases
// what it holds either way.
int32_t openTurnSource(TurnSource* source, OrientationState* state) {
    std::memset(source, 0, sizeof *source);
    source->How = turnFor(state->Orientation);
    source->Stored = &state->Temporary;
    const int32_t turnedWidth =
        source->How.Angle != 0 ? state->Temporary.Height : state->Temporary.Width;
    if (!state->PlanesHeld) {
        if (source->How.Mirror && kernelMirrorBitmap(&state->Temporary) < 1) return ERROR_NO_MEMORY;
        if (source->How.Angle != 0 && !settledPixels(&state->Temporary, &source->Pixels)) {
            return ERROR_INVALID_PARAMETER;
        }
        return SUCCESS;
    }
    const BitmapDescriptor* planes = &state->Planes;
    source->Planes = planes;
    const int32_t planned =
        planPlaneMerge(&state->Temporary, planes, state->Directory, turnedWidth, &source->Merge);
    if (planned != SUCCESS) return planned;
    const int32_t height = state->Temporary.Height;
    if (static_cast<int64_t>(planes->Height) < int64_t(source->Merge.Count) * height) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    StoredPixels all;
    if (!settledPixels(planes, &all)) return ERROR_INVALID_PARAMETER;
    const uint64_t rowBytes = alignedRowBytes(turnedWidth, planes->BitsPerPixel);
    for (int32_t p = 0; p < source->Merge.Count; ++p) {
        source->PlanePixels[p] = all;
        source->PlanePixels[p].First = all.First + all.Stride * uint64_t(p) * uint64_t(height);
        source->PlanePixels[p].Height = height;
        source->PlaneRows[p] = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(rowBytes)));
        if (!source->PlaneRows[p]) return ERROR_NO_MEMORY;
    }
    source->Merged =
        static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(source->Merge.OutputBytes)));
    return source->Merged ? SUCCESS : ERROR_NO_MEMORY;
}

// The first `bytes` bytes of turned row `row` into `out`.
void sourceRow(TurnSource* source, int32_t row, uint8_t* out, uint32_t bytes) {
    const int32_t angle = source->How.Angle;
    if (!source->Planes) {
        if (angle != 0) {
            turnedRow(source->Pixels, angle, row, out, bytes);
        } else {
            kernelGetRows(source->Stored, out, row, bytes);
        }
        return;
    }
    const PlaneMerge& m = source->Merge;
    const uint32_t planeBytes =
        static_cast<uint32_t>(alignedRowBytes(m.Width, source->Planes->BitsPerPixel));
    for (int32_t p = 0; p < m.Count; ++p) {
        const StoredPixels& plane = source->PlanePixels[p];
        if (angle != 0) {
            turnedRow(plane, angle, row, source->PlaneRows[p], planeBytes);
        } else {
            std::memcpy(source->PlaneRows[p], plane.First + plane.Stride * uint64_t(row),
                        planeBytes);
        }
    }
    mergePlaneRow(m, source->Merged, source->PlaneRows);
    if (source->How.Mirror) {
        kernelMirrorRow(source->Merged, static_cast<int32_t>(m.Width),
                        source->Stored->BitsPerPixel);
    }
    std::memcpy(out, source->Merged, bytes);
}

int32_t redeliver(OrientationState* state, LoadRequest* request) {
    BitmapDescriptor* temporary = &state->Temporary;
    BitmapDescriptor* caller = request->Bitmap;
    TurnSource source;
    int32_t result = openTurnSource(&source, state);
    if (result != SUCCESS) {
        closeTurnSource(&source);
        return result;
    }
    const Turn turn = source.How;
    const int32_t turnedHeight = turn.Angle != 0 ? temporary->Width : temporary->Height;
    const int32_t turnedWidth = turn.Angle != 0 ? temporary->Height : temporary->Width;
    const uint64_t turnedLine = alignedRowBytes(turnedWidth, temporary->BitsPerPixel);

    const uint32_t lineBytes = caller->BytesPerLine;
    uint8_t* row = static_cast<uint8_t*>(kernelAlloc(lineBytes ? lineBytes : 1));
    if (!row) {
        closeTurnSource(&source);
        return ERROR_NO_MEMORY;
    }
    // Rows are copied as the caller lays them out; a caller whose rows are
    // longer than the turned page's gets the rest cleared.
    std::memset(row, 0, lineBytes);
    const uint32_t copied = lineBytes < turnedLine ? lineBytes : static_cast<uint32_t>(turnedLine);
    caller->Flags = (caller->Flags & ~BMP_SIGNED) | (temporary->Flags & BMP_SIGNED);
    kernelAccessBitmap(caller);
    const int32_t height = caller->Height;
    for (int32_t i = 0; i < height && result == SUCCESS; ++i) {
        const int32_t from = turn.Reverse ? height - 1 - i : i;
        if (from >= 0 && from < turnedHeight) {
            sourceRow(&source, from, row, copied);
        } else {
            std::memset(row, 0, lineBytes);
        }
        uint32_t flags = ROW_BASE;
        if (i == 0) flags |= ROW_FIRST;
        if (i == height - 1) flags |= ROW_LAST;
        result = request->RowCallback(request->ContextValue, caller, row, flags, i, 1,
                                      request->UserValue);
    }
    kernelReleaseBitmap(caller);
    kernelFree(row);
    closeTurnSource(&source);
    return result;
}

}  // namespace

int32_t chooseOrientationMode(int32_t orientation, uint32_t optionFlags) {
    if (orientation < ORIENTATION_TOP_RIGHT || orientation > ORIENTATION_LEFT_BOTTOM ||
        orientation == ORIENTATION_BOTTOM_LEFT) {
        return ORIENT_VIEW_CODE;
    }
    return (optionFlags & FOPT_KEEP_VIEW) ? ORIENT_KEEP_VIEW : ORIENT_TRANSFORM;
}

int32_t keepViewCode(int32_t orientation) {
    switch (orientation) {
        case ORIENTATION_BOTTOM_RIGHT:
        case ORIENTATION_BOTTOM_LEFT:
            return 2;
        case ORIENTATION_LEFT_TOP:
        case ORIENTATION_RIGHT_TOP:
            return 4;
        case ORIENTATION_RIGHT_BOTTOM:
        case ORIENTATION_LEFT_BOTTOM:
            return 8;
        default:
            return 0;
    }
}

void carryClipRectangle(const LoadRequest* request, int32_t orientation, int32_t storedWidth,
                        int32_t storedLength, ClipRectangle* rectangle) {
    const int64_t l = request->ClipLeft, t = request->ClipTop;
    const int64_t r = l + request->ClipWidth, b = t + request->ClipHeight;
    const int64_t w = request->ViewWidth, h = request->ViewHeight;
    // Every Orientation is a choice of three steps from the view to the stored
    // page: the view's x runs right to left (2, 3, 7, 8), its y bottom to top
    // (3, 4, 6, 7), and its x and y are the stored y and x (5 to 8).
    const bool known =
        orientation >= ORIENTATION_TOP_RIGHT && orientation <= ORIENTATION_LEFT_BOTTOM;
    const bool flipX =
        known && (orientation == ORIENTATION_TOP_RIGHT || orientation == ORIENTATION_BOTTOM_RIGHT ||
                  orientation >= ORIENTATION_RIGHT_BOTTOM);
    const bool flipY =
        known &&
        (orientation == ORIENTATION_BOTTOM_RIGHT || orientation == ORIENTATION_BOTTOM_LEFT ||
         orientation == ORIENTATION_RIGHT_TOP || orientation == ORIENTATION_RIGHT_BOTTOM);
    const bool transposed = known && orientation >= ORIENTATION_LEFT_TOP;
    const int64_t x0 = flipX ? w - r : l, x1 = flipX ? w - l : r;
    const int64_t y0 = flipY ? h - b : t, y1 = flipY ? h - t : b;
    int64_t left = transposed ? y0 : x0, right = transposed ? y1 : x1;
    int64_t top = transposed ? x0 : y0, bottom = transposed ? x1 : y1;
    // The rectangle never reaches outside the stored page.
    const int64_t width = storedWidth > 0 ? storedWidth : 0;
    const int64_t length = storedLength > 0 ? storedLength : 0;
    left = clampTo(left, 0, width);
    right = clampTo(right, left, width);
    top = clampTo(top, 0, length);
    bottom = clampTo(bottom, top, length);
    rectangle->Left = static_cast<int32_t>(left);
    rectangle->Top = static_cast<int32_t>(top);
    rectangle->Right = static_cast<int32_t>(right);
    rectangle->Bottom = static_cast<int32_t>(bottom);
}

int32_t chooseSink(OrientationState* state, LoadRequest* request, TiffDirectory* directory,
                   ThreadState* thread, RowSink* sink) {
    sink->Bitmap = request->Bitmap;
    sink->Callback = request->RowCallback;
    sink->UserValue = request->UserValue;
    state->TemporaryAllocated = false;
    state->PlanesHeld = false;
    std::memset(&state->Temporary, 0, sizeof state->Temporary);
    std::memset(&state->Planes, 0, sizeof state->Planes);
    std::memset(&state->Adapter, 0, sizeof state->Adapter);

    if (state->Mode == ORIENT_TRANSFORM) {
        BitmapDescriptor* temporary = &state->Temporary;
        kernelInitBitmap(temporary, directory->StoredWidth, directory->StoredLength,
                         request->Bitmap->BitsPerPixel);
        temporary->ViewTransform = 0;
        // A separate-plane page is held as its planes alone (holdPlanes): the
        // temporary bitmap only describes the stored page then.
        if (directory->PlanarConfiguration != PLANAR_SEPARATE) {
            if (kernelAllocBitmap(temporary, 1) != 1) return ERROR_NO_MEMORY;
            state->TemporaryAllocated = true;
            kernelAccessBitmap(temporary);
        }
        // Scratch row for run-length rows stored by collectRows. Without it
        // the load cannot go on safely, so it ends here, cleanly.
        thread->ConvertBuffer = static_cast<uint8_t*>(
            kernelAlloc(temporary->BytesPerLine ? temporary->BytesPerLine : 1));
        if (!thread->ConvertBuffer) {
            if (state->TemporaryAllocated) {
                kernelReleaseBitmap(temporary);
                kernelFreeBitmap(temporary);
            }
            state->TemporaryAllocated = false;
            return ERROR_NO_MEMORY;
        }
        sink->Bitmap = temporary;
        sink->Callback = collectRows;
        sink->UserValue = 0;
    } else if (state->Mode == ORIENT_KEEP_VIEW) {
        const int32_t code = keepViewCode(state->Orientation);
        request->Bitmap->ViewTransform = code;
        directory->ViewTransform = code;
        const int32_t mode = adapterMode(state->Orientation);
        if (mode != 0) {
            state->Adapter.Mode = mode;
            state->Adapter.Callback = request->RowCallback;
            state->Adapter.UserValue = request->UserValue;
            sink->Callback = adaptRows;
            sink->UserValue = reinterpret_cast<uintptr_t>(&state->Adapter);
        }
    }
    return SUCCESS;
}

void holdPlanes(OrientationState* state, BitmapDescriptor* planes, const TiffDirectory* directory) {
    state->Planes = *planes;
    state->PlanesHeld = true;
    state->Directory = directory;
    state->Temporary.Flags = (state->Temporary.Flags & ~BMP_SIGNED) | (planes->Flags & BMP_SIGNED);
}

int32_t finishOrientation(OrientationState* state, LoadRequest* request, ThreadState* thread,
                          int32_t result) {
    if (state->Mode == ORIENT_TRANSFORM) {
        if (state->TemporaryAllocated || state->PlanesHeld) {
            if (result == SUCCESS) result = redeliver(state, request);
        }
        if (state->TemporaryAllocated) {
            kernelReleaseBitmap(&state->Temporary);
            kernelFreeBitmap(&state->Temporary);
            state->TemporaryAllocated = false;
        }
        if (state->PlanesHeld) {
            kernelReleaseBitmap(&state->Planes);
            kernelFreeBitmap(&state->Planes);
            state->PlanesHeld = false;
        }
        if (thread && thread->ConvertBuffer) {
            kernelFree(thread->ConvertBuffer);
            thread->ConvertBuffer = nullptr;
        }
    } else if (state->Mode == ORIENT_KEEP_VIEW) {
        if (state->Adapter.Scratch) kernelFree(state->Adapter.Scratch);
        state->Adapter.Scratch = nullptr;
        state->Adapter.ScratchSize = 0;
    }
    return result;
}

int32_t adaptRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    ViewAdapter* adapter = reinterpret_cast<ViewAdapter*>(userValue);
    // Rows past the bitmap's last row have no place in the reversed order.
    if (rowCount > 0 && firstRow >= 0 && firstRow < bitmap->Height &&
        rowCount > bitmap->Height - firstRow) {
        rowCount = bitmap->Height - firstRow;
    }
    uint8_t* out = rows;
    if (flags & ROW_RUNS) {
        uint64_t size = runRowBytes(rows, rowCount);
        if (adapter->Mode == ADAPT_MIRROR) size += 2 * static_cast<uint64_t>(rowCount);
        if (!growScratch(adapter, size)) return ERROR_NO_MEMORY;
        const int32_t done = adapter->Mode == ADAPT_MIRROR
                                 ? kernelMirrorRunRows(rows, adapter->Scratch, rowCount)
                                 : kernelReverseRunRows(rows, adapter->Scratch, rowCount);
        if (done != 1) return done;
        out = adapter->Scratch;
    } else if (adapter->Mode == ADAPT_MIRROR) {
        for (int32_t k = 0; k < rowCount; ++k) {
            kernelMirrorRow(rows + static_cast<uint64_t>(k) * bitmap->BytesPerLine, bitmap->Width,
                            bitmap->BitsPerPixel);
        }
    } else if (rowCount > 0) {
        const uint64_t line = bitmap->BytesPerLine;
        if (!growScratch(adapter, line * static_cast<uint64_t>(rowCount))) return ERROR_NO_MEMORY;
        for (int32_t k = 0; k < rowCount; ++k) {
            std::memcpy(adapter->Scratch + (static_cast<uint64_t>(rowCount) - 1 - k) * line,
                        rows + static_cast<uint64_t>(k) * line, line);
        }
        out = adapter->Scratch;
    }
    if (adapter->Mode == ADAPT_REVERSE) firstRow = bitmap->Height - firstRow - rowCount;
    return adapter->Callback(contextValue, bitmap, out, flags, firstRow, rowCount,
                             adapter->UserValue);
}
