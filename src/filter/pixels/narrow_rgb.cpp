// RGB of fewer than 8 bits per sample (2, 4 or 5 bits, and the like),
// contiguous or in separate planes, to 8-bit RGB.
#include "filter/pixels/pixels.h"

namespace {

// The `bits`-bit sample starting at bit `bit` of a row, most significant bit
// first (a sample may straddle two bytes).
uint32_t sampleAt(const uint8_t* row, uint64_t bit, int32_t bits) {
    const uint64_t byte = bit / 8;
    const uint32_t pair = static_cast<uint32_t>(row[byte]) << 8 |
                          (bit % 8 + static_cast<uint32_t>(bits) > 8 ? row[byte + 1] : 0u);
    const uint32_t shift = 16 - static_cast<uint32_t>(bit % 8) - static_cast<uint32_t>(bits);
    return (pair >> shift) & ((1u << bits) - 1);
}

// A sample scaled to 0..255, rounded.
uint8_t scaled(uint32_t value, uint32_t top) {
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
}

}  // namespace

void expandNarrowRgb(uint8_t* row, int32_t pixelCount, int32_t sampleBits, int32_t pixelBits,
                     int32_t bytesPerPixel) {
    if (sampleBits < 1 || sampleBits > 7 || pixelBits < 3 * sampleBits || bytesPerPixel < 3) {
        return;
    }
    const uint32_t top = (1u << sampleBits) - 1;
    // Pixel i is written at bytesPerPixel x i. Pixels narrower than that go
    // back to front, so that no stored pixel still to be read lies under a
    // pixel written; wider ones (extra samples behind the colour) front to back.
    const bool backwards = pixelBits <= 8 * bytesPerPixel;
    for (int64_t k = 0; k < pixelCount; ++k) {
        const int64_t i = backwards ? pixelCount - 1 - k : k;
        const uint64_t first = static_cast<uint64_t>(i) * static_cast<uint32_t>(pixelBits);
        const uint32_t r = sampleAt(row, first, sampleBits);
        const uint32_t g = sampleAt(row, first + static_cast<uint32_t>(sampleBits), sampleBits);
        const uint32_t b = sampleAt(row, first + 2 * static_cast<uint32_t>(sampleBits), sampleBits);
        uint8_t* out = row + i * bytesPerPixel;
        if (bytesPerPixel == 4) out[3] = 255;
        out[2] = scaled(b, top);
        out[1] = scaled(g, top);
        out[0] = scaled(r, top);
    }
}

void mergeNarrowPlanes(uint8_t* output, uint8_t* const* planeRows, int32_t width,
                       int32_t sampleBits, int32_t bytesPerPixel) {
    if (sampleBits < 1 || sampleBits > 7 || bytesPerPixel < 3) return;
    const uint32_t top = (1u << sampleBits) - 1;
    for (int64_t x = 0; x < width; ++x) {
        const uint64_t bit = static_cast<uint64_t>(x) * static_cast<uint32_t>(sampleBits);
        uint8_t* out = output + x * bytesPerPixel;
        for (int32_t p = 0; p < 3; ++p)
            out[p] = scaled(sampleAt(planeRows[p], bit, sampleBits), top);
        if (bytesPerPixel == 4) out[3] = 255;
    }
}
