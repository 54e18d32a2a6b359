// What the comment and tag readers share: the filter's format codes, finding
// a page and finding one tag among a directory's entries.
#include <cstring>

#include "filter/metadata/metadata.h"
#include "filter/structure/kernel_holders.h"

// Takes a caller from a file name to one directory entry. readOpenedFile passes the open handle to
// a callback, which calls openPage for the page's header and entry position, then findEntry to
// scan from there. openPage must run first, since the reader findEntry uses is built from that
// header. A result of 0 means "nothing here" and stays apart from the error codes.
bool isFilterFormat(int32_t format) {
    switch (format) {
        case FORMAT_TIFF:
        case FORMAT_TIFF_LZW:
        case FORMAT_CCITT:
        case FORMAT_CCITT_G3_1D:
        case FORMAT_CCITT_G3_2D:
        case FORMAT_CCITT_G4:
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_PACKBITS:
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_YCC:
        case FORMAT_TIFF_LZW_YCC:
        case FORMAT_TIFF_PACKBITS_YCC:
        case FORMAT_EXIF:
        case FORMAT_EXIF_YCC:
            return true;
        default:
            return false;
    }
}

int32_t readOpenedFile(const char* fileName, int32_t (*read)(int32_t file, void* request),
                       void* request) {
    if (!fileName) return ERROR_FILE_OPEN;
    KernelFile file(kernelOpenFile(fileName, KERNEL_O_BINARY, KERNEL_S_IREAD));
    if (file.get() < 0) return ERROR_FILE_OPEN;
    return read(file.get(), request);
}

int32_t openPage(int32_t file, int32_t pageNumber, FileHeader* header, uint32_t* entryPosition) {
    // Any readHeader failure, whatever its code, becomes 0.
    if (readHeader(file, header) != SUCCESS) return 0;
    *entryPosition = header->DirectoryOffset + TIFF_COUNT_BYTES;
    // The walk updates this copy, so the caller isn't told which page it reached.
    int32_t page = pageNumber;
    return locatePage(file, header, &page, entryPosition);
}

int32_t findEntry(const FileReader* reader, uint32_t entryPosition, uint32_t count, uint16_t tag,
                  FoundEntry* found) {
    // Entries are read a few dozen at a time; only those the file holds.
    constexpr uint32_t CHUNK_ENTRIES = 32;
    uint8_t chunk[CHUNK_ENTRIES * TIFF_ENTRY_BYTES];
    for (uint32_t i = 0; i < count;) {
        const uint64_t at = uint64_t(entryPosition) + uint64_t(TIFF_ENTRY_BYTES) * i;
        if (at > UINT32_MAX) return ERROR_FILE_READ;
        uint32_t n = count - i < CHUNK_ENTRIES ? count - i : CHUNK_ENTRIES;
        const uint64_t held = at < reader->Size ? (reader->Size - at) / TIFF_ENTRY_BYTES : 0;
        // With 40 entries claimed but 5 held, those 5 are searched first; only if the tag isn't
        // among them does the next round fail.
        if (held < n) n = held > 0 ? uint32_t(held) : 1;  // one past the end: the read fails
        const int32_t result = readAt(reader, uint32_t(at), chunk, n * TIFF_ENTRY_BYTES);
        if (result != SUCCESS) return result;
        for (uint32_t k = 0; k < n; ++k) {
            // Raw keeps file order because normalizeEntry changes Entry; readTag copies short
            // values from Raw and swaps them by type.
            std::memcpy(found->Raw, chunk + k * TIFF_ENTRY_BYTES, TIFF_ENTRY_BYTES);
            std::memcpy(&found->Entry, found->Raw, TIFF_ENTRY_BYTES);
            normalizeEntry(&found->Entry, reader->ByteOrder);
            if (found->Entry.Tag == tag) return SUCCESS;
        }
        i += n;
    }
    return 0;
}
