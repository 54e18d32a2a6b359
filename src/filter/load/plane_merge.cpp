// Separate planes (PlanarConfiguration 2) joined into pixel-interleaved rows.
#include "common/page_rules.h"
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/kernel_services.h"

// Turns a bitmap that holds one colour component per plane into rows of whole pixels and hands
// them to a callback. A plan is worked out first: how many planes take part, which conversion
// applies and how many bytes a row needs. The row merge then follows that plan without checking it
// again, so a PlaneMerge must come from a successful plan. The driver plans once, allocates one
// output row and one row per plane, then fetches, merges and delivers row by row.
int32_t planPlaneMerge(const BitmapDescriptor* sink, const BitmapDescriptor* planes,
                       const TiffDirectory* directory, int64_t width, PlaneMerge* merge) {
    PlaneMerge& m = *merge;
    const bool cmyk = directory->PhotometricInterpretation == PHOTO_SEPARATED;
    m.Count = cmyk ? 4 : 3;
    if (m.Count > directory->BitsPerSampleCount) return ERROR_FEATURE_NOT_SUPPORTED;
    // A sample beyond the colour planes is merged only when the sink has a fourth byte for it: RGB
    // goes from 3 planes to 4, CMYK from 4 to 5.
    if (m.Count < directory->BitsPerSampleCount && sink->BitsPerPixel == 32) ++m.Count;
    m.Width = width > 0 ? width : 0;
    m.Bits = planes->BitsPerPixel;
    // A 4-bit sink keeps the ink bits as palette indexes, so its planes are interleaved, not
    // converted to colour.
    m.CmykPixels = cmyk && sink->BitsPerPixel != 4;
    m.SinkBytes = sink->BitsPerPixel / 8;
    // Narrow RGB planes become 8-bit RGB; planes of 8-bit samples become
    // colour pixels that may still need converting.
    m.Narrow = m.SinkBytes >= 3 && directory->BitsPerPixel == 24 && m.Bits < 8
                   ? narrowRgbBits(directory)
                   : 0;
    m.Lab = directory->PhotometricInterpretation == PHOTO_CIELAB && m.SinkBytes >= 3;
    m.Premultiplied = directory->PhotometricInterpretation == PHOTO_RGB && m.Count == 4 &&
                      directory->ExtraSampleKind == EXTRA_SAMPLE_ASSOCIATED_ALPHA;
    // The output row is never smaller than what the merge writes into it.
    m.Written = 0;
    if (m.CmykPixels) {
        // Four ink planes give 3 bytes per pixel, and a fifth plane adds one more. Other depths
        // leave 0 here, which makes mergePlaneRow clear the whole row first.
        m.Written = m.Bits == 8 ? m.Width * (m.Count == 5 ? 4 : 3) : 0;
    } else if (m.Narrow != 0) {
        m.Written = m.Width * m.SinkBytes;
    } else if (m.Bits == 1) {
        m.Written = static_cast<int64_t>(packedRowBytes(m.Width, m.Count));
    } else if (m.Bits == 8) {
        m.Written = m.Width * m.Count;
    }
    const int64_t line = static_cast<int64_t>(alignedRowBytes(m.Width, sink->BitsPerPixel));
    // The merge can write more than a sink line holds: three 8-bit planes of 100 pixels write 300
    // bytes even if the sink has 8 bits per pixel.
    m.OutputBytes = m.Written > line ? m.Written : line;
    if (m.OutputBytes > INT32_MAX || planes->BytesPerLine == 0) return ERROR_FEATURE_NOT_SUPPORTED;
    return SUCCESS;
}

void mergePlaneRow(const PlaneMerge& m, uint8_t* output, uint8_t* const* rows) {
    // Depths the merge defines no output for hand over a cleared row.
    for (int64_t i = m.Written; i < m.OutputBytes; ++i) output[i] = 0;
    const int32_t width = static_cast<int32_t>(m.Width);
    if (m.CmykPixels) {
        convertCmykPlanes(output, rows, m.Count == 5 ? rows[4] : nullptr, width, m.Bits);
    } else if (m.Narrow != 0) {
        mergeNarrowPlanes(output, rows, width, m.Narrow, m.SinkBytes);
    } else {
        interleavePlanes(output, rows, m.Count, width, m.Bits);
        // Lab conversion works in place on interleaved pixels, so it has to follow
        // interleavePlanes.
        if (m.Bits == 8 && m.Lab) convertLabRow(output, width, m.Count);
        if (m.Bits == 8 && m.Premultiplied) unpremultiplyRow(output, width);
    }
}

int32_t mergePlanes(BitmapDescriptor* sink, BitmapDescriptor* planes, TiffDirectory* directory,
                    uintptr_t contextValue, FltRowCallback callback, uintptr_t userValue) {
    // The merged rows carry the planes' samples, so the sink takes over their signedness, even if
    // planning then fails.
    sink->Flags = (sink->Flags & ~BMP_SIGNED) | (planes->Flags & BMP_SIGNED);
    PlaneMerge m;
    const int32_t planned = planPlaneMerge(sink, planes, directory, planes->Width, &m);
    if (planned != SUCCESS) return planned;
    const int64_t height = sink->Height;
    if (height <= 0) return SUCCESS;
    // Every plane row fetched must lie inside the plane bitmap.
    if (static_cast<int64_t>(planes->Height) < m.Count * height) return ERROR_FEATURE_NOT_SUPPORTED;

    // Null entries let the cleanup below free just the rows that were allocated when a later
    // allocation fails.
    uint8_t* rows[MAX_MERGED_PLANES] = {};
    uint8_t* output = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(m.OutputBytes)));
    bool allocated = output != nullptr;
    for (int32_t p = 0; allocated && p < m.Count; ++p) {
        rows[p] = static_cast<uint8_t*>(kernelAlloc(planes->BytesPerLine));
        allocated = rows[p] != nullptr;
    }
    int32_t result = allocated ? SUCCESS : ERROR_NO_MEMORY;
    for (int64_t r = 0; result == SUCCESS && r < height; ++r) {
        for (int32_t p = 0; p < m.Count; ++p) {
            // Planes are stacked one below the other: with a height of 100, row 5 of plane 2 is
            // bitmap row 205.
            kernelGetRows(planes, rows[p], static_cast<int32_t>(p * height + r),
                          planes->BytesPerLine);
        }
        mergePlaneRow(m, output, rows);
        uint32_t flags = ROW_BASE;
        // A page of one row gets both the first and the last flag.
        if (r == 0) flags |= ROW_FIRST;
        if (r == height - 1) flags |= ROW_LAST;
        // Any result other than SUCCESS ends the loop and is returned once the buffers are freed.
        result = callback(contextValue, sink, output, flags, static_cast<int32_t>(r), 1, userValue);
    }
    for (int32_t p = 0; p < m.Count; ++p) {
        if (rows[p]) kernelFree(rows[p]);
    }
    if (output) kernelFree(output);
    return result;
}
