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
    int32_t File;
    TiffDirectory* Directory;
    ThreadState* Thread;
    StripList Strips;
    bool Streamed;  // one strip, streamed through the window
    bool Missing;   // the current strip has no data in the file
    uint8_t* Input;
    uint8_t* Decoded;
    uint8_t* Predicted;
    LzwDecoder* Decoder;
};

// Reads `wanted` bytes of the strip at the file's position into the window
// and sets the window fields; the bytes after the data are zeroed.
void fillWindow(LzwReader* reader, uint32_t wanted, uint32_t leftAfter) {
    TiffDirectory* directory = reader->Directory;
    int32_t got = wanted ? kernelReadFile(reader->File, reader->Input, wanted) : 0;
    if (got < 0) got = 0;
    if (static_cast<uint32_t>(got) < wanted) leftAfter = 0;
    if (directory->FillOrder != 1) reverseBits(reader->Input, static_cast<uint32_t>(got));
    std::memset(reader->Input + got, 0, LZW_INPUT_SLACK);
    directory->ReadBuffer = reader->Input;
    directory->ReadCount = got;
    directory->ReadFill = got;
    directory->ReadLeft = static_cast<int32_t>(leftAfter);
}

// Positions on strip `index` and prepares the decoder for it.
int32_t startStrip(LzwReader* reader, int32_t index) {
    const uint32_t offset = stripOffset(&reader->Strips, index);
    const bool placed = offset != 0 && kernelSeekFile(reader->File, static_cast<int32_t>(offset),
                                                      KERNEL_SEEK_SET) >= 0;
    reader->Missing = !placed;
    if (!placed) {
        fillWindow(reader, 0, 0);
    } else if (reader->Streamed) {
        // The byte count of a single strip is not trusted: it is read until
        // the rows are done.
        fillWindow(reader, reader->Thread->BufferSize, 0xFFFFFFFFu);
    } else {
        const uint32_t bytes = clampedStripBytes(&reader->Strips, index);
        const uint32_t size = reader->Thread->BufferSize;
        if (bytes < size) {
            fillWindow(reader, bytes, 0);
        } else {
            fillWindow(reader, size, bytes - size);
        }
    }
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
    if (reader->Predicted) kernelFree(reader->Predicted);
    if (reader->Decoded) kernelFree(reader->Decoded);
    if (reader->Input) kernelFree(reader->Input);
    reader->Directory->ReadBuffer = nullptr;
    if (reader->Thread) {
        reader->Thread->Buffer = nullptr;
        reader->Thread->BufferSize = 0;
    }
}

}  // namespace

int32_t readLzwStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                      FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                      uint32_t largestStrip, uintptr_t userValue, bool clampSigned,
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
    reader.File = file;
    reader.Directory = directory;
    reader.Strips = directoryStrips(directory);
    reader.Streamed = directory->StripCount <= 1;
    const uint32_t rowBytes = geometry.UnitRowBytes;
    const uint32_t v = geometry.V;

    // The window: a single strip is streamed through up to 61440 bytes; with
    // several strips it holds the largest strip the file can back.
    uint32_t windowSize;
    if (reader.Streamed) {
        for (windowSize = LZW_BUFFER_START; windowSize >= SMALLEST_WINDOW; windowSize /= 2) {
            reader.Input = allocateZeroed(static_cast<uint64_t>(windowSize) + LZW_INPUT_SLACK);
            if (reader.Input) break;
        }
        thread->ByteCount = windowSize;
        thread->StripMode = 1;
    } else {
        // Sized from the strip table clamped to the file, not from the
        // caller's largest count, which a hostile table can inflate.
        (void)largestStrip;
        const uint32_t largest = largestClampedStrip(&reader.Strips);
        windowSize = largest + 2;
        reader.Input = allocateZeroed(static_cast<uint64_t>(largest) + 4 + LZW_INPUT_SLACK);
        thread->StripMode = directory->StripCount;
    }
    // A block is decoded in one go with several strips, a unit row at a time
    // when streamed; every row in the buffer has room for a whole bitmap row.
    const uint64_t blockUnits =
        reader.Streamed ? 1
                        : (static_cast<uint64_t>(geometry.Tiled ? geometry.TileBufferRows
                                                                : geometry.RowsPerBlock) +
                           v - 1) /
                              v;
    const uint64_t lastRowRoom = unitRowRoom(&geometry);
    const uint64_t decodedBytes =
        (blockUnits > 0 ? blockUnits - 1 : 0) * static_cast<uint64_t>(rowBytes) + lastRowRoom;
    if (reader.Input) reader.Decoded = allocateZeroed(decodedBytes);
    const bool predicted = directory->Predictor == 2;
    if (reader.Decoded && predicted) reader.Predicted = allocateZeroed(lastRowRoom);
    if (!reader.Input || !reader.Decoded || (predicted && !reader.Predicted)) {
        releaseReader(&reader);
        closeRowOutput(&output);
        return ERROR_NO_MEMORY;
    }
    thread->FileHandle = file;
    thread->Buffer = reader.Input;
    thread->BufferSize = windowSize;
    reader.Thread = thread;

    result = startStrip(&reader, 0);
    for (uint32_t k = 0; k < geometry.Blocks && result == SUCCESS; ++k) {
        BlockSpan span;
        if (!describeBlock(&geometry, k, &span)) break;
        const uint32_t units = (span.Rows + v - 1) / v;
        for (uint32_t c = 0; c < geometry.TileColumns && result == SUCCESS; ++c) {
            const int32_t strip = stripIndex(&geometry, k, c);
            if (!reader.Streamed && strip > 0) {
                result = startStrip(&reader, strip);
                if (result != SUCCESS) break;
            }
            if (!reader.Streamed) {
                decodeInto(&reader, reader.Decoded, static_cast<uint64_t>(units) * rowBytes);
            }
            for (uint32_t u = 0; u < units && result == SUCCESS; ++u) {
                uint8_t* row = reader.Decoded;
                if (reader.Streamed) {
                    decodeInto(&reader, row, rowBytes);
                } else {
                    row += static_cast<uint64_t>(u) * rowBytes;
                }
                uint64_t room = decodedBytes - static_cast<uint64_t>(row - reader.Decoded);
                if (predicted && undoPredictorRow(directory, &geometry, bigEndian, row,
                                                  reader.Predicted, rowBytes)) {
                    row = reader.Predicted;
                    room = lastRowRoom;
                }
                result = emitUnitRow(&output, row, room, &span, u * v, c);
            }
        }
        if (result == SUCCESS && geometry.Tiled) result = emitTileBlock(&output, &span);
    }
    releaseReader(&reader);
    closeRowOutput(&output);
    return result;
}
