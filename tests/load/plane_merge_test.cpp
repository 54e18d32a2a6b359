// Separate planes: the row collector fills a plane bitmap, the merge joins
// the planes row by row and hands each row over once, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/fault_sweep.h"
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the sink saw, one entry per callback call at the same index in all three vectors; `answer`
// is what the callback returns to the merge.
struct Rows {
    std::vector<Bytes> rows;
    std::vector<uint32_t> flags;
    std::vector<int32_t> first;
    int32_t answer = 1;
};

// Copies the row, because the merge has released its row buffers by the time a test looks at the
// result.
int32_t keepRows(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                 int32_t firstRow, int32_t rowCount, uintptr_t user) {
    Rows* r = reinterpret_cast<Rows*>(user);
    EXPECT_EQ(rowCount, 1);
    r->rows.emplace_back(rows, rows + bitmap->BytesPerLine);
    r->flags.push_back(flags);
    r->first.push_back(firstRow);
    return r->answer;
}

// A plane bitmap with its matching directory. The planes are stacked in one bitmap of samples *
// height rows, so row y of plane s lies at row s * height + y.
struct Planes {
    BitmapDescriptor bitmap;
    TiffDirectory directory;
    Planes(int32_t width, int32_t height, int32_t samples, int32_t bits, int32_t photometric) {
        std::memset(&directory, 0, sizeof directory);
        directory.BitsPerSampleCount = samples;
        directory.BitsPerSample[0] = bits;
        directory.PhotometricInterpretation = photometric;
        directory.PlanarConfiguration = 2;
        kernelInitBitmap(&bitmap, width, samples * height, bits);
        EXPECT_EQ(kernelAllocBitmap(&bitmap, 1), 1);
        // The access taken here lasts as long as the object; the destructor gives it up before it
        // frees the bits.
        kernelAccessBitmap(&bitmap);
    }
    ~Planes() {
        kernelReleaseBitmap(&bitmap);
        kernelFreeBitmap(&bitmap);
    }
    // Stores one plane row the way a strip reader delivers it.
    void put(int32_t row, Bytes bytes) {
        // Pads a short literal with zeros to a full line, so that storing BytesPerLine bytes never
        // reads past the vector.
        bytes.resize(bitmap.BytesPerLine);
        EXPECT_EQ(collectRows(0, &bitmap, bytes.data(), ROW_BASE, row, 1, 0), 1);
    }
};

// Runs one merge and returns the rows delivered, with the status in `*result`. The sink is only a
// described shape and gets no pixel memory, so its height and depth may differ from the planes' to
// provoke refusals.
Rows merge(Planes& planes, int32_t width, int32_t height, int32_t sinkBits, int32_t* result,
           int32_t answer = 1) {
    BitmapDescriptor sink;
    kernelInitBitmap(&sink, width, height, sinkBits);
    Rows got;
    got.answer = answer;
    *result = mergePlanes(&sink, &planes.bitmap, &planes.directory, 0, keepRows,
                          reinterpret_cast<uintptr_t>(&got));
    return got;
}

// Cuts off the padding at the end of a row; `row` must hold at least n bytes.
Bytes prefix(const Bytes& row, size_t n) {
    return Bytes(row.begin(), row.begin() + n);
}

TEST(MergePlanes, RgbPlanesBecomePixelsRowByRow) {
    Planes p(2, 2, 3, 8, 2);
    p.put(0, {1, 2}), p.put(1, {3, 4});      // red
    p.put(2, {11, 12}), p.put(3, {13, 14});  // green
    p.put(4, {21, 22}), p.put(5, {23, 24});  // blue
    int32_t result;
    const Rows got = merge(p, 2, 2, 24, &result);
    ASSERT_EQ(result, SUCCESS);
    ASSERT_EQ(got.rows.size(), 2u);
    // Output row 0 draws on bitmap rows 0, 2 and 4, output row 1 on rows 1, 3 and 5.
    EXPECT_EQ(prefix(got.rows[0], 6), (Bytes{1, 11, 21, 2, 12, 22}));
    EXPECT_EQ(prefix(got.rows[1], 6), (Bytes{3, 13, 23, 4, 14, 24}));
    EXPECT_EQ(got.first, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(got.flags, (std::vector<uint32_t>{ROW_BASE | ROW_FIRST, ROW_BASE | ROW_LAST}));
}

TEST(MergePlanes, FourthPlaneOnlyIntoThirtyTwoBits) {
    Planes p(1, 1, 4, 8, 2);
    p.put(0, {1}), p.put(1, {2}), p.put(2, {3}), p.put(3, {4});
    int32_t result;
    // At 24 bits the pixel takes three bytes and the fourth is padding: it has to stay 0 and not
    // pick up the 4 of the fourth plane.
    EXPECT_EQ(prefix(merge(p, 1, 1, 24, &result).rows[0], 4), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(prefix(merge(p, 1, 1, 32, &result).rows[0], 4), (Bytes{1, 2, 3, 4}));
}

TEST(MergePlanes, CmykPlanes) {
    // Eight-bit inks become RGB; a fifth plane becomes alpha at 32 bits.
    Planes p(2, 1, 5, 8, 5);
    p.put(0, {0, 200}), p.put(1, {0, 0}), p.put(2, {0, 0}), p.put(3, {0, 100}), p.put(4, {7, 8});
    int32_t result;
    // Ink and black are added and capped before being inverted: cyan 200 + black 100 = 300, capped
    // to 255, gives red 0, while magenta 0 + 100 gives green 155. Multiplying the two instead
    // would leave red at 33.
    EXPECT_EQ(prefix(merge(p, 2, 1, 24, &result).rows[0], 6), (Bytes{255, 255, 255, 0, 155, 155}));
    EXPECT_EQ(prefix(merge(p, 2, 1, 32, &result).rows[0], 8),
              (Bytes{255, 255, 255, 7, 0, 155, 155, 8}));
    // One bit per ink into a 4-bit bitmap: palette indices, cyan highest.
    Planes bits(2, 1, 4, 1, 5);
    // Pixel 0 has cyan and yellow, 1010 = 0xA; pixel 1 has magenta, yellow and black, 0111 = 0x7.
    // The left pixel takes the high half of the byte.
    bits.put(0, {0x80}), bits.put(1, {0x40}), bits.put(2, {0xC0}), bits.put(3, {0x40});
    EXPECT_EQ(merge(bits, 2, 1, 4, &result).rows[0][0], 0xA7);
}

TEST(MergePlanes, TooFewPlanesAndShortPlaneBitmapsAreRefused) {
    Planes two(2, 2, 2, 8, 2);
    int32_t result;
    EXPECT_TRUE(merge(two, 2, 2, 24, &result).rows.empty());
    EXPECT_EQ(result, ERROR_FEATURE_NOT_SUPPORTED);
    // Three planes of a 2-row page in a bitmap for a 3-row sink would read
    // past the plane bitmap.
    Planes three(2, 2, 3, 8, 2);
    // The bitmap has 3 * 2 = 6 rows, the sink asks for 3 * 3 = 9. The refusal comes before any row
    // is delivered.
    EXPECT_TRUE(merge(three, 2, 3, 24, &result).rows.empty());
    EXPECT_EQ(result, ERROR_FEATURE_NOT_SUPPORTED);
}

TEST(MergePlanes, OutputRowNeverSmallerThanTheMerge) {
    // Three 8-bit planes merged for an 8-bit sink: the merge writes 3 bytes
    // per pixel into its own row, not past a one-byte-per-pixel row.
    Planes p(8, 1, 3, 8, 2);
    p.put(0, Bytes(8, 1)), p.put(1, Bytes(8, 2)), p.put(2, Bytes(8, 3));
    int32_t result;
    // Counted after the planes are allocated, so the comparison below covers just what the merge
    // itself takes and gives back.
    const int32_t blocks = kernelTestLiveBlocks();
    const Rows got = merge(p, 8, 1, 8, &result);
    EXPECT_EQ(result, SUCCESS);
    EXPECT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST(MergePlanes, StopAndAllocationFailureReleaseTheirRows) {
    Planes p(2, 3, 3, 8, 2);
    int32_t result;
    const int32_t blocks = kernelTestLiveBlocks();
    // An answer of 7 ends the merge after the first of three rows and comes back unchanged as the
    // result.
    const Rows stopped = merge(p, 2, 3, 24, &result, 7);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(stopped.rows.size(), 1u);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    size_t delivered = 0;
    // Nothing may be delivered whichever allocation fails, so the merge has to obtain all its
    // memory before it hands over the first row.
    const int32_t allocations = faults::failEachInTurn(
        KERNEL_FAULT_ALLOC,
        [&] {
            int32_t merged = 0;
            delivered = merge(p, 2, 3, 24, &merged).rows.size();
            return merged;
        },
        [&](int32_t nth, int32_t failed) {
            EXPECT_EQ(failed, ERROR_NO_MEMORY) << nth;
            EXPECT_EQ(delivered, 0u) << nth;
        });
    // Pins the number of allocations the sweep met; a change to what the merge allocates has to
    // change it too.
    EXPECT_EQ(allocations, 4);
}

TEST(CollectRows, RowsOutsideTheBitmapAreNotStored) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 4, 2, 8);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), 1);
    // Three rows of four bytes, while the bitmap holds only rows 0 and 1.
    Bytes rows(12, 9);
    // Three rows from row 1: only row 1 fits.
    EXPECT_EQ(collectRows(0, &bitmap, rows.data(), ROW_BASE, 1, 3, 0), 1);
    Bytes back(4);
    kernelGetRows(&bitmap, back.data(), 1, 4);
    EXPECT_EQ(back, Bytes(4, 9));
    // Rows wholly below or above the bitmap are dropped, yet the answer is still 1, so stray rows
    // do not stop a load.
    EXPECT_EQ(collectRows(0, &bitmap, rows.data(), ROW_BASE, 5, 1, 0), 1);
    EXPECT_EQ(collectRows(0, &bitmap, rows.data(), ROW_BASE, -1, 1, 0), 1);
    kernelFreeBitmap(&bitmap);
}

}  // namespace
