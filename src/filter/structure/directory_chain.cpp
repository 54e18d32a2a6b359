// Stepping over a directory of the chain and rewriting the link that leads
// to one: what page placement and page deletion share.
#include "filter/structure/structure.h"

int32_t directoryLinkPosition(const FileReader* reader, uint32_t directory, uint32_t* position) {
    uint32_t entries;
    const int32_t result = readU16At(reader, directory, &entries);
    if (result != SUCCESS) return result;
    const uint64_t link = uint64_t(directory) + TIFF_COUNT_BYTES + TIFF_ENTRY_BYTES * entries;
    if (link > INT32_MAX) return ERROR_FILE_SEEK;
    *position = static_cast<uint32_t>(link);
    return SUCCESS;
}

int32_t skipDirectory(const FileReader* reader, uint32_t* link) {
    // Links below 8 end the chain: there is no directory to skip.
    if (*link < TIFF_MIN_LINK) return SUCCESS;
    uint32_t position;
    const int32_t result = directoryLinkPosition(reader, *link, &position);
    if (result != SUCCESS) return result;
    return readU32At(reader, position, link);
}

int32_t replaceLink(FileWriter* writer, uint32_t position, uint32_t value, uint32_t oldValue) {
    const int32_t result = writeU32At(writer, position, value);
    if (result != SUCCESS) writeU32At(writer, position, oldValue);
    return result;
}
