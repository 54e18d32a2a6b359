// The entry list and the out-of-line values of a directory being written.
#include "filter/structure/directory_entries.h"

#include <cstring>

// Builds the entry list of a directory and writes the values that lie outside the entries. Entries
// are appended to a caller-supplied array of fixed capacity and then sorted by tag. Values go out
// through the writer in the file's byte order, and the padded writers add a zero byte after an odd
// length. Typed values are swapped in a stack copy, chunk by chunk. Strip offsets are worked out
// from the byte counts before any strip is written. Write errors are returned at once.
void swapTypedValues(uint8_t* bytes, uint32_t size, uint32_t type) {
    uint32_t unit = 1;
    switch (type) {
        case FIELD_SHORT:
        case FIELD_SSHORT:
            unit = 2;
            break;
        case FIELD_LONG:
        case FIELD_SLONG:
        case FIELD_FLOAT:
        case FIELD_RATIONAL:
        case FIELD_SRATIONAL:
            unit = 4;  // each half of a rational on its own
            break;
        case FIELD_DOUBLE:
            unit = 8;
            break;
        default:
            return;
    }
    for (uint32_t at = 0; at + unit <= size; at += unit) {
        for (uint32_t i = 0; i < unit / 2; ++i) {
            uint8_t t = bytes[at + i];
            bytes[at + i] = bytes[at + unit - 1 - i];
            bytes[at + unit - 1 - i] = t;
        }
    }
}

namespace {

// Goes by the length just written, not by the position, so a value must itself start at an even
// offset for the next one to do so: 5 bytes get one zero, 6 get none.
int32_t padToWord(FileWriter* writer, uint32_t size) {
    if (size % 2 == 0) return SUCCESS;
    const uint8_t zero = 0;
    return writeBytes(writer, &zero, 1);
}

}  // namespace

// The returned pointer refers to a slot in the list, so after sortEntries it may point at a
// different entry.
DirectoryEntry* addEntry(EntryList* list, uint16_t tag, uint16_t type, uint32_t count,
                         uint32_t value) {
    if (list->Count >= list->Capacity) return nullptr;
    DirectoryEntry* entry = &list->Entries[list->Count++];
    entry->Tag = tag;
    entry->FieldType = type;
    entry->Count = count;
    entry->Value = value;
    return entry;
}

void sortEntries(EntryList* list) {
    // Insertion sort: stable, and the lists are short and nearly in order.
    for (int32_t i = 1; i < list->Count; ++i) {
        DirectoryEntry moving = list->Entries[i];
        int32_t k = i;
        // The strict comparison keeps equal tags in order. With tags 256, 258, 257, the last is
        // saved, 258 moves up a slot and 257 takes its place.
        while (k > 0 && list->Entries[k - 1].Tag > moving.Tag) {
            list->Entries[k] = list->Entries[k - 1];
            --k;
        }
        list->Entries[k] = moving;
    }
}

uint32_t fieldTypeSize(uint32_t type) {
    switch (type) {
        case FIELD_BYTE:
        case FIELD_ASCII:
        case FIELD_SBYTE:
        case FIELD_UNDEFINED:
            return 1;
        case FIELD_SHORT:
        case FIELD_SSHORT:
            return 2;
        case FIELD_LONG:
        case FIELD_SLONG:
        case FIELD_FLOAT:
            return 4;
        case FIELD_RATIONAL:
        case FIELD_SRATIONAL:
        case FIELD_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

int32_t writePadded(FileWriter* writer, const void* bytes, uint32_t size) {
    const int32_t result = writeBytes(writer, bytes, size);
    if (result != SUCCESS) return result;
    return padToWord(writer, size);
}

int32_t writeRationals(FileWriter* writer, const uint32_t* values, int32_t rationals) {
    // Room for 6 pairs of two 32-bit numbers; the count is not checked here, so callers must keep
    // to that limit.
    uint8_t bytes[6 * 8];
    for (int32_t i = 0; i < 2 * rationals; ++i) putU32(bytes + 4 * i, values[i], writer->ByteOrder);
    return writePadded(writer, bytes, uint32_t(8 * rationals));
}

int32_t writeTypedValues(FileWriter* writer, const void* values, uint32_t count, uint32_t type) {
    const uint32_t size = count * fieldTypeSize(type);
    const uint8_t* data = static_cast<const uint8_t*>(values);
    // 512 is a multiple of every value size, so no value is split between chunks: 100 doubles go
    // out as 512 and 288 bytes.
    uint8_t chunk[512];
    for (uint32_t at = 0; at < size;) {
        const uint32_t part = size - at < sizeof(chunk) ? size - at : uint32_t(sizeof(chunk));
        std::memcpy(chunk, data + at, part);
        if (writer->ByteOrder == TIFF_BIG_ENDIAN) swapTypedValues(chunk, part, type);
        const int32_t result = writeBytes(writer, chunk, part);
        if (result != SUCCESS) return result;
        at += part;
    }
    return padToWord(writer, size);
}

int32_t writeStripOffsets(FileWriter* writer, uint32_t firstStrip, const uint32_t* byteCounts,
                          int32_t stripCount) {
    ValueChunk chunk;
    chunk.Fill = 0;
    uint32_t offset = firstStrip;
    for (int32_t i = 0; i < stripCount; ++i) {
        const int32_t result = chunkPutU32(writer, &chunk, offset);
        if (result != SUCCESS) return result;
        // Added after the offset is stored, so counts 100 and 50 from 1024 give 1024 and 1124.
        offset += byteCounts[i];
    }
    return chunkFlush(writer, &chunk);
}

int32_t writeStripArrays(FileWriter* writer, const uint32_t* byteCounts, int32_t stripCount) {
    // Each strip takes 4 bytes in both arrays: at position 1000, three strips put the first one at
    // 1024.
    const uint32_t firstStrip = writer->Position + 8 * uint32_t(stripCount);
    const int32_t result = writeStripOffsets(writer, firstStrip, byteCounts, stripCount);
    if (result != SUCCESS) return result;
    return writeU32Array(writer, byteCounts, uint32_t(stripCount));
}
