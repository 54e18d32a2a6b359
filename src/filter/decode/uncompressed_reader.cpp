// Compression 1: unit rows are read straight from the strips, optionally only
// those inside a requested rectangle.
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "tiffilter/kernel_services.h"

namespace {

// Reads (or passes over) one unit row of a page stored as several strips.
void readFromStrips(int32_t file, const StripList* list, StripCursor* cursor, uint8_t* row,
                    uint32_t rowBytes, bool skip, bool blockStart) {
    uint32_t done = 0;
    while (done < rowBytes) {
        const int32_t got =
            readStripBytes(file, list, cursor, rowBytes - done, row + done, skip, blockStart);
        if (got < 1) break;
        done += static_cast<uint32_t>(got);
    }
}

// Reads (or passes over) one unit row of a page stored as a single strip.
void readFromFile(int32_t file, uint8_t* row, uint32_t rowBytes, bool skip) {
    if (skip) {
        kernelSeekFile(file, static_cast<int32_t>(rowBytes), KERNEL_SEEK_CUR);
        return;
    }
    uint32_t done = 0;
    while (done < rowBytes) {
        const int32_t got = kernelReadFile(file, row + done, rowBytes - done);
        if (got < 1) break;
        done += static_cast<uint32_t>(got);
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
    const StripGeometry& geometry = reader.Geometry;
    uint8_t* const row = reader.Row;

    StripList list = directoryStrips(directory);
    list.Offsets = stripOffsets;
    list.Counts = stripByteCounts;
    const bool severalStrips = list.Count >= 2;
    StripCursor cursor = {0, 0};
    // A single strip is read straight on from its offset; without one inside
    // the file there is nothing to read and the rows stay zero.
    const bool singleStripData = !severalStrips && stripOffset(&list, 0) != 0;
    if (singleStripData) {
        kernelSeekFile(file, static_cast<int32_t>(stripOffset(&list, 0)), KERNEL_SEEK_SET);
    }
    clipped = clipped && rectangle;
    const int64_t top = clipped ? rectangle->Top : 0;
    const int64_t bottom = clipped ? rectangle->Bottom : 0;
    const uint32_t rowBytes = geometry.UnitRowBytes;
    const uint32_t v = geometry.V;

    result = SUCCESS;
    for (uint32_t k = 0; k < geometry.Blocks && result == SUCCESS; ++k) {
        BlockSpan span;
        if (!describeBlock(&geometry, k, &span)) break;
        for (uint32_t c = 0; c < geometry.TileColumns && result == SUCCESS; ++c) {
            if (geometry.Tiled && severalStrips) {
                // Every tile is read from its own start.
                cursor.Next = stripIndex(&geometry, k, c);
                cursor.BytesLeft = 0;
            }
            for (uint32_t r = 0; r < span.Rows && result == SUCCESS; r += v) {
                // Rows are clipped in the coordinates of their own plane.
                const int64_t pageRow = static_cast<int64_t>(span.PlaneRow) + r;
                const bool skip = clipped && (pageRow + v - 1 < top || pageRow >= bottom);
                if (severalStrips) {
                    readFromStrips(file, &list, &cursor, row, rowBytes, skip, r == 0);
                } else if (singleStripData) {
                    readFromFile(file, row, rowBytes, skip);
                }
                if (skip) continue;
                if (directory->FillOrder != 1) reverseBits(row, rowBytes);
                result = emitUnitRow(&reader.Output, row, reader.RowRoom, &span, r, c);
            }
        }
        if (result != SUCCESS) break;
        if (geometry.Tiled) result = emitTileBlock(&reader.Output, &span);
        // A plane that ends starts the next one with a new strip.
        if (geometry.Planar && !geometry.Tiled &&
            span.PlaneRow + span.Rows >= geometry.StoredLength) {
            cursor.BytesLeft = 0;
        }
    }
    closeUnitRowReader(&reader);
    return result;
}
