// The tail every strip reader shares: convert one unit row, then deliver it
// or place it into the row of tiles being assembled; and the start of the
// uncompressed and PackBits readers, which read into one unit-row buffer.
#include <cstring>

#include "filter/decode/strip_internal.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint64_t ROW_SLACK = 16;
// Rows up to this long are gathered into batches of BATCH_BYTES at most.
constexpr uint32_t BATCH_ROW_LIMIT = 2048;
constexpr uint32_t BATCH_BYTES = 64 * 1024;

uint64_t larger(uint64_t a, uint64_t b) {
    return a > b ? a : b;
}

// Delivers the gathered rows.
int32_t flushBatch(RowOutput* output) {
    if (output->BatchRows == 0) return SUCCESS;
    const uint32_t rows = output->BatchRows;
    output->BatchRows = 0;
    return deliverRows(output->ContextValue, output->Bitmap, output->Callback, output->Batch,
                       output->BatchFirst, rows, output->UserValue);
}

// Gathers one converted bitmap row (`room` bytes usable at `row`; a shorter
// row ends in zeros); delivers the batch first where the row does not follow
// it, and once it is full.
int32_t batchRow(RowOutput* output, const uint8_t* row, uint64_t room, uint32_t bitmapRow) {
    if (output->BatchRows > 0 && output->BatchFirst + output->BatchRows != bitmapRow) {
        const int32_t result = flushBatch(output);
        if (result != SUCCESS) return result;
    }
    if (output->BatchRows == 0) output->BatchFirst = bitmapRow;
    const uint32_t bytes = output->Geometry->BytesPerLine;
    uint8_t* slot = output->Batch + uint64_t(output->BatchRows) * bytes;
    const uint32_t kept = room < bytes ? static_cast<uint32_t>(room) : bytes;
    std::memcpy(slot, row, kept);
    if (kept < bytes) std::memset(slot + kept, 0, bytes - kept);
    if (++output->BatchRows == output->BatchCapacity) return flushBatch(output);
    return SUCCESS;
}

// Hands `rows` converted rows of one tile (`stride` apart, `room` bytes
// usable from `rows`) to the callback as the part of bitmap rows from
// `firstRow` that tile column `column` covers, cut at the bitmap row's end
// as copyTileRow cuts it.
int32_t emitTileSpan(RowOutput* output, const uint8_t* rows, uint64_t room, uint64_t stride,
                     uint32_t rowCount, uint32_t firstRow, uint32_t column) {
    const StripGeometry& g = *output->Geometry;
    const uint64_t offset = static_cast<uint64_t>(column) * g.TileRowBytes;
    if (offset >= g.BytesPerLine || rowCount == 0) return SUCCESS;
    uint64_t length = g.BytesPerLine - offset;
    if (length > g.TileRowBytes) length = g.TileRowBytes;
    const uint64_t lastRow = (rowCount - 1) * stride;
    if (room <= lastRow) return SUCCESS;
    if (length > room - lastRow) length = room - lastRow;
    RowSpan span;
    span.Pixels = rows;
    span.Stride = static_cast<uint32_t>(stride);
    span.FirstByte = static_cast<uint32_t>(offset);
    span.ByteCount = static_cast<uint32_t>(length);
    span.Reserved = 0;
    return deliverRows(output->ContextValue, output->Bitmap, output->Callback,
                       reinterpret_cast<uint8_t*>(&span), firstRow, rowCount, output->UserValue,
                       ROW_SPAN);
}

// Holds back a converted tile row that lies in the reader's steady memory,
// joined to the rows held before it when it follows them there.
int32_t holdTileRow(RowOutput* output, const uint8_t* row, uint64_t room, uint32_t firstRow,
                    uint32_t column) {
    const uint64_t stride = output->Geometry->UnitRowBytes;
    if (output->HeldRows && column == output->HeldColumn &&
        firstRow == output->HeldFirstRow + output->HeldCount &&
        row == output->HeldRows + output->HeldCount * stride) {
        ++output->HeldCount;
        output->HeldRoom = room;
        return SUCCESS;
    }
    const int32_t flushed = flushTileRows(output);
    if (flushed != SUCCESS) return flushed;
    output->HeldRows = row;
    output->HeldRoom = room;
    output->HeldFirstRow = firstRow;
    output->HeldCount = 1;
    output->HeldColumn = column;
    return SUCCESS;
}

// A converted row can wait for the rest of its tile when it lies in steady
// memory and nothing of it that goes over reaches into the next stored row,
// which is converted in place later.
bool canHold(const RowOutput* output, const uint8_t* row, uint32_t rows) {
    const StripGeometry& g = *output->Geometry;
    return rows == 1 && output->SteadyBegin && g.TileRowBytes <= g.UnitRowBytes &&
           row >= output->SteadyBegin && row + g.UnitRowBytes <= output->SteadyEnd;
}

}  // namespace

int32_t flushTileRows(RowOutput* output) {
    if (!output->HeldRows) return SUCCESS;
    const uint64_t stride = output->Geometry->UnitRowBytes;
    const uint8_t* rows = output->HeldRows;
    output->HeldRows = nullptr;
    return emitTileSpan(output, rows, output->HeldRoom + (output->HeldCount - 1) * stride, stride,
                        output->HeldCount, output->HeldFirstRow, output->HeldColumn);
}

uint64_t unitRowRoom(const StripGeometry* geometry) {
    return larger(larger(geometry->UnitRowBytes, geometry->BytesPerLine), geometry->TileRowBytes) +
           ROW_SLACK;
}

int32_t openRowOutput(RowOutput* output, const StripGeometry* geometry, TiffDirectory* directory,
                      BitmapDescriptor* bitmap, FltRowCallback callback, uintptr_t contextValue,
                      uintptr_t userValue, bool bigEndian, bool clampSigned) {
    std::memset(output, 0, sizeof(*output));
    output->Geometry = geometry;
    output->Directory = directory;
    output->Bitmap = bitmap;
    output->Callback = callback;
    output->ContextValue = contextValue;
    output->UserValue = userValue;
    output->BigEndian = bigEndian;
    output->Spans = geometry->Tiled && (directory->DirFlags & DIR_TILE_SPANS);
    if (geometry->Tiled && !output->Spans) {
        const uint64_t bytes =
            static_cast<uint64_t>(geometry->TileBufferRows) * geometry->BytesPerLine + ROW_SLACK;
        output->TileBuffer = allocateZeroed(bytes);
        if (!output->TileBuffer) return ERROR_NO_MEMORY;
    }
    if (geometry->Ycc) {
        // Converted pixels are 3 bytes; rows handed to the callback lie
        // BytesPerLine apart, rows copied into tiles one tile row apart.
        const uint64_t pixelBytes = 3ull * geometry->StripWidth;
        const uint64_t stride = geometry->Tiled ? (pixelBytes + 3) / 4 * 4 : geometry->BytesPerLine;
        output->YccStride = static_cast<uint32_t>(stride);
        output->YccBytes = (geometry->V - 1) * stride +
                           larger(larger(stride, geometry->BytesPerLine), pixelBytes + 6) +
                           ROW_SLACK;
        output->YccBuffer = allocateZeroed(output->YccBytes);
        if (!output->YccBuffer) {
            closeRowOutput(output);
            return ERROR_NO_MEMORY;
        }
    }
    if (!geometry->Planar && directory->BitsPerPixel == 24 && narrowRgbBits(directory) != 0) {
        output->WideBytes = unitRowRoom(geometry);
        output->WideBuffer = allocateZeroed(output->WideBytes);
        if (!output->WideBuffer) {
            closeRowOutput(output);
            return ERROR_NO_MEMORY;
        }
    }
    if (geometry->Ycc && (directory->DirFlags & DIR_SIGNED)) clampSigned = true;
    if (clampSigned) bitmap->Flags &= ~BMP_SIGNED;
    output->ClampSigned = clampSigned;
    if (!geometry->Ycc) directory->YCbCrSubsamplingV = 1;
    output->Unchanged = !output->WideBuffer && unitRowsNeedNoConversion(geometry, directory, bitmap,
                                                                        bigEndian, clampSigned);
    // The row conversions work in place within the stored row (narrow RGB
    // rows grow: WideBuffer), so a stored row that fits a bitmap row is
    // converted where it was lent.
    output->Lending = (directory->DirFlags & DIR_ROW_TARGETS) && !output->WideBuffer &&
                      !geometry->Tiled && !geometry->Ycc &&
                      geometry->UnitRowBytes <= geometry->BytesPerLine;
    // A tile row is converted by the rules of a strip row of its length.
    StripGeometry stripRows = *geometry;
    stripRows.Tiled = false;
    output->LendingTiles =
        (directory->DirFlags & DIR_ROW_TARGETS) && geometry->Tiled && !geometry->Ycc &&
        !geometry->Planar && !output->WideBuffer &&
        geometry->TileRowBytes == geometry->UnitRowBytes &&
        unitRowsNeedNoConversion(&stripRows, directory, bitmap, bigEndian, clampSigned);
    return SUCCESS;
}

void closeRowOutput(RowOutput* output) {
    if (output->TileBuffer) kernelFree(output->TileBuffer);
    if (output->YccBuffer) kernelFree(output->YccBuffer);
    if (output->WideBuffer) kernelFree(output->WideBuffer);
    if (output->Batch) kernelFree(output->Batch);
    output->Batch = nullptr;
    output->TileBuffer = nullptr;
    output->YccBuffer = nullptr;
    output->WideBuffer = nullptr;
}

int32_t emitUnitRow(RowOutput* output, uint8_t* row, uint64_t rowRoom, const BlockSpan* span,
                    uint32_t rowInBlock, uint32_t column) {
    const StripGeometry* g = output->Geometry;
    TiffDirectory* directory = output->Directory;
    if (output->WideBuffer) {
        // The reader's row may be followed by the block's next rows.
        std::memcpy(output->WideBuffer, row, g->UnitRowBytes);
        row = output->WideBuffer;
        rowRoom = output->WideBytes;
    }
    if (!output->Unchanged) {
        convertUnitRow(row, g, directory, output->Bitmap, output->BigEndian, output->ClampSigned);
    }
    uint8_t* converted = row;
    uint64_t convertedRoom = rowRoom;
    uint32_t rows = 1;
    if (g->Ycc) {
        if (g->H == 2 && g->V == 1) {
            convertYccPairs(row, output->YccBuffer, directory);
        } else {
            convertYccUnits(row, output->YccBuffer, output->YccStride, 3 * g->StripWidth,
                            directory);
        }
        converted = output->YccBuffer;
        convertedRoom = output->YccBytes;
        rows = g->V;
    }
    if (rowInBlock >= span->Rows) return SUCCESS;
    const uint32_t left = span->Rows - rowInBlock;
    if (rows > left) rows = left;
    if (!g->Tiled && output->Batch && rows == 1)
        return batchRow(output, converted, convertedRoom, span->FirstRow + rowInBlock);
    if (!g->Tiled) {
        return deliverRows(output->ContextValue, output->Bitmap, output->Callback, converted,
                           span->FirstRow + rowInBlock, rows, output->UserValue);
    }
    const uint64_t stride = g->Ycc ? output->YccStride : 0;
    const uint32_t firstRow = span->FirstRow + rowInBlock;
    if (output->Spans && canHold(output, converted, rows)) {
        return holdTileRow(output, converted, convertedRoom, firstRow, column);
    }
    if (output->Spans) {
        const int32_t flushed = flushTileRows(output);
        if (flushed != SUCCESS) return flushed;
        return emitTileSpan(output, converted, convertedRoom, stride, rows, firstRow, column);
    }
    for (uint32_t j = 0; j < rows; ++j) {
        copyTileRow(g, output->TileBuffer, rowInBlock + j, column, converted + j * stride,
                    convertedRoom - j * stride);
    }
    return SUCCESS;
}

int32_t emitTileBlock(RowOutput* output, const BlockSpan* span) {
    if (output->Spans) return SUCCESS;  // every tile went over as it was read
    return deliverRows(output->ContextValue, output->Bitmap, output->Callback, output->TileBuffer,
                       span->FirstRow, span->Rows, output->UserValue);
}

int32_t writeLentBlock(RowOutput* output, const UnitRowSource* source, uint32_t block,
                       const BlockSpan* span, bool* lent) {
    *lent = false;
    const uint32_t stride = output->Geometry->BytesPerLine;
    RowTarget target = {nullptr, 0, 0};
    const int32_t asked =
        output->Callback(output->ContextValue, output->Bitmap, reinterpret_cast<uint8_t*>(&target),
                         ROW_BASE | ROW_TARGET, static_cast<int32_t>(span->FirstRow),
                         static_cast<int32_t>(span->Rows), output->UserValue);
    // Rows the next call takes lie BytesPerLine apart: other memory is declined.
    if (asked != SUCCESS || !target.Pixels || target.Stride != stride) return SUCCESS;
    *lent = true;
    // Rows gathered before go first; nothing is written into the lent rows
    // when that stops the load.
    const int32_t flushed = flushBatch(output);
    if (flushed != SUCCESS) return flushed;
    uint32_t done = 0;
    const int32_t result =
        source->ReadRows(source->State, block, span, target.Pixels, stride, &done);
    if (result == SUCCESS) {
        done = span->Rows;
    } else if (done > span->Rows) {
        done = 0;
    }
    // Rows of tiles are lent only where they need no conversion.
    if (!output->Unchanged && !output->Geometry->Tiled) {
        for (uint32_t r = 0; r < done; ++r) {
            convertUnitRow(target.Pixels + static_cast<uint64_t>(r) * stride, output->Geometry,
                           output->Directory, output->Bitmap, output->BigEndian,
                           output->ClampSigned);
        }
    }
    const int32_t delivered =
        done > 0 ? deliverRows(output->ContextValue, output->Bitmap, output->Callback,
                               target.Pixels, span->FirstRow, done, output->UserValue)
                 : SUCCESS;
    if (done < span->Rows) {
        std::memset(target.Pixels + static_cast<uint64_t>(done) * stride, 0,
                    static_cast<size_t>(static_cast<uint64_t>(span->Rows - done) * stride));
    }
    return delivered != SUCCESS ? delivered : result;
}

int32_t enableRowBatch(RowOutput* output) {
    const StripGeometry& g = *output->Geometry;
    if (g.Tiled || g.Ycc || g.BytesPerLine == 0 || g.BytesPerLine > BATCH_ROW_LIMIT) {
        return SUCCESS;
    }
    output->BatchCapacity = BATCH_BYTES / g.BytesPerLine;
    output->BatchRows = 0;
    output->Batch = static_cast<uint8_t*>(
        kernelAlloc(static_cast<uint32_t>(uint64_t(output->BatchCapacity) * g.BytesPerLine)));
    return output->Batch ? SUCCESS : ERROR_NO_MEMORY;
}

int32_t finishRowBatch(RowOutput* output, int32_t result) {
    if (!output->Batch) return result;
    const int32_t delivered = flushBatch(output);
    kernelFree(output->Batch);
    output->Batch = nullptr;
    return delivered != SUCCESS ? delivered : result;
}

int32_t openUnitRowReader(UnitRowReader* reader, TiffDirectory* directory, BitmapDescriptor* bitmap,
                          uint32_t fileRowBytes, FltRowCallback callback, uintptr_t contextValue,
                          uintptr_t userValue, bool bigEndian, bool clampSigned) {
    reader->Row = nullptr;
    int32_t result = computeStripGeometry(directory, bitmap, fileRowBytes, &reader->Geometry);
    if (result != SUCCESS) return result;
    result = openRowOutput(&reader->Output, &reader->Geometry, directory, bitmap, callback,
                           contextValue, userValue, bigEndian, clampSigned);
    if (result != SUCCESS) return result;
    reader->RowRoom = unitRowRoom(&reader->Geometry);
    reader->Row = allocateZeroed(reader->RowRoom);
    if (!reader->Row) {
        closeRowOutput(&reader->Output);
        return ERROR_NO_MEMORY;
    }
    return SUCCESS;
}

void closeUnitRowReader(UnitRowReader* reader) {
    if (reader->Row) kernelFree(reader->Row);
    reader->Row = nullptr;
    closeRowOutput(&reader->Output);
}
