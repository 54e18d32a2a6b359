// The TIFF header, the walk along the chain of image file directories and the
// decoding of one 12-byte directory entry.
#include <cstring>

#include "filter/structure/chain_cache.h"
#include "filter/structure/structure.h"

namespace {

// The slot holding `offset`, or the free slot where it would go.
uint32_t* visitedSlot(VisitedSet* set, uint32_t offset) {
    uint32_t at = (offset * 2654435761u) & (VISITED_SLOTS - 1);
    while (set->Slots[at] != 0 && set->Slots[at] != offset) at = (at + 1) & (VISITED_SLOTS - 1);
    return &set->Slots[at];
}

}  // namespace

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

namespace {

// Walks on from the walk's directory towards page `wanted`, noting each
// directory it steps to. On return header and *entryPosition describe the
// directory reached.
int32_t walkChain(int32_t file, const FileReader* reader, uint32_t wanted, ChainWalk* walk,
                  FileHeader* header, uint32_t* entryPosition) {
    int32_t result = SUCCESS;
    while (walk->Page < wanted) {
        // The link follows the entries. The count is taken as unsigned here,
        // so the walk also steps over a directory of more than 32767 entries.
        const uint64_t linkAt =
            uint64_t(*entryPosition) + uint64_t(TIFF_ENTRY_BYTES) * walk->At.Count;
        if (linkAt > UINT32_MAX) {
            result = ERROR_FILE_SEEK;
            break;
        }
        uint32_t link;
        result = readU32At(reader, static_cast<uint32_t>(linkAt), &link);
        if (result != SUCCESS) break;
        if (link < TIFF_MIN_LINK || visitedSeen(&walk->Visited, link)) {
            // The chain ends here; a link back to a directory already walked
            // past ends it as well, so a looping chain has a finite length.
            walk->Ended = true;
            walk->EndLink = link;
            result = seekFileTo(file, *entryPosition);
            break;
        }
        uint32_t count;
        result = readU16At(reader, link, &count);
        if (result != SUCCESS) {
            walk->Slot = -1;  // the visited set is a step ahead of the directories
            break;
        }
        header->EntryCount = static_cast<int16_t>(count);
        header->DirectoryOffset = link;
        *entryPosition = link + TIFF_COUNT_BYTES;
        ++walk->Page;
        walk->At = ChainStep{link, static_cast<uint16_t>(count)};
        chainStep(walk);
    }
    return result;
}

// Places header and *entryPosition at the walk's directory.
void standAt(const ChainWalk* walk, FileHeader* header, uint32_t* entryPosition) {
    header->DirectoryOffset = walk->At.Offset;
    header->EntryCount = static_cast<int16_t>(walk->At.Count);
    *entryPosition = walk->At.Offset + TIFF_COUNT_BYTES;
}

}  // namespace

int32_t locatePage(int32_t file, FileHeader* header, int32_t* pageNumber, uint32_t* entryPosition,
                   ChainTicket* ticket) {
    const uint32_t wanted = static_cast<uint32_t>(*pageNumber);
    *pageNumber = 1;
    if (wanted <= 1) return SUCCESS;

    const FileReader reader = headerReader(file, header);
    ChainWalk walk;
    // Only a walk from the first directory is what the cache knows.
    const bool fromFirst = *entryPosition == header->DirectoryOffset + TIFF_COUNT_BYTES;
    ChainStart start = fromFirst ? chainBegin(file, header, wanted, ticket, &walk) : CHAIN_UNCACHED;
    if (start == CHAIN_ANSWERED) {
        standAt(&walk, header, entryPosition);
        *pageNumber = static_cast<int32_t>(walk.Page);
        return seekFileTo(file, *entryPosition);
    }
    if (start == CHAIN_RESUME && walk.VerifyTail) {
        // The entry of a locked write: the tail's entry count must still be
        // what the cache holds, else the chain is walked again from the start.
        uint32_t count;
        const int32_t read = readU16At(&reader, walk.At.Offset, &count);
        if (read != SUCCESS) {
            standAt(&walk, header, entryPosition);
            *pageNumber = static_cast<int32_t>(walk.Page);
            chainEnd(&walk);
            return read;
        }
        if (count != walk.At.Count) {
            chainDrop(&walk);
            start = CHAIN_UNCACHED;
        }
    }
    if (start == CHAIN_RESUME) {
        standAt(&walk, header, entryPosition);
    } else {
        walk.Slot = -1;
        walk.Page = 1;
        walk.At = ChainStep{header->DirectoryOffset, static_cast<uint16_t>(header->EntryCount)};
        walk.Steps = nullptr;
        walk.StepCount = walk.StepCapacity = 0;
        walk.Ended = false;
        visitedStart(&walk.Visited, header->DirectoryOffset);
    }
    const int32_t result = walkChain(file, &reader, wanted, &walk, header, entryPosition);
    *pageNumber = static_cast<int32_t>(walk.Page);
    chainEnd(&walk);
    return result;
}

void normalizeEntry(DirectoryEntry* entry, char byteOrder) {
    convertEntryOrder(entry, byteOrder, ENTRY_FROM_FILE);
}
