// fltSave and the save driver: one bitmap becomes one TIFF page, written as a
// new file or placed in an existing one. The kernel converts the rows; the
// driver converts CMYK, YCbCr and 12-bit rows itself and encodes them into
// strips behind the directory.
#include <climits>
#include <cstring>

#include "common/page_rules.h"
#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "filter/structure/kernel_holders.h"
#include "platform/file_names.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int64_t MAX_PAGE_BYTES = INT32_MAX;  // what the 32-bit offsets can hold

// Pairs of 12-bit samples (sample 0 = byte0 + 256 * (byte1 & 15), sample 1 =
// (byte1 >> 4) + 16 * byte2) become TIFF's packed order, most significant
// bits first. An odd last sample takes two bytes.
void repack12(uint8_t* row, int32_t width) {
    int32_t pairs = width / 2;
    for (int32_t i = 0; i < pairs; ++i) {
        uint8_t* p = row + 3 * i;
        uint32_t s0 = p[0] | uint32_t(p[1] & 0x0F) << 8;
        uint32_t s1 = uint32_t(p[1] >> 4) | uint32_t(p[2]) << 4;
        p[0] = uint8_t(s0 >> 4);
        p[1] = uint8_t((s0 & 0x0F) << 4 | s1 >> 8);
        p[2] = uint8_t(s1);
    }
    if (width % 2) {
        uint8_t* p = row + 3 * pairs;
        uint32_t s = (p[0] | uint32_t(p[1]) << 8) & 0x0FFF;
        p[0] = uint8_t(s >> 4);
        p[1] = uint8_t((s & 0x0F) << 4);
    }
}

// Blue, green, red (and a fourth byte at 32 bits) into C, M, Y, K (and that
// byte as an extra sample).
void convertRowToCmyk(const uint8_t* row, uint8_t* out, int32_t width, int32_t bitsPerPixel) {
    const int32_t step = bitsPerPixel == 32 ? 4 : 3;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + step * x;
        int32_t c = 255 - p[2];
        int32_t m = 255 - p[1];
        int32_t y = 255 - p[0];
        int32_t k = c < m ? c : m;
        if (y < k) k = y;
        *out++ = uint8_t(c - k);
        *out++ = uint8_t(m - k);
        *out++ = uint8_t(y - k);
        *out++ = uint8_t(k);
        if (step == 4) *out++ = p[3];
    }
}

// What a save format code asks for besides its compression.
constexpr uint32_t MARK_CMYK = 0x1u;     // inks from 24- or 32-bit colour
constexpr uint32_t MARK_YCBCR = 0x2u;    // YCbCr 4:2:2 from 24-bit colour
constexpr uint32_t MARK_EXIF = 0x4u;     // an EXIF page
constexpr uint32_t MARK_ONE_BIT = 0x8u;  // bilevel pages only

// A save format code, the code of its compression alone and its marks.
struct SaveFormat {
    int32_t Format;
    int32_t Coding;
    uint32_t Marks;
};

constexpr SaveFormat SAVE_FORMATS[] = {
    {FORMAT_TIFF, FORMAT_TIFF, 0},
    {FORMAT_TIFF_LZW, FORMAT_TIFF_LZW, 0},
    {FORMAT_TIFF_PACKBITS, FORMAT_TIFF_PACKBITS, 0},
    {FORMAT_TIFF_CMYK, FORMAT_TIFF, MARK_CMYK},
    {FORMAT_TIFF_LZW_CMYK, FORMAT_TIFF_LZW, MARK_CMYK},
    {FORMAT_TIFF_PACKBITS_CMYK, FORMAT_TIFF_PACKBITS, MARK_CMYK},
    {FORMAT_TIFF_YCC, FORMAT_TIFF, MARK_YCBCR},
    {FORMAT_TIFF_LZW_YCC, FORMAT_TIFF_LZW, MARK_YCBCR},
    {FORMAT_TIFF_PACKBITS_YCC, FORMAT_TIFF_PACKBITS, MARK_YCBCR},
    {FORMAT_EXIF, FORMAT_TIFF, MARK_EXIF},
    {FORMAT_EXIF_YCC, FORMAT_TIFF, MARK_EXIF | MARK_YCBCR},
    {FORMAT_CCITT, FORMAT_CCITT, MARK_ONE_BIT},
    {FORMAT_CCITT_G3_1D, FORMAT_CCITT_G3_1D, MARK_ONE_BIT},
    {FORMAT_CCITT_G3_2D, FORMAT_CCITT_G3_2D, MARK_ONE_BIT},
    {FORMAT_CCITT_G4, FORMAT_CCITT_G4, MARK_ONE_BIT},
};

const SaveFormat* findSaveFormat(int32_t code) {
    for (const SaveFormat& format : SAVE_FORMATS) {
        if (format.Format == code) return &format;
    }
    return nullptr;
}

// The kernel's side of a page: it converts the rows, and once its start step
// has been asked for, its end step runs exactly once, whatever happens.
struct RowSource {
    explicit RowSource(SaveRequest* request) : Request(request) {}
    ~RowSource() {
        if (Armed) {
            Request->EndCallback(Request->Bitmap, &Descriptor, &Request->SaveFlags, &Row, &Info);
        }
    }
    RowSource(const RowSource&) = delete;
    RowSource& operator=(const RowSource&) = delete;

    // 1 or more when the kernel is ready to deliver rows.
    int32_t start(int32_t bitsPerPixel) {
        Armed = true;
        return Request->StartCallback(Request->Bitmap, &Descriptor, bitsPerPixel,
                                      &Request->SaveFlags, &Row, 1, Request->CallbackData1,
                                      Request->CallbackData2, &Info);
    }
    // 1 when row `row` of the bitmap is in `into`: Row, or a place of at
    // least Descriptor.BytesPerLine bytes.
    int32_t deliver(int32_t row, uint8_t* into) {
        return Request->RowCallback(Request->Bitmap, &Descriptor, into, row, 1, Request->SaveFlags,
                                    Request->CallbackData1, Request->CallbackData2, &Info);
    }

    SaveRequest* Request;
    BitmapDescriptor Descriptor{};  // the rows as converted
    uint8_t* Row = nullptr;
    ConversionInfo Info{};
    bool Armed = false;
};

// The encoder of a page and its job; its release step and buffer are given
// back on every path once it was started.
struct ActiveEncoder {
    ActiveEncoder() = default;
    ~ActiveEncoder() {
        if (Started && Encoder->Release) Encoder->Release(&Job);
        kernelFree(Job.Buffer);
    }
    ActiveEncoder(const ActiveEncoder&) = delete;
    ActiveEncoder& operator=(const ActiveEncoder&) = delete;

    int32_t start() {
        Started = true;
        return Encoder->Start(&Job);
    }

    const RowEncoder* Encoder = nullptr;
    EncoderJob Job{};
    bool Started = false;
};

// Everything one page holds while it is saved. Members are given back in the
// reverse of their order: the encoder's buffers, the CMYK row, the file, the
// kernel's end step, the strip counts, the working record.
struct PageSave {
    PageSave(SaveRequest* request, const RowEncoder* encoder, bool cmyk, bool ycbcr)
        : Request(request), Cmyk(cmyk), Ycbcr(ycbcr), Source(request) {
        Coder.Encoder = encoder;
    }

    SaveRequest* Request;
    const bool Cmyk;
    const bool Ycbcr;
    bool Gray = false;
    bool Exif = false;       // the page carries the EXIF and GPS sub-directories
    bool Predictor = false;  // LZW rows are differenced (Predictor 2)
    int32_t Width = 0;
    int32_t Height = 0;
    SavePlacement Placement{};
    KernelBlock<TiffDirectory> Record;
    KernelBlock<uint32_t> ByteCounts;
    RowSource Source;
    KernelFile File;
    KernelBlock<uint8_t> CmykRow;
    ActiveEncoder Coder;
};

// True for a palette bitmap whose every entry is a grey.
bool hasGreyPalette(const BitmapDescriptor* bitmap) {
    if (bitmap->BitsPerPixel < 1 || bitmap->BitsPerPixel > 8) return false;
    int32_t count = 0;
    const PaletteEntry* entries = kernelPaletteEntries(bitmap->Palette, &count);
    if (!entries || count < 1) return false;
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].Red != entries[i].Green || entries[i].Green != entries[i].Blue) return false;
    }
    return true;
}

// The depth written is one other TIFF readers open: a 3-bit palette becomes
// 4 bits and 5 to 7 bits become 8 (TIFF 6.0 baseline palettes have 4 or 8
// bits). At 12 and 16 bits a page holds one grey sample, so a grey palette
// is saved as grey levels and a colour bitmap as 24-bit RGB.
void chooseDepth(PageSave* page) {
    SaveRequest* request = page->Request;
    int32_t& bits = request->BitsPerPixel;
    if (bits == 3) bits = 4;
    if (bits >= 5 && bits <= 7) bits = 8;
    if (bits != 12 && bits != 16) return;
    if (request->Bitmap->ColorOrder == COLOR_ORDER_GREY) return;
    if (hasGreyPalette(request->Bitmap)) {
        request->SaveFlags |= SAVE_GRAY_LEVELS;
        page->Gray = true;
    } else {
        bits = 24;
    }
}

// The kernel's conversion flags for the page; gray bitmaps are saved as gray
// levels unless they become CMYK or YCbCr.
void chooseConversion(PageSave* page) {
    SaveRequest* request = page->Request;
    BitmapDescriptor* bitmap = request->Bitmap;
    chooseDepth(page);
    if ((request->BitsPerPixel == 16 && !page->Gray) || page->Cmyk || page->Ycbcr) {
        request->SaveFlags |= SAVE_TRUE_COLOR;
    }
    if (bitmap->ColorOrder == COLOR_ORDER_GREY && !page->Cmyk && !page->Ycbcr) {
        request->SaveFlags &= ~SAVE_TRUE_COLOR;
        request->SaveFlags |= SAVE_GRAY_LEVELS;
        page->Gray = true;
        if (bitmap->LowBit == -1) bitmap->LowBit = 0;
        if (bitmap->HighBit == -1) bitmap->HighBit = bitmap->BitsPerPixel - 1;
    }
}

// Row size and strip geometry of the converted rows, checked in 64 bits
// before narrowing, and the uncompressed byte count of each strip.
int32_t planStrips(PageSave* page) {
    const int32_t bitsPerPixel = page->Request->BitsPerPixel;
    const int32_t width = page->Source.Descriptor.Width;
    const int32_t height = page->Request->Bitmap->Height;
    if (width <= 0 || page->Source.Descriptor.Height != height || !page->Source.Row) {
        return ERROR_INVALID_PARAMETER;
    }
    int64_t bytes = static_cast<int64_t>(packedRowBytes(width, bitsPerPixel));
    if (page->Cmyk) bytes += width;
    if (page->Ycbcr) bytes = 4 * ((int64_t(width) + 1) / 2);
    if (bytes * height > MAX_PAGE_BYTES) return ERROR_INVALID_PARAMETER;
    page->Width = width;
    page->Height = height;

    EncoderJob& job = page->Coder.Job;
    job.Width = width;
    job.BytesPerRow = uint32_t(bytes);
    // What a delivered row may fill where the encoder wants it: the kernel's
    // row buffer holds BytesPerLine bytes, the converted row BytesPerRow.
    const int64_t delivered = static_cast<int64_t>(packedRowBytes(width, bitsPerPixel));
    int64_t room = bytes > delivered ? bytes : delivered;
    if (page->Source.Descriptor.BytesPerLine > room) room = page->Source.Descriptor.BytesPerLine;
    if (room > MAX_PAGE_BYTES) return ERROR_INVALID_PARAMETER;
    job.SlotRoom = uint32_t(room);
    job.RowsPerStrip = page->Coder.Encoder->StripRows(job.BytesPerRow, height);
    job.StripCount = (height + job.RowsPerStrip - 1) / job.RowsPerStrip;
    if (!page->ByteCounts.allocate(uint32_t(job.StripCount))) return ERROR_NO_MEMORY;
    job.ByteCounts = page->ByteCounts.get();
    uint32_t remaining = job.BytesPerRow * uint32_t(height);
    const uint32_t stripSize = job.BytesPerRow * uint32_t(job.RowsPerStrip);
    for (int32_t i = 0; i + 1 < job.StripCount; ++i) {
        job.ByteCounts[i] = stripSize;
        remaining -= stripSize;
    }
    job.ByteCounts[job.StripCount - 1] = remaining;
    return SUCCESS;
}

// The directory of the page, with its colour map unless a 2 to 8-bit page with a
// gray palette is saved as gray.
int32_t writePageDirectory(PageSave* page) {
    SaveRequest* request = page->Request;
    const int32_t bitsPerPixel = request->BitsPerPixel;
    const BitmapDescriptor& rows = page->Source.Descriptor;
    uint8_t colourMap[3 * 256];
    const uint8_t* pageMap = nullptr;
    if (page->Coder.Encoder->WhiteIsZero) {
        std::memset(colourMap, 0, sizeof colourMap);
        std::memset(colourMap, 255, 3);  // white, then black
        pageMap = colourMap;
    } else if (!((request->Options.Flags & FOPT_SAVE_GRAY) && bitsPerPixel >= 2 &&
                 bitsPerPixel <= 8 && kernelIsGrayscale(&page->Source.Descriptor) == 1)) {
        for (int32_t i = 0; i < 256; ++i) {
            colourMap[3 * i] = page->Source.Info.Palette[i].Red;
            colourMap[3 * i + 1] = page->Source.Info.Palette[i].Green;
            colourMap[3 * i + 2] = page->Source.Info.Palette[i].Blue;
        }
        pageMap = colourMap;
    }
    uint32_t layout = 0;
    if (page->Placement.NewFile) layout |= LAYOUT_NEW_FILE;
    if (page->Cmyk) layout |= LAYOUT_CMYK;
    if (page->Ycbcr) layout |= LAYOUT_YCBCR;
    if (page->Gray) layout |= LAYOUT_GRAY;
    if (page->Exif) layout |= LAYOUT_EXIF;
    if (page->Predictor) layout |= LAYOUT_PREDICTOR;
    const EncoderJob& job = page->Coder.Job;
    return writeDirectory(page->File.get(), page->Width, page->Height, bitsPerPixel, pageMap,
                          job.StripCount, job.ByteCounts, job.RowsPerStrip,
                          int32_t(page->Coder.Encoder->Compression), request->Bitmap->ViewTransform,
                          rows.XResolution, rows.YResolution, layout, &page->Placement.Header,
                          request->Comments, &request->Options, request->UserTags,
                          page->Placement.NextLink);
}

// Whether every row the conversion delivers is the bitmap's row as stored
// and the driver leaves it alone: the encoder may take the bitmap's bytes.
bool rowsAsStored(const PageSave* page) {
    const SaveRequest* request = page->Request;
    const BitmapDescriptor* bitmap = request->Bitmap;
    const int32_t bits = request->BitsPerPixel;
    return (request->SaveFlags & SAVE_ROWS_AS_STORED) && !page->Cmyk && !page->Ycbcr &&
           !page->Predictor && bits != 12 &&
           !(bits == 16 && page->Placement.Header.ByteOrder == TIFF_BIG_ENDIAN) &&
           bitmap->BitsPerPixel == bits && bitmap->Width == page->Width &&
           bitmap->Height == page->Height;
}

// Uncompressed rows as stored, top row first, in a bitmap whose rows follow
// one another without padding: the blocks the encoder would collect are the
// bitmap's own bytes.
const uint8_t* rowsInPlace(const PageSave* page) {
    const BitmapDescriptor* bitmap = page->Request->Bitmap;
    const EncoderJob& job = page->Coder.Job;
    if (page->Coder.Encoder->Compression != COMPRESS_NONE || !rowsAsStored(page) ||
        bitmap->ViewTransform == VIEW_BOTTOM_FIRST || bitmap->BytesPerLine != job.BytesPerRow) {
        return nullptr;
    }
    // Each row asked for as the row step asks for it (a row a load never
    // wrote reads as zeros from then on).
    const uint8_t* first = kernelBitmapRow(bitmap, 0);
    for (int32_t y = 0; first && y < page->Height; ++y) {
        if (kernelBitmapRow(bitmap, y) != first + uint64_t(y) * job.BytesPerRow) return nullptr;
    }
    return first;
}

// Rows written straight from the bitmap go in writes of up to 64 MiB: the
// file system's cost per write call (about a tenth of the time in 256 KiB
// writes) is the only cost of the copy besides the system's own.
constexpr uint32_t IN_PLACE_WRITE_BYTES = 64u * 1024 * 1024;

// The rows written straight from the bitmap, as many whole rows a write as
// first reach IN_PLACE_WRITE_BYTES bytes.
int32_t writeRowsInPlace(PageSave* page, const uint8_t* rows) {
    const uint32_t rowBytes = page->Coder.Job.BytesPerRow;
    const int32_t blockRows = int32_t((IN_PLACE_WRITE_BYTES - 1) / rowBytes + 1);
    for (int32_t k = 0; k < page->Height; k += blockRows) {
        const int32_t count = blockRows < page->Height - k ? blockRows : page->Height - k;
        const int32_t result =
            writeAll(page->File.get(), rows + uint64_t(k) * rowBytes, uint32_t(count) * rowBytes);
        if (result != SUCCESS) return result;
    }
    return SUCCESS;
}

// The rows in file order (a bitmap stored bottom first is written top first),
// each converted as the page's marks ask and handed to the encoder.
int32_t encodeRows(PageSave* page) {
    if (const uint8_t* rows = rowsInPlace(page)) return writeRowsInPlace(page, rows);
    const int32_t bitsPerPixel = page->Request->BitsPerPixel;
    const bool bottomUp = page->Request->Bitmap->ViewTransform == VIEW_BOTTOM_FIRST;
    const bool bigEndian16 =
        bitsPerPixel == 16 && page->Placement.Header.ByteOrder == TIFF_BIG_ENDIAN;
    EncoderJob* job = &page->Coder.Job;
    const RowEncoder* encoder = page->Coder.Encoder;
    // CMYK rows are converted into a row of their own, so only the others go
    // straight to the encoder's slot.
    uint8_t* (*slot)(EncoderJob*) = page->Cmyk ? nullptr : encoder->RowSlot;
    const bool wideSamples = bitsPerPixel == 16;
    const uint32_t stride = wideSamples ? 1 : job->BytesPerRow / uint32_t(page->Width);
    // PackBits and LZW only read their rows: rows as stored are encoded from
    // the bitmap's own (a row not at hand goes through the row step, which
    // answers for it).
    const bool fromBitmap =
        (encoder->Compression == COMPRESS_PACKBITS || encoder->Compression == COMPRESS_LZW) &&
        rowsAsStored(page);
    for (int32_t k = 0; k < page->Height; ++k) {
        const int32_t y = bottomUp ? page->Height - 1 - k : k;
        if (uint8_t* stored = fromBitmap ? kernelBitmapRow(page->Request->Bitmap, y) : nullptr) {
            const int32_t result = encoder->EncodeRow(job, stored);
            if (result != SUCCESS) return result;
            continue;
        }
        uint8_t* row = slot ? slot(job) : page->Source.Row;
        const int32_t delivered = page->Source.deliver(y, row);
        if (delivered != 1) return delivered;
        uint8_t* data = row;
        if (bitsPerPixel == 12) repack12(row, page->Width);
        if (page->Cmyk) {
            convertRowToCmyk(row, page->CmykRow.get(), page->Width, bitsPerPixel);
            data = page->CmykRow.get();
        } else if (page->Ycbcr) {
            convertRowToYCbCr(row, page->Width);
        }
        if (page->Predictor) differenceRow(data, job->BytesPerRow, stride, wideSamples);
        if (bigEndian16) swapSampleBytes16(data, job->BytesPerRow);
        const int32_t result = encoder->EncodeRow(job, data);
        if (result != SUCCESS) return result;
    }
    return encoder->Finish(job);
}

// A page whose encoder obtains the rows itself: the bitmap's own size, view
// and resolution go into a directory of one strip, which the encoder writes.
int32_t saveWholePage(PageSave* page) {
    SaveRequest* request = page->Request;
    const BitmapDescriptor* bitmap = request->Bitmap;
    const RowEncoder* encoder = page->Coder.Encoder;
    EncoderJob& job = page->Coder.Job;
    if (!page->ByteCounts.allocate(1)) return ERROR_NO_MEMORY;
    job.ByteCounts = page->ByteCounts.get();
    job.ByteCounts[0] = 0;
    job.StripCount = 1;
    job.RowsPerStrip = bitmap->Height;
    uint8_t colourMap[3 * 256] = {255, 255, 255};  // white, then black
    int32_t result = writeDirectory(
        page->File.get(), bitmap->Width, bitmap->Height, request->BitsPerPixel, colourMap, 1,
        job.ByteCounts, job.RowsPerStrip, int32_t(encoder->Compression), bitmap->ViewTransform,
        bitmap->XResolution, bitmap->YResolution, page->Placement.NewFile ? LAYOUT_NEW_FILE : 0,
        &page->Placement.Header, request->Comments, &request->Options, request->UserTags,
        page->Placement.NextLink);
    if (result == SUCCESS) result = encoder->WritePage(request, &job);
    if (result == SUCCESS) {
        result = patchStripTables(page->File.get(), job.ByteCounts, 1,
                                  page->Placement.DirectoryPosition);
    }
    if (result != SUCCESS) return result;
    return linkNewPage(&page->Placement);
}

// One page in the encoder's compression, with the CMYK, YCbCr and EXIF marks.
int32_t savePage(SaveRequest* request, const RowEncoder* encoder, bool cmyk, bool ycbcr,
                 bool exif) {
    PageSave page(request, encoder, cmyk, ycbcr);
    page.Exif = exif;
    if (!page.Record.allocate(1)) return ERROR_NO_MEMORY;
    std::memset(page.Record.get(), 0, sizeof(TiffDirectory));

    int32_t result =
        openForSave(request->FileName, &page.Placement, &request->Options, request->SaveFlags);
    if (result != SUCCESS) return result;
    page.File.adopt(page.Placement.File);
    page.Record->FileSize = page.Placement.FileLength;
    page.Record->Options = &request->Options;
    page.Coder.Job.File = page.File.get();
    page.Coder.Job.Record = page.Record.get();
    if (encoder->Compression == COMPRESS_T4 || encoder->Compression == COMPRESS_T6) {
        // The directory writer takes the page's T4Options from the thread's record.
        ThreadState* thread = getThreadState();
        if (!thread) return ERROR_NO_MEMORY;
        thread->FaxOptions = encoder->T4Options;
    }
    if (encoder->WritePage) return saveWholePage(&page);

    chooseConversion(&page);
    // Only the start step may say that rows need no conversion.
    request->SaveFlags &= ~SAVE_ROWS_AS_STORED;
    const int32_t started = page.Source.start(request->BitsPerPixel);
    if (started < 1) return started;
    BitmapDescriptor* bitmap = request->Bitmap;
    if (bitmap->BitsPerPixel == 24 && bitmap->ColorOrder == COLOR_ORDER_BLUE_FIRST &&
        request->BitsPerPixel == 24) {
        request->SaveFlags |= SAVE_RGB_ORDER;
    }

    page.Coder.Job.BlackFirst = page.Source.Info.Palette[0].Red == 0;
    page.Predictor = (request->Options.Flags & FOPT_LZW_PREDICTOR) &&
                     encoder->Compression == COMPRESS_LZW && !ycbcr &&
                     predictorApplies(request->BitsPerPixel);
    result = planStrips(&page);
    if (result != SUCCESS) return result;
    if (cmyk && !page.CmykRow.allocate(page.Coder.Job.BytesPerRow)) return ERROR_NO_MEMORY;
    result = writePageDirectory(&page);
    if (result == SUCCESS) result = page.Coder.start();
    if (result == SUCCESS) result = encodeRows(&page);
    if (result == SUCCESS && encoder->PatchStripTables) {
        result = patchStripTables(page.File.get(), page.Coder.Job.ByteCounts,
                                  page.Coder.Job.StripCount, page.Placement.DirectoryPosition);
    }
    if (result != SUCCESS) return result;
    // The page is complete: only now does the chain lead to it.
    return linkNewPage(&page.Placement);
}

}  // namespace

int32_t saveImage(SaveRequest* request) {
    if (!request->FileName) return ERROR_NO_FILE_NAME;
    if (!request->Bitmap || !request->StartCallback || !request->RowCallback ||
        !request->EndCallback) {
        return ERROR_INVALID_PARAMETER;
    }
    const int32_t bitsPerPixel = request->BitsPerPixel;
    if (!acceptedDepth(bitsPerPixel)) return ERROR_BITS_PER_PIXEL;

    const SaveFormat* format = findSaveFormat(request->Format);
    const uint32_t marks = format ? format->Marks : 0;
    const bool cmyk = (marks & MARK_CMYK) != 0;
    const bool ycbcr = (marks & MARK_YCBCR) != 0;
    if (cmyk && bitsPerPixel != 24 && bitsPerPixel != 32) return ERROR_BITS_PER_PIXEL;
    if (ycbcr && bitsPerPixel != 24) return ERROR_BITS_PER_PIXEL;
    if (format) request->Format = format->Coding;
    if (marks & MARK_EXIF) {
        const int32_t view = request->Bitmap->ViewTransform;
        if (view == VIEW_TURNED_RIGHT || view == VIEW_TURNED_LEFT) return ERROR_INVALID_PARAMETER;
    }
    if (!format) return ERROR_INVALID_PARAMETER;
    if ((marks & MARK_ONE_BIT) && bitsPerPixel != 1) return ERROR_BITS_PER_PIXEL;

    // A compression without a row encoder is refused before any file is
    // opened, so no file is touched.
    const RowEncoder* encoder = findRowEncoder(format->Coding);
    if (!encoder) return ERROR_FEATURE_NOT_SUPPORTED;
    if (request->Bitmap->Width <= 0 || request->Bitmap->Height <= 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return savePage(request, encoder, cmyk, ycbcr, (marks & MARK_EXIF) != 0);
}

namespace {

// The image as page 1 of a new file, then the thumbnail as page 2.
int32_t saveExifPages(SaveRequest* request) {
    request->Options.PageNumber = 1;
    request->SaveFlags &= ~SAVE_APPEND;
    request->Options.Flags |= FOPT_EXIF;
    request->Options.Flags &= ~(FOPT_REPLACE_PAGE | FOPT_INSERT_PAGE);
    int32_t result = saveImage(request);
    if (result != SUCCESS || !request->Thumbnail) return result;
    request->Bitmap = request->Thumbnail;
    request->Options.PageNumber = 2;
    request->UserTags = nullptr;
    request->Format = (request->Options.Flags & FOPT_THUMB_YCC) ? FORMAT_TIFF_YCC : FORMAT_TIFF;
    return saveImage(request);
}

}  // namespace

extern "C" FLT_API int32_t fltSave(SaveRequest* request) {
    if (!request) return ERROR_INVALID_PARAMETER;
    if (request->Format != FORMAT_EXIF && request->Format != FORMAT_EXIF_YCC) {
        return saveImage(request);
    }
    // An EXIF save makes a new file of two pages. They are written under a
    // name beside the file and take its place in one rename once both stand,
    // so that a save failing on the way leaves the old file as it was. A file
    // that cannot be replaced so is rewritten in place.
    const char* fileName = request->FileName;
    char target[PATH_MAX];
    char temporary[PATH_MAX];
    if (!fileName || !temporaryNameBeside(fileName, target, temporary, sizeof temporary))
        return saveExifPages(request);
    const SaveRequest asked = *request;
    request->FileName = temporary;
    int32_t result = saveExifPages(request);
    request->FileName = fileName;
    if (result == ERROR_FILE_CREATE && request->Options.PageNumber == 1) {
        // Nothing can be made beside the file (a folder without write
        // permission): the file is rewritten in place, from the request as
        // it was asked.
        removeFileName(temporary);
        *request = asked;
        return saveExifPages(request);
    }
    if (result == SUCCESS) {
        copyFileMode(target, temporary);
        if (!replaceFileName(temporary, target)) result = ERROR_FILE_CREATE;
    }
    if (result != SUCCESS) removeFileName(temporary);
    return result;
}
