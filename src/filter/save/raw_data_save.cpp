// fltStartSaveData, fltSaveData, fltStopSaveData: a page of one strip whose
// data the caller compressed already. The start places the page and writes
// its directory at the end of the file; the data calls append bytes and count
// them; the stop puts the count into the directory, and only then makes the
// chain lead to the page, and closes the file. A save that fails or is never
// stopped leaves no page reachable that points at missing data: every old
// page stays as it was, and a new file has no page at all. The open file
// lives in the request between the calls.
#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "filter/structure/directory_entries.h"
#include "tiffilter/kernel_services.h"

namespace {

// Where the header holds the link to the first directory.
constexpr uint32_t HEADER_LINK_POSITION = 4;
// Where an entry holds its value.
constexpr uint32_t ENTRY_VALUE_POSITION = 8;

bool isRawCompression(int32_t compression) {
    switch (compression) {
        case int32_t(COMPRESS_MODIFIED_HUFFMAN):
        case int32_t(COMPRESS_T4):
        case int32_t(COMPRESS_T6):
        case int32_t(COMPRESS_LZW):
        case int32_t(COMPRESS_PACKBITS):
            return true;
        default:
            return false;
    }
}

// Depths the directory writer describes fully: bilevel, grey or palette up
// to 8 bits, RGB at 24 and RGB with an extra sample at 32.
bool isRawDepth(int32_t bitsPerPixel) {
    return (bitsPerPixel >= 1 && bitsPerPixel <= 8) || bitsPerPixel == 24 || bitsPerPixel == 32;
}

int32_t startSave(SaveDataRequest* request) {
    const int32_t bits = request->BitsPerPixel;
    if (bits <= 8 && (!request->ColorMap || (bits >= 0 && request->ColorCount < (1u << bits))))
        return ERROR_INVALID_PARAMETER;
    if (!isRawCompression(request->Compression)) return ERROR_COMPRESSION_NOT_SUPPORTED;
    if (!isRawDepth(bits) || request->Width <= 0 || request->Height <= 0 || !request->Comments)
        return ERROR_INVALID_PARAMETER;
    if (!request->FileName) return ERROR_NO_FILE_NAME;

    request->BytesWritten = 0;
    SavePlacement placement;
    int32_t result = openForSave(request->FileName, &placement, &request->Options,
                                 request->Append ? SAVE_APPEND : 0u);
    if (result != SUCCESS) return result;
    const int32_t file = placement.File;

    const int32_t compression = request->Compression;
    if (compression == int32_t(COMPRESS_T4) || compression == int32_t(COMPRESS_T6)) {
        ThreadState* thread = getThreadState();
        if (thread) thread->FaxOptions = 0;  // one-dimensional Group 3; T6Options 0
    }
    // The colour map of the directory writer has 256 entries; only the
    // page's own 2^bits are read.
    uint8_t colourMap[3 * 256] = {};
    const uint8_t* pageMap = nullptr;
    if (bits <= 8) {
        for (uint32_t i = 0; i < (1u << bits) * 3; ++i) colourMap[i] = request->ColorMap[i];
        pageMap = colourMap;
    }
    // Until the stop the page is reachable from nowhere, so its one strip
    // count is free to keep where the link that must lead to it lies; the
    // stop reads it back and stores the real count.
    const uint32_t linkPosition = placement.NewFile ? HEADER_LINK_POSITION : placement.LinkPosition;
    const uint32_t byteCounts[1] = {linkPosition};
    // A new file's header leads to no directory until the stop; the
    // directory follows it.
    if (placement.NewFile) {
        FileWriter writer = {file, TIFF_LITTLE_ENDIAN, 0};
        result = writeNewFileHeader(&writer, &placement.Header, 0);
    }
    if (result == SUCCESS)
        result = writeDirectory(file, request->Width, request->Height, bits, pageMap, 1, byteCounts,
                                request->Height, compression, 0, request->XResolution,
                                request->YResolution, 0u, &placement.Header, request->Comments,
                                &request->Options, request->UserTags, placement.NextLink);
    if (result != SUCCESS) {
        kernelCloseFile(file);
        return result;
    }
    request->DirectoryPosition = int32_t(placement.DirectoryPosition);
    request->Handle = file;
    return SUCCESS;
}

// The value of the one-strip StripByteCounts entry of the directory at
// `directory`: where the link to the unfinished page lies (see startSave).
int32_t readLinkPosition(const FileReader* reader, uint32_t directory, uint32_t* linkPosition) {
    uint32_t entries = 0;
    int32_t result = readU16At(reader, directory, &entries);
    uint32_t entryPosition = directory + TIFF_COUNT_BYTES;
    for (uint32_t i = 0; result == SUCCESS && i < entries; ++i, entryPosition += TIFF_ENTRY_BYTES) {
        uint8_t entry[TIFF_ENTRY_BYTES];
        result = readAt(reader, entryPosition, entry, sizeof entry);
        if (result == SUCCESS && readU16(entry, reader->ByteOrder) == TAG_STRIP_BYTE_COUNTS) {
            *linkPosition = readU32(entry + ENTRY_VALUE_POSITION, reader->ByteOrder);
            return SUCCESS;
        }
    }
    return result == SUCCESS ? ERROR_FILE_FORMAT : result;
}

// Counts the data in, then links the page: the last write of the save.
int32_t finishPage(const SaveDataRequest* request) {
    const int32_t file = request->Handle;
    const uint32_t directory = request->DirectoryPosition > 0 ? uint32_t(request->DirectoryPosition)
                                                              : TIFF_FIRST_DIRECTORY;
    FileReader reader = {file, 0, TIFF_LITTLE_ENDIAN};
    int32_t result = measureFile(file, &reader.Size);
    if (result != SUCCESS) return result;
    FileHeader header;
    if (readFileHeader(&reader, &header) != SUCCESS) return ERROR_FILE_FORMAT;
    reader.ByteOrder = header.ByteOrder;
    uint32_t linkPosition = 0;
    uint32_t oldLink = 0;
    result = readLinkPosition(&reader, directory, &linkPosition);
    if (result == SUCCESS) result = readU32At(&reader, linkPosition, &oldLink);
    const uint32_t byteCounts[1] = {request->BytesWritten};
    if (result == SUCCESS) result = patchStripTables(file, byteCounts, 1, directory);
    if (result != SUCCESS) return result;
    FileWriter writer = {file, header.ByteOrder, 0};
    return replaceLink(&writer, linkPosition, directory, oldLink);
}

}  // namespace

extern "C" {

FLT_API int32_t fltStartSaveData(SaveDataRequest* request) {
    if (!request) return ERROR_INVALID_PARAMETER;
    request->Handle = -1;
    return startSave(request);
}

FLT_API int32_t fltSaveData(SaveDataRequest* request) {
    if (!request || request->Handle < 0) return ERROR_FILE_WRITE;
    if (request->DataLength < 0 || (request->DataLength > 0 && !request->DataPointer))
        return ERROR_INVALID_PARAMETER;
    const uint32_t length = uint32_t(request->DataLength);
    // Offsets of classic TIFF are 32-bit and the kernel's seek reaches 2 GiB.
    if (uint64_t(request->BytesWritten) + length > INT32_MAX) return ERROR_FILE_WRITE;
    const int32_t result = writeAll(request->Handle, request->DataPointer, length);
    if (result != SUCCESS) {
        // The file now ends in part of the data: the page is given up
        // unlinked, and later data or stop calls find no file.
        kernelCloseFile(request->Handle);
        request->Handle = -1;
        return result;
    }
    request->BytesWritten += length;
    return SUCCESS;
}

FLT_API int32_t fltStopSaveData(SaveDataRequest* request) {
    if (!request || request->Handle < 0) return SUCCESS;
    // A page that could not be counted in or linked is not in the file: that
    // is a failure, not a success.
    const int32_t result = finishPage(request);
    kernelCloseFile(request->Handle);
    request->Handle = -1;
    return result;
}

}  // extern "C"
