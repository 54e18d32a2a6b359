// Turning and mirroring bitmaps and rows at every depth, against a naive
// pixel-by-pixel reference on a non-square bitmap.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_test_util.h"

namespace {

// Checks the kernel's turning and mirroring calls against pixel values that can be recomputed from
// coordinates. A bitmap is filled with a known pattern, changed through its descriptor, and its
// pixels are compared with the pattern at the coordinates they must have come from. For turns
// sourceOf gives those coordinates; a mirrored pixel x comes from width - 1 - x. Hand-packed rows
// and random bilevel rows test the row call directly.
constexpr int32_t W = 11, H = 6;

// Expected source coordinates of turned pixel (x, y) for quarter turns q.
void sourceOf(int32_t q, int32_t x, int32_t y, int32_t* sx, int32_t* sy) {
    // The caller passes coordinates in the turned bitmap, which is H wide and W high after a
    // quarter turn. Turned (0, 0) then comes from (0, 5) for q = 1, (10, 5) for q = 2 and (10, 0)
    // for q = 3.
    switch (q) {
        case 1:  // clockwise: the bottom-left corner comes to the top left
            *sx = y;
            *sy = H - 1 - x;
            break;
        case 2:
            *sx = W - 1 - x;
            *sy = H - 1 - y;
            break;
        default:  // counter-clockwise: the top-right corner comes to the top left
            *sx = W - 1 - y;
            *sy = x;
            break;
    }
}

TEST(KernelRotate, EveryDepthAndAngleMatchesTheReference) {
    // Pairs an angle with its clockwise quarter turns modulo 4: -270 is the same turn as 90, so
    // both use 1, and -90 shares 3 with 270.
    struct Angle {
        int32_t degrees, quarters;
    } angles[] = {{90, 1}, {-270, 1}, {180, 2}, {-180, 2}, {-90, 3}, {270, 3}};
    for (int32_t bits : kt::kDepths) {
        for (const Angle& angle : angles) {
            SCOPED_TRACE(testing::Message() << bits << " bits, " << angle.degrees << " degrees");
            int32_t before = kernelTestLiveBlocks();
            BitmapDescriptor bitmap;
            ASSERT_TRUE(kt::makePatternBitmap(&bitmap, W, H, bits));
            bitmap.XResolution = 200;
            bitmap.YResolution = 100;
            ASSERT_EQ(kernelRotateBitmap(&bitmap, angle.degrees, 1), SUCCESS);
            bool quarter = angle.quarters != 2;
            ASSERT_EQ(bitmap.Width, quarter ? H : W);
            ASSERT_EQ(bitmap.Height, quarter ? W : H);
            // Rows are padded to whole 32-bit words: 11 pixels of 24 bits are 264 bits, so 9 words
            // or 36 bytes.
            EXPECT_EQ(bitmap.BytesPerLine, ((uint32_t(bitmap.Width) * bits + 31) / 32) * 4);
            EXPECT_EQ(bitmap.XResolution, quarter ? 100 : 200);
            for (int32_t y = 0; y < bitmap.Height; ++y)
                for (int32_t x = 0; x < bitmap.Width; ++x) {
                    int32_t sx, sy;
                    sourceOf(angle.quarters, x, y, &sx, &sy);
                    ASSERT_EQ(kt::pixelAt(&bitmap, x, y), kt::pattern(sx, sy, bits))
                        << "at " << x << "," << y;
                }
            kernelFreeBitmap(&bitmap);
            EXPECT_EQ(kernelTestLiveBlocks(), before);
        }
    }
}

TEST(KernelRotate, WithoutResizeTheTurnIsCutToTheOldShape) {
    BitmapDescriptor bitmap;
    ASSERT_TRUE(kt::makePatternBitmap(&bitmap, W, H, 8));
    kt::BitmapGuard guard{&bitmap};
    ASSERT_EQ(kernelRotateBitmap(&bitmap, 90, 0), SUCCESS);
    ASSERT_EQ(bitmap.Width, W);
    ASSERT_EQ(bitmap.Height, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            int32_t sx, sy;
            sourceOf(1, x, y, &sx, &sy);
            // The turned picture is 6 wide and 11 high, so in the old 11 x 6 shape columns 6 to 10
            // have no source and are 0. There sourceOf gives a negative sy, which the condition
            // keeps out of pattern.
            uint32_t expected = x < H ? kt::pattern(sx, sy, 8) : 0;
            EXPECT_EQ(kt::pixelAt(&bitmap, x, y), expected) << x << "," << y;
        }
}

TEST(KernelRotate, RefusalsAndFailedAllocationLeaveTheBitmapAlone) {
    int32_t before = kernelTestLiveBlocks();
    BitmapDescriptor bitmap;
    ASSERT_TRUE(kt::makePatternBitmap(&bitmap, W, H, 1));
    EXPECT_EQ(kernelRotateBitmap(&bitmap, 45, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelRotateBitmap(&bitmap, 0, 1), SUCCESS);
    EXPECT_EQ(kernelRotateBitmap(&bitmap, 360, 1), SUCCESS);
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelRotateBitmap(&bitmap, 90, 1), ERROR_NO_MEMORY);
    kernelTestReset();
    EXPECT_EQ(bitmap.Width, W);
    // The bitmap is not rebuilt between the calls, so this one comparison covers the refused 45
    // degrees, the two turns that change nothing and the failed allocation.
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) ASSERT_EQ(kt::pixelAt(&bitmap, x, y), kt::pattern(x, y, 1));
    kernelFreeBitmap(&bitmap);
    EXPECT_EQ(kernelRotateBitmap(&bitmap, 90, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

TEST(KernelMirror, RowsAndBitmapsOfEveryDepth) {
    for (int32_t bits : kt::kDepths) {
        for (int32_t width : {1, 2, 7, 13}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, width " << width);
            BitmapDescriptor bitmap;
            ASSERT_TRUE(kt::makePatternBitmap(&bitmap, width, 3, bits));
            kt::BitmapGuard guard{&bitmap};
            // Padding after the last pixel must survive a mirrored row.
            uint8_t* row0 = kernelBitmapRow(&bitmap, 0);
            // Bytes holding at least one pixel bit: 13 pixels of 1 bit need (13 + 7) / 8 = 2, and
            // the rest of the row is padding.
            uint32_t used = uint32_t((int64_t(width) * bits + 7) / 8);
            std::vector<uint8_t> tail(row0 + used, row0 + bitmap.BytesPerLine);
            for (auto& b : tail) b = 0x5A;
            // An empty vector may return a null data pointer, which memcpy must not be given.
            if (!tail.empty()) std::memcpy(row0 + used, tail.data(), tail.size());

            ASSERT_EQ(kernelMirrorBitmap(&bitmap), SUCCESS);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < width; ++x)
                    ASSERT_EQ(kt::pixelAt(&bitmap, x, y), kt::pattern(width - 1 - x, y, bits));
            EXPECT_EQ(std::vector<uint8_t>(row0 + used, row0 + bitmap.BytesPerLine), tail);
            // Mirroring row 0 a second time must restore the pattern.
            kernelMirrorRow(row0, width, bits);
            for (int32_t x = 0; x < width; ++x)
                ASSERT_EQ(kt::pixelAt(&bitmap, x, 0), kt::pattern(x, 0, bits));
        }
    }
}

TEST(KernelMirror, SubBytePixelsStraddlingBytes) {
    // Three 3-bit pixels 1, 2, 7 (001 010 111) become 7, 2, 1 (111 010 001).
    uint8_t row[2] = {0x2B, 0x80};
    kernelMirrorRow(row, 3, 3);
    EXPECT_EQ(row[0], 0xE8);
    EXPECT_EQ(row[1], 0x80);
    // 12 bits: samples 0x123, 0x456, 0x789 in the kernel's pairs.
    uint8_t twelve[6] = {0x23, 0x61, 0x45, 0x89, 0x07, 0x00};
    // A pair packs into three bytes, low bits first: 0x23 and the low nibble of 0x61 give 0x123,
    // its high nibble and 0x45 give 0x456.
    kernelMirrorRow(twelve, 3, 12);
    EXPECT_EQ(kt::refGet(twelve, 0, 12), 0x789u);
    EXPECT_EQ(kt::refGet(twelve, 1, 12), 0x456u);
    EXPECT_EQ(kt::refGet(twelve, 2, 12), 0x123u);
}

}  // namespace

TEST(KernelMirror, BilevelRowsEqualAPixelByPixelMirror) {
    // Every width up to 150 from random bytes: the pixels mirrored, the
    // padding bits of the last byte and the bytes after it untouched.
    uint32_t seed = 12345;
    auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 16); };
    for (int32_t width = 1; width <= 150; ++width) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        const size_t used = size_t(width + 7) / 8;
        std::vector<uint8_t> row(used + 4);
        for (auto& b : row) b = next();
        // Starting from a copy carries the padding bits and the four extra bytes into the
        // expectation; the loop rewrites only pixel bits, reading them from the still unmirrored
        // row.
        std::vector<uint8_t> expected = row;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t bit = kt::refGet(row.data(), width - 1 - x, 1);
            const uint8_t mask = uint8_t(0x80u >> (x % 8));
            expected[size_t(x / 8)] =
                uint8_t(bit ? expected[size_t(x / 8)] | mask : expected[size_t(x / 8)] & ~mask);
        }
        kernelMirrorRow(row.data(), width, 1);
        ASSERT_EQ(row, expected);
    }
}
