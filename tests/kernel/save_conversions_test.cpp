// The save conversions: rows of every depth pair in the layouts the save
// driver writes, their palettes, and clean failure when memory runs out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "../support/fault_sweep.h"
#include "kernel_test_util.h"

namespace {

// The components are ints so that differences can go negative and -1 can stand for no colour.
struct Rgb {
    int r, g, b;
};

// What one conversion delivered.
struct Converted {
    // Rows and palettes are copies, because convert ends the conversion before it returns and the
    // tests look at them afterwards. After a failed start, result is the only field that carries
    // an answer.
    int32_t result = 0;
    BitmapDescriptor row{};
    std::vector<std::vector<uint8_t>> rows;
    std::vector<PaletteEntry> palette;  // the row descriptor's palette object
    // Filled just when the start succeeds, so check result before reading it.
    PaletteEntry infoPalette[256];
    int32_t grey = 0;  // kernelIsGrayscale of the row descriptor
};

// Runs one whole conversion: start, every row in order, end. The end call and the leak check also
// run when the start fails, so each test that calls this checks cleanup as well. The caller's
// flags are left alone, since the start step works on a copy.
Converted convert(BitmapDescriptor* bitmap, int32_t bits, uint32_t flags) {
    Converted out;
    int32_t before = kernelTestLiveBlocks();
    BitmapDescriptor rowDescriptor;
    uint8_t* buffer = nullptr;
    ConversionInfo info;
    uint32_t saveFlags = flags;
    out.result = kernelSaveStart(bitmap, &rowDescriptor, bits, &saveFlags, &buffer, 1, 0, 0, &info);
    if (out.result >= 1) {
        // This copies the descriptor, not the palette object it refers to. The entries are
        // therefore copied separately below, while that object still exists.
        out.row = rowDescriptor;
        std::memcpy(out.infoPalette, info.Palette, sizeof info.Palette);
        int32_t count = 0;
        const PaletteEntry* entries = kernelPaletteEntries(rowDescriptor.Palette, &count);
        if (entries) out.palette.assign(entries, entries + count);
        out.grey = kernelIsGrayscale(&rowDescriptor);
        // Width times depth is computed in 64 bits and rounded up to whole bytes: 23 pixels at 3
        // bits are 69 bits, so 9 bytes. The line's alignment padding is left out of the stored
        // rows.
        uint32_t bytes = uint32_t((int64_t(bitmap->Width) * bits + 7) / 8);
        for (int32_t y = 0; y < bitmap->Height; ++y) {
            // A stale buffer must not show through.
            std::memset(buffer, 0xA5, rowDescriptor.BytesPerLine);
            // EXPECT is used because ASSERT cannot appear in a function that returns a value. A
            // failing row is reported and the loop goes on to the end call.
            EXPECT_EQ(kernelSaveRow(bitmap, &rowDescriptor, buffer, y, 1, saveFlags, 0, 0, &info),
                      1);
            out.rows.emplace_back(buffer, buffer + bytes);
        }
    }
    // The end call gets the buffer's address and must leave the pointer null, also when the start
    // failed.
    kernelSaveEnd(bitmap, &rowDescriptor, &saveFlags, &buffer, &info);
    EXPECT_EQ(buffer, nullptr);
    // The count was taken before the start, so it matches only if the state, row buffer and
    // palette are all released.
    EXPECT_EQ(kernelTestLiveBlocks(), before) << "conversion leaked";
    return out;
}

// Colour of delivered pixel x, read by the layout rules of the save driver.
Rgb delivered(const Converted& c, int32_t x, int32_t y, uint32_t flags) {
    // The flags passed in must be the ones the conversion was asked for, because the row's bytes
    // alone do not tell grey from colour at 16 bits or the byte order at 24 and 32.
    const uint8_t* row = c.rows[size_t(y)].data();
    int32_t bits = c.row.BitsPerPixel;
    if (bits <= 8) {
        uint32_t index = kt::refGet(row, x, bits);
        // An index past the palette gives a colour no bitmap can contain, so it cannot be mistaken
        // for an exact match: even against black the distance is 3.
        if (index >= c.palette.size()) return {-1, -1, -1};
        const PaletteEntry& e = c.palette[index];
        return {e.Red, e.Green, e.Blue};
    }
    if (bits == 12) {
        // Dropping the low four bits brings the level to the 0 to 255 scale of the other depths:
        // 0xFFF becomes 255.
        int v = int(kt::refGet(row, x, 12)) >> 4;
        return {v, v, v};
    }
    if (bits == 16) {
        uint32_t v = kt::refGet(row, x, 16);
        if (flags & SAVE_GRAY_LEVELS) return {int(v >> 8), int(v >> 8), int(v >> 8)};
        // The top three bits are repeated at the bottom so that 31 reaches 255 and not 248; 16
        // becomes 132.
        auto five = [](uint32_t c5) { return int((c5 << 3) | (c5 >> 2)); };
        return {five((v >> 10) & 31), five((v >> 5) & 31), five(v & 31)};
    }
    const uint8_t* p = row + x * (bits / 8);
    if (flags & SAVE_TRUE_COLOR) return {p[2], p[1], p[0]};
    return {p[0], p[1], p[2]};
}

// Source bitmaps: every pixel's colour given by a function of x and y.
using ColourAt = std::function<Rgb(int32_t, int32_t)>;

// Colours come in runs of three pixels, and each row starts one colour further on: row 0 begins
// with red, row 1 with 0, 128, 255. Both x and y must be non-negative, as the sum indexes the
// table.
Rgb fourColours(int32_t x, int32_t y) {
    static const Rgb colours[4] = {{255, 0, 0}, {0, 128, 255}, {250, 250, 250}, {10, 20, 30}};
    return colours[(x / 3 + y) % 4];
}

// The three components step at different rates, so neighbouring pixels differ widely and a swapped
// channel or shifted pixel is noticed: x = 1, y = 0 gives 37, 5, 40.
Rgb manyColours(int32_t x, int32_t y) {
    return {(x * 37 + y * 11) % 256, (x * 5 + y * 23) % 256, (x * y * 7 + 40) % 256};
}

Rgb greyRamp(int32_t x, int32_t y) {
    int v = (x * 16 + y * 5) % 256;
    return {v, v, v};
}

// Writes the pixels in the kernel's own layouts. At 16 bits they are always 5-5-5 with red highest
// and the order argument affects just the descriptor; at 24 and 32 bits order 1 puts blue first
// and other values put red first.
void makeColourBitmap(BitmapDescriptor* bitmap, int32_t w, int32_t h, int32_t bits, int32_t order,
                      const ColourAt& colour) {
    kernelInitBitmap(bitmap, w, h, bits);
    ASSERT_EQ(kernelAllocBitmap(bitmap, 1), SUCCESS);
    bitmap->ColorOrder = order;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = kernelBitmapRow(bitmap, y);
        for (int32_t x = 0; x < w; ++x) {
            Rgb c = colour(x, y);
            if (bits == 16) {
                // The low three bits of each component are lost here, so tests on 16-bit sources
                // must expect the reduced colour and not the one the function returned.
                kt::refSet(row, x, 16, uint32_t((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3)));
                continue;
            }
            uint8_t* p = row + x * (bits / 8);
            p[0] = uint8_t(order == 1 ? c.b : c.r);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(order == 1 ? c.r : c.b);
            // The alpha byte varies with the position, so a test can tell a carried alpha from a
            // constant one.
            if (bits == 32) p[3] = uint8_t(x + y);
        }
    }
}

// A palette bitmap: `colors` entries, pixel index = index(x, y).
void makeIndexedBitmap(BitmapDescriptor* bitmap, int32_t w, int32_t h, int32_t bits, int32_t colors,
                       const std::function<uint32_t(int32_t, int32_t)>& index) {
    kernelInitBitmap(bitmap, w, h, bits);
    ASSERT_EQ(kernelAllocBitmap(bitmap, 1), SUCCESS);
    std::vector<PaletteEntry> palette(static_cast<size_t>(colors));
    for (int32_t i = 0; i < colors; ++i) {
        Rgb c = manyColours(i, i / 3);
        // Tests take the expected colours from the bitmap through paletteColour, not from
        // manyColours, so they do not depend on the order in which the fields are filled here.
        palette[size_t(i)] = PaletteEntry{uint8_t(c.b), uint8_t(c.g), uint8_t(c.r), 0};
    }
    bitmap->Palette = kernelCreatePalette(palette.data(), colors);
    bitmap->Colors = colors;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            kt::refSet(kernelBitmapRow(bitmap, y), x, bits, index(x, y));
}

// The index must lie below the palette's entry count. The callers pass the same index function
// that filled the bitmap.
Rgb paletteColour(const BitmapDescriptor* bitmap, uint32_t index) {
    int32_t count = 0;
    const PaletteEntry* e = kernelPaletteEntries(bitmap->Palette, &count);
    return {e[index].Red, e[index].Green, e[index].Blue};
}

// The three component errors are added, so tolerances are for the sum: cutting to five bits and
// expanding again costs at most 7 per component, which gives the 21 used for 5-5-5 rows.
int distance(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// Colour sources saved at every depth: delivered colours match the source as
// closely as the target layout allows.
TEST(KernelSaveConversion, ColourSourcesReachEveryDepth) {
    // Each case names a source layout, a target and how far a pixel may be off. Zero tolerance is
    // demanded where the target can hold the colour exactly; the quantised cases get room
    // according to their palette's size.
    struct Case {
        int32_t sourceBits, order, targetBits;
        uint32_t flags;
        ColourAt colour;
        int tolerance;  // largest summed component error per pixel
        // 0 means the target has no palette, and the test then requires the descriptor to have
        // none.
        int32_t colorsAtMost;
    } cases[] = {
        {24, 0, 24, 0, manyColours, 0, 0},
        {24, 1, 24, SAVE_RGB_ORDER, manyColours, 0, 0},   // kernel order to red first
        {24, 0, 24, SAVE_TRUE_COLOR, manyColours, 0, 0},  // CMYK/YCbCr rows: blue first
        {24, 1, 24, SAVE_TRUE_COLOR | SAVE_RGB_ORDER, manyColours, 0, 0},
        {32, 0, 32, 0, manyColours, 0, 0},
        {32, 1, 32, SAVE_TRUE_COLOR, manyColours, 0, 0},
        {24, 1, 32, 0, manyColours, 0, 0},
        {32, 1, 24, 0, manyColours, 0, 0},
        {24, 0, 16, SAVE_TRUE_COLOR, manyColours, 21, 0},  // 5-5-5
        {16, 1, 24, 0, manyColours, 21, 0},
        {16, 1, 16, SAVE_TRUE_COLOR, manyColours, 21, 0},
        {24, 0, 8, 0, fourColours, 0, 4},  // few colours: exact palette
        {24, 1, 4, 0, fourColours, 0, 4},
        {32, 0, 2, 0, fourColours, 0, 4},
        {16, 1, 3, 0, fourColours, 21, 4},
        {24, 0, 8, 0, manyColours, 60, 256},  // quantised
        {24, 0, 4, 0, manyColours, 200, 16},
        {24, 0, 12, 0, greyRamp, 3, 0},  // 12 bits are grey
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceBits << "/" << c.order << " -> " << c.targetBits
                                        << " flags " << std::hex << c.flags);
        BitmapDescriptor bitmap;
        makeColourBitmap(&bitmap, 23, 9, c.sourceBits, c.order, c.colour);
        kt::BitmapGuard guard{&bitmap};
        Converted out = convert(&bitmap, c.targetBits, c.flags);
        ASSERT_EQ(out.result, 1);
        EXPECT_EQ(out.row.Width, 23);
        EXPECT_EQ(out.row.Height, 9);
        EXPECT_EQ(out.row.BitsPerPixel, c.targetBits);
        // Lines are padded to a multiple of four bytes: 23 pixels at 3 bits are 69 bits, (69 + 31)
        // / 32 = 3 words, so 12 bytes.
        EXPECT_EQ(out.row.BytesPerLine, ((23u * uint32_t(c.targetBits) + 31) / 32) * 4);
        if (c.colorsAtMost) {
            EXPECT_GE(out.row.Colors, 1);
            EXPECT_LE(out.row.Colors, c.colorsAtMost);
            // This must stop the test on a mismatch, since the loop below relies on the size when
            // it compares the descriptor's palette with the copy in the info structure.
            ASSERT_EQ(int32_t(out.palette.size()), out.row.Colors);
            for (size_t i = 0; i < out.palette.size(); ++i)
                EXPECT_EQ(std::memcmp(&out.palette[i], &out.infoPalette[i], 4), 0);
        } else {
            EXPECT_EQ(out.row.Palette, 0u);
        }
        long total = 0;
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 23; ++x) {
                Rgb expected = c.colour(x, y);
                // A 16-bit source has already lost its low bits, so the expected colour is the
                // stored one expanded again: 200 is stored as 25 and reads back as 206.
                if (c.sourceBits == 16) {
                    auto five = [](int v) { return (v & 0xF8) | (v >> 5); };
                    expected = {five(expected.r), five(expected.g), five(expected.b)};
                }
                int d = distance(delivered(out, x, y, c.flags), expected);
                EXPECT_LE(d, c.tolerance) << "pixel " << x << "," << y;
                total += d;
            }
        // Single pixels may be off by 60, but the mean over the 207 pixels must stay below 12, so
        // a palette that is poor everywhere fails even if no pixel passes its own limit.
        if (c.targetBits == 8 && c.colorsAtMost == 256) {
            EXPECT_LT(total / (23 * 9), 12);
        }
        if (c.targetBits == 32) {
            // Row 2 is checked because its source alpha is x + 2. A 24-bit source has no alpha,
            // and its rows must deliver 255.
            for (int32_t x = 0; x < 23; ++x)
                EXPECT_EQ(out.rows[2][size_t(x) * 4 + 3], c.sourceBits == 32 ? x + 2 : 255);
        }
    }
}

TEST(KernelSaveConversion, QuantisingIsDeterministic) {
    BitmapDescriptor bitmap;
    makeColourBitmap(&bitmap, 40, 30, 24, 0, manyColours);
    kt::BitmapGuard guard{&bitmap};
    // Both runs read the same unchanged bitmap, so a difference can come only from the conversion
    // itself, such as state left over from the first run.
    Converted a = convert(&bitmap, 8, 0), b = convert(&bitmap, 8, 0);
    ASSERT_EQ(a.result, 1);
    EXPECT_EQ(a.rows, b.rows);
    // Equal sizes must be certain before the memcmp, which reads the first palette's length from
    // both.
    ASSERT_EQ(a.palette.size(), b.palette.size());
    EXPECT_EQ(std::memcmp(a.palette.data(), b.palette.data(), a.palette.size() * 4), 0);
    EXPECT_GT(a.palette.size(), 200u);  // many colours use most of the palette
}

TEST(KernelSaveConversion, OneBitIsBlackAndWhiteByLuminance) {
    BitmapDescriptor bitmap;
    makeColourBitmap(&bitmap, 12, 4, 24, 1, fourColours);
    kt::BitmapGuard guard{&bitmap};
    Converted out = convert(&bitmap, 1, 0);
    ASSERT_EQ(out.result, 1);
    ASSERT_EQ(out.palette.size(), 2u);
    EXPECT_EQ(out.palette[0].Red, 0);  // entry 0 black: the page reads BlackIsZero
    EXPECT_EQ(out.palette[1].Green, 255);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 12; ++x) {
            // The four colours have luminances 76, 104, 250 and 18, so just the third lies above
            // the threshold of 128 and must come out as 1.
            Rgb c = fourColours(x, y);
            uint32_t bright = (299 * c.r + 587 * c.g + 114 * c.b) / 1000 >= 128;
            EXPECT_EQ(kt::refGet(out.rows[size_t(y)].data(), x, 1), bright) << x << "," << y;
        }
    // Twelve pixels fill the first byte and the upper half of the second, as the first pixel is
    // the highest bit. The lower half must be cleared, although the buffer held 0xA5 before.
    EXPECT_EQ(out.rows[0][1] & 0x0F, 0) << "bits past the width are 0";
}

TEST(KernelSaveConversion, PaletteSources) {
    // The cases turn on the number of indices in use, not on the palette's size. A 256-entry
    // bitmap that uses 16 of them still fits 4 bits unchanged, while 40 indices cannot fit 16
    // entries and have to be quantised.
    struct Case {
        int32_t sourceBits, colors, targetBits;
        uint32_t indices;  // distinct indices in use
        bool samePalette;  // indices and palette pass unchanged
    } cases[] = {
        {8, 256, 8, 256, true}, {4, 16, 8, 16, true},    {1, 2, 1, 2, true},
        {2, 4, 5, 4, true},     {8, 256, 4, 16, true},  // only 16 indices used: kept
        {8, 256, 4, 40, false}, {8, 200, 6, 200, false}, {8, 256, 24, 256, false},
        {5, 32, 16, 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.sourceBits << " -> " << c.targetBits << " using " << c.indices);
        BitmapDescriptor bitmap;
        // The pattern steps by 7 along a row and by 3 between rows and wraps at c.indices, so no
        // index reaches that number. It is kept as a function because the checks below recompute
        // the source index from it.
        auto index = [&](int32_t x, int32_t y) { return uint32_t(x * 7 + y * 3) % c.indices; };
        makeIndexedBitmap(&bitmap, 31, 17, c.sourceBits, c.colors, index);
        kt::BitmapGuard guard{&bitmap};
        // The 16-bit case asks for colour rows, so delivered must be given the same flag below or
        // it would read the pixel with the wrong layout.
        Converted out = convert(&bitmap, c.targetBits, c.targetBits == 16 ? SAVE_TRUE_COLOR : 0);
        ASSERT_EQ(out.result, 1);
        long total = 0;
        for (int32_t y = 0; y < 17; ++y)
            for (int32_t x = 0; x < 31; ++x) {
                Rgb source = paletteColour(&bitmap, index(x, y));
                int d = distance(delivered(out, x, y, c.targetBits == 16 ? SAVE_TRUE_COLOR : 0),
                                 source);
                total += d;
                if (c.samePalette) {
                    // Equal colours alone would also pass with a reordered palette, so the index
                    // is compared as well.
                    ASSERT_EQ(kt::refGet(out.rows[size_t(y)].data(), x, c.targetBits), index(x, y));
                    ASSERT_EQ(d, 0);
                } else if (c.targetBits >= 16) {
                    ASSERT_LE(d, c.targetBits == 16 ? 21 : 0);
                }
            }
        // Quantised pixels have no limit of their own here. The palette must fit the depth, at
        // most 64 entries for 6 bits, and the mean error over the 527 pixels must stay below 80.
        if (!c.samePalette && c.targetBits <= 8) {
            EXPECT_LE(out.palette.size(), size_t(1) << c.targetBits);
            EXPECT_LT(total / (31 * 17), 80) << "mean error of the quantised palette";
        }
    }
}

TEST(KernelSaveConversion, GreyBitmaps) {
    // A 16-bit grey bitmap (ColorOrder 2) with samples up to 0xFFFF.
    BitmapDescriptor grey16;
    kernelInitBitmap(&grey16, 9, 3, 16);
    ASSERT_EQ(kernelAllocBitmap(&grey16, 1), SUCCESS);
    kt::BitmapGuard guard16{&grey16};
    grey16.ColorOrder = 2;
    // Levels step by 8000 along the row, from 0 up to 64034 at x = 8, y = 2. The small step per
    // row makes a row taken from the wrong y visible in the exact comparison at 16 bits.
    auto sample = [](int32_t x, int32_t y) { return uint32_t(x * 8000 + y * 17); };
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 9; ++x)
            kt::refSet(kernelBitmapRow(&grey16, y), x, 16, sample(x, y));

    // Saved at 16 bits with grey levels: the samples as they are.
    Converted same = convert(&grey16, 16, SAVE_GRAY_LEVELS);
    ASSERT_EQ(same.result, 1);
    EXPECT_EQ(same.row.ColorOrder, 2);
    // Row 1 is used because its samples have non-zero low bytes, so a trip through 8 bits would
    // show.
    for (int32_t x = 0; x < 9; ++x) EXPECT_EQ(kt::refGet(same.rows[1].data(), x, 16), sample(x, 1));

    // At 8 bits: a 256-entry grey ramp that the grey test recognises, index = level.
    Converted eight = convert(&grey16, 8, SAVE_GRAY_LEVELS);
    ASSERT_EQ(eight.result, 1);
    EXPECT_EQ(eight.grey, 1);
    EXPECT_EQ(eight.palette.size(), 256u);
    // One 8-bit level is 65535 / 255 = 257 units. A tolerance just over one half accepts the
    // nearest level and no other: 8034 / 257 = 31.26 must give 31.
    for (int32_t x = 0; x < 9; ++x)
        EXPECT_NEAR(double(eight.rows[2][size_t(x)]), sample(x, 2) / 257.0, 0.51);

    // At 4 bits: a 16-step ramp 0, 17, ..., 255.
    Converted four = convert(&grey16, 4, SAVE_GRAY_LEVELS);
    ASSERT_EQ(four.result, 1);
    ASSERT_EQ(four.palette.size(), 16u);
    EXPECT_EQ(four.palette[1].Red, 17);
    // The sample is 64000, which is 14.65 steps of the 15 and must round up; cutting it off would
    // give 14.
    EXPECT_EQ(kt::refGet(four.rows[0].data(), 8, 4), 15u);

    // At 12 bits: the top 12 bits.
    Converted twelve = convert(&grey16, 12, SAVE_GRAY_LEVELS);
    ASSERT_EQ(twelve.result, 1);
    // A full step is allowed because taking the top bits and scaling with rounding differ
    // slightly: 64000 gives 4000 one way and 3999 the other.
    for (int32_t x = 0; x < 9; ++x)
        EXPECT_NEAR(double(kt::refGet(twelve.rows[0].data(), x, 12)), sample(x, 0) / 16.0, 1.0);

    // As colour (an RGB save of a grey bitmap): red = green = blue.
    Converted rgb = convert(&grey16, 24, SAVE_GRAY_LEVELS);
    ASSERT_EQ(rgb.result, 1);
    // Pixel 4 starts at byte 12, so this compares its first and third bytes. Its level is 32000 /
    // 257 = 124.51, and the tolerance leaves 125 as the one accepted value.
    EXPECT_EQ(rgb.rows[0][3 * 4], rgb.rows[0][3 * 4 + 2]);
    EXPECT_NEAR(double(rgb.rows[0][3 * 4]), sample(4, 0) / 257.0, 0.51);

    // Only the bits up to HighBit carry the level when the depth changes.
    grey16.HighBit = 11;
    // The new samples reach 4088, just inside the 0 to 4095 that 12 level bits allow. The other
    // rows keep their old, larger samples, so only row 0 is checked.
    for (int32_t x = 0; x < 9; ++x)
        kt::refSet(kernelBitmapRow(&grey16, 0), x, 16, uint32_t(x * 511));
    Converted window = convert(&grey16, 8, SAVE_GRAY_LEVELS);
    ASSERT_EQ(window.result, 1);
    // 8 * 511 = 4088 scales to 254.56 and rounds to 255. If HighBit were ignored, the same sample
    // would come out near 16.
    EXPECT_EQ(window.rows[0][8], (255 * 8 * 511 + 2047) / 4095);  // rounded
    EXPECT_EQ(window.rows[0][0], 0);
}

TEST(KernelSaveConversion, TwelveBitRows) {
    // Samples 0x123, 0x456, 0x789 in the kernel's pairs come out in the same
    // pairs, which the save driver repacks for the file.
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 3, 2, 12);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    // The first sample puts its low eight bits in byte 0 and its top four in the low half of byte
    // 1. The second has its low four bits in the upper half of byte 1 and the rest in byte 2. The
    // third starts a new pair and leaves the upper half of byte 4 at 0.
    const uint8_t packed[5] = {0x23, 0x61, 0x45, 0x89, 0x07};
    std::memcpy(kernelBitmapRow(&bitmap, 1), packed, 5);
    Converted same = convert(&bitmap, 12, 0);
    ASSERT_EQ(same.result, 1);
    EXPECT_EQ(same.rows[1], std::vector<uint8_t>(packed, packed + 5));

    // Widened to 16-bit grey: 0x123 becomes 0x1231.
    Converted wide = convert(&bitmap, 16, SAVE_GRAY_LEVELS);
    ASSERT_EQ(wide.result, 1);
    // The top four bits are repeated at the bottom, so full scale stays full scale. Pixel 2, which
    // has no partner in its pair, is checked too: 0x789 becomes 0x7897.
    EXPECT_EQ(kt::refGet(wide.rows[1].data(), 0, 16), 0x1231u);
    EXPECT_EQ(kt::refGet(wide.rows[1].data(), 2, 16), 0x7897u);

    // From 24-bit colour: the grey level in 12 bits.
    BitmapDescriptor colour;
    makeColourBitmap(&colour, 3, 1, 24, 0, [](int32_t x, int32_t) {
        return x == 0 ? Rgb{255, 255, 255} : (x == 1 ? Rgb{0, 0, 0} : Rgb{255, 0, 0});
    });
    kt::BitmapGuard colourGuard{&colour};
    Converted grey = convert(&colour, 12, 0);
    ASSERT_EQ(grey.result, 1);
    EXPECT_EQ(kt::refGet(grey.rows[0].data(), 0, 12), 4095u);
    EXPECT_EQ(kt::refGet(grey.rows[0].data(), 1, 12), 0u);
    // Pure red counts for 0.299 of full scale, about 1224 of 4095. The margin of 2 leaves room for
    // rounding on the way.
    EXPECT_NEAR(double(kt::refGet(grey.rows[0].data(), 2, 12)), 0.299 * 4095, 2.0);
}

TEST(KernelSaveConversion, RefusesBadRequests) {
    BitmapDescriptor bitmap;
    makeColourBitmap(&bitmap, 4, 4, 24, 0, fourColours);
    kt::BitmapGuard guard{&bitmap};
    // convert also makes the end call after these refusals and checks that nothing stays
    // allocated.
    EXPECT_EQ(convert(&bitmap, 9, 0).result, ERROR_BITS_PER_PIXEL);
    EXPECT_EQ(convert(&bitmap, 0, 0).result, ERROR_BITS_PER_PIXEL);
    BitmapDescriptor empty;
    kernelInitBitmap(&empty, 4, 4, 24);  // no pixel memory
    // Any result below 1 counts as a refusal here; the test does not fix which error a bitmap
    // without pixels gives.
    EXPECT_LT(convert(&empty, 24, 0).result, 1);

    // A row outside the bitmap fails; the conversion still ends cleanly.
    int32_t before = kernelTestLiveBlocks();
    // The steps are written out here because convert asks just for rows that exist and frees the
    // buffer in one way only.
    BitmapDescriptor rowDescriptor;
    uint8_t* buffer = nullptr;
    ConversionInfo info;
    uint32_t flags = 0;
    ASSERT_EQ(kernelSaveStart(&bitmap, &rowDescriptor, 8, &flags, &buffer, 1, 0, 0, &info), 1);
    // The bitmap has four rows, so 4 is the first row past the end and -1 the last before the
    // start.
    EXPECT_NE(kernelSaveRow(&bitmap, &rowDescriptor, buffer, 4, 1, flags, 0, 0, &info), 1);
    EXPECT_NE(kernelSaveRow(&bitmap, &rowDescriptor, buffer, -1, 1, flags, 0, 0, &info), 1);
    // The Modified Huffman path frees the row buffer itself and ends with none.
    kernelFree(buffer);
    buffer = nullptr;
    // With a null buffer the end call has to release the rest of the conversion without touching
    // the block freed above.
    kernelSaveEnd(&bitmap, &rowDescriptor, &flags, &buffer, &info);
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

// Every allocation of a conversion's start fails in turn: the result is
// ERROR_NO_MEMORY, the end call is still safe, and nothing leaks.
TEST(KernelSaveConversion, FailedAllocationsLeakNothing) {
    struct Case {
        int32_t sourceBits, targetBits;
        // An empty function selects the palette bitmap, which is always built with 8 bits and 256
        // entries, so such a case must give 8 as its source depth.
        ColourAt colour;
    } cases[] = {{24, 4, manyColours},
                 {24, 8, fourColours},
                 {24, 24, manyColours},
                 {8, 4, nullptr},
                 {16, 16, manyColours}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceBits << " -> " << c.targetBits);
        // The bitmap is built before the sweep starts, so the allocations made to fail are those
        // of the conversion and not of its source.
        BitmapDescriptor bitmap;
        if (c.colour)
            makeColourBitmap(&bitmap, 20, 6, c.sourceBits, 0, c.colour);
        else
            makeIndexedBitmap(&bitmap, 20, 6, 8, 256,
                              [](int32_t x, int32_t y) { return uint32_t(x * 11 + y) % 256; });
        kt::BitmapGuard guard{&bitmap};
        // The sweep sees just the result code. The leak check and the end call after a failure
        // come from convert, which runs again for each failed allocation, so a leak is reported
        // for the run that caused it.
        const int32_t allocations = faults::failEachInTurn(
            KERNEL_FAULT_ALLOC, [&] { return convert(&bitmap, c.targetBits, 0).result; },
            {ERROR_NO_MEMORY});
        EXPECT_GE(allocations, 2);  // at least the state and the row buffer
    }
}

}  // namespace
