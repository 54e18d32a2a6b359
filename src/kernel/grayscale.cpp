// The grey test of the save side: is a converted row descriptor's palette a
// plain ramp, so that its pixel values can be written as grey levels?
#include "tiffilter/kernel.h"

extern "C" {

// 1 when the descriptor has 1 to 8 bits per pixel and every entry i of its
// palette is the grey 255 * i / (2^bits - 1), rounded to nearest (for 8 bits
// simply i, i, i): index and grey level then mean the same. 0 otherwise,
// also when there is no palette.
int32_t kernelIsGrayscale(const BitmapDescriptor* rowDescriptor) {
    if (!rowDescriptor) return 0;
    int32_t bits = rowDescriptor->BitsPerPixel;
    if (bits < 1 || bits > 8) return 0;
    int32_t count = 0;
    const PaletteEntry* entries = kernelPaletteEntries(rowDescriptor->Palette, &count);
    uint32_t top = (1u << bits) - 1;
    if (!entries || count < 1 || uint32_t(count) > top + 1) return 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t level = (255u * uint32_t(i) + top / 2) / top;
        const PaletteEntry& e = entries[i];
        if (e.Red != level || e.Green != level || e.Blue != level) return 0;
    }
    return 1;
}

}  // extern "C"
