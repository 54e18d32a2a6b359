// fltInfo: describes one page of a file the kernel has opened.
#include <cstring>

#include "common/page_rules.h"
#include "filter/structure/kernel_holders.h"
#include "filter/structure/structure.h"

namespace {

// Format code and compression name of a page; false for a compression this
// filter does not read.
bool describeCompression(const TiffDirectory* d, int32_t* format, const char** name) {
    const int32_t photometric = d->PhotometricInterpretation;
    const bool exif = (d->DirFlags & DIR_EXIF) != 0;
    // Columns: CMYK (5), YCbCr (6), any other photometric.
    auto pick = [photometric](int32_t cmyk, int32_t ycc, int32_t other) {
        return photometric == PHOTO_SEPARATED ? cmyk : photometric == PHOTO_YCBCR ? ycc : other;
    };
    *name = nullptr;
    switch (d->Compression) {
        case COMPRESS_NONE:
            *format = pick(FORMAT_TIFF_CMYK, exif ? FORMAT_EXIF_YCC : FORMAT_TIFF_YCC,
                           exif ? FORMAT_EXIF : FORMAT_TIFF);
            return true;
        case COMPRESS_MODIFIED_HUFFMAN:
            *format = FORMAT_CCITT;
            *name = "CCITT";
            return true;
        case COMPRESS_T4:
            *format = (d->T4Options & T4_OPTION_2D) ? FORMAT_CCITT_G3_2D : FORMAT_CCITT_G3_1D;
            *name = "CCITT Group 3 Fax";
            return true;
        case COMPRESS_T6:
            *format = FORMAT_CCITT_G4;
            *name = "CCITT Group 4 Fax";
            return true;
        case COMPRESS_LZW:
            *format = pick(FORMAT_TIFF_LZW_CMYK, FORMAT_TIFF_LZW_YCC, FORMAT_TIFF_LZW);
            *name = "LZW";
            return true;
        case COMPRESS_PACKBITS:
            *format =
                pick(FORMAT_TIFF_PACKBITS_CMYK, FORMAT_TIFF_PACKBITS_YCC, FORMAT_TIFF_PACKBITS);
            *name = "Run Length";
            return true;
        default:
            return false;
    }
}

// Page counting stops this many pages after the described one.
constexpr uint32_t PAGES_COUNTED_PAST = 65535;

// Pages of the chain, counted from the first directory so that a chain
// looping back to a page before the described one is still counted once;
// `page` itself when the walk cannot start.
int32_t countPages(int32_t file, const FileHeader* first, int32_t page) {
    FileHeader walk = *first;
    uint32_t walkPosition = walk.DirectoryOffset + TIFF_COUNT_BYTES;
    if (seekFileTo(file, walkPosition) != SUCCESS) return page;
    int32_t reached = static_cast<int32_t>(PAGES_COUNTED_PAST + static_cast<uint32_t>(page) - 1u);
    locatePage(file, &walk, &reached, &walkPosition);
    return reached;
}

// Fills the caller's record from the parsed page.
void fillInfo(ImageInfo* info, const TiffDirectory* d, int32_t format, const char* name,
              int32_t page, int32_t totalPages) {
    const int32_t pageBits = d->BitsPerPixel;
    const int32_t reported = deliveredDepth(d);
    uint32_t flags = 0;
    if (d->Compression == COMPRESS_T4 || d->Compression == COMPRESS_T6) flags |= INFO_FAX;
    if (d->DirFlags & DIR_REORIENT) flags |= INFO_REORIENT;
    if ((d->DirFlags & DIR_NO_COLORMAP) && pageBits == 8) flags |= INFO_GRAYSCALE;

    info->Format = format;
    if (name) std::memcpy(info->CompressionName, name, std::strlen(name) + 1);
    info->Width = d->ImageWidth;
    info->Height = d->ImageLength;
    info->BitsPerPixel = reported;
    info->ViewTransform = d->ViewTransform;
    info->ColorOrder = pageColorOrder(d);
    // In the 32 bits the record holds; a page too large for them wraps.
    const uint32_t rowBytes =
        static_cast<uint32_t>(alignedRowBytes(static_cast<uint32_t>(d->ImageWidth), reported));
    info->ImageSize = static_cast<int32_t>(rowBytes * static_cast<uint32_t>(d->ImageLength));
    info->XResolution = d->XResolution;
    info->YResolution = d->YResolution;
    info->PageNumber = page;
    info->TotalPages = totalPages;
    info->Flags |= flags;
}

// Describes the located page; SUCCESS, 0 or a negative code.
int32_t describe(InfoRequest* request, TiffDirectory* d) {
    const int32_t file = request->File;
    FileReader reader = {file, 0, TIFF_LITTLE_ENDIAN};
    const int32_t measured = measureFile(file, &reader.Size);
    if (measured != SUCCESS) return measured;
    d->FileSize = reader.Size;
    d->Options = &request->Options;

    FileHeader header;
    if (readFileHeader(&reader, &header) != SUCCESS) return 0;
    const FileHeader first = header;

    const int32_t requested = request->Options.PageNumber;
    int32_t page = requested;
    uint32_t entryPosition = header.DirectoryOffset + TIFF_COUNT_BYTES;
    if (locatePage(file, &header, &page, &entryPosition) != SUCCESS) {
        // A broken link: describe the last directory reached.
        const int32_t placed = seekFileTo(file, entryPosition);
        if (placed != SUCCESS) return placed;
    }
    const int32_t parsed = parseDirectory(file, &header, d, false);
    if (parsed != SUCCESS) return parsed < 0 ? parsed : 0;

    int32_t format = 0;
    const char* name = nullptr;
    if (!describeCompression(d, &format, &name)) return 0;
    // A page without a size, or of no depth the filter delivers, is unusable;
    // samples it cannot show right are refused as the load refuses them.
    if (!pageHasSize(d)) return 0;
    const int32_t depth = deliveredDepth(d);
    if (depth <= 0) return depth;

    int32_t totalPages = page;
    const InfoCountOptions* count = request->CountOptions;
    if (count && (count->InfoFlags & INFO_COUNT_PAGES) &&
        static_cast<uint32_t>(requested) <= static_cast<uint32_t>(page)) {
        totalPages = countPages(file, &first, page);
    }
    fillInfo(request->Info, d, format, name, page, totalPages);
    return SUCCESS;
}

}  // namespace

extern "C" FLT_API int32_t fltInfo(InfoRequest* request) {
    KernelBlock<TiffDirectory> directory;
    if (!directory.allocate(1)) return ERROR_NO_MEMORY;
    std::memset(directory.get(), 0, sizeof(TiffDirectory));
    const int32_t result = describe(request, directory.get());
    // The light parse allocates no strip arrays; free them all the same
    // should a parse ever leave one behind.
    if (directory->StripOffsets) kernelFree(directory->StripOffsets);
    if (directory->StripByteCounts) kernelFree(directory->StripByteCounts);
    return result;
}
