// tiffkit's row-by-row Netpbm and PNG paths against its picture paths, in
// process: every bitmap kind they take (palettes straight, inverted and
// mapped grey, colour and black-and-white palettes, no palette, 24-bit colour
// in both orders, upright and bottom-up) written as PNG and every PNM kind,
// and raw PBM, PGM and PPM files read back, on random pixels; the bytes and
// bitmaps must be the same.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tiffkit.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// How makeBitmap fills the palette. Straight is grey rising from 0 to 255, Inverted the same
// falling, Mapped random greys, Colour random colours, BlackWhite white and black in turn; None
// leaves the bitmap without one.
enum class Palette { None, Straight, Inverted, Mapped, Colour, BlackWhite };

// One sort of bitmap to test. Order is copied to the bitmap's ColorOrder; KINDS varies it for
// 24-bit pixels and keeps it at 1 for the rest.
struct Kind {
    int32_t Bits;
    Palette Colours;
    int32_t Order;
};

const Kind KINDS[] = {
    {1, Palette::None, 1},     {1, Palette::Inverted, 1},   {1, Palette::BlackWhite, 1},
    {2, Palette::Straight, 1}, {2, Palette::Colour, 1},     {3, Palette::Mapped, 1},
    {4, Palette::Inverted, 1}, {4, Palette::Colour, 1},     {5, Palette::Colour, 1},
    {8, Palette::None, 1},     {8, Palette::Straight, 1},   {8, Palette::Mapped, 1},
    {8, Palette::Colour, 1},   {8, Palette::BlackWhite, 1}, {24, Palette::None, 0},
    {24, Palette::None, 1},
};

// Makes a bitmap of random pixels and a palette to match; the caller frees it. The generator is
// shared between calls, so one more or one fewer draw here changes the pixels of later cases,
// though a fixed seed keeps a run repeatable. A failed assertion leaves this helper but not the
// calling test.
void makeBitmap(BitmapDescriptor& bitmap, const Kind& kind, int32_t width, int32_t height,
                int32_t view, std::mt19937& random) {
    ASSERT_EQ(kernelNewImage(&bitmap, width, height, kind.Bits), SUCCESS);
    bitmap.ColorOrder = kind.Order;
    bitmap.ViewTransform = view;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(&bitmap, y);
        // Fills the padding and the unused bits of the last byte too, so a path that lets them
        // into its output differs from one that masks them.
        for (uint32_t i = 0; i < bitmap.BytesPerLine; ++i) row[i] = uint8_t(random());
    }
    if (kind.Colours == Palette::None) return;
    const uint32_t entries = 1u << kind.Bits, top = entries - 1;
    std::vector<PaletteEntry> palette(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        // Spreads the levels over 0 to 255 whatever the depth: with 3 bits, entry 3 gives 3 * 255
        // / 7 = 109 and entry 7 gives 255.
        uint8_t level = uint8_t(i * 255 / top), r = level, g = level, b = level;
        if (kind.Colours == Palette::Inverted) r = g = b = uint8_t((top - i) * 255 / top);
        if (kind.Colours == Palette::Mapped) r = g = b = uint8_t(random());
        if (kind.Colours == Palette::Colour) {
            r = uint8_t(random());
            g = uint8_t(random());
            b = uint8_t(random());
        }
        if (kind.Colours == Palette::BlackWhite) {
            r = g = b = i % 2 ? 0 : 255;
            // Reached by 8-bit palettes, since 1 bit has two entries. The palette as a whole is
            // then not black and white, although the entries in use are.
            if (i == 2) r = 1;  // an entry the pixels may not use
        }
        // Entries are stored blue first.
        palette[i] = PaletteEntry{b, g, r, 0};
    }
    bitmap.Palette = kernelCreatePalette(palette.data(), int32_t(entries));
    bitmap.Colors = int32_t(entries);
    // Black-and-white pages use only the first two entries.
    if (kind.Colours == Palette::BlackWhite)
        for (int32_t y = 0; y < height; ++y) {
            // At 8 bits the shift is 0 and the mask 0x01, which leaves index 0 or 1. At 1 bit the
            // pixels already stay within two entries.
            uint8_t* row = kernelBitmapRow(&bitmap, y);
            for (uint32_t i = 0; i < bitmap.BytesPerLine; ++i)
                row[i] &= kind.Bits == 1 ? 0xFF : uint8_t(0x01010101u >> (8 - kind.Bits));
        }
}

TEST(PictureRows, WrittenRowsMatchThePicturePath) {
    ScratchDir scratch;
    std::mt19937 random(7);
    // Runs each kind in both views, five extensions and three widths. No width is a multiple of 8,
    // so 1-bit rows end in a partly used byte: 9 pixels take one full byte and a single bit.
    for (const Kind& kind : KINDS)
        for (int32_t view : {0, 2})
            for (const char* ext : {"pnm", "pbm", "pgm", "ppm", "png"})
                for (int32_t width : {1, 9, 31}) {
                    SCOPED_TRACE(testing::Message()
                                 << kind.Bits << " bits, palette " << int(kind.Colours)
                                 << ", order " << kind.Order << ", view " << view << ", " << ext
                                 << ", width " << width);
                    BitmapDescriptor bitmap{};
                    makeBitmap(bitmap, kind, width, 4, view, random);
                    const std::string rows = scratch.path("rows." + std::string(ext));
                    const std::string plain = scratch.path("plain." + std::string(ext));
                    std::string reason;
                    // Starts false, so the check below passes only if the row writer itself
                    // reports that it took the bitmap.
                    bool handled = false;
                    const bool png = std::string(ext) == "png";
                    ASSERT_TRUE(png ? tiffkit::writePngRows(bitmap, rows, reason, handled)
                                    : tiffkit::writePnmRows(bitmap, rows, ext, reason, handled))
                        << reason;
                    ASSERT_TRUE(handled);
                    // The reference output: the same bitmap turned into a whole picture first,
                    // then written by the ordinary writer. The files must match byte for byte,
                    // header included.
                    tiffkit::Picture picture;
                    ASSERT_TRUE(tiffkit::pictureFromBitmap(bitmap, picture, reason)) << reason;
                    ASSERT_TRUE(png ? tiffkit::writePng(plain, picture, reason)
                                    : tiffkit::writePnm(plain, picture, ext, reason))
                        << reason;
                    EXPECT_EQ(readFile(rows), readFile(plain));
                    kernelFreeImage(&bitmap);
                }
}

TEST(PictureRows, OtherBitmapsAndKindsAreLeftToThePicturePath) {
    ScratchDir scratch;
    std::mt19937 random(8);
    // Three depths the row writer does not take, two views it does not take, and an extension it
    // does not write.
    struct Case {
        int32_t Bits, View;
        const char* Ext;
    } cases[] = {{16, 0, "pgm"}, {32, 0, "ppm"}, {12, 0, "pnm"},
                 {8, 4, "pgm"},  {24, 8, "ppm"}, {8, 0, "pam"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Bits << " bits, view " << c.View << ", " << c.Ext);
        BitmapDescriptor bitmap{};
        makeBitmap(bitmap, Kind{c.Bits, Palette::None, 0}, 5, 3, c.View, random);
        std::string reason;
        // Starts true, so the writer must clear it. False for both tells the caller to try the
        // picture path.
        bool handled = true;
        EXPECT_FALSE(tiffkit::writePnmRows(bitmap, scratch.path("out"), c.Ext, reason, handled));
        EXPECT_FALSE(handled);
        kernelFreeImage(&bitmap);
    }
}

// Compares two bitmaps down to their padding bytes. The size checks are fatal because the row
// comparison reads BytesPerLine bytes from both bitmaps and relies on them being equal.
void expectSameBitmap(const BitmapDescriptor& a, const BitmapDescriptor& b) {
    ASSERT_EQ(a.Width, b.Width);
    ASSERT_EQ(a.Height, b.Height);
    ASSERT_EQ(a.BitsPerPixel, b.BitsPerPixel);
    ASSERT_EQ(a.BytesPerLine, b.BytesPerLine);
    EXPECT_EQ(a.ColorOrder, b.ColorOrder);
    EXPECT_EQ(a.ViewTransform, b.ViewTransform);
    EXPECT_EQ(a.XResolution, b.XResolution);
    EXPECT_EQ(a.YResolution, b.YResolution);
    EXPECT_EQ(a.LowBit, b.LowBit);
    EXPECT_EQ(a.HighBit, b.HighBit);
    ASSERT_EQ(a.Colors, b.Colors);
    int32_t countA = 0, countB = 0;
    const PaletteEntry* pa = a.Palette ? kernelPaletteEntries(a.Palette, &countA) : nullptr;
    const PaletteEntry* pb = b.Palette ? kernelPaletteEntries(b.Palette, &countB) : nullptr;
    ASSERT_EQ(countA, countB);
    // Without a palette both pointers are null and must not reach memcmp.
    if (countA > 0) {
        EXPECT_EQ(0, std::memcmp(pa, pb, size_t(countA) * sizeof *pa));
    }
    for (int32_t y = 0; y < a.Height; ++y)
        EXPECT_EQ(0, std::memcmp(kernelBitmapRow(&a, y), kernelBitmapRow(&b, y), a.BytesPerLine))
            << "row " << y;
}

TEST(PictureRows, ReadBitmapsMatchThePicturePath) {
    ScratchDir scratch;
    std::mt19937 random(9);
    struct Case {
        const char* Magic;
        int32_t Bits;
        const char* Between;  // header text between the fields
    } cases[] = {
        {"P4", 1, " "},   {"P4", 1, "\n# a comment\n"}, {"P5", 8, "\t"},
        {"P6", 24, "\n"}, {"P6", 24, " #c\n "},
    };
    // Widths 8 and 40 end on a byte boundary for P4, 1 and 13 inside a byte. The trailer adds 5
    // bytes after the pixels, which the reader must accept and leave out.
    for (const Case& c : cases)
        for (int32_t width : {1, 8, 13, 40})
            for (size_t trailer : {0, 5}) {
                SCOPED_TRACE(testing::Message() << c.Magic << " width " << width << " trailer "
                                                << trailer << " '" << c.Between << "'");
                const int32_t height = 3;
                // Between also follows the magic, so a tab gives "P5", tab, "13", tab, "3". The
                // header always ends in a single newline.
                std::string text = std::string(c.Magic) + c.Between + std::to_string(width) +
                                   c.Between + std::to_string(height) + "\n";
                // PBM has no maxval field.
                if (c.Bits != 1) text += "255\n";
                // Rows are packed to whole bytes: 13 pixels take 2 bytes in P4 and 39 in P6, times
                // 3 rows.
                const size_t bytes =
                    (size_t(width) * size_t(c.Bits) + 7) / 8 * size_t(height) + trailer;
                // A random pixel byte may look like white space or '#', so a reader that skips
                // more than the one newline after the header loses pixels.
                for (size_t i = 0; i < bytes; ++i) text += char(random());
                const std::string path = scratch.path("in.pnm");
                writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));

                BitmapDescriptor rows{}, plain{};
                std::string reason;
                bool handled = false;
                ASSERT_TRUE(tiffkit::readPnmRows(path, rows, reason, handled)) << reason;
                ASSERT_TRUE(handled);
                tiffkit::Picture picture;
                ASSERT_TRUE(tiffkit::readPnm(path, picture, reason)) << reason;
                ASSERT_EQ(tiffkit::bitmapFromPicture(picture, plain), SUCCESS);
                expectSameBitmap(rows, plain);
                kernelFreeImage(&rows);
                kernelFreeImage(&plain);
            }
}

TEST(PictureRows, OtherFilesAreLeftToThePicturePath) {
    ScratchDir scratch;
    // The third file needs 6 pixel bytes and has one; the last stops before its height.
    const std::string files[] = {
        "P3\n1 1\n255\n1 2 3\n",            // plain
        "P5\n2 1\n15\n\x01\x02",            // another maxval
        std::string("P6\n2 1\n255\n\x01"),  // data ends early
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\x05",
        "P5\n2",  // header cut short
    };
    for (const std::string& text : files) {
        SCOPED_TRACE(text);
        const std::string path = scratch.path("in.pnm");
        writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
        BitmapDescriptor bitmap{};
        std::string reason;
        bool handled = true;
        EXPECT_FALSE(tiffkit::readPnmRows(path, bitmap, reason, handled));
        EXPECT_FALSE(handled);
        // A file that is passed on must leave no palette behind, as nothing here frees the bitmap.
        EXPECT_EQ(bitmap.Palette, 0u);
    }
}

}  // namespace
