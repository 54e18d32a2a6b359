// fltSave end to end: every format code and depth of the general path, read
// back by libtiff and Pillow; strip geometry, row order, conversion flags and
// the requests it refuses.
#include "filter/save/save.h"

#include <sys/stat.h>

#include "save_support.h"

using savetest::Bytes;
using savetest::Page;
using savetest::SaveJob;
using savetest::SourceImage;
using savetest::TiffFile;

namespace {

// Any kind of directory entry counts as existing, and a failing stat, for whatever reason, counts
// as absent.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Bytes per stored row for a page of `bits` per delivered pixel.
uint32_t storedRowBytes(int32_t width, int32_t bits, bool cmyk, bool ycbcr) {
    // Two pixels share one blue and one red difference, so a pair takes 4 bytes and an odd last
    // pixel still takes a whole pair: width 33 gives 17 pairs, 68 bytes.
    if (ycbcr) return 4 * uint32_t((width + 1) / 2);
    // Rows end on a byte boundary, not on the four-byte boundary of delivered rows: 13 pixels of
    // 12 bits are 156 bits, stored in 20 bytes. The 64-bit product keeps wide rows from
    // overflowing.
    uint32_t b = uint32_t((int64_t(width) * bits + 7) / 8);
    // The black sample adds one byte to each pixel, so 24 delivered bits become 4 bytes and 32
    // become 5.
    return cmyk ? b + uint32_t(width) : b;
}

// What the page's strips must hold, row after row, from the delivered rows.
Bytes expectedData(const SourceImage& image, bool cmyk, bool ycbcr) {
    // Rows are joined without gaps and in the order of image.Rows, so this stands for a top-first
    // save; strip boundaries don't show in it.
    Bytes out;
    for (const Bytes& delivered : image.Rows) {
        Bytes row = delivered;
        // Grows the row to its padded line length with zeros. testRow fills the same padding with
        // 0xEE, so a padding byte copied into the file shows up as a difference.
        row.resize(savetest::bytesPerLine(image.Width, image.BitsPerPixel));
        if (cmyk) {
            // At 32 bits each pixel carries a fourth byte, which is not part of the colour sum
            // below.
            int step = image.BitsPerPixel == 32 ? 4 : 3;
            for (int32_t x = 0; x < image.Width; ++x) {
                // Rows for CMYK pages are delivered blue first, unlike the plain RGB rows, which
                // the Pillow test reads red first.
                int b = row[step * x], g = row[step * x + 1], r = row[step * x + 2];
                // Black is the smallest of the three complements, so none of the subtractions
                // below can go under zero. Red 100, green 200, blue 10 have complements 155, 55
                // and 245; black is 55 and the pixel becomes 100, 0, 190, 55.
                int k = std::min({255 - r, 255 - g, 255 - b});
                out.insert(out.end(), {uint8_t(255 - r - k), uint8_t(255 - g - k),
                                       uint8_t(255 - b - k), uint8_t(k)});
                // The fourth delivered byte is kept unchanged after black, as the fifth sample of
                // the pixel.
                if (step == 4) out.push_back(row[step * x + 3]);
            }
            // The row is already in its stored form; falling through would append the delivered
            // bytes as well.
            continue;
        }
        if (image.BitsPerPixel == 12) {
            // Samples as delivered (pairs in three bytes, low bits first), then
            // packed most significant bits first.
            std::vector<uint32_t> samples;
            // Both samples of a pair start from the same three bytes. From 0x23 0x61 0x45 the even
            // one is 0x23 plus the low half of 0x61 moved up, 0x123, and the odd one is the high
            // half of 0x61 plus 0x45 moved up, 0x456. An even last sample reads two bytes, so an
            // odd width needs no third.
            for (int32_t x = 0; x < image.Width; ++x) {
                const uint8_t* p = row.data() + 3 * (x / 2);
                samples.push_back(x % 2 ? uint32_t(p[1] >> 4) | uint32_t(p[2]) << 4
                                        : uint32_t(p[0]) | uint32_t(p[1] & 0x0F) << 8);
            }
            // Starts at zero because the loop sets bits and clears none; with an odd sample count
            // the last four bits stay zero.
            Bytes packed((12 * samples.size() + 7) / 8, 0);
            // Bit 11 of sample i lands at bit position 12 * i of the row, counted from the top bit
            // of the first byte. Sample 1 therefore begins at position 12, the lower half of byte
            // 1.
            for (size_t i = 0; i < samples.size(); ++i)
                for (int bit = 0; bit < 12; ++bit)
                    if (samples[i] >> (11 - bit) & 1)
                        packed[(12 * i + bit) / 8] |= uint8_t(0x80 >> ((12 * i + bit) % 8));
            out.insert(out.end(), packed.begin(), packed.end());
            continue;
        }
        // This is the filter's own conversion, run in place, so comparing with it proves the
        // layout of the page and not its colours. YCbCrPagesReadBackAsTheirColours checks those
        // through libtiff.
        if (ycbcr) convertRowToYCbCr(row.data(), image.Width);
        // CMYK rows have left the loop by now, hence the fixed false. The length cuts off the
        // padding added above, and for YCbCr also what the shorter converted row leaves behind.
        uint32_t n = storedRowBytes(image.Width, image.BitsPerPixel, false, ycbcr);
        out.insert(out.end(), row.begin(), row.begin() + n);
    }
    return out;
}

// libtiff decompresses the file; the uncompressed copy's strips, joined.
bool peerDecoded(const savetest::Scratch& scratch, const std::string& name, Bytes* data,
                 std::string* log) {
    // The copy goes into the caller's scratch directory under a fixed name, so a second call with
    // the same directory replaces the first copy.
    std::string copy = scratch.path("peer_copy.tif");
    savetest::Run run = savetest::tiffcp("-c none -L", name, copy);
    *log = run.Out;
    // The log is handed over before this check, so the caller can print what tiffcp said about a
    // file it rejected.
    if (run.Status != 0) return false;
    TiffFile file;
    // Copying with no compression lets the tests' own reader fetch the pixels without a decoder.
    // Just the first page is compared.
    if (!savetest::parseTiff(savetest::readFile(copy), &file) || file.Pages.empty()) return false;
    *data = file.stripData(file.Pages[0]);
    return true;
}

// One save and the tags it must produce. Compression is 1 for none, 5 for LZW and 32773 for
// PackBits; Photometric is 1 for grey or bilevel, 2 for RGB, 3 for a palette, 5 for CMYK and 6 for
// YCbCr.
struct FormatCase {
    int32_t Format;
    int32_t Bits;
    uint32_t Compression;
    uint32_t Photometric;
    int32_t Width;
    int32_t Height;
};

// Each case is checked twice where possible: the tags and raw strips through the shared reader,
// then the pixels through libtiff, so an error common to the filter and the reader does not pass
// unnoticed.
TEST(Save, EveryFormatAndDepthReadsBackThroughLibtiff) {
    PEER_REQUIRE("tiffcp");
    const FormatCase cases[] = {
        {FORMAT_TIFF, 1, 1, 1, 37, 9},
        {FORMAT_TIFF, 2, 1, 3, 30, 9},
        {FORMAT_TIFF, 4, 1, 3, 31, 300},
        {FORMAT_TIFF, 8, 1, 3, 130, 200},
        {FORMAT_TIFF, 12, 1, 1, 13, 7},
        {FORMAT_TIFF, 16, 1, 1, 21, 9},
        {FORMAT_TIFF, 24, 1, 2, 100, 90},
        {FORMAT_TIFF, 32, 1, 2, 17, 5},
        {FORMAT_TIFF_LZW, 1, 5, 1, 77, 50},
        {FORMAT_TIFF_LZW, 4, 5, 3, 33, 20},
        {FORMAT_TIFF_LZW, 8, 5, 3, 301, 257},
        {FORMAT_TIFF_LZW, 12, 5, 1, 15, 9},
        {FORMAT_TIFF_LZW, 16, 5, 1, 40, 30},
        {FORMAT_TIFF_LZW, 24, 5, 2, 250, 200},
        {FORMAT_TIFF_LZW, 32, 5, 2, 64, 64},
        {FORMAT_TIFF_PACKBITS, 1, 32773, 1, 300, 40},
        {FORMAT_TIFF_PACKBITS, 8, 32773, 3, 200, 300},
        {FORMAT_TIFF_PACKBITS, 12, 32773, 1, 9, 9},
        {FORMAT_TIFF_PACKBITS, 16, 32773, 1, 50, 10},
        {FORMAT_TIFF_PACKBITS, 24, 32773, 2, 1000, 40},
        {FORMAT_TIFF_PACKBITS, 32, 32773, 2, 20, 20},
        {FORMAT_TIFF_CMYK, 24, 1, 5, 40, 30},
        {FORMAT_TIFF_CMYK, 32, 1, 5, 21, 9},
        {FORMAT_TIFF_LZW_CMYK, 24, 5, 5, 60, 60},
        {FORMAT_TIFF_PACKBITS_CMYK, 32, 32773, 5, 45, 70},
        {FORMAT_TIFF_YCC, 24, 1, 6, 40, 30},
        {FORMAT_TIFF_LZW_YCC, 24, 5, 6, 33, 12},
        {FORMAT_TIFF_PACKBITS_YCC, 24, 32773, 6, 7, 50},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.Format << ", " << c.Bits << " bits");
        savetest::Scratch scratch;
        // The format code is the seed, so different formats save different noise.
        SourceImage image = savetest::patternImage(c.Width, c.Height, c.Bits, uint32_t(c.Format));
        if (c.Bits == 1) image.Palette[0] = PaletteEntry{0, 0, 0, 0};  // BlackIsZero
        SaveJob job(&image, scratch.path("page.tif"), c.Format);
        ASSERT_EQ(job.save(), SUCCESS);
        // One page must make one conversion, whatever the number of strips.
        EXPECT_EQ(image.Starts, 1);

        TiffFile file = savetest::loadTiff(job.Name);
        // An assertion rather than an expectation, because the next line indexes the page.
        ASSERT_EQ(file.Pages.size(), 1u);
        const Page& page = file.Pages[0];
        EXPECT_FALSE(file.BigEndian);
        EXPECT_EQ(file.value(page, 259), c.Compression);
        EXPECT_EQ(file.value(page, 262), c.Photometric);
        EXPECT_EQ(file.value(page, 256), uint32_t(c.Width));
        EXPECT_EQ(file.value(page, 257), uint32_t(c.Height));

        bool cmyk = c.Photometric == 5, ycbcr = c.Photometric == 6;
        Bytes expected = expectedData(image, cmyk, ycbcr);
        // Without compression the strips can be compared directly, which also covers the YCbCr
        // page that skips the tiffcp step below.
        if (c.Compression == 1) {
            EXPECT_TRUE(file.stripData(page) == expected);
        }
        if (ycbcr) continue;  // libtiff does not copy subsampled pages: see YCbCrPages
        Bytes decoded;
        std::string log;
        ASSERT_TRUE(peerDecoded(scratch, job.Name, &decoded, &log)) << log;
        // Matches both "Error" and "error", to catch a complaint printed by a tool that still
        // exits with status 0.
        EXPECT_EQ(log.find("rror"), std::string::npos) << log;
        EXPECT_TRUE(decoded == expected);
    }
}

// libtiff's RGBA reader turns the YCbCr pages back into their colours. Pixel
// pairs share their colour, so the 4:2:2 subsampling loses nothing but
// truncation.
TEST(Save, YCbCrPagesReadBackAsTheirColours) {
    PEER_REQUIRE("tiff2rgba");
    for (int32_t format : {FORMAT_TIFF_YCC, FORMAT_TIFF_LZW_YCC, FORMAT_TIFF_PACKBITS_YCC}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        savetest::Scratch scratch;
        // The width is even, so each pixel has a partner and no pair is made up from padding.
        SourceImage image = savetest::patternImage(30, 20, 24, 5);
        // Copies each even pixel over its right neighbour. Pairs of different colours would be
        // averaged or dropped by the subsampling, and the limit on the difference below would mean
        // nothing.
        for (Bytes& row : image.Rows)
            for (int32_t x = 1; x < image.Width; x += 2)
                std::copy(row.begin() + 3 * (x - 1), row.begin() + 3 * x, row.begin() + 3 * x);
        SaveJob job(&image, scratch.path("ycc.tif"), format);
        ASSERT_EQ(job.save(), SUCCESS);
        std::string rgba = scratch.path("rgba.tif");
        savetest::Run run = savetest::runPeer("tiff2rgba", {"-c", "none", job.Name, rgba});
        ASSERT_EQ(run.Status, 0) << run.Out;
        TiffFile file = savetest::loadTiff(rgba);
        ASSERT_FALSE(file.Pages.empty());
        Bytes pixels = file.stripData(file.Pages[0]);
        // Four bytes per pixel, 2400 in all; the loops below index the buffer on the strength of
        // this.
        ASSERT_EQ(pixels.size(), size_t(4 * image.Width * image.Height));
        int worst = 0;
        for (int32_t y = 0; y < image.Height; ++y) {
            for (int32_t x = 0; x < image.Width; ++x) {
                // The saved rows are blue first and tiff2rgba writes red first, so the comparison
                // crosses indexes 0 and 2. The alpha byte is not compared.
                const uint8_t* in = image.Rows[y].data() + 3 * x;  // blue, green, red
                const uint8_t* out = pixels.data() + 4 * (y * image.Width + x);
                worst = std::max({worst, std::abs(out[0] - in[2]), std::abs(out[1] - in[1]),
                                  std::abs(out[2] - in[0])});
            }
        }
        EXPECT_LE(worst, 6);  // the integer conversion truncates at every step
    }
}

// 12-bit samples 0x123, 0x456, 0x789 in TIFF's packed order.
TEST(Save, TwelveBitRowsAreRepacked) {
    savetest::Scratch scratch;
    SourceImage image;
    image.Width = 3;
    image.Height = 2;
    image.BitsPerPixel = 12;
    // Delivered: pairs in three bytes (low byte, mixed, high), the odd sample in two.
    image.Rows = {Bytes{0x23, 0x61, 0x45, 0x89, 0x07}, Bytes{0x23, 0x61, 0x45, 0x89, 0x07}};
    SaveJob job(&image, scratch.path("twelve.tif"), FORMAT_TIFF);
    ASSERT_EQ(job.save(), SUCCESS);
    TiffFile file = savetest::loadTiff(job.Name);
    // Three samples are 36 bits, so each row takes five bytes and ends in four zero bits (0x90).
    // The second row starts again on a byte boundary and repeats the first.
    EXPECT_EQ(file.stripData(file.Pages.at(0)),
              (Bytes{0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x90}));
}

// Pillow decodes the LZW and PackBits pages to the pixels that were saved.
TEST(Save, PillowReadsCompressedPagesPixelExact) {
    PEER_REQUIRE("pillow");
    struct Case {
        int32_t Format;
        int32_t Bits;
    } cases[] = {{FORMAT_TIFF_LZW, 24},     {FORMAT_TIFF_PACKBITS, 24}, {FORMAT_TIFF_LZW, 8},
                 {FORMAT_TIFF_PACKBITS, 8}, {FORMAT_TIFF, 24},          {FORMAT_TIFF_LZW, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.Format << ", " << c.Bits << " bits");
        savetest::Scratch scratch;
        SourceImage image = savetest::patternImage(123, 45, c.Bits, 9);
        SaveJob job(&image, scratch.path("pil.tif"), c.Format);
        ASSERT_EQ(job.save(), SUCCESS);
        // Converting to RGB applies the palette or the bilevel meaning, so one expected form
        // serves all depths. Hex lets binary pixels travel through text output.
        savetest::Run run = savetest::runPillow(job.Name, "im.convert('RGB').tobytes().hex()");
        ASSERT_EQ(run.Status, 0) << run.Out;
        // The RGB pixels the page stands for.
        std::string expected;
        // Six digits and the terminating zero need seven bytes.
        char hex[8];
        for (const Bytes& row : image.Rows) {
            for (int32_t x = 0; x < image.Width; ++x) {
                uint8_t r, g, b;
                if (c.Bits == 24) {
                    r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
                } else {
                    // Bilevel pixels run from the top bit down: x = 10 is in byte 1, shifted right
                    // by 5.
                    uint32_t index = c.Bits == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
                    if (c.Bits == 1) {
                        // WhiteIsZero when entry 0 is not black, else BlackIsZero.
                        bool whiteIsZero = image.Palette[0].Red != 0;
                        // The pixel is black when its bit, as true or false, equals whiteIsZero.
                        // Entry 0 of the pattern palette has red 0, so here index 0 gives 0 and
                        // index 1 gives 255.
                        r = g = b = (index != 0) == whiteIsZero ? 0 : 255;
                    } else {
                        r = image.Palette[index].Red, g = image.Palette[index].Green,
                        b = image.Palette[index].Blue;
                    }
                }
                snprintf(hex, sizeof(hex), "%02x%02x%02x", r, g, b);
                expected += hex;
            }
        }
        EXPECT_TRUE(run.Out == expected);
    }
}

TEST(Save, StripGeometry) {
    // Strips and RowsPerStrip are the values the file must hold. For 100 pixels of 24 bits a row
    // is 300 bytes, 27 rows fit in 8192, and 90 rows make strips of 27, 27, 27 and 9.
    struct Case {
        int32_t Format;
        int32_t Bits;
        int32_t Width;
        int32_t Height;
        uint32_t Strips;
        uint32_t RowsPerStrip;
    } cases[] = {
        {FORMAT_TIFF, 8, 10, 10, 10, 1},              // fits one strip: a row per strip
        {FORMAT_TIFF, 24, 50, 1, 1, 1},               // one row, one strip
        {FORMAT_TIFF, 24, 100, 90, 4, 27},            // 8192 / 300 rows
        {FORMAT_TIFF, 8, 10000, 3, 3, 1},             // rows wider than 8192
        {FORMAT_TIFF_PACKBITS, 8, 200, 300, 10, 31},  // 8192 / (2 * 129) rows
        {FORMAT_TIFF_LZW, 24, 100, 90, 1, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Format << " " << c.Width << "x" << c.Height);
        savetest::Scratch scratch;
        SourceImage image = savetest::patternImage(c.Width, c.Height, c.Bits);
        SaveJob job(&image, scratch.path("g.tif"), c.Format);
        ASSERT_EQ(job.save(), SUCCESS);
        TiffFile file = savetest::loadTiff(job.Name);
        const Page& page = file.Pages.at(0);
        // No CMYK or YCbCr format is in the table, so both flags are false.
        uint32_t b = storedRowBytes(c.Width, c.Bits, false, false);
        const uint32_t rows = c.RowsPerStrip, strips = c.Strips;
        EXPECT_EQ(file.value(page, 278), rows);
        EXPECT_EQ(page.find(273)->Count, strips);
        auto counts = file.values(*page.find(279));
        if (c.Format == FORMAT_TIFF) {
            // Leaves out the last strip, which may be shorter and is checked on its own.
            for (uint32_t i = 0; i + 1 < strips; ++i) EXPECT_EQ(counts[i], rows * b);
            // What remains after the full strips: 27000 - 3 * 8100 = 2700 bytes, nine rows, in the
            // 100 by 90 case.
            EXPECT_EQ(counts.back(), uint32_t(c.Height) * b - (strips - 1) * rows * b);
        }
        // Rows per strip come from the longest a coded row can get, so even noise stays inside the
        // limit: 31 rows of at most 258 bytes are 7998.
        if (c.Format == FORMAT_TIFF_PACKBITS) {
            for (uint32_t count : counts) EXPECT_LE(count, 8192u);
        }
    }
}

// Pages of several write blocks against a reference written row by row: the
// directory as saved, then each row as stored (uncompressed) or PackBits-coded
// on its own, strip after strip. The whole file must be that, byte for byte,
// and the strip tables must describe it.
TEST(Save, BlockWritesEqualRowByRowLayout) {
    struct Case {
        int32_t Format;
        int32_t Bits;
        int32_t Width;
        int32_t Height;
    } cases[] = {
        {FORMAT_TIFF, 24, 300, 700},            // 12 rows a strip, three blocks
        {FORMAT_TIFF, 8, 9001, 60},             // rows wider than a strip
        {FORMAT_TIFF_PACKBITS, 24, 300, 700},   // strips end anywhere in a block
        {FORMAT_TIFF_PACKBITS, 1, 4000, 2000},  // many small strips
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Format << " " << c.Bits << " bits");
        savetest::Scratch scratch;
        SourceImage image = savetest::patternImage(c.Width, c.Height, c.Bits, 7);
        SaveJob job(&image, scratch.path("b.tif"), c.Format);
        ASSERT_EQ(job.save(), SUCCESS);
        TiffFile file = savetest::loadTiff(job.Name);
        ASSERT_EQ(file.Pages.size(), 1u);
        const Page& page = file.Pages[0];
        // Taken from the file rather than fixed here, since StripGeometry covers the choice; this
        // test checks that the data agrees with it.
        const uint32_t rows = file.value(page, 278);
        const std::vector<uint32_t> offsets = file.values(*page.find(273));
        const std::vector<uint32_t> counts = file.values(*page.find(279));
        // Rounds up, so that a shorter last strip is counted.
        ASSERT_EQ(offsets.size(), (uint32_t(c.Height) + rows - 1) / rows);

        // Everything before the first strip is copied from the file itself, so header and
        // directory are not judged by the final comparison. The strip data and the end of the file
        // are.
        Bytes expected(file.Data.begin(), file.Data.begin() + long(offsets[0]));
        for (size_t strip = 0; strip < offsets.size(); ++strip) {
            // Strips must follow one another without a gap: each offset equals the length of all
            // that came before.
            EXPECT_EQ(offsets[strip], expected.size()) << "strip " << strip;
            const size_t start = expected.size();
            // The upper bound is cut to the page height because the last strip may hold fewer
            // rows.
            for (uint32_t y = uint32_t(strip) * rows;
                 y < std::min(uint32_t(c.Height), uint32_t(strip + 1) * rows); ++y) {
                const Bytes& row = image.Rows[y];
                if (c.Format == FORMAT_TIFF) {
                    expected.insert(expected.end(), row.begin(), row.end());
                    continue;
                }
                // Room for the worst case, one extra byte for each 128 literals: a 900-byte row
                // gets 909 bytes and needs at most 908.
                Bytes coded(row.size() + row.size() / 128 + 2);
                uint8_t* cursor = coded.data();
                // Moves the cursor past what it wrote. One call per row means no run crosses a row
                // boundary, which is the property the blocks written by the filter must keep.
                packBitsEncodeRow(&cursor, row.data(), uint32_t(row.size()));
                expected.insert(expected.end(), coded.data(), cursor);
            }
            EXPECT_EQ(counts[strip], expected.size() - start) << "strip " << strip;
        }
        // Also proves that nothing follows the last strip.
        EXPECT_EQ(file.Data.size(), expected.size());
        EXPECT_TRUE(file.Data == expected);
    }
}

TEST(Save, BottomFirstBitmapIsStoredTopFirst) {
    savetest::Scratch scratch;
    SourceImage image = savetest::patternImage(16, 5, 8);
    SaveJob job(&image, scratch.path("bottom.tif"), FORMAT_TIFF);
    // The rows are reversed by asking for them from the last to the first, and the orientation tag
    // stays 1, so readers need not turn the page.
    job.Bitmap.ViewTransform = 2;
    ASSERT_EQ(job.save(), SUCCESS);
    EXPECT_EQ(image.RowsAsked, (std::vector<int32_t>{4, 3, 2, 1, 0}));
    TiffFile file = savetest::loadTiff(job.Name);
    EXPECT_EQ(file.value(file.Pages.at(0), 274), 1u);
    Bytes data = file.stripData(file.Pages[0]);
    // Each row is 16 bytes, so the first 16 stored bytes must be the last delivered row.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 16), image.Rows[4]);
}

TEST(Save, ConversionFlagsAndGrayDefaults) {
    savetest::Scratch scratch;
    {
        // 16 bits of 5-5-5 colour: asked for as 24-bit RGB.
        SourceImage image = savetest::patternImage(8, 2, 16);
        SaveJob job(&image, scratch.path("a.tif"), FORMAT_TIFF);
        // SaveJob marks 16-bit bitmaps as grey, so the colour order has to be set again to reach
        // the colour case. The pattern rows are shorter than the 24-bit rows then asked for, so
        // pixels are not compared here.
        job.Bitmap.ColorOrder = 1;
        ASSERT_EQ(job.save(), SUCCESS);
        // FlagsSeen holds what the last row call received, since testRow overwrites the value kept
        // by testStart.
        EXPECT_EQ(image.FlagsSeen & (SAVE_TRUE_COLOR | SAVE_GRAY_LEVELS), 0u);
        // The save writes the depth it chose back into the caller's request.
        EXPECT_EQ(job.Request.BitsPerPixel, 24);
        EXPECT_EQ(savetest::loadTiff(job.Name).value(savetest::loadTiff(job.Name).Pages[0], 262),
                  2u);
    }
    {
        SourceImage image = savetest::patternImage(8, 2, 16);
        SaveJob job(&image, scratch.path("b.tif"), FORMAT_TIFF);
        job.Bitmap.ColorOrder = 2;
        job.Bitmap.BitsPerPixel = 16;
        ASSERT_EQ(job.save(), SUCCESS);
        EXPECT_EQ(image.FlagsSeen & (SAVE_TRUE_COLOR | SAVE_GRAY_LEVELS), SAVE_GRAY_LEVELS);
        // SaveJob sets both to -1; for grey levels the save fills in the full range of 16 bits in
        // the caller's bitmap.
        EXPECT_EQ(job.Bitmap.LowBit, 0);
        EXPECT_EQ(job.Bitmap.HighBit, 15);
        TiffFile file = savetest::loadTiff(job.Name);
        EXPECT_EQ(file.value(file.Pages[0], 262), 1u);
    }
    {
        SourceImage image = savetest::patternImage(8, 2, 24);
        SaveJob job(&image, scratch.path("c.tif"), FORMAT_TIFF_CMYK);
        job.Bitmap.ColorOrder = 1;
        ASSERT_EQ(job.save(), SUCCESS);
        // With both flags set the rows arrive blue first, the order in which expectedData reads
        // them for CMYK.
        EXPECT_EQ(image.FlagsSeen & (SAVE_TRUE_COLOR | SAVE_RGB_ORDER),
                  SAVE_TRUE_COLOR | SAVE_RGB_ORDER);
        EXPECT_EQ(job.Request.Format, FORMAT_TIFF);  // reduced to its compression
    }
}

// Depths other readers do not open are written in the nearest layout they
// do: 3-bit palettes with 4 bits, 5 to 7 bits with 8; at 12 and 16 bits
// (one grey sample) a grey palette as grey levels, colour as 24-bit RGB.
TEST(Save, DepthsAreOnesOtherReadersOpen) {
    PEER_REQUIRE("pillow", "tiffinfo");
    enum Source { COLOUR_PALETTE, GREY_PALETTE, RGB };
    // Asked goes into the request, and Written must come back from it, so a changed depth shows in
    // both the request and the file.
    struct Case {
        Source Kind;
        int32_t Asked;
        int32_t Written;  // BitsPerPixel of the rows asked for
        uint32_t Photometric;
        uint32_t Samples;
    } cases[] = {
        {COLOUR_PALETTE, 3, 4, 3, 1},
        {COLOUR_PALETTE, 5, 8, 3, 1},
        {COLOUR_PALETTE, 7, 8, 3, 1},
        {COLOUR_PALETTE, 4, 4, 3, 1},
        {COLOUR_PALETTE, 16, 24, 2, 3},
        {GREY_PALETTE, 16, 16, 1, 1},
        {GREY_PALETTE, 12, 12, 1, 1},
        {RGB, 12, 24, 2, 3},
        {RGB, 16, 24, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.Kind << ", " << c.Asked << " bits");
        savetest::Scratch scratch;
        // The pattern has the depth that will be written, so that the rows testRow copies have the
        // length of the row buffer's depth.
        SourceImage image = savetest::patternImage(10, 3, c.Written);
        SaveJob job(&image, scratch.path("depth.tif"), FORMAT_TIFF_LZW);
        job.Request.BitsPerPixel = c.Asked;
        job.Bitmap.BitsPerPixel = c.Kind == RGB ? 24 : 8;
        job.Bitmap.ColorOrder = c.Kind == RGB ? 0 : 1;
        PaletteEntry entries[256];
        for (int i = 0; i < 256; ++i) {
            const uint8_t level = uint8_t(i);
            // Equal red, green and blue make the grey palette. The other has green fixed at 9 and
            // blue falling as red rises, so entry 0 is 0, 9, 255 and the palette can't pass for
            // grey.
            entries[i] = c.Kind == GREY_PALETTE ? PaletteEntry{level, level, level, 0}
                                                : PaletteEntry{level, uint8_t(9), uint8_t(~i), 0};
        }
        if (c.Kind != RGB) job.Bitmap.Palette = kernelCreatePalette(entries, 256);
        ASSERT_EQ(job.save(), SUCCESS);
        kernelFreePalette(job.Bitmap.Palette);
        EXPECT_EQ(job.Request.BitsPerPixel, c.Written);
        EXPECT_EQ((image.FlagsSeen & SAVE_GRAY_LEVELS) != 0, c.Kind == GREY_PALETTE);
        TiffFile file = savetest::loadTiff(job.Name);
        const Page& page = file.Pages.at(0);
        EXPECT_EQ(file.value(page, 262), c.Photometric);
        EXPECT_EQ(file.value(page, 277), c.Samples);
        // The tag holds one value per sample: 8, 8, 8 for RGB, and a single value equal to the
        // written depth otherwise.
        EXPECT_EQ(file.values(*page.find(258)),
                  std::vector<uint32_t>(c.Samples, uint32_t(c.Samples == 3 ? 8 : c.Written)));
        savetest::Run info = savetest::runPeer("tiffinfo", {job.Name});
        EXPECT_EQ(info.Status, 0) << info.Out;
        EXPECT_EQ(info.Out.find("rror"), std::string::npos) << info.Out;
        // Fetching the bytes makes Pillow decode the page instead of just reading its tags. The
        // exit status is what counts; the length is not compared.
        savetest::Run pillow = savetest::runPillow(job.Name, "str(len(im.tobytes()))");
        EXPECT_EQ(pillow.Status, 0) << pillow.Out;
    }
}

// A refusal has to come before the conversion starts and before the file is created, so a bad
// request can't leave an empty file behind.
TEST(Save, RefusedRequestsTouchNoFile) {
    struct Case {
        const char* Name;
        int32_t Format;
        int32_t Bits;
        int32_t View;
        int32_t Result;
    } cases[] = {
        {"depth 9", FORMAT_TIFF, 9, 0, ERROR_BITS_PER_PIXEL},
        {"depth 0", FORMAT_TIFF_LZW, 0, 0, ERROR_BITS_PER_PIXEL},
        {"CMYK at 8 bits", FORMAT_TIFF_CMYK, 8, 0, ERROR_BITS_PER_PIXEL},
        {"YCbCr at 32 bits", FORMAT_TIFF_LZW_YCC, 32, 0, ERROR_BITS_PER_PIXEL},
        {"EXIF YCbCr at 32 bits", FORMAT_EXIF_YCC, 32, 0, ERROR_BITS_PER_PIXEL},
        {"EXIF turned a quarter", FORMAT_EXIF, 24, 4, ERROR_INVALID_PARAMETER},
        {"CCITT at 8 bits", FORMAT_CCITT, 8, 0, ERROR_BITS_PER_PIXEL},
        {"unknown format", 99, 8, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        savetest::Scratch scratch;
        // patternImage needs a usable depth to build rows, so depth 0 falls back to 8; the depth
        // under test is put into the request afterwards.
        SourceImage image = savetest::patternImage(8, 8, c.Bits > 0 && c.Bits <= 32 ? c.Bits : 8);
        SaveJob job(&image, scratch.path("no.tif"), c.Format);
        job.Request.BitsPerPixel = c.Bits;
        job.Bitmap.ViewTransform = c.View;
        EXPECT_EQ(job.save(), c.Result) << c.Name;
        EXPECT_FALSE(exists(job.Name)) << c.Name;
        // No start call means there is no row buffer to release.
        EXPECT_EQ(image.Starts, 0) << c.Name;
    }
}

TEST(Save, CallbackFailuresAreReturned) {
    savetest::Scratch scratch;
    {
        SourceImage image = savetest::patternImage(8, 8, 8);
        // testStart returns any value below 1 at once, before it allocates the row buffer.
        image.StartResult = -3;
        SaveJob job(&image, scratch.path("start.tif"), FORMAT_TIFF);
        // The counter is shared by all tests in the program, so the change is compared and not the
        // total.
        int32_t ends = savetest::gEndCalls;
        EXPECT_EQ(job.save(), -3);
        // The end callback runs once even though the start step failed.
        EXPECT_EQ(savetest::gEndCalls, ends + 1);
    }
    {
        // PackBits rows of 1000 bytes: 7 rows per strip; row 4 is the fifth.
        SourceImage image = savetest::patternImage(1000, 30, 8);
        image.FailRow = 4;
        SaveJob job(&image, scratch.path("row.tif"), FORMAT_TIFF_PACKBITS);
        int32_t ends = savetest::gEndCalls;
        // The callback's own value must come through unchanged, not replaced by a general error
        // code.
        EXPECT_EQ(job.save(), image.FailValue);
        EXPECT_EQ(savetest::gEndCalls, ends + 1);
        TiffFile file = savetest::loadTiff(job.Name);
        ASSERT_EQ(file.Pages.size(), 1u);  // the directory is there
        // Rows 0 to 4 were asked for and none after the failure.
        EXPECT_EQ(image.RowsAsked.size(), 5u);
    }
}

}  // namespace
