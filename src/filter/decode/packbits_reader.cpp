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
    *row = s->Row;
    *room = s->RowRoom;
    return SUCCESS;
}

}  // namespace

uint32_t decodePackBitsRow(uint8_t* row, uint32_t rowBytes, PackBitsInput* input) {
    uint32_t produced = 0;
    uint32_t consumed = 0;
    while (produced < rowBytes) {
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
