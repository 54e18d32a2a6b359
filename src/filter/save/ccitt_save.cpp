// The save paths of bilevel CCITT pages. Modified Huffman (Compression 2) is
// encoded here a row per strip; Group 3 and Group 4 (Compression 3 and 4) are
// written as one strip by the fax codec, which obtains the rows itself. Both
// pages are WhiteIsZero and get their strip tables patched at the end.
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "filter/structure/tiff_names.h"
#include "tiffilter/fax.h"
#include "tiffilter/kernel_services.h"

namespace {

// The colour map of every CCITT page: white, then black (the rest unused).
struct BilevelMap {
    // Only triplet 0 is 255, 255, 255. The directory writer reads a nonzero first byte on a 1-bit
    // page as white-is-zero, so this byte decides the photometric tag.
    uint8_t Triplets[3 * 256];
    BilevelMap() {
        std::memset(Triplets, 0, sizeof Triplets);
        std::memset(Triplets, 255, 3);
    }
};

}  // namespace

// Writes the directory first with provisional strip sizes, then fetches, codes and writes one row
// at a time, and finally patches the real sizes and links the page. Once the file is open, every
// exit passes through the cleanup label, which closes the file and calls EndCallback.
int32_t saveModifiedHuffmanPage(SaveRequest* request) {
    BitmapDescriptor* bitmap = request->Bitmap;
    auto* record = static_cast<TiffDirectory*>(kernelAlloc(sizeof(TiffDirectory)));
    if (!record) return ERROR_NO_MEMORY;
    std::memset(record, 0, sizeof(TiffDirectory));
    SavePlacement placement;
    int32_t result =
        openForSave(request->FileName, &placement, &request->Options, request->SaveFlags);
    if (result != SUCCESS) {
        // No callback has started and no file is held yet, so the record is all there is to
        // release.
        kernelFree(record);
        return result;
    }
    const int32_t file = placement.File;
    record->FileSize = placement.FileLength;
    record->Options = &request->Options;

    BitmapDescriptor rowDescriptor;
    std::memset(&rowDescriptor, 0, sizeof(rowDescriptor));
    ConversionInfo info;
    std::memset(&info, 0, sizeof(info));
    // Whatever cleanup uses is declared before the first goto, since C++ forbids jumping over an
    // initialisation. Buffers not yet allocated reach cleanup as null.
    uint8_t* kernelRow = nullptr;
    uint8_t* row = nullptr;
    uint8_t* output = nullptr;
    uint32_t* byteCounts = nullptr;
    const BilevelMap map;
    MhEncoder encoder;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t bytesPerRow = 0;

    const int32_t started =
        request->StartCallback(bitmap, &rowDescriptor, 1, &request->SaveFlags, &kernelRow, 1,
                               request->CallbackData1, request->CallbackData2, &info);
    // Rows are fetched into the driver's own buffer, sized for either layout.
    kernelFree(kernelRow);
    // EndCallback receives this pointer at cleanup and must not see the freed buffer.
    kernelRow = nullptr;
    if (started < 1) {
        result = started;
        goto cleanup;
    }
    rowDescriptor.ColorOrder = 0;
    // The size comes from the descriptor handed to StartCallback, not from the source bitmap.
    width = rowDescriptor.Width;
    height = rowDescriptor.Height;
    if (width <= 0 || height <= 0) {
        result = ERROR_INVALID_PARAMETER;
        goto cleanup;
    }
    // Rounded up to whole bytes: a width of 1729 needs 217.
    bytesPerRow = (uint32_t(width) + 7) / 8;
    byteCounts = static_cast<uint32_t*>(kernelAlloc(4 * uint32_t(height)));
    if (!byteCounts) {
        result = ERROR_NO_MEMORY;
        goto cleanup;
    }
    // The strips follow the directory, so their table must take up its full room before any coded
    // length is known. These uncompressed sizes hold the places until patchStripTables runs.
    for (int32_t i = 0; i < height; ++i) byteCounts[i] = bytesPerRow;

    // One strip per row: height is passed as the strip count and 1 as the rows per strip.
    result = writeDirectory(
        file, width, height, 1, map.Triplets, height, byteCounts, 1,
        int32_t(COMPRESS_MODIFIED_HUFFMAN), bitmap->ViewTransform, rowDescriptor.XResolution,
        rowDescriptor.YResolution, placement.NewFile ? LAYOUT_NEW_FILE : 0, &placement.Header,
        request->Comments, &request->Options, request->UserTags, placement.NextLink);
    if (result != SUCCESS) goto cleanup;

    {
        // The braces keep these initialised constants out of the scope that the gotos to cleanup
        // jump into.
        const uint32_t rowRoom = bitmap->BytesPerLine > rowDescriptor.BytesPerLine
                                     ? bitmap->BytesPerLine
                                     : rowDescriptor.BytesPerLine;
        // A row may grow when coded, so there are eight output bytes for each input byte: 1728
        // pixels take 216 bytes in and up to 1728 out.
        output = static_cast<uint8_t*>(kernelAlloc(8 * bytesPerRow));
        // The largest of the three sizes is used, because RowCallback fills this buffer and the
        // encoder then reads bytesPerRow from it.
        row = static_cast<uint8_t*>(kernelAlloc(rowRoom > bytesPerRow ? rowRoom : bytesPerRow));
        if (!output || !row) {
            result = ERROR_NO_MEMORY;
            goto cleanup;
        }
    }
    encoder.Output = output;
    // Bit value 0 is black when the converted palette starts with black:
    // the file codes white as white either way.
    mhStartEncoder(&encoder, width, info.Palette[0].Red == 0);

    {
        const bool bottomUp = bitmap->ViewTransform == 2 || bitmap->ViewTransform == 3;
        for (int32_t i = 0; i < height; ++i) {
            // Bottom-up views are read from the last row, so with 100 rows strip 0 holds source
            // row 99.
            const int32_t source = bottomUp ? height - 1 - i : i;
            const int32_t delivered =
                request->RowCallback(bitmap, &rowDescriptor, row, source, 1, request->SaveFlags,
                                     request->CallbackData1, request->CallbackData2, &info);
            if (delivered != 1) {
                result = delivered;
                goto cleanup;
            }
            // Resetting the length makes each row start at the front of the output buffer and
            // leaves exactly this row's size afterwards.
            encoder.OutputLength = 0;
            mhEncodeRow(&encoder, row, bytesPerRow);
            // Counts are indexed by strip in file order, not by source row.
            byteCounts[i] = encoder.OutputLength;
            result = writeAll(file, output, encoder.OutputLength);
            if (result != SUCCESS) goto cleanup;
        }
    }
    result = patchStripTables(file, byteCounts, height, placement.DirectoryPosition);
    // Linking comes last, so a page that failed earlier is not linked in by this function.
    if (result == SUCCESS) result = linkNewPage(&placement);

cleanup:
    // Success arrives here too, with result already set. The file is closed before EndCallback
    // runs.
    kernelFree(row);
    kernelFree(output);
    kernelCloseFile(file);
    request->EndCallback(bitmap, &rowDescriptor, &request->SaveFlags, &kernelRow, &info);
    kernelFree(byteCounts);
    kernelFree(record);
    return result;
}

// Writes a Group 3 or Group 4 page as a single strip. Each step runs only while result is SUCCESS,
// so the file is closed and the record freed at one place. Formats other than the two tested below
// are coded as one-dimensional Group 3.
int32_t saveFaxPage(SaveRequest* request, int32_t format) {
    BitmapDescriptor* bitmap = request->Bitmap;
    ThreadState* thread = getThreadState();
    // Fetched before anything is allocated or opened, so a failure has nothing to undo.
    if (!thread) return ERROR_NO_MEMORY;
    auto* record = static_cast<TiffDirectory*>(kernelAlloc(sizeof(TiffDirectory)));
    if (!record) return ERROR_NO_MEMORY;
    std::memset(record, 0, sizeof(TiffDirectory));
    SavePlacement placement;
    int32_t result =
        openForSave(request->FileName, &placement, &request->Options, request->SaveFlags);
    if (result != SUCCESS) {
        kernelFree(record);
        return result;
    }
    const int32_t file = placement.File;
    record->FileSize = placement.FileLength;

    int32_t mode = FAX_MODE_G3_1D;
    uint32_t compression = COMPRESS_T4;
    // The directory writer copies this thread field into T4Options, so it must be set before
    // writeDirectory. Resetting it keeps a two-dimensional save from affecting a later one on the
    // same thread.
    thread->FaxOptions = 0;
    if (format == FORMAT_CCITT_G3_2D) {
        mode = FAX_MODE_G3_2D;
        thread->FaxOptions = 1;  // T4Options: two-dimensional coding
    } else if (format == FORMAT_CCITT_G4) {
        mode = FAX_MODE_G4;
        compression = COMPRESS_T6;
    }
    const BilevelMap map;
    // A provisional size for the only strip; faxEncode gets its address, and the directory is
    // patched from it afterwards.
    uint32_t byteCount = 0;
    result = writeDirectory(
        file, bitmap->Width, bitmap->Height, 1, map.Triplets, 1, &byteCount, bitmap->Height,
        int32_t(compression), bitmap->ViewTransform, bitmap->XResolution, bitmap->YResolution,
        placement.NewFile ? LAYOUT_NEW_FILE : 0, &placement.Header, request->Comments,
        &request->Options, request->UserTags, placement.NextLink);
    if (result == SUCCESS) {
        // The same flag selects the FillOrder tag in the directory, so the coded bits and the tag
        // have to follow it together.
        const int32_t bitOrder = (request->Options.Flags & FOPT_REVERSE_BITS) ? 1 : 0;
        result =
            faxEncode(request, file, bitmap, 1, mode, request->SaveFlags, request->CallbackData1,
                      request->CallbackData2, &byteCount, bitOrder, 0, 0);
    }
    if (result == SUCCESS) {
        // With one strip the count sits in the directory entry itself, not in a separate table.
        result = patchStripTables(file, &byteCount, 1, placement.DirectoryPosition);
    }
    if (result == SUCCESS) result = linkNewPage(&placement);
    kernelCloseFile(file);
    kernelFree(record);
    return result;
}
