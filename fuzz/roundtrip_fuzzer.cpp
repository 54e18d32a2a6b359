// Differential save-then-load: a bitmap built from the input is saved in a
// format and depth the input chooses and loaded back through the host API;
// every pixel must come back as it was (within rounding for CMYK, and within
// the rounding and clamping of 8-bit YCbCr, 8 a channel, for YCbCr).
// The first four bytes choose the format, the depth, the width and the height;
// the rest are the pixels and the palette. After each input every kernel block
// must be back and every handle closed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

struct Target {
    int32_t Format;
    int32_t Tolerance;  // per colour channel
    bool ColourOnly;    // needs a 24-bit source
};
constexpr Target TARGETS[] = {
    {FORMAT_TIFF, 0, false},          {FORMAT_TIFF_LZW, 0, false},
    {FORMAT_TIFF_PACKBITS, 0, false}, {FORMAT_TIFF_CMYK, 1, true},
    {FORMAT_TIFF_LZW_CMYK, 1, true},  {FORMAT_TIFF_PACKBITS_CMYK, 1, true},
    {FORMAT_TIFF_YCC, 8, true},       {FORMAT_TIFF_LZW_YCC, 8, true},
};
constexpr int32_t DEPTHS[] = {1, 4, 8, 24};

struct Colour {
    int R, G, B;
};

// The colour of a pixel, whatever the depth, palette and colour order.
Colour colourAt(const BitmapDescriptor* bitmap, int32_t x, int32_t y) {
    const uint8_t* row = kernelBitmapRow(bitmap, y);
    if (bitmap->BitsPerPixel == 24) {
        const uint8_t* p = row + 3 * x;
        return bitmap->ColorOrder == 1 ? Colour{p[2], p[1], p[0]} : Colour{p[0], p[1], p[2]};
    }
    const int32_t bits = bitmap->BitsPerPixel;
    const int32_t shift = 8 - bits - (x * bits) % 8;
    const int32_t index = (row[x * bits / 8] >> shift) & ((1 << bits) - 1);
    int32_t count = 0;
    const PaletteEntry* entries =
        bitmap->Palette ? kernelPaletteEntries(bitmap->Palette, &count) : nullptr;
    if (entries && index < count) {
        const PaletteEntry& e = entries[index];
        return Colour{e.Red, e.Green, e.Blue};
    }
    const int grey = index * 255 / ((1 << bits) - 1);
    return Colour{grey, grey, grey};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KernelFilter* filter = fuzz::hostFilter();
    if (!filter) std::abort();
    if (size < 4) return 0;
    const Target& target = TARGETS[data[0] % (sizeof TARGETS / sizeof TARGETS[0])];
    const int32_t depth = target.ColourOnly ? 24 : DEPTHS[data[1] & 3];
    const int32_t width = 1 + data[2] % 64;
    const int32_t height = 1 + data[3] % 64;
    static const fuzz::MemoryFile memory("roundtrip_fuzzer");

    // The first save gives the thread its state block; count from there.
    static const bool warmed = [&] {
        BitmapDescriptor bitmap{};
        if (fuzz::fillBitmap(&bitmap, 2, 2, 24, nullptr, 0)) {
            KernelSaveOptions options{};
            options.Format = FORMAT_TIFF;
            kernelSavePage(filter, memory.path(), &bitmap, &options);
            kernelFreeImage(&bitmap);
        }
        return true;
    }();
    (void)warmed;
    memory.fill(nullptr, 0);
    const fuzz::KernelBalance balance;
    {
        BitmapDescriptor source{};
        if (!fuzz::fillBitmap(&source, width, height, depth, data + 4, size - 4)) std::abort();
        if (depth == 1) {
            // Bilevel pages store black and white only, in either order.
            const PaletteEntry black{0, 0, 0, 0}, white{255, 255, 255, 0};
            const PaletteEntry entries[2] = {data[1] & 4 ? white : black,
                                             data[1] & 4 ? black : white};
            kernelFreePalette(source.Palette);
            source.Palette = kernelCreatePalette(entries, 2);
            if (!source.Palette) std::abort();
        }
        if (target.Format == FORMAT_TIFF_YCC || target.Format == FORMAT_TIFF_LZW_YCC) {
            // Chroma is stored for pixel pairs: give each pair one colour.
            kernelAccessBitmap(&source);
            for (int32_t y = 0; y < height; ++y) {
                uint8_t* row = kernelBitmapRow(&source, y);
                for (int32_t x = 1; x < width; x += 2) std::memcpy(row + 3 * x, row + 3 * x - 3, 3);
            }
            kernelReleaseBitmap(&source);
        }
        KernelSaveOptions options{};
        options.Format = target.Format;
        const int32_t saved = kernelSavePage(filter, memory.path(), &source, &options);
        if (saved != SUCCESS) {
            std::fprintf(stderr, "saving %d x %d x %d as format %d failed: %d\n", width, height,
                         depth, target.Format, saved);
            std::abort();
        }
        BitmapDescriptor loaded{};
        ImageInfo info{};
        const int32_t result = kernelLoadPage(filter, memory.path(), nullptr, &loaded, &info);
        if (result != SUCCESS || loaded.Width != width || loaded.Height != height) {
            std::fprintf(stderr, "loading back format %d at %d bits gave %d (%d x %d)\n",
                         target.Format, depth, result, loaded.Width, loaded.Height);
            std::abort();
        }
        kernelAccessBitmap(&source);
        kernelAccessBitmap(&loaded);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const Colour a = colourAt(&source, x, y), b = colourAt(&loaded, x, y);
                if (std::abs(a.R - b.R) > target.Tolerance ||
                    std::abs(a.G - b.G) > target.Tolerance ||
                    std::abs(a.B - b.B) > target.Tolerance) {
                    std::fprintf(stderr,
                                 "format %d, %d bits: pixel %d,%d was %d %d %d, loads as %d %d "
                                 "%d (%d bits back)\n",
                                 target.Format, depth, x, y, a.R, a.G, a.B, b.R, b.G, b.B,
                                 loaded.BitsPerPixel);
                    std::abort();
                }
            }
        }
        kernelReleaseBitmap(&loaded);
        kernelReleaseBitmap(&source);
        kernelFreeImage(&loaded);
        kernelFreeImage(&source);
    }
    balance.check("save then load");
    return 0;
}
