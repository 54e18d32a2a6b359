// Uncompressed rows written straight from the bitmap, and PackBits and LZW
// rows encoded from it, where the kernel's conversion says they need none,
// against the same saves with every row converted into the row buffer: the
// same file bytes, also under every failing write, over no file and over an
// old one.
#include "../support/fault_sweep.h"
#include "save_support.h"

using savetest::Bytes;

namespace {

int32_t gRowCalls = 0;

int32_t countedRow(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor, uint8_t* rowBuffer,
                   int32_t row, int32_t one, uint32_t saveFlags, uintptr_t data1, uintptr_t data2,
                   ConversionInfo* info) {
    ++gRowCalls;
    return kernelSaveRow(bitmap, rowDescriptor, rowBuffer, row, one, saveFlags, data1, data2, info);
}

// The kernel's start step with its promise of unchanged rows taken back, so
// that every row goes through the row step.
int32_t startConvertingEveryRow(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                                int32_t one, uintptr_t data1, uintptr_t data2,
                                ConversionInfo* info) {
    const int32_t result = kernelSaveStart(bitmap, rowDescriptor, bitsPerPixel, saveFlags,
                                           rowBuffer, one, data1, data2, info);
    *saveFlags &= ~SAVE_ROWS_AS_STORED;
    return result;
}

int32_t save(BitmapDescriptor* bitmap, const std::string& name, int32_t bits, bool inPlace,
             int32_t format = FORMAT_TIFF) {
    CommentTable comments{};
    SaveRequest request{};
    request.FileName = name.c_str();
    request.Bitmap = bitmap;
    request.BitsPerPixel = bits;
    request.Format = format;
    request.StartCallback = inPlace ? kernelSaveStart : startConvertingEveryRow;
    request.RowCallback = countedRow;
    request.EndCallback = kernelSaveEnd;
    request.Comments = &comments;
    return fltSave(&request);
}

struct Case {
    const char* Name;
    int32_t Bits;  // of the bitmap
    int32_t ColorOrder;
    int32_t Width, Height;
    int32_t SaveBits;
    bool InPlace;  // expected to be written from the bitmap
    int32_t View = 0;
    bool Stored = InPlace;  // rows as stored, whatever the bitmap's layout
};

const Case CASES[] = {
    {"RGB of two write blocks", 24, 0, 100, 1000, 24, true},
    {"RGB stored bottom row first", 24, 0, 100, 90, 24, false, VIEW_BOTTOM_FIRST, true},
    {"blue-first colour, swapped", 24, 1, 100, 90, 24, false},
    {"RGB rows with padding", 24, 0, 101, 90, 24, false, 0, true},
    {"32-bit colour", 32, 0, 70, 300, 32, true},
    {"32-bit colour saved at 24 bits", 32, 0, 70, 30, 24, false},
    {"grey levels", 8, 2, 1000, 600, 8, true},
    {"8-bit palette", 8, 1, 512, 40, 8, true},
    {"8-bit palette saved at 4 bits", 8, 1, 512, 40, 4, false},
    {"4-bit palette", 4, 1, 200, 40, 4, true},
    {"bilevel rows of whole words", 1, 1, 320, 60, 1, true},
    {"bilevel rows with padding", 1, 1, 321, 60, 1, false},
    {"bilevel rows ending inside a byte", 1, 1, 255, 60, 1, false},
    {"4-bit rows ending inside a byte", 4, 1, 199, 40, 4, false},
    {"16-bit grey", 16, 2, 500, 40, 16, true},
    {"16-bit 5-5-5 colour, saved as RGB", 16, 1, 500, 40, 16, false},
    {"12-bit grey, repacked by the driver", 12, 2, 100, 40, 12, false},
};

// A bitmap of random bytes, padding included, with a palette where it needs one.
bool makeBitmap(const Case& c, uint32_t seed, BitmapDescriptor* bitmap) {
    if (kernelNewImage(bitmap, c.Width, c.Height, c.Bits) != SUCCESS) return false;
    for (int32_t y = 0; y < c.Height; ++y) {
        uint8_t* row = kernelBitmapRow(bitmap, y);
        for (uint32_t i = 0; i < bitmap->BytesPerLine; ++i)
            row[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    }
    bitmap->ColorOrder = c.ColorOrder;
    bitmap->ViewTransform = c.View;
    if (c.Bits <= 8 && c.ColorOrder != 2) {
        PaletteEntry entries[256];
        for (int32_t i = 0; i < 256; ++i)
            entries[i] = PaletteEntry{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 0};
        bitmap->Colors = 1 << c.Bits;
        bitmap->Palette = kernelCreatePalette(entries, bitmap->Colors);
        if (!bitmap->Palette) return false;
    }
    return true;
}

TEST(RowsInPlace, SameFilesAsRowsConvertedOneByOne) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.Name);
        BitmapDescriptor bitmap{};
        ASSERT_TRUE(makeBitmap(c, 7, &bitmap));
        savetest::Scratch scratch;
        const std::string converted = scratch.path("converted.tif");
        const std::string inPlace = scratch.path("in-place.tif");
        gRowCalls = 0;
        ASSERT_EQ(save(&bitmap, converted, c.SaveBits, false), SUCCESS);
        EXPECT_EQ(gRowCalls, c.Height);
        gRowCalls = 0;
        ASSERT_EQ(save(&bitmap, inPlace, c.SaveBits, true), SUCCESS);
        EXPECT_EQ(gRowCalls, c.InPlace ? 0 : c.Height);
        EXPECT_TRUE(savetest::readFile(inPlace) == savetest::readFile(converted));
        kernelFreeImage(&bitmap);
    }
}

TEST(RowsInPlace, PackBitsAndLzwRowsFromTheBitmapMakeTheSameFiles) {
    for (const int32_t format : {FORMAT_TIFF_PACKBITS, FORMAT_TIFF_LZW}) {
        for (const Case& c : CASES) {
            SCOPED_TRACE(c.Name);
            SCOPED_TRACE(format);
            BitmapDescriptor bitmap{};
            ASSERT_TRUE(makeBitmap(c, 9, &bitmap));
            // Runs as well as literals: every third row repeats its first byte.
            for (int32_t y = 0; y < c.Height; y += 3) {
                uint8_t* row = kernelBitmapRow(&bitmap, y);
                std::memset(row, row[0], bitmap.BytesPerLine / 2);
            }
            savetest::Scratch scratch;
            const std::string converted = scratch.path("converted.tif");
            const std::string fromBitmap = scratch.path("from-bitmap.tif");
            gRowCalls = 0;
            ASSERT_EQ(save(&bitmap, converted, c.SaveBits, false, format), SUCCESS);
            EXPECT_EQ(gRowCalls, c.Height);
            gRowCalls = 0;
            ASSERT_EQ(save(&bitmap, fromBitmap, c.SaveBits, true, format), SUCCESS);
            EXPECT_EQ(gRowCalls, c.Stored ? 0 : c.Height);
            EXPECT_TRUE(savetest::readFile(fromBitmap) == savetest::readFile(converted));
            kernelFreeImage(&bitmap);
        }
    }
}

// Every write failing in turn, or coming up a byte short: the same result and
// the same bytes left behind, with no file there before and with a longer
// one, but for the pixel writes themselves.
TEST(RowsInPlace, EveryFailingWriteLeavesTheSameFile) {
    const Case& c = CASES[0];
    BitmapDescriptor bitmap{};
    ASSERT_TRUE(makeBitmap(c, 11, &bitmap));
    savetest::Scratch scratch;
    const std::string name = scratch.path("target.tif");
    const Bytes longer(size_t(c.Width) * 3 * size_t(c.Height) + 50000, 0x5A);
    for (const bool old : {false, true}) {
        for (int32_t shortBy : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "old file " << old << " short by " << shortBy);
            std::vector<std::pair<int32_t, Bytes>> seen[2];
            for (const bool inPlace : {false, true}) {
                faults::failEachInTurn(
                    KERNEL_FAULT_WRITE,
                    [&] {
                        if (old) {
                            savetest::writeFile(name, longer);
                        } else {
                            std::remove(name.c_str());
                        }
                        return save(&bitmap, name, c.SaveBits, inPlace);
                    },
                    [&](int32_t, int32_t result) {
                        seen[inPlace].emplace_back(result, savetest::readFile(name));
                    },
                    {shortBy, false});
            }
            // The pixels go from the bitmap in fewer, larger writes: the
            // writes before and after them fail alike, one failing pixel
            // write gives the same result as a failing pixel block does.
            const auto& converted = seen[0];
            const auto& direct = seen[1];
            ASSERT_GE(converted.size(), direct.size());
            ASSERT_FALSE(direct.empty());
            const size_t fewer = converted.size() - direct.size();
            size_t differs = 0;
            while (differs < direct.size() && direct[differs] == converted[differs]) ++differs;
            if (differs < direct.size()) {
                EXPECT_EQ(direct[differs].first, converted[differs].first);
            }
            for (size_t i = differs + 1; i < direct.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "write " << i + 1);
                EXPECT_EQ(direct[i].first, converted[i + fewer].first);
                EXPECT_TRUE(direct[i].second == converted[i + fewer].second);
            }
        }
    }
    kernelFreeImage(&bitmap);
}

// LZW rows encoded from the bitmap go through the same writes as converted
// ones: every write failing in turn, or coming up a byte short, gives the same
// result and leaves the same bytes.
TEST(RowsInPlace, LzwRowsFromTheBitmapFailAsConvertedRowsDo) {
    const Case& c = CASES[6];  // grey levels
    BitmapDescriptor bitmap{};
    ASSERT_TRUE(makeBitmap(c, 13, &bitmap));
    savetest::Scratch scratch;
    const std::string name = scratch.path("target.tif");
    for (int32_t shortBy : {0, 1}) {
        SCOPED_TRACE(shortBy);
        std::vector<std::pair<int32_t, Bytes>> seen[2];
        for (const bool inPlace : {false, true}) {
            faults::failEachInTurn(
                KERNEL_FAULT_WRITE,
                [&] {
                    std::remove(name.c_str());
                    return save(&bitmap, name, c.SaveBits, inPlace, FORMAT_TIFF_LZW);
                },
                [&](int32_t, int32_t result) {
                    seen[inPlace].emplace_back(result, savetest::readFile(name));
                },
                {shortBy, false});
        }
        ASSERT_FALSE(seen[1].empty());
        EXPECT_TRUE(seen[1] == seen[0]);
    }
    kernelFreeImage(&bitmap);
}

}  // namespace
