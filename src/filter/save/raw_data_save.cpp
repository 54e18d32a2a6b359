// fltStartSaveData, fltSaveData, fltStopSaveData: a page of one strip whose
// data the caller compressed already. The start places the page and writes
// its directory with a strip of 0 bytes; the data calls append bytes and
// count them; the stop puts the count into the directory and closes the file.
// The open file lives in the request between the calls.
#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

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
    const uint32_t byteCounts[1] = {0};
    result =
        writeDirectory(file, request->Width, request->Height, bits, pageMap, 1, byteCounts,
                       request->Height, compression, 0, request->XResolution, request->YResolution,
                       placement.NewFile ? LAYOUT_NEW_FILE : 0u, &placement.Header,
                       request->Comments, &request->Options, request->UserTags, placement.NextLink);
    // The page joins the chain once its directory stands complete; its strip
    // reads as empty until the stop call counts the data in.
    if (result == SUCCESS) {
        const int32_t at = kernelSeekFile(file, 0, KERNEL_SEEK_CUR);
        result = at < 0 ? ERROR_FILE_SEEK : linkNewPage(&placement);
        if (result == SUCCESS && kernelSeekFile(file, at, KERNEL_SEEK_SET) != at)
            result = ERROR_FILE_SEEK;
    }
    if (result != SUCCESS) {
        kernelCloseFile(file);
        return result;
    }
    request->DirectoryPosition = int32_t(placement.DirectoryPosition);
    request->Handle = file;
    return SUCCESS;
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
    if (result != SUCCESS) return result;
    request->BytesWritten += length;
    return SUCCESS;
}

FLT_API int32_t fltStopSaveData(SaveDataRequest* request) {
    if (!request || request->Handle < 0) return SUCCESS;
    const uint32_t byteCounts[1] = {request->BytesWritten};
    // A count that could not be stored leaves the page without its data:
    // that is a failure, not a success.
    const int32_t result =
        patchStripTables(request->Handle, byteCounts, 1, uint32_t(request->DirectoryPosition));
    kernelCloseFile(request->Handle);
    request->Handle = -1;
    return result;
}

}  // extern "C"
