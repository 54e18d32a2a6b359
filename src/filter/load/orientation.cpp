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

// Row `row` of the stored page `stored` turned a quarter (`angle` 90
// clockwise, -90 counter-clockwise), its first `bytes` bytes into `out`: the
// turned row is a column of the stored page, so no turned copy is made.
void turnedRow(const BitmapDescriptor* stored, int32_t angle, int32_t row, uint8_t* out,
               uint32_t bytes) {
    std::memset(out, 0, bytes);
    const int32_t bits = stored->BitsPerPixel;
    const int64_t fits = static_cast<int64_t>(bytes) * 8 / bits;
    const int64_t pixels = stored->Height < fits ? stored->Height : fits;
    const uint8_t* first = kernelBitmapRow(stored, 0);
    const uint64_t stride = stored->BytesPerLine;
    // Clockwise, turned pixel (x, row) is stored pixel (row, height - 1 - x);
    // counter-clockwise it is stored pixel (width - 1 - row, x).
    const int64_t column = angle > 0 ? row : stored->Width - 1 - row;
    for (int64_t x = 0; x < pixels; ++x) {
        const int64_t storedRow = angle > 0 ? stored->Height - 1 - x : x;
        setPixel(out, x, bits, getPixel(first + storedRow * stride, column, bits));
    }
}

int32_t redeliver(OrientationState* state, LoadRequest* request) {
    BitmapDescriptor* temporary = &state->Temporary;
    BitmapDescriptor* caller = request->Bitmap;
    const Turn turn = turnFor(state->Orientation);
    if (turn.Mirror && kernelMirrorBitmap(temporary) < 1) return ERROR_NO_MEMORY;
    // Every stored row is settled once (rows a damaged page never delivered
    // read 0), so the turn reads them straight from the bitmap's memory.
    for (int32_t r = 0; turn.Angle != 0 && r < temporary->Height; ++r) {
        if (!kernelBitmapRow(temporary, r)) return ERROR_INVALID_PARAMETER;
    }
    const int32_t turnedHeight = turn.Angle != 0 ? temporary->Width : temporary->Height;
    const uint64_t turnedLine = turn.Angle != 0
                                    ? alignedRowBytes(temporary->Height, temporary->BitsPerPixel)
                                    : temporary->BytesPerLine;

    const uint32_t lineBytes = caller->BytesPerLine;
    uint8_t* row = static_cast<uint8_t*>(kernelAlloc(lineBytes ? lineBytes : 1));
    if (!row) return ERROR_NO_MEMORY;
    // Rows are copied as the caller lays them out; a caller whose rows are
    // longer than the turned page's gets the rest cleared.
    std::memset(row, 0, lineBytes);
    const uint32_t copied = lineBytes < turnedLine ? lineBytes : static_cast<uint32_t>(turnedLine);
    caller->Flags = (caller->Flags & ~BMP_SIGNED) | (temporary->Flags & BMP_SIGNED);
    kernelAccessBitmap(caller);
    int32_t result = SUCCESS;
    const int32_t height = caller->Height;
    for (int32_t i = 0; i < height && result == SUCCESS; ++i) {
        const int32_t source = turn.Reverse ? height - 1 - i : i;
        if (source >= 0 && source < turnedHeight && turn.Angle != 0) {
            turnedRow(temporary, turn.Angle, source, row, copied);
        } else if (source >= 0 && source < turnedHeight) {
            kernelGetRows(temporary, row, source, copied);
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
    std::memset(&state->Temporary, 0, sizeof state->Temporary);
    std::memset(&state->Adapter, 0, sizeof state->Adapter);

    if (state->Mode == ORIENT_TRANSFORM) {
        BitmapDescriptor* temporary = &state->Temporary;
        kernelInitBitmap(temporary, directory->StoredWidth, directory->StoredLength,
                         request->Bitmap->BitsPerPixel);
        temporary->ViewTransform = 0;
        if (kernelAllocBitmap(temporary, 1) != 1) return ERROR_NO_MEMORY;
        state->TemporaryAllocated = true;
        kernelAccessBitmap(temporary);
        // Scratch row for run-length rows stored by collectRows. Without it
        // the load cannot go on safely, so it ends here, cleanly.
        thread->ConvertBuffer = static_cast<uint8_t*>(
            kernelAlloc(temporary->BytesPerLine ? temporary->BytesPerLine : 1));
        if (!thread->ConvertBuffer) {
            kernelReleaseBitmap(temporary);
            kernelFreeBitmap(temporary);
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

int32_t finishOrientation(OrientationState* state, LoadRequest* request, ThreadState* thread,
                          int32_t result) {
    if (state->Mode == ORIENT_TRANSFORM) {
        if (state->TemporaryAllocated) {
            if (result == SUCCESS) result = redeliver(state, request);
            kernelReleaseBitmap(&state->Temporary);
            kernelFreeBitmap(&state->Temporary);
            state->TemporaryAllocated = false;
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
