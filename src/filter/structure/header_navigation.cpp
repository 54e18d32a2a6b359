// The TIFF header, the walk along the chain of image file directories and the
// decoding of one 12-byte directory entry.
#include <cstring>

#include "filter/structure/structure.h"

namespace {

// Directories already walked past. The first VISITED_EXACT offsets are kept
// and a link back to any of them ends the chain exactly there. Past that a
// chain is still guarded by Brent's cycle check (one remembered offset,
// replaced at every power of two steps), so a loop among later directories
// ends the walk too, a few directories after it closes.
constexpr int32_t VISITED_EXACT = 1024;

struct VisitedSet {
    uint32_t Offsets[VISITED_EXACT];
    int32_t Count;
    uint32_t Checkpoint;  // Brent: the offset that a loop would come back to
    uint32_t Steps;       // steps since the checkpoint was taken
    uint32_t Power;       // steps after which the checkpoint moves on
};

void visitedStart(VisitedSet* set, uint32_t first) {
    set->Offsets[0] = first;
    set->Count = 1;
    set->Checkpoint = first;
    set->Steps = 0;
    set->Power = 1;
}

// True when `offset` was seen before; otherwise records it.
bool visitedSeen(VisitedSet* set, uint32_t offset) {
    for (int32_t i = 0; i < set->Count; ++i) {
        if (set->Offsets[i] == offset) return true;
    }
    if (offset == set->Checkpoint) return true;
    if (set->Count < VISITED_EXACT) {
        set->Offsets[set->Count++] = offset;
        return false;
    }
    if (++set->Steps >= set->Power) {
        set->Checkpoint = offset;
        set->Steps = 0;
        if (set->Power < 0x80000000u) set->Power *= 2;
    }
    return false;
}

uint16_t swap16(uint16_t value) {
    return static_cast<uint16_t>(value << 8 | value >> 8);
}

uint32_t swap32(uint32_t value) {
    return value << 24 | (value & 0xFF00u) << 8 | (value >> 8 & 0xFF00u) | value >> 24;
}

}  // namespace

int32_t readHeader(int32_t file, FileHeader* header) {
    uint8_t bytes[8];
    if (!readFileBytes(file, bytes, sizeof bytes)) return ERROR_FILE_FORMAT;
    char order;
    if (bytes[0] == 'I' && bytes[1] == 'I') {
        order = 'I';
    } else if (bytes[0] == 'M' && bytes[1] == 'M') {
        order = 'M';
    } else {
        return ERROR_FILE_FORMAT;
    }
    const uint16_t version = readU16(bytes + 2, order);
    if (version != 42) return ERROR_FILE_FORMAT;
    const uint32_t first = readU32(bytes + 4, order);
    uint8_t count[2];
    if (!seekFileTo(file, first) || !readFileBytes(file, count, sizeof count))
        return ERROR_FILE_FORMAT;
    header->ByteOrder = order;
    header->Version = version;
    header->DirectoryOffset = first;
    header->EntryCount = static_cast<int16_t>(readU16(count, order));
    return SUCCESS;
}

int32_t locatePage(int32_t file, FileHeader* header, int32_t* pageNumber, uint32_t* entryPosition) {
    const uint32_t wanted = static_cast<uint32_t>(*pageNumber);
    uint32_t page = 1;
    *pageNumber = 1;
    if (wanted <= 1) return SUCCESS;

    VisitedSet visited;
    visitedStart(&visited, header->DirectoryOffset);
    int32_t result = SUCCESS;
    while (page < wanted) {
        // The link follows the entries. The count is taken as unsigned here,
        // so the walk also steps over a directory of more than 32767 entries.
        const int32_t entryBytes =
            12 * static_cast<int32_t>(static_cast<uint16_t>(header->EntryCount));
        uint8_t bytes[4];
        if (kernelSeekFile(file, entryBytes, KERNEL_SEEK_CUR) < 0) {
            result = ERROR_FILE_SEEK;
            break;
        }
        if (!readFileBytes(file, bytes, sizeof bytes)) {
            result = ERROR_FILE_READ;
            break;
        }
        const uint32_t link = readU32(bytes, header->ByteOrder);
        if (link < 8 || visitedSeen(&visited, link)) {
            // The chain ends here; a link back to a directory already walked
            // past ends it as well, so a looping chain has a finite length.
            if (!seekFileTo(file, *entryPosition)) result = ERROR_FILE_SEEK;
            break;
        }
        if (!seekFileTo(file, link)) {
            result = ERROR_FILE_SEEK;
            break;
        }
        uint8_t count[2];
        if (!readFileBytes(file, count, sizeof count)) {
            result = ERROR_FILE_READ;
            break;
        }
        header->EntryCount = static_cast<int16_t>(readU16(count, header->ByteOrder));
        header->DirectoryOffset = link;
        *entryPosition = link + 2;
        ++page;
    }
    *pageNumber = static_cast<int32_t>(page);
    return result;
}

void normalizeEntry(DirectoryEntry* entry, char byteOrder) {
    if (byteOrder != 'M') return;
    entry->Tag = swap16(entry->Tag);
    entry->FieldType = swap16(entry->FieldType);
    entry->Count = swap32(entry->Count);
    const uint16_t type = entry->FieldType;
    const uint32_t count = entry->Count;
    if ((type == FIELD_SHORT || type == FIELD_SSHORT) && count <= 2) {
        // Each 16-bit value in place: the first in the low half.
        const uint32_t raw = entry->Value;
        entry->Value = uint32_t(swap16(static_cast<uint16_t>(raw))) |
                       uint32_t(swap16(static_cast<uint16_t>(raw >> 16))) << 16;
    } else if ((type == FIELD_BYTE || type == FIELD_ASCII || type == FIELD_SBYTE ||
                type == FIELD_UNDEFINED) &&
               count <= 4) {
        // Bytes stay in file order.
    } else {
        entry->Value = swap32(entry->Value);
    }
}
