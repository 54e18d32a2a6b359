// Compression 1: unit rows are read straight from the strips, optionally only
// those inside a requested rectangle. The file is read in large windows; rows
// that need no conversion are handed on from the window itself, the others
// are copied into the row buffer first.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t WINDOW_BYTES = 256 * 1024;

struct UncompressedRows {
    FileReader File;
    ReadWindow Window;  // over File
    // Rows pass unchanged (unitRowsPassUnchanged): whole rows inside the
    // window are delivered from it.
    bool Direct;
    // The last row delivered from the window, not yet in Row. A row the file
    // holds only part of keeps the rest of the row before it, as if every row
    // had been read into Row: it is copied there before the window moves on
    // or Row is used.
    const uint8_t* LastDirect;
    StripList List;
    StripCursor Cursor;
    const StripGeometry* Geometry;
    bool SeveralStrips;
    // A single strip is read straight on from its offset, past its byte
    // count; without one inside the file there is nothing to read and the
    // rows stay zero.
    bool SingleStripData;
    uint64_t Position;  // single strip: file offset of the next row
    bool Reverse;       // FillOrder 2
    // Rows need no conversion: only then are blocks read into lent rows, as
    // Row must hold the last row as converted and lent rows are converted
    // after they are read.
    bool Unchanged;
    bool Clipped;
    int64_t Top;
    int64_t Bottom;
    uint8_t* Row;
    uint64_t RowRoom;
    // The first read or seek of the file that failed: it ends the load (a
    // file that is only shorter than its strips is no failure).
    int32_t Failure;
};

// Keeps the first failure of the file layer.
void noteFailure(UncompressedRows* s, int32_t result) {
    if (result != SUCCESS && s->Failure == SUCCESS) s->Failure = result;
}

// Brings the last row delivered from the window into Row.
void keepLastRow(UncompressedRows* s) {
    if (!s->LastDirect) return;
    std::memcpy(s->Row, s->LastDirect, s->Geometry->UnitRowBytes);
    s->LastDirect = nullptr;
}

// The whole row of `rowBytes` at file offset `at` (inside the file) in the
// window, or null when it must go through Row: rows that need converting or
// are too large for the window, and windows that cannot be refilled (Row then
// holds the previous row, as a failed read leaves it).
const uint8_t* windowRow(UncompressedRows* s, uint32_t at, uint32_t rowBytes) {
    if (!s->Direct || rowBytes > s->Window.Capacity / 4) return nullptr;
    if (!windowHolds(&s->Window, at, rowBytes)) {
        keepLastRow(s);
        const int32_t filled = windowFill(&s->Window, at, rowBytes);
        noteFailure(s, filled);
        if (filled != SUCCESS) return nullptr;
    }
    s->LastDirect = s->Window.Bytes + (at - s->Window.Start);
    return s->LastDirect;
}

// Reads (or passes over) one unit row of a page stored as several strips;
// returns the row when it can be delivered from the window, else null with
// the row in Row.
const uint8_t* readFromStrips(UncompressedRows* s, uint32_t rowBytes, bool skip, bool blockStart) {
    if (skip) {
        uint32_t done = 0;
        while (done < rowBytes) {
            uint32_t at = 0;
            const uint32_t n =
                takeStripBytes(&s->List, &s->Cursor, rowBytes - done, blockStart, &at);
            if (n == 0) break;
            done += n;
        }
        return nullptr;
    }
    uint32_t at = 0;
    uint32_t done = takeStripBytes(&s->List, &s->Cursor, rowBytes, blockStart, &at);
    if (done == rowBytes) {
        if (const uint8_t* row = windowRow(s, at, rowBytes)) return row;
        if (s->Direct && rowBytes <= s->Window.Capacity / 4) return nullptr;  // the refill failed
    }
    keepLastRow(s);
    if (done == 0) return nullptr;
    uint32_t got = 0;
    const int32_t read = windowRead(&s->Window, at, s->Row, done, &got);
    noteFailure(s, read);
    // The strip lies inside the file: a piece that comes up short failed.
    if (read == SUCCESS && got != done) noteFailure(s, ERROR_FILE_READ);
    if (s->Failure != SUCCESS) return nullptr;
    while (done < rowBytes) {
        const int32_t more = readStripBytes(&s->Window, &s->List, &s->Cursor, rowBytes - done,
                                            s->Row + done, false, blockStart);
        if (more < 0) noteFailure(s, ERROR_FILE_READ);
        if (more < 1) break;
        done += static_cast<uint32_t>(more);
    }
    return nullptr;
}

// Reads (or passes over) one unit row of a page stored as a single strip; the
// part of the row past the end of the file is left as it was. Returns the row
// when it can be delivered from the window, else null with the row in Row.
const uint8_t* readFromFile(UncompressedRows* s, uint32_t rowBytes, bool skip) {
    const uint64_t at = s->Position;
    s->Position += rowBytes;
    if (skip || at >= s->File.Size) {
        if (!skip) keepLastRow(s);
        return nullptr;
    }
    if (at + rowBytes <= s->File.Size) {
        if (const uint8_t* row = windowRow(s, static_cast<uint32_t>(at), rowBytes)) return row;
        if (s->Direct && rowBytes <= s->Window.Capacity / 4) return nullptr;  // the refill failed
    }
    keepLastRow(s);
    uint32_t got = 0;
    noteFailure(s, windowRead(&s->Window, static_cast<uint32_t>(at), s->Row, rowBytes, &got));
    return nullptr;
}

int32_t startTile(void* state, uint32_t block, uint32_t column, const BlockSpan*) {
    auto* s = static_cast<UncompressedRows*>(state);
    if (s->Geometry->Tiled && s->SeveralStrips) {
        // Every tile is read from its own start.
        s->Cursor.Next = stripIndex(s->Geometry, block, column);
        s->Cursor.BytesLeft = 0;
    }
    return SUCCESS;
}

int32_t nextRow(void* state, const BlockSpan* span, uint32_t rowInBlock, uint8_t** row,
                uint64_t* room) {
    auto* s = static_cast<UncompressedRows*>(state);
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    const uint32_t v = s->Geometry->V;
    // Rows are clipped in the coordinates of their own plane.
    const int64_t pageRow = static_cast<int64_t>(span->PlaneRow) + rowInBlock;
    const bool skip = s->Clipped && (pageRow + v - 1 < s->Top || pageRow >= s->Bottom);
    const uint8_t* direct = nullptr;
    if (s->SeveralStrips) {
        direct = readFromStrips(s, rowBytes, skip, rowInBlock == 0);
    } else if (s->SingleStripData) {
        direct = readFromFile(s, rowBytes, skip);
    } else if (!skip) {
        keepLastRow(s);
    }
    if (s->Failure != SUCCESS) return s->Failure;
    if (skip) return SUCCESS;
    if (direct) {
        // Nothing converts the row (unitRowsPassUnchanged): it is only read.
        *row = const_cast<uint8_t*>(direct);
        *room = rowBytes;
        return SUCCESS;
    }
    if (s->Reverse) reverseBits(s->Row, rowBytes);
    *row = s->Row;
    *room = s->RowRoom;
    return SUCCESS;
}

// A block can be read into lent rows when all its rows lie one after another
// in the file, as the row-by-row walk would take them: inside one strip (or
// inside the file, for a page stored as a single strip). Sets *at to the
// file offset of its first row and, with several strips, *cursor to where
// the walk would leave the strip cursor.
bool locateBlock(const UncompressedRows* s, const BlockSpan* span, uint32_t* at,
                 StripCursor* cursor) {
    if (s->Clipped || !s->Unchanged) return false;
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    const uint64_t rest = static_cast<uint64_t>(span->Rows - 1) * rowBytes;
    if (s->SeveralStrips) {
        *cursor = s->Cursor;
        if (takeStripBytes(&s->List, cursor, rowBytes, true, at) != rowBytes ||
            cursor->BytesLeft < rest) {
            return false;
        }
        cursor->BytesLeft -= static_cast<uint32_t>(rest);
        cursor->Position += static_cast<uint32_t>(rest);
        return true;
    }
    if (!s->SingleStripData || s->Position + rowBytes + rest > s->File.Size) return false;
    *at = static_cast<uint32_t>(s->Position);
    return true;
}

bool takesRows(void* state, uint32_t, const BlockSpan* span) {
    uint32_t at = 0;
    StripCursor cursor;
    return locateBlock(static_cast<const UncompressedRows*>(state), span, &at, &cursor);
}

// Rows as long as bitmap rows come in one read straight into the lent rows;
// shorter ones are copied from the window into them, the rest of each lent
// row cleared.
int32_t readRows(void* state, uint32_t, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* s = static_cast<UncompressedRows*>(state);
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    uint32_t at = 0;
    StripCursor cursor;
    *done = 0;
    if (!locateBlock(s, span, &at, &cursor)) return ERROR_FILE_READ;  // takesRows said yes
    if (s->SeveralStrips) {
        s->Cursor = cursor;
    } else {
        s->Position += static_cast<uint64_t>(span->Rows) * rowBytes;
    }
    // Rows before this block are superseded by its own.
    s->LastDirect = nullptr;
    const uint64_t bytes = static_cast<uint64_t>(span->Rows) * rowBytes;
    if (stride == rowBytes) {
        uint32_t got = 0;
        const int32_t read = readSomeFrom(&s->File, &s->Window.Position, at, rows,
                                          static_cast<uint32_t>(bytes), &got);
        if (read != SUCCESS) return read;
        if (got != bytes) return ERROR_FILE_READ;  // the rows lie inside the file
        if (s->Reverse) reverseBits(rows, got);
    } else if (bytes <= s->Window.Capacity) {
        // The window takes the whole block, then each row goes to its place.
        const int32_t filled = windowFill(&s->Window, at, static_cast<uint32_t>(bytes));
        if (filled != SUCCESS) return filled;
        if (!windowHolds(&s->Window, at, static_cast<uint32_t>(bytes))) return ERROR_FILE_READ;
        const uint8_t* from = s->Window.Bytes + (at - s->Window.Start);
        for (uint32_t r = 0; r < span->Rows; ++r, from += rowBytes) {
            uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
            std::memcpy(row, from, rowBytes);
            clearRowPadding(row, rowBytes, stride);
        }
        if (s->Reverse) {
            for (uint32_t r = 0; r < span->Rows; ++r) {
                reverseBits(rows + static_cast<uint64_t>(r) * stride, rowBytes);
            }
        }
    } else {
        for (uint32_t r = 0; r < span->Rows; ++r) {
            uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
            uint32_t got = 0;
            const int32_t read = windowRead(&s->Window, at + r * rowBytes, row, rowBytes, &got);
            if (read != SUCCESS) return read;
            if (got != rowBytes) return ERROR_FILE_READ;
            if (s->Reverse) reverseBits(row, rowBytes);
            clearRowPadding(row, rowBytes, stride);
            *done = r + 1;
        }
    }
    // A row the file holds only part of keeps the rest of the row before it.
    std::memcpy(s->Row, rows + static_cast<uint64_t>(span->Rows - 1) * stride, rowBytes);
    *done = span->Rows;
    return SUCCESS;
}

// A plane that ends starts the next one with a new strip.
void endBlock(void* state, const BlockSpan* span) {
    auto* s = static_cast<UncompressedRows*>(state);
    const StripGeometry& g = *s->Geometry;
    if (g.Planar && !g.Tiled && span->PlaneRow + span->Rows >= g.StoredLength) {
        s->Cursor.BytesLeft = 0;
    }
}

}  // namespace

int32_t readUncompressedStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                               FltRowCallback callback, TiffDirectory* directory,
                               uint32_t fileRowBytes, const uint32_t* stripOffsets,
                               const uint32_t* stripByteCounts, uintptr_t userValue, bool bigEndian,
                               bool clipped, const ClipRectangle* rectangle, bool clampSigned) {
    UnitRowReader reader;
    int32_t result = openUnitRowReader(&reader, directory, bitmap, fileRowBytes, callback,
                                       contextValue, userValue, bigEndian, clampSigned);
    if (result != SUCCESS) return result;

    UncompressedRows rows{};
    rows.File = pageReader(file, directory, bigEndian);
    rows.Window.File = &rows.File;
    rows.Window.Position = -1;  // nothing else reads the file during the walk
    rows.Window.Capacity = WINDOW_BYTES;
    rows.Window.Bytes = static_cast<uint8_t*>(kernelAlloc(WINDOW_BYTES));
    if (!rows.Window.Bytes) {
        closeUnitRowReader(&reader);
        return ERROR_NO_MEMORY;
    }
    rows.List = directoryStrips(directory);
    rows.List.Offsets = stripOffsets;
    rows.List.Counts = stripByteCounts;
    rows.Geometry = &reader.Geometry;
    rows.SeveralStrips = rows.List.Count >= 2;
    rows.Position = stripOffset(&rows.List, 0);
    rows.SingleStripData = !rows.SeveralStrips && rows.Position != 0;
    rows.Reverse = directory->FillOrder != FILL_MSB_FIRST;
    rows.Unchanged = reader.Output.Unchanged;
    rows.Clipped = clipped && rectangle;
    rows.Top = rows.Clipped ? rectangle->Top : 0;
    rows.Bottom = rows.Clipped ? rectangle->Bottom : 0;
    rows.Row = reader.Row;
    rows.RowRoom = reader.RowRoom;
    rows.Failure = SUCCESS;
    result = enableRowBatch(&reader.Output);
    // Batched rows are copied out of the window, so they may be shorter than
    // a bitmap row; rows delivered from the window itself must be whole.
    const bool copied = reader.Output.Batch && !reader.Output.WideBuffer;
    rows.Direct = !rows.Reverse &&
                  (copied ? unitRowsNeedNoConversion : unitRowsPassUnchanged)(
                      &reader.Geometry, directory, bitmap, bigEndian, reader.Output.ClampSigned);

    const UnitRowSource source = {&rows, startTile, nextRow, endBlock, takesRows, readRows};
    if (result == SUCCESS)
        result = finishRowBatch(&reader.Output, walkUnitRows(&reader.Output, &source));
    kernelFree(rows.Window.Bytes);
    closeUnitRowReader(&reader);
    return result;
}
