// The host API: what an application calls to have the loaded filter describe,
// load and save pages. Each call opens what it needs and releases it before
// returning; a loaded page lives in a kernel bitmap the caller frees with
// kernelFreeImage.
#include <cstring>

#include "common/page_rules.h"
#include "kernel/filter_loader.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

// The row store of a host load: what a row callback needs besides the bitmap.
struct HostRowStore {
    uint8_t* Scratch;  // one bitmap row, for run-length rows; made on first use
};

// Stores the rows a load hands over into the kernel bitmap they belong to.
// Rows outside the bitmap are refused (result 0, like a failed kernel store).
int32_t storeRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t) {
    auto* store = reinterpret_cast<HostRowStore*>(contextValue);
    if (!store || !bitmap || !rows || firstRow < 0 || rowCount < 0) return 0;
    if (int64_t(firstRow) + rowCount > bitmap->Height) return 0;
    if (rowCount == 0) return 1;
    if (flags & ROW_RUNS) {
        if (!store->Scratch) {
            store->Scratch = static_cast<uint8_t*>(kernelAlloc(bitmap->BytesPerLine));
            if (!store->Scratch) return ERROR_NO_MEMORY;
        }
        return kernelPutRunRows(bitmap, store->Scratch, rows, firstRow, rowCount) >= 1 ? 1 : 0;
    }
    uint64_t bytes = uint64_t(uint32_t(rowCount)) * bitmap->BytesPerLine;
    if (bytes > UINT32_MAX) return 0;
    return kernelPutRows(bitmap, rows, firstRow, uint32_t(bytes)) >= 1 ? 1 : 0;
}

// How a page of this format code is coded, for what its file can back; false
// for a format the host knows no bound for.
bool codingOf(int32_t format, PageCoding* coding) {
    switch (format) {
        case FORMAT_TIFF:
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_YCC:
        case FORMAT_EXIF:
        case FORMAT_EXIF_YCC:
            *coding = PAGE_UNCOMPRESSED;
            return true;
        case FORMAT_TIFF_PACKBITS:
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_PACKBITS_YCC:
        case FORMAT_TIFF_LZW:
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_LZW_YCC:
            *coding = PAGE_COMPRESSED;
            return true;
        case FORMAT_CCITT:
        case FORMAT_CCITT_G3_1D:
        case FORMAT_CCITT_G3_2D:
        case FORMAT_CCITT_G4:
            *coding = PAGE_CCITT;
            return true;
        default:
            return false;
    }
}

// Length of a file through the kernel's file services, or -1.
int64_t fileLength(const char* fileName) {
    int32_t file = kernelOpenFile(fileName, KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) return -1;
    int32_t end = kernelSeekFile(file, 0, KERNEL_SEEK_END);
    kernelCloseFile(file);
    return end;
}

// Comment table with every slot empty, for saves that carry no comments: the
// filter requires a table. Never written.
CommentTable emptyComments{};

}  // namespace

extern "C" {

int32_t kernelDescribePage(const KernelFilter* filter, const char* fileName, int32_t page,
                           uint32_t optionFlags, ImageInfo* info) {
    if (!filter || !filter->info || !info) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    int32_t file = kernelOpenFile(fileName, KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) return ERROR_FILE_OPEN;

    std::memset(info, 0, sizeof *info);
    InfoCountOptions count{};
    count.InfoFlags = INFO_COUNT_PAGES;
    InfoRequest request{};
    request.File = file;
    request.Info = info;
    request.Options.Flags = optionFlags;
    request.Options.PageNumber = page;
    request.CountOptions = &count;
    int32_t result = filter->info(&request);
    kernelCloseFile(file);
    return result;
}

int32_t kernelNewImage(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                       int32_t bitsPerPixel) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    std::memset(bitmap, 0, sizeof *bitmap);
    if (width <= 0 || height <= 0 || !acceptedDepth(bitsPerPixel)) return ERROR_INVALID_PARAMETER;
    if (alignedRowBytes(width, bitsPerPixel) * uint64_t(height) > MAX_BLOCK_BYTES) {
        return ERROR_NO_MEMORY;
    }
    // The kernel's pixel memory starts zero-filled: black, or palette index 0.
    if (kernelInitBitmap(bitmap, width, height, bitsPerPixel) != SUCCESS ||
        kernelAllocBitmap(bitmap, 1) != 1) {
        std::memset(bitmap, 0, sizeof *bitmap);
        return ERROR_NO_MEMORY;
    }
    return SUCCESS;
}

void kernelFreeImage(BitmapDescriptor* bitmap) {
    if (!bitmap) return;
    if (bitmap->Palette) kernelFreePalette(bitmap->Palette);
    kernelFreeBitmap(bitmap);
    std::memset(bitmap, 0, sizeof *bitmap);
}

int32_t kernelLoadPage(const KernelFilter* filter, const char* fileName,
                       const KernelLoadOptions* options, BitmapDescriptor* bitmap,
                       ImageInfo* info) {
    if (!filter || !filter->info || !filter->load || !bitmap) return ERROR_INVALID_PARAMETER;
    std::memset(bitmap, 0, sizeof *bitmap);
    KernelLoadOptions defaults{};
    defaults.PageNumber = 1;
    if (!options) options = &defaults;

    ImageInfo page{};
    int32_t result =
        kernelDescribePage(filter, fileName, options->PageNumber, options->OptionFlags, &page);
    if (info) *info = page;
    if (result != SUCCESS) return result;
    if (!acceptedDepth(page.BitsPerPixel)) return ERROR_BITS_PER_PIXEL;
    if (page.Width <= 0 || page.Height <= 0) return ERROR_FILE_FORMAT;
    // No bitmap is made for a page its file cannot back, by the bound the
    // filter's load applies to the page's own bytes. Below the bound's floor
    // every file backs it, and the file need not be measured.
    const uint64_t bitmapBytes =
        alignedRowBytes(page.Width, page.BitsPerPixel) * uint64_t(page.Height);
    if (PageCoding coding; bitmapBytes > PAGE_ALLOWANCE_FLOOR && codingOf(page.Format, &coding)) {
        int64_t length = fileLength(fileName);
        if (length < 0) return ERROR_FILE_OPEN;
        if (bitmapBytes > pageAllowance(uint64_t(length), coding)) return ERROR_FILE_FORMAT;
    }

    result = kernelNewImage(bitmap, page.Width, page.Height, page.BitsPerPixel);
    if (result != SUCCESS) return result;
    // The filter makes a palette object of this many entries for pages of up
    // to 8 bits, then reports how many the page has.
    bitmap->Colors = page.BitsPerPixel <= 8 ? (1 << page.BitsPerPixel) : 0;
    kernelAccessBitmap(bitmap);

    HostRowStore store{};
    LoadRequest request{};
    request.FileName = fileName;
    request.Bitmap = bitmap;
    request.RowCallback = storeRows;
    request.ContextValue = reinterpret_cast<uintptr_t>(&store);
    request.Options.Flags = options->OptionFlags;
    request.Options.PageNumber = options->PageNumber;
    request.ClipEnabled = options->ClipEnabled;
    request.ClipLeft = options->ClipLeft;
    request.ClipTop = options->ClipTop;
    request.ClipWidth = options->ClipWidth;
    request.ClipHeight = options->ClipHeight;
    // The page as displayed: a quarter-turn view code swaps the stored sides.
    bool quarterTurn =
        page.ViewTransform == VIEW_TURNED_RIGHT || page.ViewTransform == VIEW_TURNED_LEFT;
    request.ViewWidth = quarterTurn ? page.Height : page.Width;
    request.ViewHeight = quarterTurn ? page.Width : page.Height;
    result = filter->load(&request);

    kernelReleaseBitmap(bitmap);
    kernelFree(store.Scratch);
    if (result != SUCCESS) kernelFreeImage(bitmap);
    return result;
}

int32_t kernelSavePage(const KernelFilter* filter, const char* fileName, BitmapDescriptor* bitmap,
                       const KernelSaveOptions* options) {
    if (!filter || !filter->save || !bitmap || !options) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    SaveRequest request{};
    request.FileName = fileName;
    request.Bitmap = bitmap;
    request.BitsPerPixel = options->BitsPerPixel ? options->BitsPerPixel : bitmap->BitsPerPixel;
    request.Format = options->Format;
    request.SaveFlags = options->SaveFlags;
    request.Options.Flags = options->OptionFlags;
    request.Options.PageNumber = options->PageNumber;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    request.Comments = options->Comments ? options->Comments : &emptyComments;
    request.Thumbnail = options->Thumbnail;
    request.UserTags = options->UserTags;
    return filter->save(&request);
}

}  // extern "C"
