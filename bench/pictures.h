// Deterministic test pictures: the same pixels on every run, so both readers
// and both writers always see identical input.
#ifndef BENCH_PICTURES_H
#define BENCH_PICTURES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Packed pixel rows, TIFF order: samples interleaved, rows padded to a byte.
struct Picture {
    uint32_t Width = 0;
    uint32_t Height = 0;
    uint16_t Samples = 1;
    uint16_t Bits = 8;
    std::vector<uint8_t> Pixels;
    std::vector<uint16_t> ColourMap;  // 3 * 256 entries for palette pictures

    size_t rowBytes() const { return (size_t(Width) * Samples * Bits + 7) / 8; }
    const uint8_t* row(uint32_t y) const { return Pixels.data() + y * rowBytes(); }
    bool palette() const { return !ColourMap.empty(); }
};

// Smooth gradients with mild noise, like a photograph of a clean scene.
Picture photoPicture(uint32_t width, uint32_t height, uint32_t seed);
// Strong per-sample noise over the photo, like a high-ISO camera frame.
Picture noisyPicture(uint32_t width, uint32_t height, uint32_t seed);
// Large areas of one colour with sharp edges, like a diagram or screenshot.
Picture flatPicture(uint32_t width, uint32_t height);
// The photo reduced to 3-3-2 palette indices, with that colour map.
Picture palettePicture(uint32_t width, uint32_t height);
// The photo's luminance as 8-bit grey.
Picture greyPicture(uint32_t width, uint32_t height);
// A bilevel document page (1 = black): white margins, lines of text-like
// strokes, horizontal rules and a framed box.
Picture documentPage(uint32_t width, uint32_t height);

}  // namespace bench

#endif
