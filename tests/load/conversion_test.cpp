// Row conversions of the load path: extra samples, signed samples, CMYK,
// CIELab, YCbCr at every subsampling, and plane interleaving.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/load/load.h"
#include "filter/pixels/pixels.h"

namespace {

using Bytes = std::vector<uint8_t>;

TiffDirectory yccDirectory(int32_t width, int32_t h, int32_t v) {
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.StripWidth = width;
    d.YCbCrSubsamplingH = h;
    d.YCbCrSubsamplingV = v;
    const uint32_t rbw[6] = {0, 255, 128, 255, 128, 255};
    std::memcpy(d.ReferenceBlackWhite, rbw, sizeof rbw);
    d.LumaRed = 299;
    d.LumaGreen = 587;
    d.LumaBlue = 114;
    d.PhotometricInterpretation = 6;
    return d;
}

TEST(DropExtraSamples, KeepsLeadingBytesOfEachPixel) {
    struct Case {
        int32_t totalBits, extraBits;
        Bytes in, expected;
    };
    const Case cases[] = {
        // RGB with two extra samples keeps 4 of every 5 bytes.
        {40, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 2, 3, 4, 6, 7, 8, 9, 9, 10}},
        // Grey with alpha keeps the first byte of every 2.
        {16, 8, {10, 11, 20, 21, 30, 31}, {10, 20, 30, 21, 30, 31}},
        // Not whole bytes: untouched.
        {12, 4, {1, 2, 3}, {1, 2, 3}},
        // Kept part of more than 4 bytes: untouched.
        {48, 8, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        Bytes row = c.in;
        dropExtraSamples(row.data(), static_cast<uint32_t>(row.size()), c.totalBits, c.extraBits);
        EXPECT_EQ(row, c.expected) << c.totalBits << "/" << c.extraBits;
    }
}

TEST(ClampSignedSamples, NegativeSamplesBecomeZero) {
    Bytes bytes = {0x7F, 0x80, 0xFF, 0x01};
    clampSignedSamples(bytes.data(), 4, 8);
    EXPECT_EQ(bytes, (Bytes{0x7F, 0, 0, 0x01}));
    // 16-bit little-endian: the sign is in the second byte of each sample.
    Bytes words = {0x34, 0x82, 0xFF, 0x7F, 0x80, 0x00, 0x99};
    clampSignedSamples(words.data(), 7, 16);
    EXPECT_EQ(words, (Bytes{0, 0, 0xFF, 0x7F, 0x80, 0x00, 0x99}));
}

TEST(ConvertCmykRow, WorkedPixels) {
    Bytes row = {0, 0, 0, 0, 255, 0, 0, 0, 200, 0, 0, 100};
    convertCmykRow(row.data(), 3, false, 0);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 9),
              (Bytes{255, 255, 255, 0, 255, 255, 0, 155, 155}));
}

TEST(ConvertCmykRow, AlphaAndSkippedExtraSamples) {
    // CMYK + alpha + one more extra sample: 6 bytes in, 4 out.
    Bytes row = {0, 0, 0, 0, 77, 9, 0, 0, 255, 55, 66, 9};
    convertCmykRow(row.data(), 2, true, 1);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 8), (Bytes{255, 255, 255, 77, 200, 200, 0, 66}));
}

TEST(ConvertLabRow, WorkedPixels) {
    struct Case {
        uint8_t l, a, b, r, g, bl;
    };
    const Case cases[] = {
        {255, 0, 0, 254, 255, 254},
        {0, 0, 0, 0, 0, 0},
        {128, 0, 0, 47, 47, 47},
        {255, 127, 0, 255, 15, 255},
    };
    for (const Case& c : cases) {
        uint8_t pixel[4] = {c.l, c.a, c.b, 0xAB};
        convertLabRow(pixel, 1, 4);
        EXPECT_EQ(pixel[0], c.r) << int(c.l) << "," << int(c.a);
        EXPECT_EQ(pixel[1], c.g) << int(c.l) << "," << int(c.a);
        EXPECT_EQ(pixel[2], c.bl) << int(c.l) << "," << int(c.a);
        EXPECT_EQ(pixel[3], 0xAB);
    }
}

TEST(ConvertStoredRow, ColourConversionStaysInsideTheUnitRow) {
    // CMYK of 4-bit samples: the 2-byte unit row holds no whole 8-bit pixel,
    // so nothing beyond it is read or written.
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.PhotometricInterpretation = 5;
    d.PlanarConfiguration = 1;
    d.StripWidth = 1;
    d.BitsPerSample[0] = 4;
    d.TotalBits = 16;
    d.BitsPerPixel = 16;
    Bytes row = {0x12, 0x34, 0xEE, 0xEE, 0xEE};
    convertStoredRow(row.data(), 2, &d, false, 24, false);
    EXPECT_EQ(row, (Bytes{0x12, 0x34, 0xEE, 0xEE, 0xEE}));
    // A 24-bit CIELab row into a 32-bit bitmap converts only whole pixels.
    d.PhotometricInterpretation = 8;
    d.StripWidth = 2;
    d.TotalBits = 24;
    d.BitsPerSample[0] = 8;
    Bytes lab = {255, 0, 0, 0, 0, 0, 0xEE, 0xEE};
    convertStoredRow(lab.data(), 6, &d, false, 32, false);
    EXPECT_EQ(lab, (Bytes{254, 255, 254, 0, 0, 0, 0xEE, 0xEE}));
}

TEST(ConvertStoredRow, ExtraSamplesThenClampThenCmyk) {
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.PhotometricInterpretation = 2;
    d.StripWidth = 2;
    d.TotalBits = 32;
    d.ExtraBits = 8;
    d.BitsPerSample[0] = 8;
    d.PlanarConfiguration = 1;
    Bytes row = {1, 0x90, 3, 4, 5, 6, 7, 8};
    convertStoredRow(row.data(), 8, &d, true, 24, false);
    EXPECT_EQ(Bytes(row.begin(), row.begin() + 6), (Bytes{1, 0, 3, 5, 6, 7}));
    // The uncompressed reader's repacked rows keep their extra samples.
    Bytes kept = {1, 2, 3, 4, 5, 6, 7, 8};
    convertStoredRow(kept.data(), 8, &d, false, 24, true);
    EXPECT_EQ(kept, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(BuildYccTables, DefaultsGiveTheTiffFormulas) {
    TiffDirectory d = yccDirectory(2, 2, 1);
    buildYccTables(&d);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(d.YTable[i], i);
        ASSERT_EQ(d.CbBlueTable[i], (i - 128) * 1772 / 1000);
        ASSERT_EQ(d.CrRedTable[i], (i - 128) * 1402 / 1000);
        ASSERT_EQ(d.YGreenTable[i], i * 1000 / 587);
    }
    EXPECT_EQ(d.YGreenTable[128], 218);
    EXPECT_EQ(d.RedGreenTable[128], 65);
    EXPECT_EQ(d.BlueGreenTable[128], 24);
}

TEST(BuildYccTables, ZeroLumaGreenFallsBackToDefaultCoefficients) {
    TiffDirectory d = yccDirectory(2, 2, 1);
    d.LumaRed = 500;
    d.LumaGreen = 0;
    d.LumaBlue = 500;
    buildYccTables(&d);
    EXPECT_EQ(d.LumaGreen, 587);  // the page is converted with the defaults
    TiffDirectory reference = yccDirectory(2, 2, 1);
    buildYccTables(&reference);
    EXPECT_EQ(0, std::memcmp(d.YTable, reference.YTable, 6 * sizeof d.YTable));
}

TEST(ConvertYccPairs, GreyCentreAndStudioBlack) {
    TiffDirectory d = yccDirectory(2, 2, 1);
    buildYccTables(&d);
    uint8_t row[6] = {128, 128, 128, 128};
    convertYccPairs(row, nullptr, &d);
    EXPECT_EQ(Bytes(row, row + 6), (Bytes{128, 129, 128, 128, 129, 128}));

    // With Y black 16 and white 235, luma 0 is below black: black, not white.
    const uint32_t studio[6] = {16, 235, 128, 255, 128, 255};
    std::memcpy(d.ReferenceBlackWhite, studio, sizeof studio);
    buildYccTables(&d);
    EXPECT_LT(d.YTable[0], 0);
    uint8_t dark[6] = {0, 0, 128, 128};
    convertYccPairs(dark, nullptr, &d);
    EXPECT_EQ(Bytes(dark, dark + 6), (Bytes{0, 0, 0, 0, 0, 0}));
}

TEST(ConvertYccPairs, SaturatedRedDoesNotLendGreenWhatTheClampTookAway) {
    // Y 200 with Cr 255: red overshoots to 378 and is shown as 255; green is
    // Y - 0.714 (Cr - 128), about 109, from the red before the clamp.
    TiffDirectory d = yccDirectory(2, 2, 1);
    buildYccTables(&d);
    uint8_t row[6] = {200, 200, 128, 255};
    convertYccPairs(row, nullptr, &d);
    EXPECT_EQ(Bytes(row, row + 3), (Bytes{255, 110, 200}));
}

TEST(ConvertYccPairs, OddWidthConvertsInPlaceWithoutPassingTheWidth) {
    // Width 5: 3 units. Distinct lumas show each pixel comes from its own
    // unit; no pixel is written past the fifth.
    TiffDirectory d = yccDirectory(5, 2, 1);
    buildYccTables(&d);
    uint8_t row[19];
    std::memset(row, 0xEE, sizeof row);
    const uint8_t units[12] = {10, 20, 128, 128, 30, 40, 128, 128, 50, 60, 128, 128};
    std::memcpy(row, units, sizeof units);
    convertYccPairs(row, nullptr, &d);
    const int expectedY[5] = {10, 20, 30, 40, 50};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(row[3 * x], expectedY[x]) << x;
        EXPECT_EQ(row[3 * x + 2], expectedY[x]) << x;
    }
    // No sixth pixel: the room after the fifth is left as it was.
    EXPECT_EQ(Bytes(row + 15, row + 19), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));

    // Into a separate output row.
    uint8_t out[18];
    std::memset(out, 0xEE, sizeof out);
    convertYccPairs(const_cast<uint8_t*>(units), out, &d);
    EXPECT_EQ(out[12], 50);
    EXPECT_EQ(out[15], 0xEE);
}

TEST(ConvertYccUnits, EverySubsamplingPlacesLumaByUnit) {
    // Lumas numbered by output position show where each one lands; chroma
    // 128 keeps every pixel grey, so R = B = luma.
    for (int32_t h : {1, 2, 4}) {
        for (int32_t v : {1, 2, 4}) {
            const int32_t width = 5;
            TiffDirectory d = yccDirectory(width, h, v);
            buildYccTables(&d);
            const int32_t units = (width + h - 1) / h;
            Bytes unitRow;
            for (int32_t u = 0; u < units; ++u) {
                for (int32_t row = 0; row < v; ++row) {
                    for (int32_t col = 0; col < h; ++col) {
                        unitRow.push_back(static_cast<uint8_t>(1 + row * 40 + u * h + col));
                    }
                }
                unitRow.push_back(128);
                unitRow.push_back(128);
            }
            const uint32_t stride = (3 * width + 3) / 4 * 4;
            Bytes out(stride * v, 0xEE);
            convertYccUnits(unitRow.data(), out.data(), stride, 3 * width, &d);
            for (int32_t row = 0; row < v; ++row) {
                for (int32_t x = 0; x < width; ++x) {
                    EXPECT_EQ(out[row * stride + 3 * x], 1 + row * 40 + x)
                        << h << "x" << v << " row " << row << " x " << x;
                }
                // Never past StripWidth, whatever the last unit covers.
                for (uint32_t b = 3 * width; b < stride; ++b) {
                    EXPECT_EQ(out[row * stride + b], 0xEE) << h << "x" << v;
                }
            }
        }
    }
}

TEST(InterleavePlanes, OneAndEightBitPlanes) {
    uint8_t c[] = {0x80}, m[] = {0x40}, y[] = {0xC0}, k[] = {0x00};
    uint8_t* planes[] = {c, m, y, k};
    uint8_t out[2] = {0xFF, 0xFF};
    interleavePlanes(out, planes, 4, 2, 1);
    // Pixel 0: C=1 M=0 Y=1 K=0 -> 1010; pixel 1: 0 1 1 0 -> 0110.
    EXPECT_EQ(out[0], 0xA6);
    EXPECT_EQ(out[1], 0xFF);  // only (2 x 4 + 7) / 8 bytes are written

    uint8_t r[] = {1, 2}, g[] = {3, 4}, b[] = {5, 6};
    uint8_t* rgb[] = {r, g, b};
    uint8_t pixels[6] = {};
    interleavePlanes(pixels, rgb, 3, 2, 8);
    EXPECT_EQ(Bytes(pixels, pixels + 6), (Bytes{1, 3, 5, 2, 4, 6}));
}

TEST(ConvertCmykPlanes, InksToLightWithOptionalAlpha) {
    uint8_t c[] = {0, 200}, m[] = {0, 0}, y[] = {0, 0}, k[] = {0, 100}, a[] = {9, 8};
    uint8_t* inks[] = {c, m, y, k};
    uint8_t out[8] = {};
    convertCmykPlanes(out, inks, a, 2, 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{255, 255, 255, 9, 0, 155, 155, 8}));
    uint8_t rgb[6] = {};
    convertCmykPlanes(rgb, inks, nullptr, 2, 8);
    EXPECT_EQ(Bytes(rgb, rgb + 6), (Bytes{255, 255, 255, 0, 155, 155}));
}

}  // namespace
