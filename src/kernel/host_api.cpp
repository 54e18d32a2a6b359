// The host API: what an application calls to have the loaded filter describe,
// load and save pages. Each call opens what it needs and releases it before
// returning; a loaded page lives in a kernel bitmap the caller frees with
// kernelFreeImage.
#include <cstring>

#include "common/page_rules.h"
#include "kernel/filter_loader.h"
#include "kernel/pending_rows.h"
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
    if (flags & ROW_TARGET)
        return kernelLendRows(bitmap, firstRow, rowCount, reinterpret_cast<RowTarget*>(rows)) >= 1
                   ? 1
                   : 0;
    if (flags & ROW_SPAN)
        return kernelPutRowSpan(bitmap, reinterpret_cast<const RowSpan*>(rows), firstRow,
                                rowCount) >= 1
                   ? 1
                   : 0;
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

}  // extern "C"

namespace {

// A new bitmap whose pixels read as zero (black, or palette index 0): cleared
// at once, or, for a bitmap a load is about to fill, row by row as far as the
// load leaves rows unwritten (pending_rows.h).
int32_t newImage(BitmapDescriptor* bitmap, int32_t width, int32_t height, int32_t bitsPerPixel,
                 bool pending) {
    if (!bitmap) return ERROR_INVALID_PARAMETER;
    std::memset(bitmap, 0, sizeof *bitmap);
    if (width <= 0 || height <= 0 || !acceptedDepth(bitsPerPixel)) return ERROR_INVALID_PARAMETER;
    if (alignedRowBytes(width, bitsPerPixel) * uint64_t(height) > MAX_BLOCK_BYTES) {
        return ERROR_NO_MEMORY;
    }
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
    // A page its file backs may still be larger than the caller allows.
    const uint64_t maxPixels = options->MaxPixels ? options->MaxPixels : KERNEL_DEFAULT_MAX_PIXELS;
    if (uint64_t(page.Width) * uint64_t(page.Height) > maxPixels) return ERROR_NO_MEMORY;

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
    // storeRows takes a tiled page a tile at a time and lends bitmap rows.
    request.Options.Flags = options->OptionFlags | FOPT_TILE_SPANS | FOPT_ROW_TARGETS;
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
    // storeRows takes a tiled page a tile at a time.
    request.Options.Flags = options->OptionFlags | FOPT_TILE_SPANS;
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

// ---- Comments, tags, pages, stamps, raw data ----------------------------------

namespace {

template <typename Entry>
Entry filterEntry(const KernelFilter* filter, const char* name) {
    return reinterpret_cast<Entry>(kernelFilterEntry(filter, name));
}

// The format code of a page, as the filter describes it; the filter's
// answer when it cannot.
int32_t pageFormat(const KernelFilter* filter, const char* fileName, int32_t page,
                   int32_t* format) {
    ImageInfo info{};
    const int32_t result = kernelDescribePage(filter, fileName, page, 0, &info);
    *format = info.Format;
    return result;
}

// What the stamp services of one kernelLoadStamp call work on. The filter's
// stamp request hands the services no context of their own, so it lives with
// the calling thread for the length of the call.
struct StampSession {
    const KernelFilter* Filter;
    FileOptions Options;
    ImageInfo* Info;
    int32_t LoadResult;
};
thread_local StampSession* stampSession = nullptr;

int32_t stampInfo(const char* fileName, ImageInfo* info, int32_t) {
    StampSession* session = stampSession;
    if (!session) return ERROR_INVALID_PARAMETER;
    return kernelDescribePage(session->Filter, fileName, session->Options.PageNumber,
                              session->Options.Flags, info);
}

int32_t stampLoad(const char* fileName, uintptr_t target, int32_t, int32_t) {
    StampSession* session = stampSession;
    if (!session) return ERROR_INVALID_PARAMETER;
    KernelLoadOptions options{};
    options.PageNumber = session->Options.PageNumber;
    options.OptionFlags = session->Options.Flags;
    session->LoadResult =
        kernelLoadPage(session->Filter, fileName, &options,
                       reinterpret_cast<BitmapDescriptor*>(target), session->Info);
    return session->LoadResult;
}

constexpr uint32_t RAW_PIECE = 65536;

}  // namespace

extern "C" {

int32_t kernelReadComment(const KernelFilter* filter, const char* fileName, int32_t page,
                          uint32_t commentType, void* buffer, uint32_t bufferSize) {
    auto comment = filterEntry<int32_t (*)(CommentRequest*)>(filter, "fltComment");
    if (!comment) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    CommentRequest request{};
    const int32_t described = pageFormat(filter, fileName, page, &request.Format);
    if (described != SUCCESS) return described;
    request.FileName = fileName;
    request.CommentType = commentType;
    request.Buffer = buffer;
    request.BufferSize = buffer ? bufferSize : 0;
    request.Options.PageNumber = page;
    return comment(&request);
}

int32_t kernelReadTag(const KernelFilter* filter, const char* fileName, int32_t page, uint16_t tag,
                      uint16_t* type, uint32_t* count, void* data, uint32_t dataSize) {
    auto getTag = filterEntry<int32_t (*)(TagRequest*)>(filter, "fltGetTag");
    if (!getTag) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    TagRequest request{};
    const int32_t described = pageFormat(filter, fileName, page, &request.Format);
    if (described != SUCCESS) return described;
    uint16_t foundType = 0;
    uint32_t foundCount = 0;
    request.FileName = fileName;
    request.Tag = tag;
    request.TypeOut = &foundType;
    request.CountOut = &foundCount;
    request.Options.PageNumber = page;
    int32_t result = getTag(&request);
    if (type) *type = foundType;
    if (count) *count = foundCount;
    if (result != SUCCESS || !data) return result;
    // The filter copies the whole value: ask for it only when it fits.
    uint32_t unit = 0;
    switch (foundType) {
        case 1:
        case 2:
        case 6:
        case 7:
            unit = 1;
            break;
        case 3:
        case 8:
            unit = 2;
            break;
        case 4:
        case 9:
        case 11:
            unit = 4;
            break;
        case 5:
        case 10:
        case 12:
            unit = 8;
            break;
        default:
            break;
    }
    if (uint64_t(foundCount) * unit > dataSize) return ERROR_INVALID_PARAMETER;
    request.Data = data;
    return getTag(&request);
}

int32_t kernelDeletePage(const KernelFilter* filter, const char* fileName, int32_t page) {
    auto deletePage = filterEntry<int32_t (*)(DeletePageRequest*)>(filter, "fltDeletePage");
    if (!deletePage) return ERROR_INVALID_PARAMETER;
    DeletePageRequest request{};
    request.FileName = fileName;
    request.PageNumber = page;
    return deletePage(&request);
}

int32_t kernelLoadStamp(const KernelFilter* filter, const char* fileName, BitmapDescriptor* bitmap,
                        ImageInfo* info) {
    auto getStamp = filterEntry<int32_t (*)(StampRequest*)>(filter, "fltGetStamp");
    if (!getStamp || !bitmap) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    std::memset(bitmap, 0, sizeof *bitmap);
    ImageInfo page{};
    StampSession session{filter, {}, &page, ERROR_NO_STAMP};
    session.Options.PageNumber = 1;
    StampSession* outer = stampSession;
    stampSession = &session;
    StampRequest request{};
    request.FileName = fileName;
    request.Target = reinterpret_cast<uintptr_t>(bitmap);
    request.InfoCallback = stampInfo;
    request.Options = &session.Options;
    request.LoadCallback = stampLoad;
    int32_t result = getStamp(&request);
    stampSession = outer;
    if (info) *info = page;
    return result == SUCCESS ? session.LoadResult : result;
}

int32_t kernelSaveRawPage(const KernelFilter* filter, const char* fileName,
                          const KernelRawPage* page, const void* data, uint32_t length) {
    auto start = filterEntry<int32_t (*)(SaveDataRequest*)>(filter, "fltStartSaveData");
    auto save = filterEntry<int32_t (*)(SaveDataRequest*)>(filter, "fltSaveData");
    auto stop = filterEntry<int32_t (*)(SaveDataRequest*)>(filter, "fltStopSaveData");
    if (!start || !save || !stop || !page || (length > 0 && !data)) return ERROR_INVALID_PARAMETER;
    if (!fileName) return ERROR_NO_FILE_NAME;
    SaveDataRequest request{};
    request.FileName = fileName;
    request.Compression = page->Compression;
    request.Width = page->Width;
    request.Height = page->Height;
    request.BitsPerPixel = page->BitsPerPixel;
    request.ColorMap = page->ColorMap;
    request.ColorCount = page->ColorCount;
    request.Append = page->Append;
    request.Options.Flags = page->OptionFlags;
    request.Options.PageNumber = page->PageNumber;
    request.Comments = page->Comments ? page->Comments : &emptyComments;
    request.UserTags = page->UserTags;
    request.XResolution = page->XResolution;
    request.YResolution = page->YResolution;
    int32_t result = start(&request);
    if (result != SUCCESS) return result;
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t at = 0; at < length && result == SUCCESS; at += RAW_PIECE) {
        request.DataPointer = bytes + at;
        request.DataLength = int32_t(length - at < RAW_PIECE ? length - at : RAW_PIECE);
        result = save(&request);
    }
    const int32_t stopped = stop(&request);
    return result == SUCCESS ? stopped : result;
}

}  // extern "C"
