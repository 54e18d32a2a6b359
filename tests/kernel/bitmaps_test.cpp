// Kernel bitmaps: geometry, pixel memory, row access and palettes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_test_util.h"

namespace {

// A row's bytes are its bits rounded up to a multiple of 4 bytes. Width 11 at 3 bits needs 33
// bits, one more than a 32-bit word holds, so it takes 8 bytes, while width 10 needs 30 bits and
// takes 4. A width of 0 is accepted and gives empty rows.
TEST(KernelBitmap, InitGivesAlignedRowsForEveryDepth) {
    struct Case {
        int32_t width, bits;
        uint32_t bytesPerLine;
    } cases[] = {{1, 1, 4},   {33, 1, 8},  {10, 3, 4},   {11, 3, 8}, {7, 5, 8},
                 {3, 12, 8},  {5, 12, 8},  {1, 16, 4},   {3, 16, 8}, {1, 24, 4},
                 {5, 24, 16}, {3, 32, 12}, {100, 4, 52}, {9, 7, 8},  {0, 8, 0}};
    for (const Case& c : cases) {
        BitmapDescriptor bitmap;
        // Fills the descriptor with nonzero bytes, so a field that the initialisation leaves
        // unwritten fails the zero checks below.
        std::memset(&bitmap, 0xA5, sizeof bitmap);
        EXPECT_EQ(kernelInitBitmap(&bitmap, c.width, 6, c.bits), SUCCESS);
        EXPECT_EQ(bitmap.BytesPerLine, c.bytesPerLine) << c.width << "x" << c.bits;
        EXPECT_EQ(bitmap.Width, c.width);
        EXPECT_EQ(bitmap.Height, 6);
        EXPECT_EQ(bitmap.BitsPerPixel, c.bits);
        // A fresh descriptor: nothing of what the memory held before survives.
        EXPECT_EQ(bitmap.KernelWords1[0] | bitmap.KernelWords1[1], 0u);
        EXPECT_EQ(bitmap.Flags, 0u);
        EXPECT_EQ(bitmap.Palette, 0u);
        EXPECT_EQ(kernelBitmapRow(&bitmap, 0), nullptr);
    }
}

// Stores and reads back whole rows at each depth in kt::kDepths, and counts live blocks to show
// that a bitmap owns one block from allocation to free.
TEST(KernelBitmap, EveryDepthRoundTripsThroughPutAndGetRows) {
    for (int32_t bits : kt::kDepths) {
        SCOPED_TRACE(bits);
        int32_t before = kernelTestLiveBlocks();
        BitmapDescriptor bitmap;
        kernelInitBitmap(&bitmap, 13, 5, bits);
        ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
        EXPECT_EQ(kernelTestLiveBlocks(), before + 1);
        kernelAccessBitmap(&bitmap);
        uint32_t line = bitmap.BytesPerLine;
        std::vector<uint8_t> rows(line * 5);
        // Fills the padding as well as the pixels. At 1 bit, 13 pixels use 2 of the 4 row bytes,
        // and the comparison below still expects the other 2 back unchanged.
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i * 7 + bits);
        // Two rows, then three, then read all five back at once.
        EXPECT_GE(kernelPutRows(&bitmap, rows.data(), 0, 2 * line), 1);
        // The source offset and the first row must advance together. At 8 bits a row is 16 bytes,
        // so this call takes 48 bytes from offset 32 and ends exactly at the 80-byte end of the
        // bitmap.
        EXPECT_GE(kernelPutRows(&bitmap, rows.data() + 2 * line, 2, 3 * line), 1);
        std::vector<uint8_t> back(rows.size());
        EXPECT_EQ(kernelGetRows(&bitmap, back.data(), 0, 5 * line), 1);
        EXPECT_EQ(back, rows);
        // Compares through the row pointer too, so the copying services and direct access must
        // agree on where row 4 starts.
        EXPECT_EQ(std::memcmp(kernelBitmapRow(&bitmap, 4), rows.data() + 4 * line, line), 0);
        kernelReleaseBitmap(&bitmap);
        kernelFreeBitmap(&bitmap);
        EXPECT_EQ(kernelTestLiveBlocks(), before);
        // After the free the descriptor must no longer lead to its old pixels, although the
        // structure itself still exists.
        EXPECT_EQ(kernelBitmapRow(&bitmap, 0), nullptr);
    }
}

TEST(KernelBitmap, NewPixelMemoryIsZero) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 40, 30, 24);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    // Declared after the bitmap, so it is destroyed first and frees the pixels even when a failed
    // ASSERT leaves the test early.
    kt::BitmapGuard guard{&bitmap};
    // The buffer starts nonzero, so the zeros compared below have to come from the read. Rows are
    // 120 bytes, 3600 bytes in total.
    std::vector<uint8_t> all(bitmap.BytesPerLine * 30, 0xEE);
    kernelGetRows(&bitmap, all.data(), 0, uint32_t(all.size()));
    EXPECT_EQ(all, std::vector<uint8_t>(all.size(), 0));
}

// The bitmap is 4 rows of 8 bytes, so valid byte ranges lie within 0 to 32. A request is checked
// by its starting row and its byte count together.
TEST(KernelBitmap, RowServicesRefuseWhatLiesOutsideTheBitmap) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 8, 4, 8);
    std::vector<uint8_t> buffer(64, 0x55);
    // Not allocated yet.
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), 0, 8), 0);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), -1, 8), 0);
    // Row 4 would start at byte 32, which is already the end of the pixels.
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), 4, 8), 0);
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), 3, 9), 0);  // one byte past the end
    // The largest request that fits from row 3: 3 * 8 + 8 = 32.
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), 3, 8), 1);
    // Starting at row 1, 32 bytes would end at byte 40, so the read is refused as a whole rather
    // than shortened.
    EXPECT_EQ(kernelGetRows(&bitmap, buffer.data(), 1, 32), 0);
    // A refused read hands back zeros, not what the buffer held.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(kernelBitmapRow(&bitmap, 4), nullptr);
    EXPECT_EQ(kernelBitmapRow(&bitmap, -1), nullptr);
    // Enlarging the public geometry after allocation does not open the block.
    bitmap.Height = 100;
    // Row 50 lies inside the altered Height, so the refusal has to rest on the size that was
    // allocated.
    EXPECT_EQ(kernelBitmapRow(&bitmap, 50), nullptr);
    EXPECT_EQ(kernelPutRows(&bitmap, buffer.data(), 4, 8), 0);
    bitmap.Height = 4;
}

// Lending gives direct access to the pixels: the caller writes through the returned pointer and
// then hands the same pointer to kernelPutRows.
TEST(KernelBitmap, LentRowsStayInsideAndAreStoredInPlace) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 6, 4, 8);  // rows of 8 bytes
    // Pixels starts as a non-null address, so the null check after the refused call shows that the
    // call itself cleared it.
    RowTarget target = {reinterpret_cast<uint8_t*>(&bitmap), 1, 0};
    EXPECT_EQ(kernelLendRows(&bitmap, 0, 1, &target), 0);  // not allocated yet
    EXPECT_EQ(target.Pixels, nullptr);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    ASSERT_EQ(kernelLendRows(&bitmap, 1, 3, &target), 1);
    EXPECT_EQ(target.Stride, 8u);
    EXPECT_EQ(target.Pixels, kernelBitmapRow(&bitmap, 1));
    // Numbers the bytes of rows 1 to 3 from 1 to 24, so that a later move of rows can be traced by
    // value.
    for (int i = 0; i < 24; ++i) target.Pixels[i] = uint8_t(i + 1);
    // Stored from where they were lent: nothing moves.
    ASSERT_EQ(kernelPutRows(&bitmap, target.Pixels, 1, 24), 1);
    // Rows of the same bitmap stored elsewhere in it: overlapping is fine.
    ASSERT_EQ(kernelPutRows(&bitmap, target.Pixels, 0, 16), 1);
    std::vector<uint8_t> rows(32);
    ASSERT_EQ(kernelGetRows(&bitmap, rows.data(), 0, 32), SUCCESS);
    for (int i = 0; i < 32; ++i) {
        // Storing 16 bytes from row 1 at row 0 copies bytes 8..23 onto 0..15, so those hold 1..16.
        // Bytes from 16 on keep their lent values: byte 16 holds 9 and byte 31 holds 24. A copy
        // that overwrote its source before reading it would break this sequence.
        const int expected = i < 16 ? i + 1 : i - 7;
        EXPECT_EQ(rows[size_t(i)], expected) << i;
    }
    struct Refused {
        int32_t FirstRow, RowCount;
    };
    // Covers a range ending one row too far, a negative start, empty and negative counts, and a
    // start just past the last row. In the last case 1 + INT32_MAX does not fit in int32_t, so a
    // bounds check must not depend on that plain sum.
    for (const Refused& r : {Refused{3, 2}, Refused{-1, 1}, Refused{0, 0}, Refused{0, -1},
                             Refused{4, 1}, Refused{1, INT32_MAX}}) {
        // Set again on each pass, because the previous refusal left it null and would hide a call
        // that does not clear it.
        target.Pixels = reinterpret_cast<uint8_t*>(&bitmap);
        EXPECT_EQ(kernelLendRows(&bitmap, r.FirstRow, r.RowCount, &target), 0)
            << r.FirstRow << " " << r.RowCount;
        EXPECT_EQ(target.Pixels, nullptr);
    }
    EXPECT_EQ(kernelLendRows(&bitmap, 0, 1, nullptr), 0);
    // Enlarging the public geometry after allocation does not open the block.
    bitmap.Height = 100;
    // Rows 3 and 4 fit a Height of 100, but the allocated block ends after row 3.
    EXPECT_EQ(kernelLendRows(&bitmap, 3, 2, &target), 0);
    bitmap.Height = 4;
}

// A span writes part of each row: source rows are a given stride apart, and the bytes around the
// target columns must stay as they were.
TEST(KernelBitmap, RowSpansLandInTheirColumnsAndStayInside) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 8, 4, 8);
    const uint8_t pixels[] = {1, 2, 3, 9, 9, 4, 5, 6};
    RowSpan span = {pixels, 5, 4, 3, 0};                   // bytes 4..6 of two rows, 5 bytes apart
    EXPECT_EQ(kernelPutRowSpan(&bitmap, &span, 0, 1), 0);  // not allocated yet
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    ASSERT_EQ(kernelPutRowSpan(&bitmap, &span, 1, 2), 1);
    std::vector<uint8_t> rows(32, 0xEE);
    ASSERT_EQ(kernelGetRows(&bitmap, rows.data(), 0, 32), SUCCESS);
    // The first source row lands at 1 * 8 + 4 = 12 and the second, read from source offset 5, at 2
    // * 8 + 4 = 20. The two 9s are the gap between source rows and must not appear.
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0,
                                           0, 0, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rows, expected);
    struct Refused {
        uint32_t FirstByte, ByteCount;
        int32_t FirstRow, RowCount;
    };
    // Columns 6 to 8 pass the 8-byte row by one. 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check
    // on the wrapped sum would let it through. The other cases leave the row range or have a
    // negative count.
    for (const Refused& r : {Refused{6, 3, 0, 1}, Refused{0xFFFFFFFFu, 2, 0, 1},
                             Refused{0, 8, 3, 2}, Refused{0, 8, -1, 1}, Refused{0, 8, 0, -1}}) {
        RowSpan outside = {pixels, 8, r.FirstByte, r.ByteCount, 0};
        EXPECT_EQ(kernelPutRowSpan(&bitmap, &outside, r.FirstRow, r.RowCount), 0)
            << r.FirstByte << " " << r.ByteCount << " " << r.FirstRow << " " << r.RowCount;
    }
    RowSpan none = {nullptr, 8, 0, 8, 0};
    EXPECT_EQ(kernelPutRowSpan(&bitmap, &none, 0, 1), 0);
    // Enlarging the public geometry after allocation does not open the block.
    bitmap.Height = 100;
    EXPECT_EQ(kernelPutRowSpan(&bitmap, &span, 4, 1), 0);
    bitmap.Height = 4;
}

TEST(KernelBitmap, AbsurdSizesAndFailedAllocationsGiveNoMemory) {
    int32_t before = kernelTestLiveBlocks();
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 100000, 100000, 32);  // 40 GB
    EXPECT_EQ(kernelAllocBitmap(&bitmap, 1), ERROR_NO_MEMORY);
    // One row would need about 8 GB, more than a 32-bit BytesPerLine can express, so the failure
    // already shows at initialisation.
    EXPECT_EQ(kernelInitBitmap(&bitmap, 0x7fffffff, 1, 32), ERROR_NO_MEMORY);
    // A failed initialisation leaves a descriptor that allocation rejects as invalid, which
    // differs from running out of memory.
    EXPECT_EQ(kernelAllocBitmap(&bitmap, 1), ERROR_INVALID_PARAMETER);
    kernelInitBitmap(&bitmap, 10, 10, 8);
    // The 100 pixels would normally fit, so the error below comes from the injected failure of the
    // next allocation. The reset must follow before later allocations are expected to work.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelAllocBitmap(&bitmap, 1), ERROR_NO_MEMORY);
    kernelTestReset();
    EXPECT_EQ(kernelBitmapRow(&bitmap, 0), nullptr);
    EXPECT_EQ(kernelInitBitmap(&bitmap, 10, 10, 9), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelAllocBitmap(&bitmap, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

// At an unchanged depth, reallocation keeps the pixels common to the old and new sizes. It
// replaces the block only on success, and no guard is used because the live block count is checked
// inside the test.
TEST(KernelBitmap, ReallocKeepsSharedPixelsAndSurvivesFailure) {
    int32_t before = kernelTestLiveBlocks();
    BitmapDescriptor bitmap;
    ASSERT_TRUE(kt::makePatternBitmap(&bitmap, 9, 7, 4));
    bitmap.XResolution = 300;
    // A failed reallocation leaves the bitmap as it was.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelReallocBitmap(&bitmap, 20, 20, 4), ERROR_NO_MEMORY);
    kernelTestReset();
    EXPECT_EQ(bitmap.Width, 9);
    EXPECT_EQ(kt::pixelAt(&bitmap, 8, 6), kt::pattern(8, 6, 4));

    // Narrower but taller: the row size drops from 8 to 4 bytes, so the kept rows must be copied
    // one by one to new offsets. The shared area is 5 by 7 pixels.
    ASSERT_EQ(kernelReallocBitmap(&bitmap, 5, 12, 4), SUCCESS);
    EXPECT_EQ(bitmap.Width, 5);
    EXPECT_EQ(bitmap.Height, 12);
    EXPECT_EQ(bitmap.BytesPerLine, 4u);
    EXPECT_EQ(bitmap.XResolution, 300);
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(kt::pixelAt(&bitmap, x, y), kt::pattern(x, y, 4));
    // Row 11 did not exist before, so it must read as zero.
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(kt::pixelAt(&bitmap, x, 11), 0u);
    // A new depth starts from zero pixels.
    ASSERT_EQ(kernelReallocBitmap(&bitmap, 5, 2, 24), SUCCESS);
    // The pattern value at (0, 0) is 8 at 4 bits, so a zero here shows that the old pixels were
    // not carried over.
    EXPECT_EQ(kt::pixelAt(&bitmap, 0, 0), 0u);
    kernelFreeBitmap(&bitmap);
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

TEST(KernelPalette, HoldsItsEntriesAndFreesItsBlock) {
    int32_t before = kernelTestLiveBlocks();
    PaletteEntry entries[3] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}};
    uintptr_t palette = kernelCreatePalette(entries, 3);
    ASSERT_NE(palette, 0u);
    entries[0].Blue = 99;  // the palette keeps its own copy
    int32_t count = 0;
    const PaletteEntry* held = kernelPaletteEntries(palette, &count);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(held[0].Blue, 1);
    // Entries are laid out blue, green, red, so the third value of {7, 8, 9, 0} is Red.
    EXPECT_EQ(held[2].Red, 9);
    EXPECT_EQ(kernelTestLiveBlocks(), before + 1);
    kernelFreePalette(palette);
    EXPECT_EQ(kernelTestLiveBlocks(), before);

    // A palette holds 1 to 256 entries. Counts outside that range and a null source give the
    // handle 0 and allocate nothing.
    EXPECT_EQ(kernelCreatePalette(entries, 0), 0u);
    EXPECT_EQ(kernelCreatePalette(entries, 257), 0u);
    EXPECT_EQ(kernelCreatePalette(nullptr, 2), 0u);
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelCreatePalette(entries, 3), 0u);
    kernelTestReset();
    // count still holds 3 from the earlier call, so the lookup of handle 0 must overwrite it with
    // 0.
    EXPECT_EQ(kernelPaletteEntries(0, &count), nullptr);
    EXPECT_EQ(count, 0);
    kernelFreePalette(0);
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

TEST(KernelPalette, GreyRampTest) {
    auto ramp = [](int32_t n, int32_t step) {
        std::vector<PaletteEntry> p(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            uint8_t v = uint8_t(i * step);
            p[size_t(i)] = PaletteEntry{v, v, v, 0};
        }
        return p;
    };
    // A palette counts as grey when entry i has the level i * 255 / (2^bits - 1) in each colour.
    // The step is 255 at 1 bit, 85 at 2, 17 at 4 and 1 at 8, so a 4-bit ramp runs 0, 17, up to 15
    // * 17 = 255. A 16-bit bitmap is refused even with a perfect 256-entry ramp.
    struct Case {
        int32_t bits;
        std::vector<PaletteEntry> entries;
        int32_t expected;
    } cases[] = {
        {8, ramp(256, 1), 1},
        {8, ramp(16, 1), 1},  // a shorter ramp: the indices in use are still grey levels
        {4, ramp(16, 17), 1},
        {4, ramp(16, 1), 0},  // 0..15 is no 4-bit ramp
        {1, {{0, 0, 0, 0}, {255, 255, 255, 0}}, 1},
        {1, {{255, 255, 255, 0}, {0, 0, 0, 0}}, 0},  // white first
        {8, {{0, 0, 0, 0}, {1, 2, 1, 0}}, 0},        // not grey
        {2, {{0, 0, 0, 0}, {85, 85, 85, 0}, {170, 170, 170, 0}, {255, 255, 255, 0}}, 1},
        {16, ramp(256, 1), 0},
    };
    for (const Case& c : cases) {
        BitmapDescriptor descriptor;
        kernelInitBitmap(&descriptor, 4, 4, c.bits);
        // Assigned after kernelInitBitmap, which sets Palette to 0 and would otherwise lose the
        // handle.
        descriptor.Palette = kernelCreatePalette(c.entries.data(), int32_t(c.entries.size()));
        EXPECT_EQ(kernelIsGrayscale(&descriptor), c.expected)
            << c.bits << " bits, " << c.entries.size() << " entries";
        // No pixels were allocated for this descriptor, so the palette is the one thing to free.
        kernelFreePalette(descriptor.Palette);
    }
    BitmapDescriptor none;
    kernelInitBitmap(&none, 4, 4, 8);
    // Without a palette, an 8-bit bitmap does not count as greyscale.
    EXPECT_EQ(kernelIsGrayscale(&none), 0);
}

}  // namespace
