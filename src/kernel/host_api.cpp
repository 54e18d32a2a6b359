// The host API: what an application calls to have the loaded filter describe,
// load and save pages. Each call opens what it needs and releases it before
// returning; a loaded page lives in a kernel bitmap the caller frees with
// kernelFreeImage.
#include <cstring>

#include "kernel/filter_loader.h"
#include "kernel/pending_rows.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

// Largest pixel block a host load asks for: rows are addressed with 32-bit
// byte counts, so a page beyond this cannot be stored anyway.
constexpr uint64_t MAX_BITMAP_BYTES = 0x7fffffffu;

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

// How many bitmap bytes one byte of a file can become, by format code: a
// page whose bitmap would outgrow its file by more than this cannot be backed
// by the file, and no bitmap is allocated for it. The factors allow for the
// widest conversions (row padding, 1-bit inks to 4-bit indices, 12 to 16 bits)
// on top of the best ratio of each compression (LZW's longest strings give
// a few thousand bytes per code; fax pages code a blank row in a bit or two).
uint64_t expansionLimit(int32_t format) {
    switch (format) {
        case FORMAT_TIFF:
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_YCC:
        case FORMAT_EXIF:
        case FORMAT_EXIF_YCC:
            return 16;
        case FORMAT_TIFF_PACKBITS:
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_PACKBITS_YCC:
            return 1024;
        case FORMAT_TIFF_LZW:
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_LZW_YCC:
            return 16384;
        case FORMAT_CCITT:
        case FORMAT_CCITT_G3_1D:
        case FORMAT_CCITT_G3_2D:
        case FORMAT_CCITT_G4:
            return 65536;
        default:
            return 0;
    }
}

// Bitmaps up to this size are made whatever the file's size.
constexpr uint64_t SMALL_BITMAP_BYTES = 1u << 20;

// Length of a file through the kernel's file services, or -1.
int64_t fileLength(const char* fileName) {
    int32_t file = kernelOpenFile(fileName, KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) return -1;
    int32_t end = kernelSeekFile(file, 0, KERNEL_SEEK_END);
    kernelCloseFile(file);
    return end;
}

bool loadableDepth(int32_t bits) {
    return (bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32;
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

}  // extern "C"

namespace {

// A new bitmap whose pixels read as zero (black, or palette index 0): cleared
// at once, or, for a bitmap a load is about to fill, row by row as far as the
// load leaves rows unwritten (pending_rows.h).
int32_t newImage(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                 bool pending) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    std::memset(bitmap, 0, sizeof *bitmap);
    if (width <= 0 || height <= 0 || !loadableDepth(bitsPerPixel)) return ERROR_INVALID_PARAMETER;
    uint64_t rowBytes = ((uint64_t(width) * uint32_t(bitsPerPixel) + 31) / 32) * 4;
    if (rowBytes * uint64_t(height) > MAX_BITMAP_BYTES) return ERROR_NO_MEMORY;
    if (kernelInitBitmap(bitmap, width, height, bitsPerPixel) != SUCCESS ||
        (pending ? kernel_bitmap::allocatePendingBitmap(bitmap, 1)
                 : kernelAllocBitmap(bitmap, 1)) != 1) {
        std::memset(bitmap, 0, sizeof *bitmap);
        return ERROR_NO_MEMORY;
    }
    return SUCCESS;
}

}  // namespace

extern "C" {

int32_t kernelNewImage(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                       int32_t bitsPerPixel) {
    return newImage(bitmap, width, height, bitsPerPixel, false);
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
    if (!loadableDepth(page.BitsPerPixel)) return ERROR_BITS_PER_PIXEL;
    if (page.Width <= 0 || page.Height <= 0) return ERROR_FILE_FORMAT;
    uint64_t bitmapBytes = ((uint64_t(page.Width) * uint32_t(page.BitsPerPixel) + 31) / 32) * 4 *
                           uint64_t(page.Height);
    if (uint64_t limit = expansionLimit(page.Format);
        limit != 0 && bitmapBytes > SMALL_BITMAP_BYTES) {
        int64_t length = fileLength(fileName);
        if (length < 0) return ERROR_FILE_OPEN;
        if (bitmapBytes > uint64_t(length) * limit) return ERROR_FILE_FORMAT;
    }

    result = newImage(bitmap, page.Width, page.Height, page.BitsPerPixel, true);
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
    bool quarterTurn = page.ViewTransform == 4 || page.ViewTransform == 8;
    request.ViewWidth = quarterTurn ? page.Height : page.Width;
    request.ViewHeight = quarterTurn ? page.Width : page.Height;
    result = filter->load(&request);

    kernelReleaseBitmap(bitmap);
    kernelFree(store.Scratch);
    if (result != SUCCESS)
        kernelFreeImage(bitmap);
    else
        kernel_bitmap::settleBitmap(bitmap);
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
