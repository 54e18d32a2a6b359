// Compression 5 (LZW): several strips are each read whole and decoded in one
// go; a page stored as one strip is streamed through a window and decoded a
// unit row at a time, the decoder running on from one row into the next.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t SMALLEST_WINDOW = 1024;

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
    const uint64_t blockUnits = reader->Streamed ? 1 : (blockRows + g.V - 1) / g.V;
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
    } else {
        row += static_cast<uint64_t>(rowInBlock / g.V) * g.UnitRowBytes;
    }
    *room = reader->DecodedBytes - static_cast<uint64_t>(row - reader->Decoded);
    if (reader->Predicted && undoPredictorRow(reader->Directory, &g, reader->BigEndian, row,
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

// Strips of rows without a predictor whose stored length is the bitmap's are
// decoded straight into the lent rows, and so are the rows of a streamed
// strip without one; others are decoded as without lent rows and taken over
// row by row.
int32_t readRows(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* reader = static_cast<LzwReader*>(state);
    const StripGeometry& g = *reader->Geometry;
    const int32_t& failure = reader->Directory->ReadFailure;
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
    } else {
        // A streamed strip is decoded a unit row per call, as without lent
        // rows: where damaged data ends a call early, the next call goes on.
        for (uint32_t r = 0; r < span->Rows; ++r) {
            uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
            if (reader->Predicted) {
                decodeInto(reader, reader->Decoded, g.UnitRowBytes);
                if (failure != 0) return failure;
                takeRow(reader, reader->Decoded, row, stride);
            } else {
                decodeInto(reader, row, g.UnitRowBytes);
                if (failure != 0) return failure;
                clearRowPadding(row, g.UnitRowBytes, stride);
            }
            *done = r + 1;
        }
    }
    *done = span->Rows;
    return SUCCESS;
}

}  // namespace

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
    result = allocateBuffers(&reader, thread);
    if (result == SUCCESS) result = startStrip(&reader, 0);
    if (!reader.Streamed && reader.Decoded) {
        // A tile is decoded whole into Decoded before its first row.
        output.SteadyBegin = reader.Decoded;
        output.SteadyEnd = reader.Decoded + reader.DecodedBytes;
    }
    if (result == SUCCESS) {
        const UnitRowSource source = {&reader, startTile, nextRow, nullptr, takesRows, readRows};
        result = walkUnitRows(&output, &source);
    }
    releaseReader(&reader);
    closeRowOutput(&output);
    return result;
}
