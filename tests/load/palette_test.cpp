// Palettes: grey ramps, the CMYK table and colour maps read from a file.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/load/load.h"
#include "load_fixtures.h"
#include "tiffilter/kernel.h"

namespace {

using loadtest::Bytes;
using loadtest::TempFile;

// Checks the palettes built for grey and CMYK pages and those read from a colour map in a file.
// The grey tests describe a page with directoryWith, let buildGrayPalette fill a palette, and read
// it back through greys. The colour map tests write 16-bit values with colourMapFile and pass them
// to readMap, which runs readColorMap on a real temporary file and checks that no kernel block is
// left over. Because directoryWith zeroes the whole directory, a test sets just the fields it
// depends on.
TiffDirectory directoryWith(int32_t bitsPerPixel, int32_t photometric) {
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.BitsPerPixel = bitsPerPixel;
    d.PhotometricInterpretation = photometric;
    return d;
}

// Also checks that each entry is a pure grey with a zero fourth byte, so callers start from a
// zeroed palette.
std::vector<int> greys(const PaletteEntry* palette, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(palette[i].Red, palette[i].Green);
        EXPECT_EQ(palette[i].Red, palette[i].Blue);
        EXPECT_EQ(palette[i].Reserved, 0);
        out.push_back(palette[i].Red);
    }
    return out;
}

TEST(GrayPalette, RampsByDepthAndPhotometric) {
    struct Case {
        int32_t bits, photometric;
        std::vector<int> expected;
    };
    // Steps are rounded to the nearest value: with 3 bits, entry 2 is 2 * 255 / 7 = 72.86 and
    // becomes 73. Photometric 1 rises from black, and 0 falls from white.
    const Case cases[] = {
        {1, 1, {0, 255}},
        {1, 0, {255, 0}},
        {1, 2, {255, 0}},  // a CCITT page of another photometric value
        {2, 1, {0, 85, 170, 255}},
        {3, 1, {0, 36, 73, 109, 146, 182, 219, 255}},
        {4, 1, {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}},
        {4, 0, {255, 238, 221, 204, 187, 170, 153, 136, 119, 102, 85, 68, 51, 34, 17, 0}},
    };
    for (const Case& c : cases) {
        PaletteEntry palette[PALETTE_SIZE] = {};
        TiffDirectory d = directoryWith(c.bits, c.photometric);
        buildGrayPalette(&d, palette);
        // The entry count bounds the reads in greys, so a wrong one ends the test here.
        ASSERT_EQ(d.ColorMapEntries, static_cast<int>(c.expected.size())) << c.bits;
        EXPECT_EQ(greys(palette, d.ColorMapEntries), c.expected) << c.bits << "/" << c.photometric;
    }
}

TEST(GrayPalette, FaxCodedPagesFallFromWhiteWhateverThePhotometric) {
    // The fax codec delivers white as 0; modified Huffman rows keep the stored bits.
    const struct {
        uint32_t Compression;
        std::vector<int> Expected;
    } cases[] = {{2, {0, 255}}, {3, {255, 0}}, {4, {255, 0}}};
    for (const auto& c : cases) {
        PaletteEntry palette[PALETTE_SIZE] = {};
        // Photometric 1 would normally give a rising ramp, so the falling one for 3 and 4 can come
        // only from the compression.
        TiffDirectory d = directoryWith(1, 1);
        d.Compression = c.Compression;
        buildGrayPalette(&d, palette);
        EXPECT_EQ(greys(palette, d.ColorMapEntries), c.Expected) << c.Compression;
    }
}

TEST(GrayPalette, DeepPagesGetAFullRampAndZeroBitsGetNone) {
    // Deeper pages do not get more entries: 12 and 16 bits stop at 256, where each entry equals
    // its index.
    for (int32_t bits : {8, 12, 16}) {
        PaletteEntry palette[PALETTE_SIZE] = {};
        TiffDirectory d = directoryWith(bits, 1);
        buildGrayPalette(&d, palette);
        ASSERT_EQ(d.ColorMapEntries, 256);
        const std::vector<int> ramp = greys(palette, 256);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(ramp[i], i);
    }
    PaletteEntry palette[PALETTE_SIZE] = {};
    TiffDirectory d = directoryWith(0, 1);
    buildGrayPalette(&d, palette);
    EXPECT_EQ(d.ColorMapEntries, 0);
}

TEST(CmykPalette, OneBitPerInk) {
    PaletteEntry palette[PALETTE_SIZE] = {};
    buildCmykPalette(palette);
    for (int i = 0; i < 16; ++i) {
        const bool black = i & 1;
        // The condition groups as (black || ink) ? 0 : 255. Bit 8 removes red, 4 green and 2 blue,
        // and bit 1 removes all three. Index 10 = 8 + 2 therefore leaves only green.
        EXPECT_EQ(palette[i].Red, black || (i & 8) ? 0 : 255) << i;
        EXPECT_EQ(palette[i].Green, black || (i & 4) ? 0 : 255) << i;
        EXPECT_EQ(palette[i].Blue, black || (i & 2) ? 0 : 255) << i;
    }
    EXPECT_EQ(palette[8].Red, 0);
    EXPECT_EQ(palette[8].Green, 255);
    EXPECT_EQ(palette[8].Blue, 255);
}

// A file holding `values` as 16-bit numbers at offset 8.
Bytes colourMapFile(const std::vector<uint16_t>& values, bool bigEndian) {
    // Eight filler bytes put the first value at the offset that readMap stores in ColorMapOffset.
    Bytes file(8, 0);
    for (uint16_t v : values) {
        if (bigEndian) {
            file.push_back(static_cast<uint8_t>(v >> 8));
            file.push_back(static_cast<uint8_t>(v));
        } else {
            file.push_back(static_cast<uint8_t>(v));
            file.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return file;
}

// What one readColorMap call left behind, copied out so that it can be checked after the file is
// closed and removed.
struct MapRead {
    int32_t result;
    int32_t entries;
    std::vector<PaletteEntry> palette;
};

// The count is the number of 16-bit values, three for each palette entry. Photometric 3 is the
// ordinary palette page; the CIELab test passes 8.
MapRead readMap(const Bytes& contents, int32_t count, bool bigEndian, int32_t photometric = 3) {
    TempFile file(contents);
    const int32_t handle = kernelOpenFile(file.path(), KERNEL_O_BINARY, KERNEL_S_IREAD);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_GE(handle, 0);
    TiffDirectory d = directoryWith(8, photometric);
    d.ColorMapOffset = 8;
    d.ColorMapCount = count;
    d.ColorMapEntries = count / 3;
    // Filled with ones, not zeros, so that a byte the reader leaves alone can be told from one it
    // sets to 0.
    std::vector<PaletteEntry> palette(PALETTE_SIZE, PaletteEntry{1, 1, 1, 1});
    const int32_t blocks = kernelTestLiveBlocks();
    MapRead out;
    out.result = readColorMap(handle, &d, palette.data(), bigEndian);
    // Checked on every call, so the failure tests cover the release of memory too.
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    kernelCloseFile(handle);
    out.entries = d.ColorMapEntries;
    out.palette = palette;
    return out;
}

TEST(ReadColorMap, EightBitValuesAreTakenAsTheyAre) {
    // Reds, then greens, then blues.
    const MapRead map = readMap(colourMapFile({10, 255, 20, 0, 30, 128}, false), 6, false);
    ASSERT_EQ(map.result, SUCCESS);
    EXPECT_EQ(map.palette[0].Red, 10);
    EXPECT_EQ(map.palette[1].Red, 255);
    EXPECT_EQ(map.palette[0].Green, 20);
    EXPECT_EQ(map.palette[1].Green, 0);
    EXPECT_EQ(map.palette[0].Blue, 30);
    EXPECT_EQ(map.palette[1].Blue, 128);
    EXPECT_EQ(map.palette[0].Reserved, 1);  // the fourth byte is not the builder's
}

// The choice is made for the map as a whole: one value above 255 turns all of them into 16-bit
// numbers, of which the high byte is kept. 0x1234 gives 0x12, and a 255 that would otherwise stay
// 255 gives 0.
TEST(ReadColorMap, OneWideValueMakesEveryEntryTheHighByte) {
    const MapRead map =
        readMap(colourMapFile({255, 256, 0xFFFF, 0x1234, 0, 0x8000}, false), 6, false);
    ASSERT_EQ(map.result, SUCCESS);
    EXPECT_EQ(map.palette[0].Red, 0);  // 255 becomes 0
    EXPECT_EQ(map.palette[1].Red, 1);
    EXPECT_EQ(map.palette[0].Green, 255);
    EXPECT_EQ(map.palette[1].Green, 0x12);
    EXPECT_EQ(map.palette[1].Blue, 0x80);
}

TEST(ReadColorMap, BigEndianValues) {
    // Bytes FF 00 in a big-endian file: 65280, high byte 255.
    const MapRead map = readMap(colourMapFile({0xFF00, 0x0100, 0x0000}, true), 3, true);
    ASSERT_EQ(map.result, SUCCESS);
    EXPECT_EQ(map.palette[0].Red, 255);
    EXPECT_EQ(map.palette[0].Green, 1);
    EXPECT_EQ(map.palette[0].Blue, 0);
}

TEST(ReadColorMap, MoreThan256EntriesKeepsTheFirst256OfEachComponent) {
    // Greens start at value 300, not 256, so the reader must step by the file's count while
    // keeping 256 entries. Stepping by 256 would make the first green a leftover red, 256 % 80 =
    // 16 instead of 80. The three components use separate ranges, 0 to 79, 80 to 159 and 160 to
    // 239, so a mix-up shows.
    const int entries = 300;
    std::vector<uint16_t> values;
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < entries; ++j)
            values.push_back(static_cast<uint16_t>((c * 80 + j % 80) << 8));
    }
    const MapRead map = readMap(colourMapFile(values, false), 3 * entries, false);
    ASSERT_EQ(map.result, SUCCESS);
    EXPECT_EQ(map.entries, 256);
    for (int j = 0; j < 256; ++j) {
        ASSERT_EQ(map.palette[j].Red, j % 80);
        ASSERT_EQ(map.palette[j].Green, 80 + j % 80);
        ASSERT_EQ(map.palette[j].Blue, 160 + j % 80);
    }
}

// The values are L, a and b: full lightness without colour, which must come out within one step of
// white.
TEST(ReadColorMap, CieLabMapsAreConverted) {
    const MapRead map = readMap(colourMapFile({255, 0, 0}, false), 3, false, 8);
    ASSERT_EQ(map.result, SUCCESS);
    EXPECT_EQ(map.palette[0].Red, 254);
    EXPECT_EQ(map.palette[0].Green, 255);
    EXPECT_EQ(map.palette[0].Blue, 254);
}

TEST(ReadColorMap, FailuresFreeTheirBuffer) {
    // Six values take 12 bytes, so the count of 9 below asks for 18 and runs off the end of the
    // file.
    const Bytes contents = colourMapFile({1, 2, 3, 4, 5, 6}, false);
    // Short read.
    EXPECT_EQ(readMap(contents, 9, false).result, ERROR_FILE_READ);
    kernelTestReset();
    // The fault is armed before readMap opens the file and strikes the first kernel allocation
    // after that.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(readMap(contents, 6, false).result, ERROR_NO_MEMORY);
    kernelTestReset();
    kernelTestFailNth(KERNEL_FAULT_SEEK, 1, 0);
    EXPECT_EQ(readMap(contents, 6, false).result, ERROR_FILE_SEEK);
    kernelTestReset();
}

}  // namespace
