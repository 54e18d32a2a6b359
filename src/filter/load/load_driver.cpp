// fltLoad: decodes one page into the caller's rows. Opens the file, parses
// the page's directory, repairs the strip table, describes the page in the
// caller's descriptor, builds its palette, routes rows through the
// orientation step and the plane bitmap, runs the strip reader of the page's
// compression and releases everything on every path.
#include <cstring>

#include "common/page_rules.h"
#include "filter/decode/decode.h"
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint64_t BUFFER_LIMIT = MAX_BLOCK_BYTES;

bool isCcitt(uint32_t compression) {
    return compression == COMPRESS_MODIFIED_HUFFMAN || compression == COMPRESS_T4 ||
           compression == COMPRESS_T6;
}

uint64_t allowance(const TiffDirectory* directory) {
    const uint32_t compression = directory->Compression;
    const PageCoding coding = compression == COMPRESS_NONE ? PAGE_UNCOMPRESSED
                              : isCcitt(compression)       ? PAGE_CCITT
                                                           : PAGE_COMPRESSED;
    return pageAllowance(directory->FileSize, coding);
}

uint64_t ceilDiv(uint64_t value, uint64_t divisor) {
    return (value + divisor - 1) / divisor;
}

// A subsampling factor as a divisor (the parser admits only 1, 2 and 4).
uint64_t subsampling(int32_t factor) {
    return factor > 0 ? static_cast<uint32_t>(factor) : 1;
}

bool isYcc(const TiffDirectory* directory) {
    return directory->PhotometricInterpretation == PHOTO_YCBCR;
}

// Bytes of one stored row of sampling units of a YCbCr page `width` pixels
// wide: each unit holds H x V luma samples and two chroma samples.
uint64_t yccUnitRowBytes(const TiffDirectory* directory, uint64_t width) {
    const uint64_t h = subsampling(directory->YCbCrSubsamplingH);
    const uint64_t v = subsampling(directory->YCbCrSubsamplingV);
    return ceilDiv(width, h) * (h * v + 2);
}

// Length of one stored unit row `width` pixels wide, in 64 bits.
uint64_t storedRowBytes(const TiffDirectory* directory, uint64_t width) {
    if (isYcc(directory)) return yccUnitRowBytes(directory, width);
    return packedRowBytes(static_cast<int64_t>(width), directory->TotalBits);
}

// Length of one stored unit row of a strip or tile.
uint64_t unitRowBytes(const TiffDirectory* directory) {
    return storedRowBytes(directory, static_cast<uint32_t>(directory->StripWidth));
}

// Bytes the stored page declares, all planes together.
uint64_t declaredPageBytes(const TiffDirectory* directory) {
    const uint64_t rows = static_cast<uint32_t>(directory->StoredLength);
    const uint64_t units =
        isYcc(directory) ? ceilDiv(rows, subsampling(directory->YCbCrSubsamplingV)) : rows;
    return storedRowBytes(directory, static_cast<uint32_t>(directory->StoredWidth)) * units;
}

// Bytes a tiled page may decode beyond twice its own rows: tiles wider than a
// small page (a 256-pixel tile over a 10-pixel page) stay readable.
constexpr uint64_t TILE_OVERHANG_BYTES = 16u << 20;

// Whether the tile grid is bounded by the page: each page row walked decodes
// one unit row of every tile column, so tiles far wider than the page would
// make the walk and its row buffers scale with the tile, not the page. Tiles
// no wider than the page decode less than two page rows per row.
bool tileGridFitsPage(const TiffDirectory* directory, const PageWalk& walk, uint64_t rows) {
    if (!walk.Tiled) return true;
    const uint64_t gridRow = walk.TileColumns * unitRowBytes(directory);
    const uint64_t pageRow =
        storedRowBytes(directory, static_cast<uint32_t>(directory->StoredWidth));
    if (gridRow <= 2 * pageRow) return true;
    const uint64_t excess = gridRow - 2 * pageRow;
    return excess <= TILE_OVERHANG_BYTES && excess * rows <= TILE_OVERHANG_BYTES;
}

// Checks the geometry the readers will walk for this target: no buffer they
// allocate may overflow 32 bits or exceed what the file can back, and the
// tile grid must be bounded by the page. The strip arrays stay as the file
// declares them: readers take a strip the arrays do not hold as one without
// data.
int32_t prepareGeometry(const ReadJob* job) {
    TiffDirectory* directory = job->Directory;
    const BitmapDescriptor* target = job->Target;
    const uint64_t width = target->Width > 0 ? static_cast<uint64_t>(target->Width) : 0;
    PageWalk walk;
    const int32_t walkable = describePageWalk(directory, target, &walk);
    if (walkable != SUCCESS) return walkable;
    const bool tiled = walk.Tiled;
    const uint64_t tileColumns = walk.TileColumns;
    const uint64_t stripWidth = static_cast<uint32_t>(directory->StripWidth);
    const uint64_t rowsPerStrip = static_cast<uint32_t>(directory->RowsPerStrip);

    const uint64_t totalBytes = packedRowBytes(1, directory->TotalBits);
    const uint64_t widest = (width > static_cast<uint32_t>(directory->ImageWidth)
                                 ? width
                                 : static_cast<uint32_t>(directory->ImageWidth)) +
                            4;
    uint64_t rowBuffer = totalBytes * widest;
    if (isYcc(directory)) {
        const uint64_t h = subsampling(directory->YCbCrSubsamplingH);
        const uint64_t v = subsampling(directory->YCbCrSubsamplingV);
        const uint64_t units = v * (h * v + 2) * (widest / h);
        const uint64_t lines = v * target->BytesPerLine;
        rowBuffer = (units > lines ? units : lines) + 3;
    }
    const uint64_t tileBuffer =
        tiled ? packedRowBytes(static_cast<int64_t>(stripWidth), directory->TotalBits) *
                    tileColumns * rowsPerStrip
              : 0;
    if (!tileGridFitsPage(directory, walk, target->Height > 0 ? target->Height : 0)) {
        return ERROR_FILE_FORMAT;
    }
    if (rowBuffer > BUFFER_LIMIT || tileBuffer > BUFFER_LIMIT ||
        tileBuffer > allowance(directory)) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    return SUCCESS;
}

void copySignedBit(BitmapDescriptor* to, const BitmapDescriptor* from) {
    to->Flags = (to->Flags & ~BMP_SIGNED) | (from->Flags & BMP_SIGNED);
}

// The page as the caller's descriptor describes it, written before any row.
void describePage(BitmapDescriptor* bitmap, const TiffDirectory* directory) {
    bitmap->XResolution = directory->XResolution;
    bitmap->YResolution = directory->YResolution;
    bitmap->ViewTransform = directory->ViewTransform;
    bitmap->ColorOrder = pageColorOrder(directory);
    if (directory->DirFlags & DIR_SIGNED) {
        bitmap->Flags |= BMP_SIGNED;
        if (directory->BitsPerSample[0] == 16) {
            bitmap->MinValue = 0;
            bitmap->MaxValue = 0x7fff;
            bitmap->ValueLowBit = 0;
            bitmap->ValueHighBit = 15;
            bitmap->LowBit = 0;
            bitmap->HighBit = 15;
        }
    }
}

// The largest byte count of the (repaired) strip table.
uint32_t largestStripCount(const TiffDirectory* directory) {
    uint32_t largest = 0;
    for (int32_t i = 0; i < directory->StripCount; ++i) {
        if (directory->StripByteCounts[i] > largest) largest = directory->StripByteCounts[i];
    }
    return largest;
}

// Refuses pages the readers cannot walk; settles the plane layout and the
// photometric value a page without a ColorMap is shown with.
int32_t checkPage(TiffDirectory* directory) {
    if (isYcc(directory) &&
        (directory->TotalBits != 24 || directory->PlanarConfiguration == PLANAR_SEPARATE)) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    if (directory->StoredWidth <= 0 || directory->StoredLength <= 0 || directory->StripWidth <= 0 ||
        !directory->StripOffsets || !directory->StripByteCounts) {
        return ERROR_FILE_FORMAT;
    }
    // Samples that add up to no depth the filter delivers (every sample
    // declared extra among them), or that it cannot show right, are refused
    // before anything is allocated for them.
    if (deliveredDepth(directory) <= 0) return ERROR_FEATURE_NOT_SUPPORTED;

    if (directory->PlanarConfiguration == PLANAR_SEPARATE && directory->BitsPerSampleCount == 1) {
        directory->PlanarConfiguration = PLANAR_CONTIGUOUS;
    }
    if (directory->ColorMapEntries == 0 &&
        directory->PhotometricInterpretation > PHOTO_MIN_IS_BLACK &&
        (directory->BitsPerPixel == 8 ||
         (directory->BitsPerPixel == 4 &&
          directory->PhotometricInterpretation != PHOTO_SEPARATED))) {
        directory->PhotometricInterpretation = PHOTO_MIN_IS_BLACK;
    }
    return SUCCESS;
}

// Builds the page's palette (its ColorMap, a grey ramp or the CMYK table)
// and hands it to the caller's bitmap when that is shown through one.
int32_t buildPalette(int32_t file, TiffDirectory* directory, BitmapDescriptor* bitmap,
                     bool bigEndian) {
    PaletteEntry palette[PALETTE_SIZE];
    std::memset(palette, 0, sizeof palette);
    const int32_t photometric = directory->PhotometricInterpretation;
    if (directory->ColorMapCount != 0) {
        const int32_t read = readColorMap(file, directory, palette, bigEndian);
        if (read != SUCCESS) return read;
    } else if (photometric == PHOTO_MIN_IS_WHITE || photometric == PHOTO_MIN_IS_BLACK ||
               isCcitt(directory->Compression)) {
        buildGrayPalette(directory, palette);
    } else if (photometric == PHOTO_SEPARATED && directory->BitsPerPixel == 4) {
        directory->PhotometricInterpretation = PHOTO_RGB;
        directory->ColorMapEntries = 16;
        buildCmykPalette(palette);
    }
    if (bitmap->BitsPerPixel <= 8 && bitmap->Colors > 0) {
        const int32_t count = bitmap->Colors < PALETTE_SIZE ? bitmap->Colors : PALETTE_SIZE;
        bitmap->Palette = kernelCreatePalette(palette, count);
    }
    const bool paletteMissing = bitmap->BitsPerPixel <= 8 && bitmap->Colors > 0 && !bitmap->Palette;
    bitmap->Colors = directory->ColorMapEntries;
    // A page shown through a palette is not delivered without one.
    return paletteMissing ? ERROR_NO_MEMORY : SUCCESS;
}

// Nothing is allocated for a page the file cannot back.
int32_t checkPageBudget(const TiffDirectory* directory, const BitmapDescriptor* bitmap,
                        int32_t orientationMode) {
    if (unitRowBytes(directory) > BUFFER_LIMIT ||
        declaredPageBytes(directory) > allowance(directory)) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    if (orientationMode == ORIENT_TRANSFORM) {
        const uint64_t line = alignedRowBytes(directory->StoredWidth, bitmap->BitsPerPixel);
        if (line * static_cast<uint64_t>(directory->StoredLength) > BUFFER_LIMIT) {
            return ERROR_FEATURE_NOT_SUPPORTED;
        }
    }
    return SUCCESS;
}

// Runs the page's reader into `target` through `callback`.
int32_t runReader(ReadJob* job, StripReader read, BitmapDescriptor* target, FltRowCallback callback,
                  uint64_t fileRowBytes) {
    if (fileRowBytes > BUFFER_LIMIT) return ERROR_FEATURE_NOT_SUPPORTED;
    job->Target = target;
    job->Callback = callback;
    job->FileRowBytes = static_cast<uint32_t>(fileRowBytes);
    TiffDirectory* directory = job->Directory;
    BitmapDescriptor* bitmap = job->Request->Bitmap;
    if (isYcc(directory)) buildYccTables(directory);
    // A tiled page goes to the collector, or to a caller that asked for it,
    // a tile at a time; a row adapter needs whole rows.
    const bool spans = callback == collectRows || (callback == job->Request->RowCallback &&
                                                   (job->Request->Options.Flags & FOPT_TILE_SPANS));
    directory->DirFlags =
        spans ? directory->DirFlags | DIR_TILE_SPANS : directory->DirFlags & ~DIR_TILE_SPANS;
    // Strip readers write rows straight into the memory of the collector's
    // bitmap, or of a caller's that lends it.
    const bool targets =
        callback == collectRows ||
        (callback == job->Request->RowCallback && (job->Request->Options.Flags & FOPT_ROW_TARGETS));
    directory->DirFlags =
        targets ? directory->DirFlags | DIR_ROW_TARGETS : directory->DirFlags & ~DIR_ROW_TARGETS;
    copySignedBit(target, bitmap);
    int32_t result = prepareGeometry(job);
    if (result == SUCCESS) result = read(job);
    copySignedBit(bitmap, target);
    return result;
}

// A separate-plane page: the reader fills a bitmap holding the planes one
// below the other, which is then merged into the sink's rows; in transform
// mode the orientation step takes the planes and merges them as it turns them.
int32_t readPlanes(ReadJob* job, StripReader read, const RowSink* sink, int32_t parsedPhotometric,
                   OrientationState* orientation) {
    TiffDirectory* directory = job->Directory;
    const int64_t samples = directory->BitsPerSampleCount;
    // The readers reduce 16-bit colour samples to their high byte: those
    // planes are held, and merged, as 8-bit planes.
    const bool reduced = directory->BitsPerPixel == 48 || directory->BitsPerPixel == 64;
    const int32_t sampleBits = reduced ? 8 : directory->BitsPerSample[0];
    const uint64_t planeHeight =
        static_cast<uint64_t>(samples) *
        static_cast<uint64_t>(sink->Bitmap->Height > 0 ? sink->Bitmap->Height : 0);
    const uint64_t planeLine = alignedRowBytes(sink->Bitmap->Width > 0 ? sink->Bitmap->Width : 0,
                                               sampleBits > 0 ? sampleBits : 0);
    if (sampleBits <= 0 || sampleBits > 32 || planeHeight > BUFFER_LIMIT ||
        planeLine * planeHeight > BUFFER_LIMIT) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    BitmapDescriptor planes;
    std::memset(&planes, 0, sizeof planes);
    kernelInitBitmap(&planes, sink->Bitmap->Width, static_cast<int32_t>(planeHeight), sampleBits);
    if (kernelAllocBitmap(&planes, 1) != 1) return ERROR_NO_MEMORY;
    kernelAccessBitmap(&planes);
    const uint64_t fileRowBytes =
        packedRowBytes(static_cast<uint32_t>(planes.Width), planes.BitsPerPixel);
    int32_t result = runReader(job, read, &planes, collectRows, fileRowBytes);
    directory->PhotometricInterpretation = parsedPhotometric;
    if (result == SUCCESS && orientation->Mode == ORIENT_TRANSFORM) {
        holdPlanes(orientation, &planes, directory);
        return SUCCESS;
    }
    if (result == SUCCESS) {
        result = mergePlanes(sink->Bitmap, &planes, directory, job->ContextValue, sink->Callback,
                             sink->UserValue);
    }
    kernelReleaseBitmap(&planes);
    kernelFreeBitmap(&planes);
    return result;
}

// The part of the load between a parsed directory and the release of the
// file: returns the result; the caller closes, frees the arrays, finishes
// the orientation step and frees the directory.
int32_t loadPage(LoadRequest* request, int32_t file, const FileHeader* header,
                 TiffDirectory* directory, ThreadState* thread, OrientationState* orientation) {
    const int32_t parsedPhotometric = directory->PhotometricInterpretation;
    int32_t result = checkPage(directory);
    if (result != SUCCESS) return result;
    orientation->Orientation = directory->Orientation;
    orientation->Mode = chooseOrientationMode(directory->Orientation, request->Options.Flags);

    if (directory->StripCount > 0) repairStripTable(directory);
    describePage(request->Bitmap, directory);
    const bool bigEndian = header->ByteOrder == TIFF_BIG_ENDIAN;
    result = buildPalette(file, directory, request->Bitmap, bigEndian);
    if (result != SUCCESS) return result;

    // A compression without a reader ends the load here, before anything is
    // allocated for its rows.
    const uint32_t compression = directory->Compression;
    const StripReader read = readerFor(compression);
    if (!read) return ERROR_UNKNOWN_COMPRESSION;
    result = checkPageBudget(directory, request->Bitmap, orientation->Mode);
    if (result != SUCCESS) return result;

    ReadJob job = {};
    job.Request = request;
    job.File = file;
    job.ContextValue = request->ContextValue;
    job.Directory = directory;
    job.LargestStrip = largestStripCount(directory);
    job.BigEndian = bigEndian;
    job.ClampSigned =
        (directory->DirFlags & DIR_SIGNED) && !(request->Options.Flags & FOPT_KEEP_SIGNED);
    job.Clipped = request->ClipEnabled != 0 && compression == COMPRESS_NONE;
    if (job.Clipped) {
        carryClipRectangle(request, directory->Orientation, directory->StoredWidth,
                           directory->StoredLength, &job.Clip);
    }

    RowSink sink;
    result = chooseSink(orientation, request, directory, thread, &sink);
    if (result != SUCCESS) return result;
    job.UserValue = sink.UserValue;
    if (directory->PlanarConfiguration == PLANAR_SEPARATE) {
        return readPlanes(&job, read, &sink, parsedPhotometric, orientation);
    }
    return runReader(&job, read, sink.Bitmap, sink.Callback, unitRowBytes(directory));
}
}  // namespace

// Strip table repair: a strip never reaches into the strip that follows it
// in the file, nor past the end of the file.
void repairStripTable(TiffDirectory* directory) {
    uint32_t* offsets = directory->StripOffsets;
    uint32_t* counts = directory->StripByteCounts;
    const int32_t strips = directory->StripCount;
    for (int32_t i = 0; i + 1 < strips; ++i) {
        if (offsets[i + 1] > offsets[i] && counts[i] > offsets[i + 1] - offsets[i]) {
            counts[i] = offsets[i + 1] - offsets[i];
        }
    }
    const uint32_t fileSize = directory->FileSize;
    for (int32_t i = 0; i < strips; ++i) {
        if (offsets[i] >= fileSize) {
            counts[i] = 0;
        } else if (counts[i] > fileSize - offsets[i]) {
            counts[i] = fileSize - offsets[i];
        }
    }
}

extern "C" FLT_API int32_t fltLoad(LoadRequest* request) {
    if (!request || !request->Bitmap) return ERROR_INVALID_PARAMETER;
    if (!acceptedDepth(request->Bitmap->BitsPerPixel)) return ERROR_BITS_PER_PIXEL;
    if (!request->FileName) return ERROR_NO_FILE_NAME;
    ThreadState* thread = getThreadState();
    if (!thread) return ERROR_NO_MEMORY;

    const int32_t file =
        kernelOpenFile(request->FileName, KERNEL_O_BINARY | KERNEL_O_RDONLY, KERNEL_S_IREAD);
    if (file < 0) return ERROR_FILE_OPEN;
    TiffDirectory* directory = static_cast<TiffDirectory*>(kernelAlloc(sizeof(TiffDirectory)));
    if (!directory) {
        kernelCloseFile(file);
        return ERROR_NO_MEMORY;
    }
    std::memset(directory, 0, sizeof *directory);
    directory->Options = &request->Options;

    OrientationState orientation;
    std::memset(&orientation, 0, sizeof orientation);
    orientation.Mode = ORIENT_VIEW_CODE;

    FileReader reader = {file, 0, TIFF_LITTLE_ENDIAN};
    int32_t result = measureFile(file, &reader.Size);
    directory->FileSize = reader.Size;

    FileHeader header = {};
    if (result == SUCCESS && readFileHeader(&reader, &header) != SUCCESS) {
        result = ERROR_FILE_FORMAT;
    }
    if (result == SUCCESS) {
        int32_t page = request->Options.PageNumber;
        uint32_t entryPosition = header.DirectoryOffset + 2;
        locatePage(file, &header, &page, &entryPosition);  // the parse decides
        const int32_t parsed = parseDirectory(file, &header, directory, true);
        if (parsed == 0 || parsed > 1) {
            result = ERROR_FILE_FORMAT;
        } else if (parsed < 0) {
            result = parsed;
        }
    }
    if (result == SUCCESS) {
        result = loadPage(request, file, &header, directory, thread, &orientation);
    }

    kernelCloseFile(file);
    if (directory->StripOffsets) kernelFree(directory->StripOffsets);
    if (directory->StripByteCounts) kernelFree(directory->StripByteCounts);
    directory->StripOffsets = directory->StripByteCounts = nullptr;
    result = finishOrientation(&orientation, request, thread, result);
    kernelFree(directory);
    // The conversion buffer is lent only for the duration of one load.
    if (thread->ConvertBuffer) {
        kernelFree(thread->ConvertBuffer);
        thread->ConvertBuffer = nullptr;
    }
    return result;
}
