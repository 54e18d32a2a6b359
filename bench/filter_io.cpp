/*
 * Carries pictures over the kernel's host API in both directions. On the load side a loaded page
 * is compared with the expected picture through compareRows, if there is one, and freed before
 * loadWithFilter returns. On the save side makeBitmap copies a picture into a new descriptor,
 * which saveWithFilter hands to the filter. Once makeBitmap has succeeded, that descriptor is the
 * caller's to free.
 */
#include "filter_io.h"

#include <cstring>
#include <vector>

#include "tiffilter/filter.h"

namespace bench {

std::string compareRows(const Picture& expected, const uint8_t* rows, size_t stride) {
    const size_t bytes = expected.rowBytes();
    // Unused low bits in a row's last byte. Ten 1-bit pixels in 2 bytes leave 16 - 10 = 6, so the
    // mask becomes 0xC0 and padding bits cannot count as a difference.
    const unsigned spare =
        unsigned(bytes * 8 - size_t(expected.Width) * expected.Samples * expected.Bits);
    const uint8_t lastMask = uint8_t(0xFF << spare);
    // First row that differs with the bits flipped or not, or Height.
    auto firstDifference = [&](uint8_t flip) {
        for (uint32_t y = 0; y < expected.Height; ++y) {
            const uint8_t* want = expected.row(y);
            const uint8_t* got = rows + y * stride;
            // The XOR is zero where the bytes match or, with flip 0xFF, where they are exact
            // complements. Bytes between the row's end and the stride are not looked at.
            for (size_t i = 0; i < bytes; ++i)
                if ((want[i] ^ got[i] ^ flip) & (i + 1 == bytes ? lastMask : 0xFF)) return y;
        }
        return expected.Height;
    };
    const uint32_t y = firstDifference(0);
    if (y == expected.Height) return "";
    if (expected.Bits == 1 && firstDifference(0xFF) == expected.Height) return "";
    return "row " + std::to_string(y) + " differs";
}

int32_t loadWithFilter(const KernelFilter* filter, const std::string& path, const Picture* expected,
                       std::string* difference) {
    KernelLoadOptions options{};
    options.PageNumber = 1;
    BitmapDescriptor bitmap{};
    const int32_t result = kernelLoadPage(filter, path.c_str(), &options, &bitmap, nullptr);
    if (result != SUCCESS) return result;
    if (expected) {
        // Checked first because compareRows walks the rows by the expected picture's size, which a
        // smaller bitmap could not supply.
        const bool shape = uint32_t(bitmap.Width) == expected->Width &&
                           uint32_t(bitmap.Height) == expected->Height &&
                           bitmap.BitsPerPixel == expected->Samples * expected->Bits &&
                           bitmap.ViewTransform == 0 &&
                           (bitmap.BitsPerPixel != 24 || bitmap.ColorOrder == 0);
        *difference =
            !shape ? "page shape, view or colour order differs"
                   : compareRows(*expected, kernelBitmapRow(&bitmap, 0), bitmap.BytesPerLine);
    }
    kernelFreeImage(&bitmap);
    return result;
}

bool makeBitmap(const Picture& picture, BitmapDescriptor& bitmap) {
    const int32_t depth = picture.Samples * picture.Bits;
    if (kernelNewImage(&bitmap, int32_t(picture.Width), int32_t(picture.Height), depth) != SUCCESS)
        return false;
    // Copied row by row, as the bitmap's rows may be padded while the picture's are packed.
    for (uint32_t y = 0; y < picture.Height; ++y)
        std::memcpy(kernelBitmapRow(&bitmap, int32_t(y)), picture.row(y), picture.rowBytes());
    if (depth == 24) bitmap.ColorOrder = 0;
    if (depth == 8 && !picture.palette()) bitmap.ColorOrder = 2;
    if (depth <= 8 && (picture.palette() || depth == 1)) {
        std::vector<PaletteEntry> entries(size_t(1) << depth);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (depth == 1) {
                const uint8_t v = i ? 0 : 255;
                entries[i] = PaletteEntry{v, v, v, 0};
            } else {
                // The map holds 256 reds, then the greens, then the blues, 16 bits each. An entry
                // takes blue first and keeps the high byte, so 0xFFFF becomes 255.
                const uint16_t* map = picture.ColourMap.data();
                entries[i] = PaletteEntry{uint8_t(map[512 + i] >> 8), uint8_t(map[256 + i] >> 8),
                                          uint8_t(map[i] >> 8), 0};
            }
        }
        bitmap.Palette = kernelCreatePalette(entries.data(), int32_t(entries.size()));
        bitmap.Colors = int32_t(entries.size());
        if (!bitmap.Palette) {
            // Frees the pixels here, so a false return leaves the caller nothing to release.
            kernelFreeImage(&bitmap);
            return false;
        }
    }
    return true;
}

int32_t saveWithFilter(const KernelFilter* filter, const std::string& path,
                       BitmapDescriptor& bitmap, int32_t format) {
    KernelSaveOptions options{};
    options.Format = format;
    options.BitsPerPixel = bitmap.BitsPerPixel;
    return kernelSavePage(filter, path.c_str(), &bitmap, &options);
}

}  // namespace bench
