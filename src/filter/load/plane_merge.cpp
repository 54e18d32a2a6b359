// Separate planes (PlanarConfiguration 2) joined into pixel-interleaved rows.
#include "common/page_rules.h"
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t MAX_MERGED_PLANES = 5;

}  // namespace

int32_t mergePlanes(BitmapDescriptor* sink, BitmapDescriptor* planes, TiffDirectory* directory,
                    uintptr_t contextValue, FltRowCallback callback, uintptr_t userValue) {
    sink->Flags = (sink->Flags & ~BMP_SIGNED) | (planes->Flags & BMP_SIGNED);
    const bool cmyk = directory->PhotometricInterpretation == PHOTO_SEPARATED;
    int32_t count = cmyk ? 4 : 3;
    if (count > directory->BitsPerSampleCount) return ERROR_FEATURE_NOT_SUPPORTED;
    if (count < directory->BitsPerSampleCount && sink->BitsPerPixel == 32) ++count;
    const int64_t height = sink->Height;
    if (height <= 0) return SUCCESS;
    // Every plane row fetched must lie inside the plane bitmap.
    if (static_cast<int64_t>(planes->Height) < count * height) return ERROR_FEATURE_NOT_SUPPORTED;

    const int64_t width = planes->Width > 0 ? planes->Width : 0;
    const int32_t bits = planes->BitsPerPixel;
    const bool cmykPixels = cmyk && sink->BitsPerPixel != 4;
    const int32_t sinkBytes = sink->BitsPerPixel / 8;
    // Narrow RGB planes become 8-bit RGB; planes of 8-bit samples become
    // colour pixels that may still need converting.
    const int32_t narrow =
        sinkBytes >= 3 && directory->BitsPerPixel == 24 && bits < 8 ? narrowRgbBits(directory) : 0;
    const bool lab = directory->PhotometricInterpretation == PHOTO_CIELAB && sinkBytes >= 3;
    const bool premultiplied = directory->PhotometricInterpretation == PHOTO_RGB && count == 4 &&
                               directory->ExtraSampleKind == EXTRA_SAMPLE_ASSOCIATED_ALPHA;
    // The output row is never smaller than what the merge writes into it.
    int64_t written = 0;
    if (cmykPixels) {
        written = bits == 8 ? width * (count == 5 ? 4 : 3) : 0;
    } else if (narrow != 0) {
        written = width * sinkBytes;
    } else if (bits == 1) {
        written = static_cast<int64_t>(packedRowBytes(width, count));
    } else if (bits == 8) {
        written = width * count;
    }
    const int64_t outputBytes =
        written > static_cast<int64_t>(sink->BytesPerLine) ? written : sink->BytesPerLine;
    if (outputBytes > INT32_MAX || planes->BytesPerLine == 0) return ERROR_FEATURE_NOT_SUPPORTED;

    uint8_t* rows[MAX_MERGED_PLANES] = {};
    uint8_t* output = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(outputBytes)));
    bool allocated = output != nullptr;
    for (int32_t p = 0; allocated && p < count; ++p) {
        rows[p] = static_cast<uint8_t*>(kernelAlloc(planes->BytesPerLine));
        allocated = rows[p] != nullptr;
    }
    int32_t result = allocated ? SUCCESS : ERROR_NO_MEMORY;
    if (allocated && written < outputBytes) {
        // Depths the merge defines no output for hand over a cleared row.
        for (int64_t i = written; i < outputBytes; ++i) output[i] = 0;
    }
    for (int64_t r = 0; result == SUCCESS && r < height; ++r) {
        for (int32_t p = 0; p < count; ++p) {
            kernelGetRows(planes, rows[p], static_cast<int32_t>(p * height + r),
                          planes->BytesPerLine);
        }
        if (cmykPixels) {
            convertCmykPlanes(output, rows, count == 5 ? rows[4] : nullptr,
                              static_cast<int32_t>(width), bits);
        } else if (narrow != 0) {
            mergeNarrowPlanes(output, rows, static_cast<int32_t>(width), narrow, sinkBytes);
        } else {
            interleavePlanes(output, rows, count, static_cast<int32_t>(width), bits);
            if (bits == 8 && lab) convertLabRow(output, static_cast<int32_t>(width), count);
            if (bits == 8 && premultiplied) unpremultiplyRow(output, static_cast<int32_t>(width));
        }
        uint32_t flags = ROW_BASE;
        if (r == 0) flags |= ROW_FIRST;
        if (r == height - 1) flags |= ROW_LAST;
        result = callback(contextValue, sink, output, flags, static_cast<int32_t>(r), 1, userValue);
    }
    for (int32_t p = 0; p < count; ++p) {
        if (rows[p]) kernelFree(rows[p]);
    }
    if (output) kernelFree(output);
    return result;
}
