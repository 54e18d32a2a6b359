// Where a saved page goes: a new file, or an existing file whose chain of
// directories gets the page appended, inserted or in place of a page. The new
// directory is always written at the end of the file; one 4-byte link leads to
// it, and that link is written only once the page is complete, so a save that
// fails part-way leaves every old page of the file as it was.
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t OPEN_EXISTING = KERNEL_O_BINARY | KERNEL_O_RDWR;
constexpr int32_t OPEN_PROBE = KERNEL_O_BINARY | KERNEL_O_RDONLY;
constexpr int32_t OPEN_NEW = KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC;
constexpr int32_t LAST_PAGE = 65535;

bool seekTo(int32_t file, uint32_t position) {
    if (position > 0x7FFFFFFFu) return false;
    return kernelSeekFile(file, int32_t(position), KERNEL_SEEK_SET) == int32_t(position);
}

bool readExactly(int32_t file, void* buffer, uint32_t count) {
    int32_t read = kernelReadFile(file, buffer, count);
    return read >= 0 && uint32_t(read) == count;
}

int32_t writeLink(int32_t file, uint32_t position, uint32_t value, char byteOrder) {
    if (!seekTo(file, position)) return ERROR_FILE_SEEK;
    uint8_t bytes[4];
    putU32(bytes, value, byteOrder);
    return writeAll(file, bytes, 4);
}

// Finds the link of an existing TIFF file that must lead to the new page and
// the link the new page must carry on with. Nothing is written but the zero
// byte that puts the new directory on a word boundary.
int32_t placeInExisting(int32_t file, uint32_t length, SavePlacement* placement,
                        const FileOptions* options) {
    if (!seekTo(file, 0)) return ERROR_FILE_SEEK;
    FileHeader header;
    if (readHeader(file, &header) != SUCCESS) return ERROR_FILE_FORMAT;

    const bool placing = (options->Flags & (FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE)) != 0;
    const int32_t after = placing ? options->PageNumber - 1 : LAST_PAGE;
    uint32_t linkPosition;
    uint32_t nextLink;
    uint32_t oldLink;  // the link as the file holds it
    if (after == 0) {
        linkPosition = 4;
        nextLink = header.DirectoryOffset;
        oldLink = nextLink;
    } else {
        int32_t page = after;
        uint32_t entryPosition = header.DirectoryOffset + 2;
        int32_t result = locatePage(file, &header, &page, &entryPosition);
        if (result != SUCCESS) return result;
        uint64_t link = uint64_t(entryPosition) + 12u * uint16_t(header.EntryCount);
        if (link > 0x7FFFFFFFu) return ERROR_FILE_SEEK;
        linkPosition = uint32_t(link);
        if (!seekTo(file, linkPosition)) return ERROR_FILE_SEEK;
        uint8_t bytes[4];
        if (!readExactly(file, bytes, 4)) return ERROR_FILE_READ;
        nextLink = readU32(bytes, header.ByteOrder);
        oldLink = nextLink;
        // A chain that ended before the wanted page (its last link is below 8,
        // or leads back to a directory already visited) ends at the new page.
        if (uint32_t(page) < uint32_t(after)) nextLink = 0;
    }
    if (options->Flags & FOPT_REPLACE_PAGE) {
        int32_t result = skipDirectory(file, &nextLink, &header);
        if (result != SUCCESS) return result;
    }

    // TIFF 6.0: a directory begins on a word boundary.
    if (!seekTo(file, length)) return ERROR_FILE_SEEK;
    uint32_t directoryPosition = length;
    if (length % 2) {
        if (length == 0xFFFFFFFFu) return ERROR_FILE_SEEK;
        const uint8_t zero = 0;
        int32_t result = writeAll(file, &zero, 1);
        if (result != SUCCESS) return result;
        directoryPosition = length + 1;
    }

    placement->FileLength = length;
    placement->Header = header;
    placement->DirectoryPosition = directoryPosition;
    placement->NewFile = 0;
    placement->NextLink = nextLink;
    placement->LinkPosition = linkPosition;
    placement->OldLink = oldLink;
    return SUCCESS;
}

}  // namespace

int32_t openForSave(const char* fileName, SavePlacement* placement, FileOptions* options,
                    uint32_t saveFlags) {
    placement->File = -1;
    if (saveFlags & SAVE_APPEND) options->Flags &= ~(FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE);
    const bool existing = options->PageNumber > 1 || (saveFlags & SAVE_APPEND) ||
                          (options->Flags & (FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE));
    if (existing) {
        int32_t file = kernelOpenFile(fileName, OPEN_EXISTING, KERNEL_S_IWRITE);
        if (file < 0) {
            // A file that exists but cannot be opened for writing is not
            // replaced by a new, empty one.
            int32_t probe = kernelOpenFile(fileName, OPEN_PROBE, KERNEL_S_IREAD);
            if (probe >= 0) {
                kernelCloseFile(probe);
                return ERROR_FILE_OPEN;
            }
        } else {
            int32_t length = kernelSeekFile(file, 0, KERNEL_SEEK_END);
            if (length < 0) {
                kernelCloseFile(file);
                return ERROR_FILE_SEEK;
            }
            if (length > 0) {
                int32_t result = placeInExisting(file, uint32_t(length), placement, options);
                if (result != SUCCESS) {
                    kernelCloseFile(file);
                    return result;
                }
                placement->File = file;
                return SUCCESS;
            }
            // An empty file becomes a new file.
            kernelCloseFile(file);
        }
    }

    int32_t file = kernelOpenFile(fileName, OPEN_NEW, KERNEL_S_IWRITE);
    if (file < 0) return ERROR_FILE_CREATE;
    placement->File = file;
    placement->FileLength = 0;
    placement->Header.ByteOrder = 'I';
    placement->Header.Version = 42;
    placement->Header.DirectoryOffset = 8;
    placement->Header.EntryCount = 0;
    placement->DirectoryPosition = 0;
    placement->NewFile = 1;
    placement->NextLink = 0;
    placement->LinkPosition = 0;
    placement->OldLink = 0;
    return SUCCESS;
}

int32_t skipDirectory(int32_t file, uint32_t* link, const FileHeader* header) {
    // Links below 8 end the chain: there is no directory to skip.
    if (*link < 8) return SUCCESS;
    if (!seekTo(file, *link)) return ERROR_FILE_SEEK;
    uint8_t bytes[4];
    if (!readExactly(file, bytes, 2)) return ERROR_FILE_READ;
    uint32_t entries = readU16(bytes, header->ByteOrder);
    if (kernelSeekFile(file, int32_t(12 * entries), KERNEL_SEEK_CUR) < 0) return ERROR_FILE_SEEK;
    if (!readExactly(file, bytes, 4)) return ERROR_FILE_READ;
    *link = readU32(bytes, header->ByteOrder);
    return SUCCESS;
}

int32_t linkNewPage(const SavePlacement* placement) {
    if (placement->NewFile) return SUCCESS;
    const char order = placement->Header.ByteOrder;
    int32_t result =
        writeLink(placement->File, placement->LinkPosition, placement->DirectoryPosition, order);
    if (result != SUCCESS) {
        // A link written in part would cut the chain: put the old value back.
        writeLink(placement->File, placement->LinkPosition, placement->OldLink, order);
    }
    return result;
}

int32_t patchStripTables(int32_t file, const uint32_t* byteCounts, int32_t stripCount,
                         uint32_t directoryPosition) {
    if (!seekTo(file, 0)) return ERROR_FILE_SEEK;
    FileHeader header;
    if (readHeader(file, &header) != SUCCESS) return ERROR_FILE_FORMAT;
    const char order = header.ByteOrder;
    uint32_t entryPosition = header.DirectoryOffset + 2;
    uint32_t entries = uint16_t(header.EntryCount);
    if (directoryPosition != 0) {
        if (!seekTo(file, directoryPosition)) return ERROR_FILE_SEEK;
        uint8_t count[2];
        if (!readExactly(file, count, 2)) return ERROR_FILE_READ;
        entries = readU16(count, order);
        entryPosition = directoryPosition + 2;
    }
    for (uint32_t i = 0; i < entries; ++i, entryPosition += 12) {
        uint8_t entry[12];
        if (!seekTo(file, entryPosition)) return ERROR_FILE_SEEK;
        if (!readExactly(file, entry, 12)) return ERROR_FILE_READ;
        const uint32_t tag = readU16(entry, order);
        const uint32_t value = readU32(entry + 8, order);
        if (tag == 273 && stripCount > 1) {
            // The strips follow the two arrays, each strip after the previous.
            if (!seekTo(file, value)) return ERROR_FILE_SEEK;
            uint8_t chunk[512];
            uint32_t filled = 0;
            uint32_t offset = value + 8 * uint32_t(stripCount);
            for (int32_t s = 0; s < stripCount; ++s) {
                putU32(chunk + 4 * filled, offset, order);
                offset += byteCounts[s];
                if (++filled == sizeof(chunk) / 4 || s + 1 == stripCount) {
                    int32_t result = writeAll(file, chunk, 4 * filled);
                    if (result != SUCCESS) return result;
                    filled = 0;
                }
            }
        } else if (tag == 279) {
            if (stripCount == 1) return writeLink(file, entryPosition + 8, byteCounts[0], order);
            if (!seekTo(file, value)) return ERROR_FILE_SEEK;
            uint8_t chunk[512];
            uint32_t filled = 0;
            for (int32_t s = 0; s < stripCount; ++s) {
                putU32(chunk + 4 * filled, byteCounts[s], order);
                if (++filled == sizeof(chunk) / 4 || s + 1 == stripCount) {
                    int32_t result = writeAll(file, chunk, 4 * filled);
                    if (result != SUCCESS) return result;
                    filled = 0;
                }
            }
            return SUCCESS;
        }
    }
    return SUCCESS;
}
