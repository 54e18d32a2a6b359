// Compression 2 (modified Huffman) strips and tiles on the shared walk: the
// input buffer, the reads that fill it, and the hooks through which
// walkUnitRows takes one decoded row at a time. The codes are decoded by
// mh_reader.cpp.
//
// Several strips are each read whole; a page stored as one strip is streamed
// through a window of up to 31744 bytes. A row that holds no valid code keeps
// what decoded before it, and the rest of its strip (for a streamed strip:
// the rest of the page, there being no EOL to resynchronise on) is white, so
// every row of the page is delivered once, in place. Where the caller lends
// the bitmap's rows, they are decoded straight into them.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t SMALLEST_WINDOW = 1024;
constexpr uint32_t INPUT_SLACK = 4;

struct MhStrips {
    UnitRowReader Rows;  // geometry, row output and the row the decoder writes
    FileReader File;
    ThreadState* Thread;
    StripList Strips;
    bool Streamed;  // one strip, streamed through the window
    bool Failed;    // a row failed: the rest of its strip (streamed: of the page) is white
    uint8_t* Input;
    MhDecoder Decoder;
};

// Positions the decoder at the start of strip `index`: a whole strip is read
// into the input buffer, a streamed strip's first window is read. A strip the
// file does not hold, or cannot give, has no data.
void startStrip(MhStrips* reader, int32_t index) {
    ThreadState* thread = reader->Thread;
    MhDecoder* decoder = &reader->Decoder;
    decoder->inputPos = 0;
    decoder->window = 0;
    decoder->windowBits = 0;
    decoder->exhausted = true;
    thread->ByteCount = 0;
    decoder->fileOffset = stripOffset(&reader->Strips, index);
    if (decoder->fileOffset == 0) return;
    const uint32_t wanted =
        reader->Streamed ? thread->BufferSize : clampedStripBytes(&reader->Strips, index);
    const uint32_t got = readMhInput(decoder, reader->Input, wanted);
    if (got == 0) return;
    thread->ByteCount = got;
    // The byte count of a single strip is not trusted: it is read until the
    // rows are done or the file ends.
    decoder->exhausted = !reader->Streamed;
}

// Several strips: each strip or tile starts afresh (the first is started
// before the walk).
int32_t startTile(void* state, uint32_t block, uint32_t column, const BlockSpan*) {
    auto* reader = static_cast<MhStrips*>(state);
    if (reader->Streamed) return SUCCESS;
    const int32_t strip = stripIndex(&reader->Rows.Geometry, block, column);
    if (strip > 0) startStrip(reader, strip);
    reader->Failed = false;
    return reader->Decoder.readFailure != 0 ? reader->Decoder.readFailure : SUCCESS;
}

int32_t nextRow(void* state, const BlockSpan*, uint32_t, uint8_t** row, uint64_t* room) {
    auto* reader = static_cast<MhStrips*>(state);
    if (reader->Failed) {
        std::memset(reader->Rows.Row, 0, reader->Rows.Geometry.UnitRowBytes);
    } else if (decodeMhRows(&reader->Decoder, 1) != 1) {
        reader->Failed = true;
    }
    if (reader->Decoder.readFailure != 0) return reader->Decoder.readFailure;
    *row = reader->Rows.Row;
    *room = reader->Rows.RowRoom;
    return SUCCESS;
}

bool takesRows(void*, uint32_t, const BlockSpan*) {
    return true;
}

// Decodes one row into `row`, which has `room` bytes: the decoder stores
// whole 64-bit words, so a row with less room behind it than the last word
// needs is decoded in the reader's own row and copied. False when the row
// failed (what decoded of it is kept, as for a row handed over).
bool decodeRowInto(MhStrips* reader, uint8_t* row, uint64_t room) {
    MhDecoder* decoder = &reader->Decoder;
    const uint32_t rowBytes = decoder->bytesPerRow;
    const bool direct = (uint64_t(rowBytes) + 7) / 8 * 8 <= room;
    decoder->rowBuffer = direct ? row : reader->Rows.Row;
    const bool complete = decodeMhRows(decoder, 1) == 1;
    if (!direct) std::memcpy(row, reader->Rows.Row, rowBytes);
    decoder->rowBuffer = reader->Rows.Row;
    return complete;
}

// The rows of a block decoded straight into the lent rows, each as nextRow
// would give it: a row that holds no valid code keeps what decoded of it and
// the rows after it are white. A row's last word may reach into the next
// lent row, which is written after it.
int32_t readRows(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* reader = static_cast<MhStrips*>(state);
    const uint32_t rowBytes = reader->Rows.Geometry.UnitRowBytes;
    *done = 0;
    const int32_t started = startTile(state, block, 0, span);
    if (started != SUCCESS) return started;
    for (uint32_t r = 0; r < span->Rows; ++r) {
        uint8_t* row = rows + uint64_t(r) * stride;
        const uint64_t room = uint64_t(span->Rows - r) * stride;
        if (reader->Failed) {
            std::memset(row, 0, rowBytes);
        } else if (!decodeRowInto(reader, row, room)) {
            reader->Failed = true;
        }
        if (reader->Decoder.readFailure != 0) return reader->Decoder.readFailure;
        clearRowPadding(row, rowBytes, stride);
        *done = r + 1;
    }
    return SUCCESS;
}

// Allocates the input buffer and lends it to the thread's state, through
// which the decoder refills a streamed strip. SUCCESS or ERROR_NO_MEMORY.
int32_t openInput(MhStrips* reader, const TiffDirectory* directory) {
    ThreadState* thread = reader->Thread;
    uint32_t size = 0;
    if (reader->Streamed) {
        for (size = MH_BUFFER_START; size >= SMALLEST_WINDOW; size /= 2) {
            reader->Input = allocateZeroed(uint64_t(size) + INPUT_SLACK);
            if (reader->Input) break;
        }
        thread->StripMode = 1;
    } else {
        // Sized by the largest strip the file can back, not by the stored
        // counts, which a hostile table can inflate.
        size = largestClampedStrip(&reader->Strips);
        reader->Input = allocateZeroed(uint64_t(size) + INPUT_SLACK);
        thread->StripMode = directory->StripCount;
    }
    if (!reader->Input) return ERROR_NO_MEMORY;
    thread->Buffer = reader->Input;
    thread->BufferSize = size;
    return SUCCESS;
}

int32_t openDecoder(MhStrips* reader, const TiffDirectory* directory) {
    MhDecoder* decoder = &reader->Decoder;
    decoder->rowBuffer = reader->Rows.Row;
    decoder->bytesPerRow = reader->Rows.Geometry.UnitRowBytes;
    decoder->width = reader->Rows.Geometry.StripWidth;
    decoder->reverse = directory->FillOrder == FILL_LSB_FIRST;
    decoder->thread = reader->Thread;
    decoder->file = &reader->File;
    return initMhDecoder(decoder);
}

void releaseReader(MhStrips* reader) {
    kernelFree(reader->Decoder.whiteLookup);  // the block of all three tables
    kernelFree(reader->Input);
    if (reader->Thread) {
        reader->Thread->Buffer = nullptr;
        reader->Thread->BufferSize = 0;
    }
}

}  // namespace

uint32_t readMhInput(MhDecoder* decoder, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    // A failing read leaves got at 0: the strip's data ends there, and the
    // load ends with the failure.
    const int32_t read = readSomeAt(decoder->file, decoder->fileOffset, buffer, count, &got);
    if (read != SUCCESS && decoder->readFailure == 0) decoder->readFailure = read;
    decoder->fileOffset += got;
    if (decoder->reverse) reverseBits(buffer, got);
    return got;
}

int32_t readModifiedHuffmanStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                                  FltRowCallback callback, TiffDirectory* directory,
                                  uint32_t fileRowBytes, uint32_t /*largestStrip*/,
                                  uintptr_t userValue) {
    MhStrips reader;
    std::memset(&reader, 0, sizeof(reader));
    int32_t result = openUnitRowReader(&reader.Rows, directory, bitmap, fileRowBytes, callback,
                                       contextValue, userValue, false, false);
    if (result != SUCCESS) return result;
    reader.Thread = getThreadState();
    reader.File = pageReader(file, directory, false);
    reader.Strips = directoryStrips(directory);
    reader.Streamed = directory->StripCount <= 1;
    result = reader.Thread ? openInput(&reader, directory) : ERROR_NO_MEMORY;
    if (result == SUCCESS) result = openDecoder(&reader, directory);
    if (result == SUCCESS) {
        startStrip(&reader, 0);
        result = reader.Decoder.readFailure != 0 ? reader.Decoder.readFailure : SUCCESS;
    }
    if (result == SUCCESS) {
        const UnitRowSource source = {&reader, startTile, nextRow, nullptr, takesRows, readRows};
        result = walkUnitRows(&reader.Rows.Output, &source);
    }
    releaseReader(&reader);
    closeUnitRowReader(&reader.Rows);
    return result;
}
