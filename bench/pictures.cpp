/*
 * Draws the synthetic pictures the benchmark stores and loads. Each pixel follows from its
 * position, the picture's size and a seed, through sine waves and an integer hash, so there is no
 * random state and the same arguments repeat the same picture. The photo is also the source of the
 * palette and grey pictures, which reduce its RGB samples to one byte. The document page differs:
 * it draws rectangles into a packed 1-bit buffer.
 */
#include "pictures.h"

#include <cmath>

namespace bench {
namespace {

// Multiplies and shifts spread nearby coordinates over all 32 bits; unsigned overflow is part of
// the mixing.
uint32_t hash(uint32_t x, uint32_t y, uint32_t z) {
    uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ z * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    return h ^ (h >> 15);
}

uint8_t clamp(int v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

Picture blank(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits) {
    Picture p;
    p.Width = width;
    p.Height = height;
    p.Samples = samples;
    p.Bits = bits;
    // rowBytes depends on the fields set above, so this must come last. Zero is black in RGB and
    // grey, and blank paper on a 1-bit page.
    p.Pixels.assign(p.rowBytes() * height, 0);
    return p;
}

// Sample c of the photo at (x, y), before noise: a few slow waves per channel.
int smooth(uint32_t x, uint32_t y, uint32_t c, uint32_t seed, uint32_t width) {
    // Both axes are divided by the width, so the waves keep their proportions on pages that are
    // not square.
    const double u = double(x) / width, v = double(y) / width;
    const double phase = seed * 0.7 + c * 2.1;
    // The amplitudes add up to 110, so the result stays within 18..238.
    return int(128 + 70 * std::sin(5.1 * u + 3.3 * v + phase) +
               40 * std::cos(2.3 * u - 7.9 * v * (1 + 0.2 * c) + phase));
}

}  // namespace

// The noise is -2..2, since hash % 5 is made signed before 2 is taken off. The low bits then vary
// from pixel to pixel while the larger shapes stay smooth.
Picture photoPicture(uint32_t width, uint32_t height, uint32_t seed) {
    Picture p = blank(width, height, 3, 8);
    uint8_t* out = p.Pixels.data();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                *out++ = clamp(smooth(x, y, c, seed, width) + int(hash(x, y, c + seed) % 5) - 2);
    return p;
}

Picture noisyPicture(uint32_t width, uint32_t height, uint32_t seed) {
    Picture p = blank(width, height, 3, 8);
    uint8_t* out = p.Pixels.data();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // One hash supplies three 5-bit numbers. Their sum of 0..93 less 46 gives -46..47,
                // which can push the waves past either end, so the clamp matters here.
                const uint32_t h = hash(x, y, c + 16 + seed);
                // Sum of three uniforms: a bell-shaped noise of about +-24.
                const int noise = int(h & 31) + int((h >> 5) & 31) + int((h >> 10) & 31) - 46;
                *out++ = clamp(smooth(x, y, c, seed, width) + noise);
            }
    return p;
}

Picture flatPicture(uint32_t width, uint32_t height) {
    Picture p = blank(width, height, 3, 8);
    // The + 1 keeps a cell from being zero wide on tiny pictures and limits the grid to 7 by 5: at
    // width 4000 a cell is 572 wide, and 7 * 572 covers 4004.
    const uint32_t cellW = width / 7 + 1, cellH = height / 5 + 1;
    uint8_t* out = p.Pixels.data();
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t cell = hash(x / cellW, y / cellH, 99) % 6;
            const bool edge = x % cellW < 3 || y % cellH < 3;
            // Cells are one flat colour with a 3-pixel line at their left and top. Cell colour 5
            // adds a step every 64 columns; its blue starts at 200 + 60 = 260 and wraps to 4.
            for (uint32_t c = 0; c < 3; ++c)
                *out++ = edge ? 20 : uint8_t(cell * 40 + c * 30 + (cell == 5 ? x / 64 : 0));
        }
    return p;
}

Picture palettePicture(uint32_t width, uint32_t height) {
    const Picture rgb = photoPicture(width, height, 3);
    Picture p = blank(width, height, 1, 8);
    for (size_t i = 0; i < p.Pixels.size(); ++i) {
        const uint8_t* s = &rgb.Pixels[3 * i];
        // Packs 3 bits of red, 3 of green and 2 of blue. (200, 100, 50) gives 192 | 12 | 0 = 204,
        // which the map below turns back into about (218, 109, 0).
        p.Pixels[i] = uint8_t((s[0] & 0xE0) | ((s[1] >> 3) & 0x1C) | (s[2] >> 6));
    }
    p.ColourMap.resize(3 * 256);
    for (uint32_t i = 0; i < 256; ++i) {
        // Scales the 3-bit level to 0..255, then times 257 repeats the byte in both halves: 255
        // becomes 65535. Taking the high byte later gives the same 8-bit level back.
        p.ColourMap[i] = uint16_t(((i >> 5) * 255 / 7) * 257);
        p.ColourMap[256 + i] = uint16_t((((i >> 2) & 7) * 255 / 7) * 257);
        p.ColourMap[512 + i] = uint16_t(((i & 3) * 255 / 3) * 257);
    }
    return p;
}

Picture greyPicture(uint32_t width, uint32_t height) {
    const Picture rgb = photoPicture(width, height, 5);
    Picture p = blank(width, height, 1, 8);
    for (size_t i = 0; i < p.Pixels.size(); ++i) {
        const uint8_t* s = &rgb.Pixels[3 * i];
        // The weights add up to 256, so the shift is an exact division for white (255 stays 255)
        // and no clamp is needed.
        p.Pixels[i] = uint8_t((77 * s[0] + 150 * s[1] + 29 * s[2]) >> 8);
    }
    return p;
}

Picture documentPage(uint32_t width, uint32_t height) {
    Picture p = blank(width, height, 1, 1);
    const size_t stride = p.rowBytes();
    // Fills a rectangle that excludes x1 and y1, clipped at the page's right and bottom. Bits run
    // from the high end: x = 10 sets 0x20 in byte 1. OR lets strokes overlap.
    auto fill = [&](uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
        for (uint32_t y = y0; y < y1 && y < height; ++y)
            for (uint32_t x = x0; x < x1 && x < width; ++x)
                p.Pixels[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    };
    // Margins of about an inch at 300 dpi, scaled with the page.
    const uint32_t margin = width / 12, line = width / 41 + 2, glyph = line * 3 / 5;
    const uint32_t right = width - margin, bottom = height - margin;
    uint32_t y = margin;
    for (uint32_t n = 0; y + line < bottom; ++n, y += line) {
        if (n % 23 == 0) {  // a rule across the text block
            fill(margin, y + line / 2, right, y + line / 2 + 3);
            continue;
        }
        if (n % 31 == 7) {  // a framed box of a few lines
            const uint32_t boxBottom = y + 4 * line < bottom ? y + 4 * line : bottom;
            fill(margin, y, right, y + 2);
            fill(margin, boxBottom - 2, right, boxBottom);
            fill(margin, y, margin + 2, boxBottom);
            fill(right - 2, y, right, boxBottom);
            // The loop's own step still adds a line after this, which leaves a gap under the box.
            y = boxBottom;
            continue;
        }
        // Words of glyphs made of stems, bars and bowls' sides.
        uint32_t x = margin + (n % 9 == 1 ? 4 * glyph : 0);
        // In every run of nine lines one stops halfway and another is indented, like the end and
        // start of a paragraph.
        const uint32_t lineEnd = n % 9 == 8 ? margin + (right - margin) / 2 : right;
        while (x + glyph < lineEnd) {
            const uint32_t letters = 2 + hash(x, y, 1) % 8;
            for (uint32_t l = 0; l < letters && x + glyph < lineEnd; ++l) {
                // The hash of the position picks the strokes, one bit for each choice. With a
                // glyph of 37, the letter is 24 wide with strokes of 5, and the next starts 34
                // further on.
                const uint32_t h = hash(x, y, 2), w = glyph * 2 / 3, stroke = glyph / 8 + 1;
                // An odd hash gives a tall stem; otherwise the letter starts a third lower.
                const uint32_t top = y + (h & 1 ? 0 : glyph / 3);
                fill(x, top, x + stroke, y + glyph);  // stem
                if (h & 2) fill(x + w - stroke, y + glyph / 3, x + w, y + glyph);
                if (h & 4) fill(x, y + glyph / 3, x + w, y + glyph / 3 + stroke);
                if (h & 8) fill(x, y + glyph - stroke, x + w, y + glyph);
                x += w + stroke * 2;
            }
            x += glyph;  // space between words
        }
    }
    return p;
}

}  // namespace bench
