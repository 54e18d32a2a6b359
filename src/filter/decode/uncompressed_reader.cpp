// Compression 1: unit rows are read straight from the strips, optionally only
// those inside a requested rectangle.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"

namespace {

struct UncompressedRows {
    FileReader File;
    ReadWindow Window;  // over File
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
    bool Clipped;
    int64_t Top;
    int64_t Bottom;
    uint8_t* Row;
    uint64_t RowRoom;
};

// Reads (or passes over) one unit row of a page stored as several strips.
void readFromStrips(UncompressedRows* s, uint32_t rowBytes, bool skip, bool blockStart) {
    uint32_t done = 0;
    while (done < rowBytes) {
        const int32_t got = readStripBytes(&s->Window, &s->List, &s->Cursor, rowBytes - done,
                                           s->Row + done, skip, blockStart);
        if (got < 1) break;
        done += static_cast<uint32_t>(got);
    }
}

// Reads (or passes over) one unit row of a page stored as a single strip; the
// part of the row past the end of the file is left as it was.
void readFromFile(UncompressedRows* s, uint32_t rowBytes, bool skip) {
    const uint64_t at = s->Position;
    s->Position += rowBytes;
    if (skip || at >= s->File.Size) return;
    uint32_t got = 0;
    windowRead(&s->Window, static_cast<uint32_t>(at), s->Row, rowBytes, &got);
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
    if (s->SeveralStrips) {
        readFromStrips(s, rowBytes, skip, rowInBlock == 0);
    } else if (s->SingleStripData) {
        readFromFile(s, rowBytes, skip);
    }
    if (skip) return SUCCESS;
    if (s->Reverse) reverseBits(s->Row, rowBytes);
    *row = s->Row;
    *room = s->RowRoom;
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

    UncompressedRows rows;
    std::memset(&rows, 0, sizeof rows);
    rows.File = pageReader(file, directory, bigEndian);
    rows.Window.File = &rows.File;
    rows.List = directoryStrips(directory);
    rows.List.Offsets = stripOffsets;
    rows.List.Counts = stripByteCounts;
    rows.Geometry = &reader.Geometry;
    rows.SeveralStrips = rows.List.Count >= 2;
    rows.Position = stripOffset(&rows.List, 0);
    rows.SingleStripData = !rows.SeveralStrips && rows.Position != 0;
    rows.Reverse = directory->FillOrder != FILL_MSB_FIRST;
    rows.Clipped = clipped && rectangle;
    rows.Top = rows.Clipped ? rectangle->Top : 0;
    rows.Bottom = rows.Clipped ? rectangle->Bottom : 0;
    rows.Row = reader.Row;
    rows.RowRoom = reader.RowRoom;

    const UnitRowSource source = {&rows, startTile, nextRow, endBlock};
    result = walkUnitRows(&reader.Output, &source);
    closeUnitRowReader(&reader);
    return result;
}
