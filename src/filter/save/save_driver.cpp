// fltSave and the save driver: one bitmap becomes one TIFF page, written as a
// new file or placed in an existing one. The kernel converts the rows; the
// driver converts CMYK, YCbCr and 12-bit rows itself and encodes them into
// strips behind the directory.
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t STRIP_TARGET = 8192;
constexpr int64_t MAX_PAGE_BYTES = 0x7FFFFFFF;

enum class Coding { None, Lzw, PackBits };

bool isAcceptedDepth(int32_t bitsPerPixel) {
    return (bitsPerPixel >= 1 && bitsPerPixel <= 8) || bitsPerPixel == 12 || bitsPerPixel == 16 ||
           bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Bytes of one converted row of `width` pixels as the kernel delivers it.
int64_t rowBytes(int32_t bitsPerPixel, int64_t width) {
    switch (bitsPerPixel) {
        case 1:
            return (width + 7) / 8;
        case 2:
            return (width + 3) / 4;
        case 4:
            return (width + 1) / 2;
        case 8:
            return width;
        case 16:
            return 2 * width;
        case 24:
            return 3 * width;
        default:
            return (bitsPerPixel * width + 7) / 8;
    }
}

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

void swapPairs(uint8_t* row, uint32_t bytes) {
    for (uint32_t i = 0; i + 1 < bytes; i += 2) {
        uint8_t t = row[i];
        row[i] = row[i + 1];
        row[i + 1] = t;
    }
}

// The output buffer of the LZW strip: 61440 bytes, halved while the
// allocation fails, never 1024 bytes or less.
uint8_t* allocLzwBuffer(uint32_t* size) {
    for (uint32_t s = LZW_BUFFER_SIZE; s > LZW_BUFFER_FLOOR; s /= 2) {
        void* block = kernelAlloc(s);
        if (block) {
            *size = s;
            return static_cast<uint8_t*>(block);
        }
    }
    return nullptr;
}

// The general path: uncompressed, LZW and PackBits pages, with the CMYK and
// YCbCr marks.
int32_t saveGeneralPage(SaveRequest* request, Coding coding, bool cmyk, bool ycbcr) {
    BitmapDescriptor* bitmap = request->Bitmap;
    const int32_t bitsPerPixel = request->BitsPerPixel;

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
    record->Options = &request->Options;

    // Conversion flags for the kernel.
    bool gray = false;
    if (bitsPerPixel == 16 || cmyk || ycbcr) request->SaveFlags |= SAVE_TRUE_COLOR;
    if (bitmap->ColorOrder == 2 && !cmyk && !ycbcr) {
        request->SaveFlags &= ~SAVE_TRUE_COLOR;
        request->SaveFlags |= SAVE_GRAY_LEVELS;
        gray = true;
        if (bitmap->LowBit == -1) bitmap->LowBit = 0;
        if (bitmap->HighBit == -1) bitmap->HighBit = bitmap->BitsPerPixel - 1;
    }

    BitmapDescriptor rowDescriptor;
    std::memset(&rowDescriptor, 0, sizeof(rowDescriptor));
    uint8_t* rowBuffer = nullptr;
    ConversionInfo info;
    std::memset(&info, 0, sizeof(info));
    uint32_t* byteCounts = nullptr;
    uint8_t* cmykRow = nullptr;
    uint8_t* stripBuffer = nullptr;
    uint8_t* lzwBuffer = nullptr;
    LzwEncoderState* lzwState = nullptr;
    ThreadState* thread = nullptr;
    uint8_t colourMap[3 * 256];
    const uint8_t* pageMap = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t bytesPerRow = 0;
    int32_t rowsPerStrip = 0;
    int32_t strips = 0;
    uint32_t layout = 0;
    int32_t compression = 1;

    int32_t started = request->StartCallback(bitmap, &rowDescriptor, bitsPerPixel,
                                             &request->SaveFlags, &rowBuffer, 1,
                                             request->CallbackData1, request->CallbackData2, &info);
    if (started < 1) {
        result = started;
        goto cleanup;
    }
    if (bitmap->BitsPerPixel == 24 && bitmap->ColorOrder == 1 && bitsPerPixel == 24) {
        request->SaveFlags |= SAVE_RGB_ORDER;
    }

    // Row size and strip geometry, checked in 64 bits before narrowing.
    width = rowDescriptor.Width;
    height = bitmap->Height;
    if (width <= 0 || rowDescriptor.Height != height || !rowBuffer) {
        result = ERROR_INVALID_PARAMETER;
        goto cleanup;
    }
    {
        int64_t b = rowBytes(bitsPerPixel, width);
        if (cmyk) b += width;
        if (ycbcr) b = 4 * ((int64_t(width) + 1) / 2);
        if (b * height > MAX_PAGE_BYTES) {
            result = ERROR_INVALID_PARAMETER;
            goto cleanup;
        }
        bytesPerRow = uint32_t(b);
    }
    if (coding == Coding::Lzw) {
        strips = 1;
        rowsPerStrip = height;
    } else {
        uint32_t perStrip = coding == Coding::PackBits
                                ? STRIP_TARGET / (((bytesPerRow + 127) / 128) * 129)
                                : STRIP_TARGET / bytesPerRow;
        rowsPerStrip = perStrip < 1 ? 1 : int32_t(perStrip);
        strips = (height + rowsPerStrip - 1) / rowsPerStrip;
        if (strips == 1) {
            strips = height;
            rowsPerStrip = 1;
        }
    }
    byteCounts = static_cast<uint32_t*>(kernelAlloc(4 * uint32_t(strips)));
    if (!byteCounts) {
        result = ERROR_NO_MEMORY;
        goto cleanup;
    }
    {
        uint32_t remaining = bytesPerRow * uint32_t(height);
        uint32_t stripSize = bytesPerRow * uint32_t(rowsPerStrip);
        for (int32_t i = 0; i + 1 < strips; ++i) {
            byteCounts[i] = stripSize;
            remaining -= stripSize;
        }
        byteCounts[strips - 1] = remaining;
    }
    if (cmyk) {
        cmykRow = static_cast<uint8_t*>(kernelAlloc(bytesPerRow));
        if (!cmykRow) {
            result = ERROR_NO_MEMORY;
            goto cleanup;
        }
    }

    // Colour map, unless an 8-bit page with a gray palette is saved as gray.
    if (!((request->Options.Flags & FOPT_SAVE_GRAY) && bitsPerPixel == 8 &&
          kernelIsGrayscale(&rowDescriptor) == 1)) {
        for (int32_t i = 0; i < 256; ++i) {
            colourMap[3 * i] = info.Palette[i].Red;
            colourMap[3 * i + 1] = info.Palette[i].Green;
            colourMap[3 * i + 2] = info.Palette[i].Blue;
        }
        pageMap = colourMap;
    }

    if (placement.NewFile) layout |= LAYOUT_NEW_FILE;
    if (cmyk) layout |= LAYOUT_CMYK;
    if (ycbcr) layout |= LAYOUT_YCBCR;
    if (gray) layout |= LAYOUT_GRAY;
    compression = coding == Coding::Lzw ? 5 : coding == Coding::PackBits ? 32773 : 1;

    result =
        writeDirectory(file, width, height, bitsPerPixel, pageMap, strips, byteCounts, rowsPerStrip,
                       compression, bitmap->ViewTransform, rowDescriptor.XResolution,
                       rowDescriptor.YResolution, layout, &placement.Header, request->Comments,
                       &request->Options, request->UserTags, placement.NextLink);
    if (result != SUCCESS) goto cleanup;

    // Encoder set-up.
    if (coding == Coding::PackBits) {
        uint64_t worst = uint64_t(rowsPerStrip) * (bytesPerRow + (bytesPerRow + 127) / 128);
        uint32_t size = worst > STRIP_TARGET ? uint32_t(worst) : STRIP_TARGET;
        stripBuffer = static_cast<uint8_t*>(kernelAlloc(size));
        if (!stripBuffer) {
            result = ERROR_NO_MEMORY;
            goto cleanup;
        }
    } else if (coding == Coding::Lzw) {
        thread = getThreadState();
        uint32_t size = 0;
        if (thread) lzwBuffer = allocLzwBuffer(&size);
        if (!lzwBuffer) {
            result = ERROR_NO_MEMORY;
            goto cleanup;
        }
        record->ReadBuffer = lzwBuffer;
        record->ReadFill = int32_t(size);
        record->ReadCount = 0;
        thread->Buffer = lzwBuffer;
        thread->BufferSize = size;
        thread->FileHandle = file;
        thread->ByteCount = 0;
        result = lzwStartStrip(record, &lzwState);
        if (result != SUCCESS) goto cleanup;
    }

    // Rows, in file order; a bitmap stored bottom first is written top first.
    {
        const bool bottomUp = bitmap->ViewTransform == 2;
        const bool bigEndian16 = bitsPerPixel == 16 && placement.Header.ByteOrder == 'M';
        uint8_t* cursor = stripBuffer;
        int32_t pendingRows = 0;
        int32_t strip = 0;
        for (int32_t k = 0; k < height; ++k) {
            const int32_t row = bottomUp ? height - 1 - k : k;
            int32_t delivered =
                request->RowCallback(bitmap, &rowDescriptor, rowBuffer, row, 1, request->SaveFlags,
                                     request->CallbackData1, request->CallbackData2, &info);
            if (delivered != 1) {
                result = delivered;
                goto cleanup;
            }
            uint8_t* data = rowBuffer;
            if (bitsPerPixel == 12) repack12(rowBuffer, width);
            if (cmyk) {
                convertRowToCmyk(rowBuffer, cmykRow, width, bitsPerPixel);
                data = cmykRow;
            } else if (ycbcr) {
                convertRowToYCbCr(rowBuffer, width);
            }
            if (bigEndian16) swapPairs(data, bytesPerRow);

            if (coding == Coding::None) {
                result = writeAll(file, data, bytesPerRow);
            } else if (coding == Coding::Lzw) {
                result = LZWEncode(record, data, bytesPerRow, lzwState);
            } else {
                packBitsEncodeRow(&cursor, data, bytesPerRow);
                if (++pendingRows == rowsPerStrip) {
                    uint32_t length = uint32_t(cursor - stripBuffer);
                    byteCounts[strip++] = length;
                    result = writeAll(file, stripBuffer, length);
                    cursor = stripBuffer;
                    pendingRows = 0;
                }
            }
            if (result != SUCCESS) goto cleanup;
        }

        // Finish the strips; compressed pages get their final strip tables.
        if (coding == Coding::Lzw) {
            result = lzwFinishStrip(record, lzwState);
            if (result != SUCCESS) goto cleanup;
            byteCounts[0] = thread->ByteCount;
        } else if (coding == Coding::PackBits && pendingRows > 0) {
            uint32_t length = uint32_t(cursor - stripBuffer);
            byteCounts[strip++] = length;
            result = writeAll(file, stripBuffer, length);
            if (result != SUCCESS) goto cleanup;
        }
        if (coding != Coding::None) {
            result = patchStripTables(file, byteCounts, strips, placement.DirectoryPosition);
            if (result != SUCCESS) goto cleanup;
        }
    }

    // The page is complete: only now does the chain lead to it.
    result = linkNewPage(&placement);

cleanup:
    if (thread) {
        thread->Buffer = nullptr;
        thread->BufferSize = 0;
    }
    kernelFree(lzwState);
    kernelFree(lzwBuffer);
    kernelFree(stripBuffer);
    kernelFree(cmykRow);
    kernelCloseFile(file);
    request->EndCallback(bitmap, &rowDescriptor, &request->SaveFlags, &rowBuffer, &info);
    kernelFree(byteCounts);
    kernelFree(record);
    return result;
}

}  // namespace

int32_t saveImage(SaveRequest* request) {
    if (!request->FileName) return ERROR_NO_FILE_NAME;
    if (!request->Bitmap || !request->StartCallback || !request->RowCallback ||
        !request->EndCallback) {
        return ERROR_INVALID_PARAMETER;
    }
    const int32_t bitsPerPixel = request->BitsPerPixel;
    if (!isAcceptedDepth(bitsPerPixel)) return ERROR_BITS_PER_PIXEL;

    int32_t format = request->Format;
    const bool cmyk = format == FORMAT_TIFF_CMYK || format == FORMAT_TIFF_LZW_CMYK ||
                      format == FORMAT_TIFF_PACKBITS_CMYK;
    const bool ycbcr = format == FORMAT_TIFF_YCC || format == FORMAT_TIFF_LZW_YCC ||
                       format == FORMAT_TIFF_PACKBITS_YCC || format == FORMAT_EXIF_YCC;
    if (cmyk && bitsPerPixel != 24 && bitsPerPixel != 32) return ERROR_BITS_PER_PIXEL;
    if (ycbcr && bitsPerPixel != 24) return ERROR_BITS_PER_PIXEL;

    // Reduce the format code to its compression.
    switch (format) {
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_YCC:
            format = FORMAT_TIFF;
            break;
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_LZW_YCC:
            format = FORMAT_TIFF_LZW;
            break;
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_PACKBITS_YCC:
            format = FORMAT_TIFF_PACKBITS;
            break;
        case FORMAT_EXIF_YCC:
            format = FORMAT_EXIF;
            break;
        default:
            break;
    }
    request->Format = format;
    bool exif = false;
    if (format == FORMAT_EXIF) {
        exif = true;
        format = FORMAT_TIFF;
        request->Format = format;
        const int32_t view = request->Bitmap->ViewTransform;
        if (view == 4 || view == 8) return ERROR_INVALID_PARAMETER;
    }

    switch (format) {
        case FORMAT_CCITT:
        case FORMAT_CCITT_G3_1D:
        case FORMAT_CCITT_G3_2D:
        case FORMAT_CCITT_G4:
            if (bitsPerPixel != 1) return ERROR_BITS_PER_PIXEL;
            // The Modified Huffman and fax paths are not built yet; nothing
            // is opened, so no file is touched.
            return ERROR_FEATURE_NOT_SUPPORTED;
        case FORMAT_TIFF:
        case FORMAT_TIFF_LZW:
        case FORMAT_TIFF_PACKBITS:
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    // EXIF pages need the EXIF and GPS directory writers, not built yet.
    if (exif) return ERROR_FEATURE_NOT_SUPPORTED;
    if (request->Bitmap->Width <= 0 || request->Bitmap->Height <= 0) {
        return ERROR_INVALID_PARAMETER;
    }

    const Coding coding = format == FORMAT_TIFF_LZW        ? Coding::Lzw
                          : format == FORMAT_TIFF_PACKBITS ? Coding::PackBits
                                                           : Coding::None;
    return saveGeneralPage(request, coding, cmyk, ycbcr);
}

extern "C" FLT_API int32_t fltSave(SaveRequest* request) {
    if (!request) return ERROR_INVALID_PARAMETER;
    if (request->Format != FORMAT_EXIF && request->Format != FORMAT_EXIF_YCC) {
        return saveImage(request);
    }
    // EXIF: the image as page 1 of a new file, then the thumbnail as page 2.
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
