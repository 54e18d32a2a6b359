// Compression 32773 (PackBits): unit rows decoded from a read-ahead window.
#include <cstring>

#include "common/short_copies.h"
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "tiffilter/kernel_services.h"

namespace {

// Makes at least one byte available; false when the file has no more.
bool ensureInput(PackBitsInput* input) {
    if (input->Position < input->Fill) return true;
    if (input->Exhausted) return false;
    uint32_t got = 0;
    const int32_t read =
        readSomeAt(input->File, input->Offset, input->Buffer, PACKBITS_READ_AHEAD, &got);
    input->Position = 0;
    if (read != SUCCESS || got == 0) {
        if (read != SUCCESS) input->Failure = read;
        input->Fill = 0;
        input->Exhausted = true;
        return false;
    }
    input->Offset += got;
    input->Fill = got;
    // FillOrder 2 reverses the compressed bytes, before they are decoded.
    if (input->ReverseBits) reverseBits(input->Buffer, input->Fill);
    return true;
}

// Starts reading at `offset`: from the window where it holds that byte
// (strips usually follow one another), else the window is refilled from there.
void restartInput(PackBitsInput* input, uint32_t offset) {
    const uint32_t windowStart = input->Offset - input->Fill;
    if (offset >= windowStart && offset < input->Offset) {
        input->Position = offset - windowStart;
        return;
    }
    input->Position = 0;
    input->Fill = 0;
    input->Offset = offset;
    input->Exhausted = false;
}

struct PackBitsRows {
    PackBitsInput Input;
    StripList List;
    const StripGeometry* Geometry;
    uint8_t* Row;
    uint64_t RowRoom;
};

// Each strip or tile is decoded from its own start; where the list holds
// fewer strips than the page needs, decoding runs on.
int32_t startTile(void* state, uint32_t block, uint32_t column, const BlockSpan*) {
    auto* s = static_cast<PackBitsRows*>(state);
    const int32_t strip = stripIndex(s->Geometry, block, column);
    if (strip > 0) {
        const uint32_t offset = stripOffset(&s->List, strip);
        if (offset != 0) restartInput(&s->Input, offset);
    }
    return SUCCESS;
}

int32_t nextRow(void* state, const BlockSpan*, uint32_t, uint8_t** row, uint64_t* room) {
    auto* s = static_cast<PackBitsRows*>(state);
    decodePackBitsRow(s->Row, s->Geometry->UnitRowBytes, &s->Input);
    if (s->Input.Failure != 0) return s->Input.Failure;
    *row = s->Row;
    *room = s->RowRoom;
    return SUCCESS;
}

bool takesRows(void*, uint32_t, const BlockSpan*) {
    return true;
}

// Each row is decoded straight into its lent row, the rest of which is
// cleared.
int32_t readRows(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* s = static_cast<PackBitsRows*>(state);
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    *done = 0;
    startTile(state, block, 0, span);
    for (uint32_t r = 0; r < span->Rows; ++r) {
        uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
        decodePackBitsRow(row, rowBytes, &s->Input);
        if (s->Input.Failure != 0) return s->Input.Failure;
        clearRowPadding(row, rowBytes, stride);
        *done = r + 1;
    }
    return SUCCESS;
}

constexpr uint32_t CHUNK = 16;
constexpr uint32_t LONGEST_RUN = 128;

// Stores `count` copies of `value` at `out`, where `room` bytes are usable:
// in 16-byte chunks when they fit, which may write past the run but not past
// the room.
inline void storeRepeat(uint8_t* out, uint8_t value, uint32_t count, uint32_t room) {
    if (((count + CHUNK - 1) & ~(CHUNK - 1)) > room) {
        fillShort(out, value, count);
        return;
    }
    uint8_t chunk[CHUNK];
    std::memset(chunk, value, CHUNK);
    for (uint32_t i = 0; i < count; i += CHUNK) std::memcpy(out + i, chunk, CHUNK);
}

// Copies `count` bytes as storeRepeat stores them; `from` has 16 bytes of
// read-ahead past any chunk that starts before `count`.
inline void copyLiteral(uint8_t* out, const uint8_t* from, uint32_t count, uint32_t room) {
    if (((count + CHUNK - 1) & ~(CHUNK - 1)) > room) {
        copyShort(out, from, count);
        return;
    }
    for (uint32_t i = 0; i < count; i += CHUNK) std::memcpy(out + i, from + i, CHUNK);
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void store64(uint8_t* p, uint64_t word) {
    std::memcpy(p, &word, sizeof word);
}

// Runs while the row has room for the longest run: no run is cut, and the
// first 16 bytes of every run are stored without a branch on its kind (a
// repeat, a literal or a no-operation), which short runs of mixed kinds
// would mispredict. The bytes stored past a run lie inside the row and are
// overwritten by the runs that follow (or by the zeros of a row the input
// leaves short).
uint32_t decodeUncutRuns(uint8_t* row, uint32_t rowBytes, uint32_t done, uint32_t* at,
                         const uint8_t* buffer, uint32_t fill) {
    uint32_t from = *at;
    while (rowBytes - done >= LONGEST_RUN && from + 1 + LONGEST_RUN + CHUNK <= fill) {
        const uint32_t header = buffer[from];
        const uint8_t* data = buffer + from + 1;
        // Masks, not conditions, so that the compiler keeps this branch-free.
        const uint32_t repeat = (header + 127) >> 8;     // header > 128
        const uint32_t literalMask = (header >> 7) - 1;  // all ones when header < 128
        const uint32_t literalBytes = literalMask & (header + 1);
        const uint32_t count = ((0 - repeat) & (257 - header)) | literalBytes;
        const uint32_t step = 1 + repeat + literalBytes;
        const uint64_t mask = 0 - uint64_t(repeat);
        const uint64_t repeated = data[0] * 0x0101010101010101ull;
        uint8_t* out = row + done;
        store64(out, (repeated & mask) | (load64(data) & ~mask));
        store64(out + 8, (repeated & mask) | (load64(data + 8) & ~mask));
        if (count > CHUNK) {
            if (repeat) {
                storeRepeat(out + CHUNK, data[0], count - CHUNK, rowBytes - done - CHUNK);
            } else {
                copyLiteral(out + CHUNK, data + CHUNK, count - CHUNK, rowBytes - done - CHUNK);
            }
        }
        from += step;
        done += count;
    }
    *at = from;
    return done;
}

// Decodes whole runs straight from the window while a run with its 16-byte
// read-ahead lies inside the window; runs longer than the rest of the row are
// cut there, as the byte-wise path cuts them. Returns the compressed bytes
// consumed.
uint32_t decodeWholeRuns(uint8_t* row, uint32_t rowBytes, uint32_t* produced,
                         PackBitsInput* input) {
    const uint8_t* const buffer = input->Buffer;
    const uint32_t start = input->Position;
    const uint32_t fill = input->Fill;
    uint32_t at = start;
    uint32_t done = decodeUncutRuns(row, rowBytes, *produced, &at, buffer, fill);
    while (done < rowBytes && at + 1 + LONGEST_RUN + CHUNK <= fill) {
        const uint32_t header = buffer[at];
        const uint32_t left = rowBytes - done;
        if (header > 128) {
            uint32_t copies = 257 - header;
            if (copies > left) copies = left;
            storeRepeat(row + done, buffer[at + 1], copies, left);
            at += 2;
            done += copies;
        } else if (header < 128) {
            const uint32_t literal = header + 1;
            const uint32_t keep = literal < left ? literal : left;
            copyLiteral(row + done, buffer + at + 1, keep, left);
            at += 1 + literal;
            done += keep;
        } else {
            at += 1;  // 128: no operation
        }
    }
    input->Position = at;
    *produced = done;
    return at - start;
}

}  // namespace

uint32_t decodePackBitsRow(uint8_t* row, uint32_t rowBytes, PackBitsInput* input) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    while (produced < rowBytes) {
        consumed += decodeWholeRuns(row, rowBytes, &produced, input);
        if (produced >= rowBytes) break;
        if (!ensureInput(input)) break;
        const uint32_t header = input->Buffer[input->Position++];
        ++consumed;
        if (header == 128) continue;
        if (header > 128) {
            if (!ensureInput(input)) break;
            const uint8_t value = input->Buffer[input->Position++];
            ++consumed;
            uint32_t copies = 257 - header;
            if (copies > rowBytes - produced) copies = rowBytes - produced;
            std::memset(row + produced, value, copies);
            produced += copies;
            continue;
        }
        // A literal run: its bytes are consumed even where the row ends first.
        uint32_t literal = header + 1;
        while (literal > 0) {
            if (!ensureInput(input)) break;
            uint32_t take = input->Fill - input->Position;
            if (take > literal) take = literal;
            uint32_t keep = rowBytes - produced;
            if (keep > take) keep = take;
            std::memcpy(row + produced, input->Buffer + input->Position, keep);
            produced += keep;
            input->Position += take;
            consumed += take;
            literal -= take;
        }
        if (literal > 0) break;
    }
    if (produced < rowBytes) std::memset(row + produced, 0, rowBytes - produced);
    return consumed;
}

int32_t readPackBitsStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                           FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                           uintptr_t userValue, bool clampSigned, bool bigEndian) {
    UnitRowReader reader;
    int32_t result = openUnitRowReader(&reader, directory, bitmap, fileRowBytes, callback,
                                       contextValue, userValue, bigEndian, clampSigned);
    if (result != SUCCESS) return result;
    // Only the bytes a read put there are ever looked at.
    auto* readAhead = static_cast<uint8_t*>(kernelAlloc(PACKBITS_READ_AHEAD));
    if (!readAhead) {
        closeUnitRowReader(&reader);
        return ERROR_NO_MEMORY;
    }

    const FileReader input = pageReader(file, directory, bigEndian);
    PackBitsRows rows = {};
    rows.Input = {&input, readAhead, 0, 0, directory->FillOrder != FILL_MSB_FIRST, false, 0};
    rows.List = directoryStrips(directory);
    rows.Geometry = &reader.Geometry;
    rows.Row = reader.Row;
    rows.RowRoom = reader.RowRoom;
    const uint32_t firstOffset = stripOffset(&rows.List, 0);
    if (firstOffset != 0) {
        restartInput(&rows.Input, firstOffset);
    } else {
        rows.Input.Exhausted = true;  // no strip data at all: rows of zeros
    }

    const UnitRowSource source = {&rows, startTile, nextRow, nullptr, takesRows, readRows};
    result = enableRowBatch(&reader.Output);
    if (result == SUCCESS)
        result = finishRowBatch(&reader.Output, walkUnitRows(&reader.Output, &source));
    kernelFree(readAhead);
    closeUnitRowReader(&reader);
    return result;
}
