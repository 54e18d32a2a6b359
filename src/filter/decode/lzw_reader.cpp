// Compression 5 (LZW): several strips are each read whole and decoded in one
// go; a page stored as one strip is streamed through a window and decoded a
// unit row at a time, the decoder running on from one row into the next
// (into lent rows many rows a call, which gives the same rows). Lent rows
// that cannot take a streamed strip's rows as decoded (predictor, padded
// rows) get them from a run of rows decoded one after another in the
// reader's buffer, taken over in blocks that are still in the cache; lent
// rows of a row of tiles get each tile's rows from its decoded tile.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t SMALLEST_WINDOW = 1024;
// A streamed strip for lent rows: rows are decoded one after another into a
// run of up to RUN_BYTES, so that later rows copy their strings from where
// they stand; every time the run starts over, the strings of the table in
// use must be walked once more. The rows are taken into the bitmap every
// TAKE_BYTES, while they are still in the second-level cache.
constexpr uint32_t RUN_BYTES = 1024 * 1024;
constexpr uint32_t TAKE_BYTES = 128 * 1024;
uint32_t runBytes = RUN_BYTES;
uint32_t takeBytes = TAKE_BYTES;

// Unit rows of `rowBytes` in `bytes`, at least one and at most `limit`.
uint32_t rowsIn(uint32_t bytes, uint32_t rowBytes, uint64_t limit) {
    uint64_t rows = rowBytes > 0 ? bytes / rowBytes : 1;
    if (rows > limit) rows = limit;
    return rows > 0 ? static_cast<uint32_t>(rows) : 1;
}

struct LzwReader {
    FileReader File;
    TiffDirectory* Directory;
    ThreadState* Thread;
    const StripGeometry* Geometry;
    StripList Strips;
    bool Streamed;   // one strip, streamed through the window
    bool Missing;    // the current strip has no data in the file
    bool Predicted;  // Predictor 2
    bool BigEndian;
    // Rows are converted where they are delivered from: in Decoded, whose
    // bytes past a shorter strip's rows are handed over as the padding of
    // its last row.
    bool Converted;
    uint8_t* Input;
    uint8_t* Decoded;
    uint64_t DecodedBytes;
    uint8_t* Predictions;  // one unit row, when Predicted
    uint64_t RowRoom;      // unitRowRoom of the geometry
    // Streamed: the unit rows Decoded holds one after another for lent rows,
    // and the rows decoded before they are taken into the lent rows.
    uint32_t RunRows;
    uint32_t TakeRows;
    // Tiles handed over as spans that never reach past their stored row: the
    // predictor is undone in Decoded itself, so the rows stay where the tile
    // was decoded and go over together.
    bool PredictInPlace;
    // Streamed rows may be lent and then go through a run in Decoded.
    bool RunsForLentRows;
    LzwDecoder* Decoder;
};

// Reads up to `wanted` bytes of the strip at `offset` into the window and
// sets the window fields; the bytes after the data are zeroed. The file is
// left just past them, where the decoder's refills of a streamed strip go
// on. SUCCESS, or the file layer's code when the file cannot be read there
// (a strip past the end of the file is no failure: it only has no bytes).
int32_t fillWindow(LzwReader* reader, uint32_t offset, uint32_t wanted, uint32_t leftAfter) {
    TiffDirectory* directory = reader->Directory;
    uint32_t got = 0;
    const int32_t read = readSomeAt(&reader->File, offset, reader->Input, wanted, &got);
    if (got < wanted) leftAfter = 0;
    if (directory->FillOrder != FILL_MSB_FIRST) reverseBits(reader->Input, got);
    std::memset(reader->Input + got, 0, LZW_INPUT_SLACK);
    directory->ReadBuffer = reader->Input;
    directory->ReadCount = static_cast<int32_t>(got);
    directory->ReadFill = static_cast<int32_t>(got);
    directory->ReadLeft = static_cast<int32_t>(leftAfter);
    return read;
}

// Positions on strip `index` and prepares the decoder for it.
int32_t startStrip(LzwReader* reader, int32_t index) {
    const uint32_t offset = stripOffset(&reader->Strips, index);
    const uint32_t size = reader->Thread->BufferSize;
    int32_t filled = SUCCESS;
    if (offset == 0) {
        fillWindow(reader, 0, 0, 0);
    } else if (reader->Streamed) {
        // The byte count of a single strip is not trusted: it is read until
        // the rows are done.
        filled = fillWindow(reader, offset, size, 0xFFFFFFFFu);
    } else {
        const uint32_t bytes = clampedStripBytes(&reader->Strips, index);
        filled = bytes < size ? fillWindow(reader, offset, bytes, 0)
                              : fillWindow(reader, offset, size, bytes - size);
    }
    if (filled != SUCCESS) return filled;
    reader->Missing = offset == 0;
    return resetLzwDecoder(reader->Directory, &reader->Decoder);
}

// Decodes `bytes` bytes of the current strip; a strip with no data gives zeros.
void decodeInto(LzwReader* reader, uint8_t* destination, uint64_t bytes) {
    if (reader->Missing) {
        std::memset(destination, 0, static_cast<size_t>(bytes));
        return;
    }
    lzwDecode(reader->Directory, destination, static_cast<uint32_t>(bytes), reader->Decoder);
}

// Decodes up to `rows` unit rows of the current strip one after another from
// `destination` on, in one decoder call while the data holds, exactly as a
// call per row gives them: a row that such a call would end early (the data
// ends or is damaged there) is left as that call leaves it, and the next row
// goes on as the next call would. Stops at a failed read; returns the rows
// before the row it failed in (`rows` when none failed).
uint32_t decodeRows(LzwReader* reader, uint8_t* destination, uint32_t rows) {
    const uint32_t rowBytes = reader->Geometry->UnitRowBytes;
    if (reader->Missing) {
        std::memset(destination, 0, static_cast<size_t>(static_cast<uint64_t>(rows) * rowBytes));
        return rows;
    }
    // A call's bytes stay far below what 32 bits count.
    const uint32_t callRows = rowBytes > 0 && rowBytes < (1u << 30) ? (1u << 30) / rowBytes : 1;
    uint32_t complete = 0;
    while (complete < rows) {
        const uint32_t wanted = rows - complete < callRows ? rows - complete : callRows;
        const uint32_t before = lzwDecodeUnits(
            reader->Directory, destination + static_cast<uint64_t>(complete) * rowBytes, wanted,
            rowBytes, reader->Decoder);
        complete += before;
        if (reader->Directory->ReadFailure != 0) break;
        // The row the call stopped in is as a call of its own leaves it.
        if (before < wanted) ++complete;
    }
    return complete;
}

void releaseReader(LzwReader* reader) {
    if (reader->Decoder) kernelFree(reader->Decoder);
    if (reader->Predictions) kernelFree(reader->Predictions);
    if (reader->Decoded) kernelFree(reader->Decoded);
    if (reader->Input) kernelFree(reader->Input);
    reader->Directory->ReadBuffer = nullptr;
    if (reader->Thread) {
        reader->Thread->Buffer = nullptr;
        reader->Thread->BufferSize = 0;
    }
}

// Allocates the window and the decoded rows and lends the window to the
// thread's state, through which the decoder refills a streamed strip.
// SUCCESS or ERROR_NO_MEMORY (the caller releases what was allocated).
int32_t allocateBuffers(LzwReader* reader, ThreadState* thread) {
    const StripGeometry& g = *reader->Geometry;
    TiffDirectory* directory = reader->Directory;
    // The window: a single strip is streamed through up to 61440 bytes; with
    // several strips it holds the largest strip the file can back.
    uint32_t windowSize;
    if (reader->Streamed) {
        for (windowSize = LZW_BUFFER_START; windowSize >= SMALLEST_WINDOW; windowSize /= 2) {
            reader->Input = allocateZeroed(static_cast<uint64_t>(windowSize) + LZW_INPUT_SLACK);
            if (reader->Input) break;
        }
        thread->ByteCount = windowSize;
        thread->StripMode = 1;
    } else {
        // Sized from the strip table clamped to the file, not from the
        // caller's largest count, which a hostile table can inflate.
        const uint32_t largest = largestClampedStrip(&reader->Strips);
        windowSize = largest + 2;
        reader->Input = allocateZeroed(static_cast<uint64_t>(largest) + 4 + LZW_INPUT_SLACK);
        thread->StripMode = directory->StripCount;
    }
    // A block is decoded in one go with several strips, a unit row at a time
    // when streamed; every row in the buffer has room for a whole bitmap row.
    const uint64_t blockRows = g.Tiled ? g.TileBufferRows : g.RowsPerBlock;
    uint64_t blockUnits = (blockRows + g.V - 1) / g.V;
    if (reader->Streamed) {
        // One unit row unless lent rows take the rows from runs.
        if (!reader->RunsForLentRows) blockUnits = 1;
        reader->RunRows = rowsIn(runBytes, g.UnitRowBytes, blockUnits);
        reader->TakeRows = rowsIn(takeBytes, g.UnitRowBytes, reader->RunRows);
        blockUnits = reader->RunRows;
    }
    reader->RowRoom = unitRowRoom(&g);
    reader->DecodedBytes =
        (blockUnits > 0 ? blockUnits - 1 : 0) * static_cast<uint64_t>(g.UnitRowBytes) +
        reader->RowRoom;
    if (reader->Input) reader->Decoded = allocateZeroed(reader->DecodedBytes);
    if (reader->Decoded && reader->Predicted) {
        reader->Predictions = allocateZeroed(reader->RowRoom);
    }
    if (!reader->Input || !reader->Decoded || (reader->Predicted && !reader->Predictions)) {
        return ERROR_NO_MEMORY;
    }
    thread->FileHandle = reader->File.File;
    thread->Buffer = reader->Input;
    thread->BufferSize = windowSize;
    reader->Thread = thread;
    return SUCCESS;
}

// Several strips: each strip or tile is started and decoded whole.
int32_t startTile(void* state, uint32_t block, uint32_t column, const BlockSpan* span) {
    auto* reader = static_cast<LzwReader*>(state);
    if (reader->Streamed) return SUCCESS;
    const int32_t strip = stripIndex(reader->Geometry, block, column);
    if (strip > 0) {
        const int32_t started = startStrip(reader, strip);
        if (started != SUCCESS) return started;
    }
    const uint32_t v = reader->Geometry->V;
    const uint64_t units = (span->Rows + v - 1) / v;
    decodeInto(reader, reader->Decoded, units * reader->Geometry->UnitRowBytes);
    return reader->Directory->ReadFailure != 0 ? reader->Directory->ReadFailure : SUCCESS;
}

int32_t nextRow(void* state, const BlockSpan*, uint32_t rowInBlock, uint8_t** out, uint64_t* room) {
    auto* reader = static_cast<LzwReader*>(state);
    const StripGeometry& g = *reader->Geometry;
    uint8_t* row = reader->Decoded;
    if (reader->Streamed) {
        decodeInto(reader, row, g.UnitRowBytes);
        if (reader->Directory->ReadFailure != 0) return reader->Directory->ReadFailure;
        *room = reader->RowRoom;
    } else {
        row += static_cast<uint64_t>(rowInBlock / g.V) * g.UnitRowBytes;
        *room = reader->DecodedBytes - static_cast<uint64_t>(row - reader->Decoded);
    }
    if (reader->PredictInPlace) {
        undoPredictorRow(reader->Directory, &g, reader->BigEndian, row, row, g.UnitRowBytes);
    } else if (reader->Predicted && undoPredictorRow(reader->Directory, &g, reader->BigEndian, row,
                                                     reader->Predictions, g.UnitRowBytes)) {
        row = reader->Predictions;
        *room = reader->RowRoom;
    }
    *out = row;
    return SUCCESS;
}

// Rows of several strips delivered from Decoded with padding carry what
// lies past them there, converted where earlier rows were: such rows are not
// written into lent rows, which are converted afterwards.
bool takesRows(void* state, uint32_t, const BlockSpan*) {
    const auto* reader = static_cast<const LzwReader*>(state);
    const StripGeometry& g = *reader->Geometry;
    if (g.Tiled) return !reader->Streamed;
    return reader->Streamed || !reader->Converted || g.UnitRowBytes == g.BytesPerLine;
}

// Takes one decoded unit row (`room` usable bytes from `decoded`) into the
// lent row at `row`, as nextRow and the delivery would hand it over: the
// predictor undone into it, its padding clear, or the row copied whole with
// what follows it.
void takeRow(LzwReader* reader, const uint8_t* decoded, uint8_t* row, uint32_t stride) {
    const StripGeometry& g = *reader->Geometry;
    if (reader->Predicted &&
        undoPredictorRow(reader->Directory, &g, reader->BigEndian, decoded, row, g.UnitRowBytes)) {
        clearRowPadding(row, g.UnitRowBytes, stride);
        return;
    }
    std::memcpy(row, decoded, stride);
}

// The rows of a streamed strip for lent rows, exactly the rows a call per
// row gives without lent rows (decodeRows), TakeRows rows at a time going on
// right after the ones before in Decoded until RunRows rows fill it; every
// TakeRows rows, and before a failed read ends the load, the rows decoded
// are taken into their lent rows. *done counts the rows taken. A result code.
int32_t readStreamedRows(LzwReader* reader, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                         uint32_t* done) {
    const StripGeometry& g = *reader->Geometry;
    const int32_t& failure = reader->Directory->ReadFailure;
    uint32_t slot = 0;  // where the next row goes in Decoded
    keepLzwOutput(reader->Decoder, true);
    for (uint32_t first = 0; first < span->Rows && failure == 0;) {
        if (slot == reader->RunRows) {
            // Turned on afresh: the next call does not go on from the rows
            // it overwrites.
            keepLzwOutput(reader->Decoder, false);
            keepLzwOutput(reader->Decoder, true);
            slot = 0;
        }
        uint32_t count = span->Rows - first;
        if (count > reader->TakeRows) count = reader->TakeRows;
        if (count > reader->RunRows - slot) count = reader->RunRows - slot;
        uint8_t* const decoded = reader->Decoded + static_cast<uint64_t>(slot) * g.UnitRowBytes;
        const uint32_t complete = decodeRows(reader, decoded, count);
        for (uint32_t r = 0; r < complete; ++r) {
            const uint8_t* from = decoded + static_cast<uint64_t>(r) * g.UnitRowBytes;
            uint8_t* row = rows + static_cast<uint64_t>(first + r) * stride;
            if (!reader->Predicted || !undoPredictorRow(reader->Directory, &g, reader->BigEndian,
                                                        from, row, g.UnitRowBytes)) {
                std::memcpy(row, from, g.UnitRowBytes);
            }
            clearRowPadding(row, g.UnitRowBytes, stride);
        }
        slot += complete;
        first += complete;
        *done = first;
    }
    keepLzwOutput(reader->Decoder, false);
    return failure != 0 ? failure : SUCCESS;
}

// A row of tiles for lent rows (`stride` = BytesPerLine apart): each tile is
// decoded whole and its rows placed as copyTileRow places them in a row of
// tiles, the predictor undone straight into the bitmap where a tile row lies
// inside the bitmap row; bytes of a row no tile covers are cleared. *done is
// 0 until every tile is placed. A result code.
int32_t readTileRows(LzwReader* reader, uint32_t block, const BlockSpan* span, uint8_t* rows,
                     uint32_t stride, uint32_t* done) {
    const StripGeometry& g = *reader->Geometry;
    *done = 0;
    for (uint32_t c = 0; c < g.TileColumns; ++c) {
        const int32_t strip = stripIndex(&g, block, c);
        if (strip > 0) {
            const int32_t started = startStrip(reader, strip);
            if (started != SUCCESS) return started;
        }
        decodeInto(reader, reader->Decoded, static_cast<uint64_t>(span->Rows) * g.UnitRowBytes);
        if (reader->Directory->ReadFailure != 0) return reader->Directory->ReadFailure;
        const uint64_t offset = static_cast<uint64_t>(c) * g.TileRowBytes;
        const bool inside = offset + g.UnitRowBytes <= stride;
        for (uint32_t r = 0; r < span->Rows; ++r) {
            uint8_t* from = reader->Decoded + static_cast<uint64_t>(r) * g.UnitRowBytes;
            if (reader->Predicted && inside) {
                uint8_t* to = rows + static_cast<uint64_t>(r) * stride + offset;
                if (!undoPredictorRow(reader->Directory, &g, reader->BigEndian, from, to,
                                      g.UnitRowBytes)) {
                    std::memcpy(to, from, g.UnitRowBytes);
                }
                continue;
            }
            if (reader->Predicted) {
                undoPredictorRow(reader->Directory, &g, reader->BigEndian, from, from,
                                 g.UnitRowBytes);
            }
            const uint64_t room = reader->DecodedBytes - static_cast<uint64_t>(r) * g.UnitRowBytes;
            copyTileRow(&g, rows, r, c, from, room);
        }
    }
    const uint64_t covered = static_cast<uint64_t>(g.TileColumns) * g.TileRowBytes;
    if (covered < stride) {
        for (uint32_t r = 0; r < span->Rows; ++r) {
            std::memset(rows + static_cast<uint64_t>(r) * stride + covered, 0,
                        static_cast<size_t>(stride - covered));
        }
    }
    *done = span->Rows;
    return SUCCESS;
}

// Strips of rows without a predictor whose stored length is the bitmap's are
// decoded straight into the lent rows, and so are such rows of a streamed
// strip; other strips are decoded as without lent rows and taken over row by
// row, other rows of a streamed strip go through runs (readStreamedRows).
int32_t readRows(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* reader = static_cast<LzwReader*>(state);
    const StripGeometry& g = *reader->Geometry;
    const int32_t& failure = reader->Directory->ReadFailure;
    if (g.Tiled) return readTileRows(reader, block, span, rows, stride, done);
    *done = 0;
    if (!reader->Streamed) {
        const int32_t strip = stripIndex(&g, block, 0);
        if (strip > 0) {
            const int32_t started = startStrip(reader, strip);
            if (started != SUCCESS) return started;
        }
    }
    const uint64_t bytes = static_cast<uint64_t>(span->Rows) * g.UnitRowBytes;
    if (!reader->Streamed && !reader->Predicted && stride == g.UnitRowBytes) {
        decodeInto(reader, rows, bytes);
        if (failure != 0) return failure;
    } else if (!reader->Streamed) {
        decodeInto(reader, reader->Decoded, bytes);
        if (failure != 0) return failure;
        for (uint32_t r = 0; r < span->Rows; ++r) {
            takeRow(reader, reader->Decoded + static_cast<uint64_t>(r) * g.UnitRowBytes,
                    rows + static_cast<uint64_t>(r) * stride, stride);
        }
    } else if (!reader->Predicted && stride == g.UnitRowBytes) {
        // Rows one after another in the bitmap, as decoded: straight into
        // the lent rows themselves.
        keepLzwOutput(reader->Decoder, true);
        *done = decodeRows(reader, rows, span->Rows);
        keepLzwOutput(reader->Decoder, false);
        if (failure != 0) return failure;
    } else {
        const int32_t read = readStreamedRows(reader, span, rows, stride, done);
        if (read != SUCCESS) return read;
    }
    *done = span->Rows;
    return SUCCESS;
}

}  // namespace

void setLzwStreamBlocks(uint32_t run, uint32_t take) {
    runBytes = run > 0 ? run : RUN_BYTES;
    takeBytes = take > 0 ? take : TAKE_BYTES;
}

int32_t readLzwStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                      FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                      uint32_t /*largestStrip*/, uintptr_t userValue, bool clampSigned,
                      bool bigEndian) {
    StripGeometry geometry;
    int32_t result = computeStripGeometry(directory, bitmap, fileRowBytes, &geometry);
    if (result != SUCCESS) return result;
    ThreadState* thread = getThreadState();
    if (!thread) return ERROR_NO_MEMORY;
    RowOutput output;
    result = openRowOutput(&output, &geometry, directory, bitmap, callback, contextValue, userValue,
                           bigEndian, clampSigned);
    if (result != SUCCESS) return result;

    LzwReader reader;
    std::memset(&reader, 0, sizeof(reader));
    reader.File = pageReader(file, directory, bigEndian);
    reader.Directory = directory;
    reader.Geometry = &geometry;
    reader.Strips = directoryStrips(directory);
    reader.Streamed = directory->StripCount <= 1;
    reader.Predicted = directory->Predictor == PREDICT_HORIZONTAL;
    reader.BigEndian = bigEndian;
    reader.Converted = !output.Unchanged;
    reader.PredictInPlace = reader.Predicted && output.Spans && !geometry.Ycc &&
                            geometry.TileRowBytes <= geometry.UnitRowBytes;
    reader.RunsForLentRows =
        output.Lending && (reader.Predicted || geometry.UnitRowBytes != geometry.BytesPerLine);
    result = allocateBuffers(&reader, thread);
    if (result == SUCCESS) result = startStrip(&reader, 0);
    if (!reader.Streamed && reader.Decoded) {
        // A tile is decoded whole into Decoded before its first row.
        output.SteadyBegin = reader.Decoded;
        output.SteadyEnd = reader.Decoded + reader.DecodedBytes;
    }
    if (result == SUCCESS) {
        const UnitRowSource source = {&reader,   startTile, nextRow, nullptr,
                                      takesRows, readRows,  true};
        result = walkUnitRows(&output, &source);
    }
    releaseReader(&reader);
    closeRowOutput(&output);
    return result;
}
