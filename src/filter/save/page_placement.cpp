// Where a saved page goes: a new file, or an existing file whose chain of
// directories gets the page appended, inserted or in place of a page. The new
// directory is always written at the end of the file; one 4-byte link leads to
// it, and that link is written only once the page is complete, so a save that
// fails part-way leaves every old page of the file as it was.
#include "filter/save/save.h"
#include "filter/structure/directory_entries.h"
#include "filter/structure/kernel_holders.h"
#include "tiffilter/kernel_services.h"

namespace {

// Saves hold the file's exclusive lock while it is open, so that two writers
// never place their pages from the same old end. A save into an existing file
// creates it if missing but never empties it: a writer that finds it empty
// after the lock is granted starts a new file in it.
constexpr int32_t OPEN_EXISTING = KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_LOCK;
constexpr int32_t OPEN_PROBE = KERNEL_O_BINARY | KERNEL_O_RDONLY;
constexpr int32_t OPEN_NEW =
    KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC | KERNEL_O_LOCK;
constexpr int32_t LAST_PAGE = 65535;
// Where the header holds the link to the first directory.
constexpr uint32_t HEADER_LINK_POSITION = 4;
// Where an entry holds its value or the offset of its values.
constexpr uint32_t ENTRY_VALUE_POSITION = 8;
// The highest offset the kernel's 32-bit seek reaches.
constexpr uint64_t MAX_SEEK_OFFSET = 0x7FFFFFFFu;

// Finds the link of an existing TIFF file that must lead to the new page and
// the link the new page must carry on with. Nothing is written but the zero
// byte that puts the new directory on a word boundary.
int32_t placeInExisting(int32_t file, uint32_t length, SavePlacement* placement,
                        const FileOptions* options) {
    FileReader reader = {file, length, TIFF_LITTLE_ENDIAN};
    FileHeader header;
    if (readFileHeader(&reader, &header) != SUCCESS) return ERROR_FILE_FORMAT;
    reader.ByteOrder = header.ByteOrder;

    const bool placing = (options->Flags & (FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE)) != 0;
    const int32_t after = placing ? options->PageNumber - 1 : LAST_PAGE;
    placement->Chain = ChainTicket{-1, 0};
    bool appendsAtEnd = false;
    uint32_t linkPosition;
    uint32_t nextLink;
    uint32_t oldLink;  // the link as the file holds it
    if (after == 0) {
        linkPosition = HEADER_LINK_POSITION;
        nextLink = header.DirectoryOffset;
        oldLink = nextLink;
    } else {
        int32_t page = after;
        uint32_t entryPosition = header.DirectoryOffset + TIFF_COUNT_BYTES;
        int32_t result = locatePage(file, &header, &page, &entryPosition, &placement->Chain);
        if (result != SUCCESS) return result;
        uint64_t link = uint64_t(entryPosition) + TIFF_ENTRY_BYTES * uint16_t(header.EntryCount);
        if (link > MAX_SEEK_OFFSET) return ERROR_FILE_SEEK;
        linkPosition = uint32_t(link);
        result = readU32At(&reader, linkPosition, &nextLink);
        if (result != SUCCESS) return result;
        oldLink = nextLink;
        // A chain that ended before the wanted page (its last link is below 8,
        // or leads back to a directory already visited) ends at the new page.
        if (uint32_t(page) < uint32_t(after)) nextLink = 0;
        appendsAtEnd = !placing && uint32_t(page) < uint32_t(after);
    }
    if (options->Flags & FOPT_REPLACE_PAGE) {
        int32_t result = skipDirectory(&reader, &nextLink);
        if (result != SUCCESS) return result;
    }

    // From the first byte written on, the cache trusts nothing it holds of
    // the file until the page is linked.
    chainWriting(file, &placement->Chain, appendsAtEnd ? CHAIN_APPENDED : CHAIN_REWRITTEN);
    // TIFF 6.0: a directory begins on a word boundary.
    FileWriter writer = {file, header.ByteOrder, 0};
    int32_t result = seekWriter(&writer, length);
    if (result != SUCCESS) return result;
    if (length % 2) {
        const uint8_t zero = 0;
        result = writeBytes(&writer, &zero, 1);
        if (result != SUCCESS) return result;
    }
    const uint32_t directoryPosition = writer.Position;

    placement->FileLength = length;
    placement->Header = header;
    placement->DirectoryPosition = directoryPosition;
    placement->NewFile = 0;
    placement->NextLink = nextLink;
    placement->LinkPosition = linkPosition;
    placement->OldLink = oldLink;
    return SUCCESS;
}

// A new file in the open, locked and empty handle `file`.
int32_t startNewFile(int32_t file, SavePlacement* placement) {
    placement->File = file;
    placement->FileLength = 0;
    placement->Header.ByteOrder = TIFF_LITTLE_ENDIAN;
    placement->Header.Version = TIFF_VERSION;
    placement->Header.DirectoryOffset = TIFF_FIRST_DIRECTORY;
    placement->Header.EntryCount = 0;
    placement->DirectoryPosition = 0;
    placement->NewFile = 1;
    placement->NextLink = 0;
    placement->LinkPosition = 0;
    placement->OldLink = 0;
    placement->Chain = ChainTicket{-1, 0};
    chainWriting(file, nullptr, CHAIN_REWRITTEN);  // the file was emptied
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
        KernelFile file(kernelOpenFile(fileName, OPEN_EXISTING, KERNEL_S_IWRITE));
        if (file.get() < 0) {
            // A file that exists but cannot be opened for writing is not
            // replaced by a new, empty one.
            KernelFile probe(kernelOpenFile(fileName, OPEN_PROBE, KERNEL_S_IREAD));
            if (probe.get() >= 0) return ERROR_FILE_OPEN;
        } else {
            uint32_t length = 0;
            if (measureFile(file.get(), &length) != SUCCESS) return ERROR_FILE_SEEK;
            if (length > 0) {
                const int32_t result = placeInExisting(file.get(), length, placement, options);
                if (result != SUCCESS) return result;
                placement->File = file.release();
                return SUCCESS;
            }
            // An empty file becomes a new file, under the lock already held.
            return startNewFile(file.release(), placement);
        }
    }

    const int32_t file = kernelOpenFile(fileName, OPEN_NEW, KERNEL_S_IWRITE);
    if (file < 0) return ERROR_FILE_CREATE;
    return startNewFile(file, placement);
}

int32_t linkNewPage(const SavePlacement* placement) {
    if (placement->NewFile) return SUCCESS;
    FileWriter writer = {placement->File, placement->Header.ByteOrder, 0};
    const int32_t result = replaceLink(&writer, placement->LinkPosition,
                                       placement->DirectoryPosition, placement->OldLink);
    if (result == SUCCESS) chainWritten(placement->File, &placement->Chain);
    return result;
}

int32_t patchStripTables(int32_t file, const uint32_t* byteCounts, int32_t stripCount,
                         uint32_t directoryPosition) {
    FileReader reader = {file, 0, TIFF_LITTLE_ENDIAN};
    const int32_t measured = measureFile(file, &reader.Size);
    if (measured != SUCCESS) return measured;
    FileHeader header;
    if (readFileHeader(&reader, &header) != SUCCESS) return ERROR_FILE_FORMAT;
    reader.ByteOrder = header.ByteOrder;
    FileWriter writer = {file, header.ByteOrder, 0};
    uint32_t entryPosition = header.DirectoryOffset + TIFF_COUNT_BYTES;
    uint32_t entries = uint16_t(header.EntryCount);
    if (directoryPosition != 0) {
        const int32_t result = readU16At(&reader, directoryPosition, &entries);
        if (result != SUCCESS) return result;
        entryPosition = directoryPosition + TIFF_COUNT_BYTES;
    }
    for (uint32_t i = 0; i < entries; ++i, entryPosition += TIFF_ENTRY_BYTES) {
        uint8_t entry[TIFF_ENTRY_BYTES];
        int32_t result = readAt(&reader, entryPosition, entry, sizeof entry);
        if (result != SUCCESS) return result;
        const uint32_t tag = readU16(entry, header.ByteOrder);
        const uint32_t value = readU32(entry + ENTRY_VALUE_POSITION, header.ByteOrder);
        if (tag == TAG_STRIP_OFFSETS && stripCount > 1) {
            // The strips follow the two arrays, each strip after the previous.
            result = seekWriter(&writer, value);
            if (result == SUCCESS) {
                const uint32_t arrays = 2 * sizeof(uint32_t) * uint32_t(stripCount);
                result = writeStripOffsets(&writer, value + arrays, byteCounts, stripCount);
            }
            if (result != SUCCESS) return result;
        } else if (tag == TAG_STRIP_BYTE_COUNTS) {
            if (stripCount == 1)
                return writeU32At(&writer, entryPosition + ENTRY_VALUE_POSITION, byteCounts[0]);
            result = seekWriter(&writer, value);
            if (result != SUCCESS) return result;
            return writeU32Array(&writer, byteCounts, uint32_t(stripCount));
        }
    }
    return SUCCESS;
}
