// Compression 32773 (PackBits): unit rows decoded from a read-ahead window.
#include <cstring>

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

// Starts reading at `offset`: the window is refilled from there.
void restartInput(PackBitsInput* input, uint32_t offset) {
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

constexpr uint32_t CHUNK = 16;
constexpr uint32_t LONGEST_RUN = 128;

// Decodes whole runs straight from the window while a run with its 16-byte
// read-ahead lies inside the window and the row still has room for the
// longest run: runs are then stored in 16-byte chunks, which may write past
// the run but never past the row. Returns the compressed bytes consumed.
uint32_t decodeWholeRuns(uint8_t* row, uint32_t rowBytes, uint32_t* produced,
                         PackBitsInput* input) {
    const uint8_t* const buffer = input->Buffer;
    const uint32_t start = input->Position;
    uint32_t at = start;
    uint32_t done = *produced;
    while (at + 1 + LONGEST_RUN + CHUNK <= input->Fill && rowBytes - done >= LONGEST_RUN) {
        const uint32_t header = buffer[at];
        uint8_t* out = row + done;
        if (header > 128) {
            const uint32_t copies = 257 - header;
            uint8_t chunk[CHUNK];
            std::memset(chunk, buffer[at + 1], CHUNK);
            for (uint32_t i = 0; i < copies; i += CHUNK) std::memcpy(out + i, chunk, CHUNK);
            at += 2;
            done += copies;
        } else if (header < 128) {
            const uint32_t literal = header + 1;
            const uint8_t* from = buffer + at + 1;
            for (uint32_t i = 0; i < literal; i += CHUNK) std::memcpy(out + i, from + i, CHUNK);
            at += 1 + literal;
            done += literal;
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
    uint8_t* readAhead = allocateZeroed(PACKBITS_READ_AHEAD);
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

    const UnitRowSource source = {&rows, startTile, nextRow, nullptr};
    result = walkUnitRows(&reader.Output, &source);
    kernelFree(readAhead);
    closeUnitRowReader(&reader);
    return result;
}
