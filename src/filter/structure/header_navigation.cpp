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
// The exact offsets live in an open-addressed table twice that size, so each
// step of a long walk costs a probe or two, not a scan of every offset kept.
// Links below TIFF_MIN_LINK never reach the set: 0 marks a free slot.
constexpr uint32_t VISITED_SLOTS = 2 * VISITED_EXACT;

struct VisitedSet {
    uint32_t Slots[VISITED_SLOTS];
    int32_t Count;
    uint32_t Checkpoint;  // Brent: the offset that a loop would come back to
    uint32_t Steps;       // steps since the checkpoint was taken
    uint32_t Power;       // steps after which the checkpoint moves on
};

// The slot holding `offset`, or the free slot where it would go.
uint32_t* visitedSlot(VisitedSet* set, uint32_t offset) {
    uint32_t at = (offset * 2654435761u) & (VISITED_SLOTS - 1);
    while (set->Slots[at] != 0 && set->Slots[at] != offset) at = (at + 1) & (VISITED_SLOTS - 1);
    return &set->Slots[at];
}

void visitedStart(VisitedSet* set, uint32_t first) {
    std::memset(set->Slots, 0, sizeof set->Slots);
    if (first != 0) *visitedSlot(set, first) = first;
    set->Count = 1;
    set->Checkpoint = first;
    set->Steps = 0;
    set->Power = 1;
}

bool visitedSeen(VisitedSet* set, uint32_t offset) {
    uint32_t* slot = visitedSlot(set, offset);
    if (*slot == offset) return true;
    if (offset == set->Checkpoint) return true;
    if (set->Count < VISITED_EXACT) {
        *slot = offset;
        ++set->Count;
        return false;
    }
    if (++set->Steps >= set->Power) {
        set->Checkpoint = offset;
        set->Steps = 0;
        if (set->Power < 0x80000000u) set->Power *= 2;
    }
    return false;
}

}  // namespace

int32_t readFileHeader(const FileReader* reader, FileHeader* header) {
    uint8_t bytes[TIFF_HEADER_BYTES];
    if (readAt(reader, 0, bytes, sizeof bytes) != SUCCESS) return ERROR_FILE_FORMAT;
    char order;
    if (bytes[0] == TIFF_LITTLE_ENDIAN && bytes[1] == TIFF_LITTLE_ENDIAN) {
        order = TIFF_LITTLE_ENDIAN;
    } else if (bytes[0] == TIFF_BIG_ENDIAN && bytes[1] == TIFF_BIG_ENDIAN) {
        order = TIFF_BIG_ENDIAN;
    } else {
        return ERROR_FILE_FORMAT;
    }
    const uint16_t version = readU16(bytes + 2, order);
    if (version != TIFF_VERSION) return ERROR_FILE_FORMAT;
    const uint32_t first = readU32(bytes + 4, order);
    FileReader ordered = *reader;
    ordered.ByteOrder = order;
    uint32_t count;
    if (readU16At(&ordered, first, &count) != SUCCESS) return ERROR_FILE_FORMAT;
    header->ByteOrder = order;
    header->Version = version;
    header->DirectoryOffset = first;
    header->EntryCount = static_cast<int16_t>(count);
    header->FileSize = reader->Size;
    return SUCCESS;
}

int32_t readHeader(int32_t file, FileHeader* header) {
    FileReader reader = {file, 0, TIFF_LITTLE_ENDIAN};
    if (measureFile(file, &reader.Size) != SUCCESS) return ERROR_FILE_FORMAT;
    return readFileHeader(&reader, header);
}

FileReader headerReader(int32_t file, const FileHeader* header) {
    return FileReader{file, header->FileSize, header->ByteOrder};
}

int32_t locatePage(int32_t file, FileHeader* header, int32_t* pageNumber, uint32_t* entryPosition) {
    const uint32_t wanted = static_cast<uint32_t>(*pageNumber);
    uint32_t page = 1;
    *pageNumber = 1;
    if (wanted <= 1) return SUCCESS;

    const FileReader reader = headerReader(file, header);
    VisitedSet visited;
    visitedStart(&visited, header->DirectoryOffset);
    int32_t result = SUCCESS;
    while (page < wanted) {
        // The link follows the entries. The count is taken as unsigned here,
        // so the walk also steps over a directory of more than 32767 entries.
        const uint64_t linkAt =
            uint64_t(*entryPosition) +
            uint64_t(TIFF_ENTRY_BYTES) * static_cast<uint16_t>(header->EntryCount);
        if (linkAt > UINT32_MAX) {
            result = ERROR_FILE_SEEK;
            break;
        }
        uint32_t link;
        result = readU32At(&reader, static_cast<uint32_t>(linkAt), &link);
        if (result != SUCCESS) break;
        if (link < TIFF_MIN_LINK || visitedSeen(&visited, link)) {
            // The chain ends here; a link back to a directory already walked
            // past ends it as well, so a looping chain has a finite length.
            result = seekFileTo(file, *entryPosition);
            break;
        }
        uint32_t count;
        result = readU16At(&reader, link, &count);
        if (result != SUCCESS) break;
        header->EntryCount = static_cast<int16_t>(count);
        header->DirectoryOffset = link;
        *entryPosition = link + TIFF_COUNT_BYTES;
        ++page;
    }
    *pageNumber = static_cast<int32_t>(page);
    return result;
}

void normalizeEntry(DirectoryEntry* entry, char byteOrder) {
    convertEntryOrder(entry, byteOrder, ENTRY_FROM_FILE);
}
