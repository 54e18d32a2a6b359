// fltLoad end to end on files built here: the request checks, the row
// contract for strips, tiles, planes and both orientation modes, the
// descriptor and palette, refusals of pages the file cannot back, and every
// allocation, read, seek and open failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "../support/fault_sweep.h"
#include "filter/load/load.h"
#include "load_fixtures.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

using loadtest::Bytes;
using loadtest::TempFile;
using loadtest::TiffWriter;

// Runs fltLoad on small TIFF files built in memory and checks what reaches the caller. TiffWriter
// assembles the bytes, TempFile gives them a path, and constructing a Load performs the whole
// load, with receive noting the calls and rows in Received. The tests then compare the result, the
// descriptor and the rows with values computed from pixel coordinates, and expectRowContract
// checks the order and flags of top-down delivery. Load also frees the palette, so live blocks
// counted before it can be compared right after it. The last test repeats its loads with injected
// faults.
struct Call {
    int32_t firstRow;
    int32_t rowCount;
    uint32_t flags;
};

// Holds what the callback saw. Rows are keyed by bitmap row number, so a row delivered twice keeps
// its later bytes here and the repeat shows only in calls.
struct Received {
    std::vector<Call> calls;
    std::map<int32_t, Bytes> rows;
    int32_t stopAfter = -1;  // answer `stopValue` on this call (1-based)
    int32_t stopValue = 0;
};

// The user value carries the address of the Received to fill. Whole stored rows are copied,
// padding included, since consecutive rows lie BytesPerLine apart.
int32_t receive(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                int32_t firstRow, int32_t rowCount, uintptr_t user) {
    Received* r = reinterpret_cast<Received*>(user);
    r->calls.push_back({firstRow, rowCount, flags});
    for (int32_t k = 0; k < rowCount; ++k) {
        const uint8_t* row = rows + static_cast<size_t>(k) * bitmap->BytesPerLine;
        r->rows[firstRow + k] = Bytes(row, row + bitmap->BytesPerLine);
    }
    // The current call is already counted and its rows are kept, so stopAfter = 1 stops on the
    // first call with that call recorded; the default -1 does not stop.
    if (r->stopAfter > 0 && static_cast<int32_t>(r->calls.size()) == r->stopAfter) {
        return r->stopValue;
    }
    return 1;
}

// Performs one load in its constructor and leaves the descriptor, the callback record and the
// result for the test to inspect. The request points at the object's own members, which therefore
// have to stay in place until fltLoad returns.
struct Load {
    BitmapDescriptor bitmap;
    Received received;
    int32_t result = 0;

    Load(const char* path, int32_t width, int32_t height, int32_t bits, uint32_t flags = 0,
         int32_t colors = 0, int32_t stopAfter = -1, int32_t stopValue = 0,
         const LoadRequest* clip = nullptr) {
        kernelInitBitmap(&bitmap, width, height, bits);
        bitmap.Colors = colors;
        received.stopAfter = stopAfter;
        received.stopValue = stopValue;
        LoadRequest request = {};
        // The clip request is copied first, so the assignments below replace its file name,
        // bitmap, callback, user value, flags and page, while its rectangle and view size stay.
        if (clip) request = *clip;
        request.FileName = path;
        request.Bitmap = &bitmap;
        request.RowCallback = receive;
        request.UserValue = reinterpret_cast<uintptr_t>(&received);
        request.Options.Flags = flags;
        request.Options.PageNumber = 1;
        result = fltLoad(&request);
        // The palette belongs to the caller even when the load is refused after writing it, so it
        // is freed whatever the result.
        if (bitmap.Palette) kernelFreePalette(bitmap.Palette);
    }
    // A row that was not delivered gives an empty vector, which fails a comparison with expected
    // bytes. n leaves out the padding and must not exceed BytesPerLine.
    Bytes row(int32_t r, size_t n) const {
        const auto it = received.rows.find(r);
        if (it == received.rows.end()) return {};
        return Bytes(it->second.begin(), it->second.begin() + n);
    }
};

// A grey page whose pixel (r, c) is 10 r + c + 1, stored in strips of
// `rowsPerStrip` rows.
Bytes greyStrips(int32_t width, int32_t height, int32_t rowsPerStrip, uint32_t orientation = 1,
                 bool bigEndian = false) {
    // The numbers are TIFF tags: 256 and 257 give the page size, 258 the bits per sample, 259 the
    // compression (1 is none), 262 the photometric interpretation (1 makes 0 black), 274 the
    // orientation, 277 the samples per pixel and 278 the rows per strip.
    TiffWriter w(bigEndian);
    w.longs(256, {static_cast<uint32_t>(width)});
    w.longs(257, {static_cast<uint32_t>(height)});
    w.shorts(258, {8});
    w.shorts(259, {1});
    w.shorts(262, {1});
    w.shorts(274, {orientation});
    w.shorts(277, {1});
    w.longs(278, {static_cast<uint32_t>(rowsPerStrip)});
    for (int32_t first = 0; first < height; first += rowsPerStrip) {
        Bytes strip;
        // The last strip may be short: height 5 with 2 rows per strip gives rows 0-1, 2-3 and 4.
        for (int32_t r = first; r < std::min(height, first + rowsPerStrip); ++r) {
            for (int32_t c = 0; c < width; ++c)
                strip.push_back(static_cast<uint8_t>(10 * r + c + 1));
        }
        w.block(strip);
    }
    return w.build();
}

// Expected bytes of stored row r of greyStrips. Both cut the value to 8 bits, so on tall pages it
// wraps: row 99, column 2 is 993, stored as 225.
Bytes greyRow(int32_t r, int32_t width) {
    Bytes row;
    for (int32_t c = 0; c < width; ++c) row.push_back(static_cast<uint8_t>(10 * r + c + 1));
    return row;
}

// Checks top-down delivery: each call starts at the row where the one before ended, and the last
// ends at height. For height 5 in strips of 2 the calls are 0+2, 2+2 and 4+1, with ROW_FIRST only
// on the first and ROW_LAST only on the third. Pages delivered bottom-up need their own check.
void expectRowContract(const Received& r, int32_t height) {
    ASSERT_FALSE(r.calls.empty());
    int32_t next = 0;
    for (size_t i = 0; i < r.calls.size(); ++i) {
        const Call& c = r.calls[i];
        EXPECT_EQ(c.firstRow, next) << "call " << i;
        EXPECT_EQ((c.flags & ROW_BASE), ROW_BASE);
        EXPECT_EQ((c.flags & ROW_FIRST) != 0, c.firstRow == 0) << "call " << i;
        EXPECT_EQ((c.flags & ROW_LAST) != 0, c.firstRow + c.rowCount >= height) << "call " << i;
        EXPECT_EQ(c.flags & ROW_RUNS, 0u);
        next = c.firstRow + c.rowCount;
    }
    EXPECT_EQ(next, height);
}

TEST(LoadRequestChecks, DepthAndNameAreCheckedBeforeTheFileIsOpened) {
    TempFile file(greyStrips(2, 2, 2));
    for (int32_t bits : {0, 9, 10, 11, 13, 15, 17, 23, 25, 31, 33, -1}) {
        kernelTestReset();
        Load load(file.path(), 2, 2, bits);
        EXPECT_EQ(load.result, ERROR_BITS_PER_PIXEL) << bits;
        EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_OPEN), 0) << bits;
    }
    Load unnamed(nullptr, 2, 2, 8);
    EXPECT_EQ(unnamed.result, ERROR_NO_FILE_NAME);
    Load missing("/nonexistent/load-test.tif", 2, 2, 8);
    EXPECT_EQ(missing.result, ERROR_FILE_OPEN);
    EXPECT_EQ(fltLoad(nullptr), ERROR_INVALID_PARAMETER);
}

// The load runs on a new thread because this one may already own its state block, in which case
// the failing allocation would be a different one. The result is read only after join, when the
// thread's write is complete.
TEST(LoadRequestChecks, ThreadWithoutItsStateBlockAnswersNoMemory) {
    TempFile file(greyStrips(2, 2, 2));
    const int32_t handles = kernelTestOpenHandles();
    int32_t result = 0;
    // A fresh thread's first allocation is its state block.
    std::thread([&] {
        kernelTestReset();
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        result = Load(file.path(), 2, 2, 8).result;
        kernelTestReset();
        // The same thread then gets its block, and only that stays behind.
        const int32_t blocks = kernelTestLiveBlocks();
        EXPECT_EQ(Load(file.path(), 2, 2, 8, 0, 256).result, SUCCESS);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    }).join();
    EXPECT_EQ(result, ERROR_NO_MEMORY);
    EXPECT_EQ(kernelTestOpenHandles(), handles);
}

TEST(StripRepair, OverlapsLoweredOutOfOrderKeptFileEndRespected) {
    // Strip 0 would end at 100 + 80 = 180, past strip 1 at 150, so 50 bytes remain. Strip 1 is
    // followed by a lower offset, 120, and strip 2 ends at 160, well before 400, so both keep
    // their counts. Strip 3 would end at 900 in a file of 600, which leaves 200. The fifth entries
    // lie outside StripCount.
    uint32_t offsets[] = {100, 150, 120, 400, 0};
    uint32_t counts[] = {80, 10, 40, 500, 0};
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.StripOffsets = offsets;
    d.StripByteCounts = counts;
    d.StripCount = 4;
    d.FileSize = 600;
    repairStripTable(&d);
    EXPECT_EQ(counts[0], 50u);  // lowered to the gap before strip 1
    EXPECT_EQ(counts[1], 10u);  // the next strip lies before it: left alone
    EXPECT_EQ(counts[2], 40u);
    EXPECT_EQ(counts[3], 200u);  // the last strip ends with the file
    // Offset 700 lies past the file size of 600, and the next strip lies before it, so the file
    // end alone decides the count.
    offsets[0] = 700;
    counts[0] = 5;
    repairStripTable(&d);
    EXPECT_EQ(counts[0], 0u);  // starts past the end: nothing to read
}

TEST(LoadStrips, RowsArriveOnceInOrderWithFirstAndLastFlags) {
    // Five rows in strips of two: the last strip is short.
    TempFile file(greyStrips(3, 5, 2));
    const int32_t blocks = kernelTestLiveBlocks();
    Load load(file.path(), 3, 5, 8, 0, 256);
    ASSERT_EQ(load.result, SUCCESS);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);  // the palette object is the caller's, freed
    expectRowContract(load.received, 5);
    for (int32_t r = 0; r < 5; ++r) EXPECT_EQ(load.row(r, 3), greyRow(r, 3)) << r;
    EXPECT_EQ(load.bitmap.Colors, 256);
    EXPECT_EQ(load.bitmap.ColorOrder, 1);
    EXPECT_EQ(load.bitmap.ViewTransform, 0);
}

TEST(LoadStrips, PageNumberPastTheEndLoadsTheLastPage) {
    TempFile file(greyStrips(2, 2, 2));
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 2, 2, 8);
    Received received;
    // The file has one page. The request is built by hand because Load asks for page 1.
    LoadRequest request = {};
    request.FileName = file.path();
    request.Bitmap = &bitmap;
    request.RowCallback = receive;
    request.UserValue = reinterpret_cast<uintptr_t>(&received);
    request.Options.PageNumber = 7;
    EXPECT_EQ(fltLoad(&request), SUCCESS);
    EXPECT_EQ(received.rows[1], Bytes({11, 12, 0, 0}));
}

TEST(LoadTiles, BlocksOfTileRowsAndAShortLastTileColumn) {
    // 5 x 6 page in 4 x 4 tiles: two tile columns (the second cut at the
    // bitmap's row), two tile rows (the second holds 2 page rows).
    const int32_t width = 5, height = 6, tile = 4;
    TiffWriter w;
    w.longs(256, {width});
    w.longs(257, {height});
    w.shorts(258, {8});
    w.shorts(259, {1});
    w.shorts(262, {1});
    w.longs(322, {tile});
    w.longs(323, {tile});
    w.tiled(true);
    for (int32_t tr = 0; tr < 2; ++tr) {
        for (int32_t tc = 0; tc < 2; ++tc) {
            Bytes t;
            for (int32_t r = 0; r < tile; ++r) {
                for (int32_t c = 0; c < tile; ++c) {
                    const int32_t pr = tr * tile + r, pc = tc * tile + c;
                    // Tiles are stored at full size, so positions outside the 5 x 6 page exist in
                    // the file; 0xEE there would show up if such a byte reached a page column. The
                    // second tile column holds only page column 4.
                    t.push_back(pr < height && pc < width ? static_cast<uint8_t>(10 * pr + pc + 1)
                                                          : 0xEE);
                }
            }
            w.block(t);
        }
    }
    TempFile file(w.build());
    Load load(file.path(), width, height, 8, 0, 256);
    ASSERT_EQ(load.result, SUCCESS);
    expectRowContract(load.received, height);
    ASSERT_EQ(load.received.calls.size(), 2u);
    EXPECT_EQ(load.received.calls[0].rowCount, 4);
    EXPECT_EQ(load.received.calls[1].rowCount, 2);
    for (int32_t r = 0; r < height; ++r) EXPECT_EQ(load.row(r, width), greyRow(r, width)) << r;
}

TEST(LoadTiles, TileListShorterThanTheGeometryIsRead) {
    // Four tiles by the geometry, one in the file.
    TiffWriter w;
    w.longs(256, {8});
    w.longs(257, {8});
    w.shorts(258, {8});
    w.shorts(262, {1});
    w.longs(322, {4});
    w.longs(323, {4});
    w.tiled(true);
    // One 4 x 4 tile of sevens where 8 x 8 needs four. The load still succeeds, and the test looks
    // only at the part this tile covers.
    w.block(Bytes(16, 7));
    TempFile file(w.build());
    Load load(file.path(), 8, 8, 8);
    EXPECT_EQ(load.result, SUCCESS);
    EXPECT_EQ(load.row(0, 4), Bytes(4, 7));
}

// An RGB page of separate planes: sample s of pixel (r, c) is 100 s + 10 r + c.
Bytes rgbPlanes(int32_t width, int32_t height, int32_t samples) {
    // Tag 284 = 2 declares separate planes, and rows per strip equal to the height makes each
    // plane one strip, written in sample order. A fourth sample is declared by tag 338 as an extra
    // one (2 is unassociated alpha).
    TiffWriter w;
    w.longs(256, {static_cast<uint32_t>(width)});
    w.longs(257, {static_cast<uint32_t>(height)});
    w.shorts(258, std::vector<uint32_t>(samples, 8));
    w.shorts(262, {2});
    w.shorts(277, {static_cast<uint32_t>(samples)});
    w.longs(278, {static_cast<uint32_t>(height)});
    w.shorts(284, {2});
    if (samples == 4) w.shorts(338, {2});
    for (int32_t s = 0; s < samples; ++s) {
        Bytes plane;
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c)
                plane.push_back(static_cast<uint8_t>(100 * s + 10 * r + c));
        }
        w.block(plane);
    }
    return w.build();
}

TEST(LoadPlanes, PlanesAreMergedAndHandedOverRowByRow) {
    TempFile file(rgbPlanes(2, 3, 3));
    Load load(file.path(), 2, 3, 24);
    ASSERT_EQ(load.result, SUCCESS);
    expectRowContract(load.received, 3);
    EXPECT_EQ(load.received.calls.size(), 3u);
    EXPECT_EQ(load.row(2, 6), (Bytes{20, 120, 220, 21, 121, 221}));
    EXPECT_EQ(load.bitmap.ColorOrder, 0);
    EXPECT_EQ(load.bitmap.Colors, 0);

    TempFile alpha(rgbPlanes(2, 1, 4));
    Load rgba(alpha.path(), 2, 1, 32);
    ASSERT_EQ(rgba.result, SUCCESS);
    // The fourth sample is 300 and 301, cut to 8 bits: 44 and 45.
    EXPECT_EQ(rgba.row(0, 8), (Bytes{0, 100, 200, 44, 1, 101, 201, 45}));

    // A single plane is read as contiguous data: no plane bitmap, rows as stored.
    TiffWriter single;
    single.longs(256, {3});
    single.longs(257, {2});
    single.shorts(258, {8});
    single.shorts(262, {1});
    single.shorts(284, {2});
    single.longs(278, {1});
    single.block(greyRow(0, 3));
    single.block(greyRow(1, 3));
    TempFile singleFile(single.build());
    Load grey(singleFile.path(), 3, 2, 8);
    ASSERT_EQ(grey.result, SUCCESS);
    expectRowContract(grey.received, 2);
    EXPECT_EQ(grey.row(1, 3), greyRow(1, 3));

    TempFile two(rgbPlanes(2, 2, 2));
    EXPECT_EQ(Load(two.path(), 2, 2, 24).result, ERROR_FEATURE_NOT_SUPPORTED);
}

TEST(LoadOrientation, KeepViewReversalOfAHundredRows) {
    // Orientation 5 kept as stored: rows reversed by the adapter, view code 4.
    TempFile file(greyStrips(3, 100, 1, 5));
    Load load(file.path(), 3, 100, 8, FOPT_KEEP_VIEW);
    ASSERT_EQ(load.result, SUCCESS);
    // Short rows come several to a call: the first call carries the
    // bitmap's last rows, every row comes once.
    ASSERT_FALSE(load.received.calls.empty());
    // Delivery runs bottom-up, so expectRowContract does not fit. next starts at the height and
    // each call must end where the one before it began; with the last call starting at row 0, this
    // rules out gaps and repeats.
    int32_t rows = 0, next = 100;
    for (const auto& call : load.received.calls) {
        EXPECT_EQ(call.firstRow + call.rowCount, next);
        next = call.firstRow;
        rows += call.rowCount;
    }
    EXPECT_EQ(rows, 100);
    // The flags follow the order of delivery here: ROW_FIRST is on the first call, which holds the
    // bitmap's bottom rows, and ROW_LAST on the call that reaches row 0.
    EXPECT_TRUE(load.received.calls.front().flags & ROW_FIRST);
    EXPECT_EQ(load.received.calls.back().firstRow, 0);
    EXPECT_TRUE(load.received.calls.back().flags & ROW_LAST);
    EXPECT_EQ(load.row(99, 3), greyRow(0, 3));
    EXPECT_EQ(load.bitmap.ViewTransform, 4);
}

// Orientation 4 without a flag is delivered as stored, and only view code 2 tells of the flip.
// Orientation 6 has the same view code as 5 in the test above, but its rows need no reversal: 5
// with its rows reversed is 6.
TEST(LoadOrientation, ViewCodesWithoutAdapterForFourAndSix) {
    TempFile four(greyStrips(3, 4, 2, 4));
    Load flipped(four.path(), 3, 4, 8);
    ASSERT_EQ(flipped.result, SUCCESS);
    EXPECT_EQ(flipped.bitmap.ViewTransform, 2);
    EXPECT_EQ(flipped.row(0, 3), greyRow(0, 3));  // stored order
    TempFile six(greyStrips(3, 4, 2, 6));
    Load turned(six.path(), 3, 4, 8, FOPT_KEEP_VIEW);
    ASSERT_EQ(turned.result, SUCCESS);
    EXPECT_EQ(turned.bitmap.ViewTransform, 4);
    expectRowContract(turned.received, 4);
    EXPECT_EQ(turned.row(3, 3), greyRow(3, 3));
}

TEST(LoadOrientation, TransformModeTurnsSevenIntoDisplayOrder) {
    // 30 x 20 stored, Orientation 7: the caller's bitmap is 20 wide, 30 high.
    const int32_t ws = 30, hs = 20;
    TiffWriter w;
    w.longs(256, {ws});
    w.longs(257, {hs});
    w.shorts(258, {8});
    w.shorts(262, {1});
    w.shorts(274, {7});
    w.longs(278, {hs});
    Bytes strip;
    for (int32_t r = 0; r < hs; ++r) {
        for (int32_t c = 0; c < ws; ++c) strip.push_back(static_cast<uint8_t>(r * ws + c));
    }
    w.block(strip);
    TempFile file(w.build());
    ThreadState* thread = getThreadState();
    Load load(file.path(), hs, ws, 8);
    ASSERT_EQ(load.result, SUCCESS);
    expectRowContract(load.received, ws);
    // A finished load must not leave its ConvertBuffer behind in the thread state.
    EXPECT_EQ(thread->ConvertBuffer, nullptr);
    // Displayed (r, c) of Orientation 7 is stored (hs - 1 - c, ws - 1 - r).
    for (int32_t r = 0; r < ws; ++r) {
        // For displayed (0, 0) this picks stored (19, 29), the value 19 * 30 + 29 = 599, stored as
        // 87.
        Bytes expected;
        for (int32_t c = 0; c < hs; ++c)
            expected.push_back(strip[(hs - 1 - c) * ws + (ws - 1 - r)]);
        ASSERT_EQ(load.row(r, hs), expected) << r;
    }
}

TEST(LoadOrientation, ClipRectangleOnAFlippedPage) {
    // Rows 20 to 60 displayed on an Orientation 4 page 100 high are stored
    // rows 40 to 79.
    TempFile file(greyStrips(4, 100, 100, 4));
    LoadRequest clip = {};
    clip.ClipEnabled = 1;
    clip.ClipLeft = 10;
    clip.ClipTop = 20;
    clip.ClipWidth = 40;
    clip.ClipHeight = 40;
    clip.ViewWidth = 4;
    clip.ViewHeight = 100;
    Load load(file.path(), 4, 100, 8, 0, 0, -1, 0, &clip);
    ASSERT_EQ(load.result, SUCCESS);
    ASSERT_FALSE(load.received.calls.empty());
    // A flip counts rows from the other end: the first is 100 - 20 - 40 = 40 and the end is 100 -
    // 20 = 80. Front and back are compared because the range may be split over several calls.
    EXPECT_EQ(load.received.calls.front().firstRow, 40);
    EXPECT_EQ(load.received.calls.back().firstRow + load.received.calls.back().rowCount, 80);
}

TEST(LoadOrientation, ClipRectangleOnATurnedPageInTransformMode) {
    // Stored 6 x 4, Orientation 6: displayed 4 wide, 6 high. Displayed
    // columns 1 and 2 are stored rows 2 and 1; only those are read, so the
    // other displayed columns stay clear.
    TempFile file(greyStrips(6, 4, 4, 6));
    LoadRequest clip = {};
    clip.ClipEnabled = 1;
    clip.ClipLeft = 1;
    clip.ClipTop = 0;
    clip.ClipWidth = 2;
    clip.ClipHeight = 6;
    clip.ViewWidth = 4;
    clip.ViewHeight = 6;
    Load load(file.path(), 4, 6, 8, 0, 0, -1, 0, &clip);
    ASSERT_EQ(load.result, SUCCESS);
    // The rectangle does not shorten the delivery: the turned bitmap arrives whole, 6 rows, with
    // zeros in columns 0 and 3. Row 0 is 0, 21, 11, 0.
    expectRowContract(load.received, 6);
    for (int32_t r = 0; r < 6; ++r) {
        // Displayed (r, c) is stored (3 - c, r), whose value is 10 (3 - c) + r + 1.
        const Bytes expected = {0, static_cast<uint8_t>(10 * 2 + r + 1),
                                static_cast<uint8_t>(10 * 1 + r + 1), 0};
        EXPECT_EQ(load.row(r, 4), expected) << r;
    }
}

TEST(LoadOrientation, RectangleIgnoredOnCompressedPages) {
    // PackBits rows as literal runs: every row is delivered, clip or not.
    TiffWriter w;
    w.longs(256, {3});
    w.longs(257, {4});
    w.shorts(258, {8});
    w.shorts(259, {32773});
    w.shorts(262, {1});
    w.longs(278, {4});
    Bytes packed;
    for (int32_t r = 0; r < 4; ++r) {
        // A PackBits header of 2 announces 2 + 1 = 3 literal bytes, exactly one row.
        packed.push_back(2);
        const Bytes row = greyRow(r, 3);
        packed.insert(packed.end(), row.begin(), row.end());
    }
    w.block(packed);
    TempFile file(w.build());
    // The rectangle asks for display row 1 only. On the uncompressed flipped page above a
    // rectangle narrows the rows delivered; here all four must come.
    LoadRequest clip = {};
    clip.ClipEnabled = 1;
    clip.ClipTop = 1;
    clip.ClipWidth = 3;
    clip.ClipHeight = 1;
    clip.ViewWidth = 3;
    clip.ViewHeight = 4;
    Load load(file.path(), 3, 4, 8, 0, 0, -1, 0, &clip);
    ASSERT_EQ(load.result, SUCCESS);
    expectRowContract(load.received, 4);
    EXPECT_EQ(load.row(3, 3), greyRow(3, 3));
}

TEST(LoadColour, YccTwoByTwoUnitsCoverTwoRows) {
    // 3 x 2 page, 2 x 2 subsampling: one unit row of two units. Grey chroma,
    // so red and blue equal the luma.
    TiffWriter w;
    w.longs(256, {3});
    w.longs(257, {2});
    w.shorts(258, {8, 8, 8});
    w.shorts(262, {6});
    w.shorts(277, {3});
    w.longs(278, {2});
    w.shorts(530, {2, 2});
    // Each unit is four lumas, two for the top row and two for the bottom, then Cb and Cr. Lumas
    // 13 and 23 belong to a fourth column that the 3-pixel page does not have, so they are
    // dropped.
    w.block({10, 11, 20, 21, 128, 128, 12, 13, 22, 23, 128, 128});
    TempFile file(w.build());
    Load load(file.path(), 3, 2, 24);
    ASSERT_EQ(load.result, SUCCESS);
    expectRowContract(load.received, 2);
    const Bytes top = load.row(0, 9), bottom = load.row(1, 9);
    ASSERT_EQ(top.size(), 9u);
    ASSERT_EQ(bottom.size(), 9u);
    const uint8_t lumaTop[] = {10, 11, 12}, lumaBottom[] = {20, 21, 22};
    for (int x = 0; x < 3; ++x) {
        // Green is left out: through table rounding it can differ from the luma by one.
        EXPECT_EQ(top[3 * x], lumaTop[x]);
        EXPECT_EQ(top[3 * x + 2], lumaTop[x]);
        EXPECT_EQ(bottom[3 * x], lumaBottom[x]);
    }
    EXPECT_EQ(load.bitmap.ColorOrder, 0);
}

// Each route brings the rows to the caller in a different way, and each must hand the callback's
// value back unchanged, whether it is 0, a positive number or an error code. Blocks, handles and
// ConvertBuffer are checked because an early stop skips the remaining rows but not the clean-up.
TEST(LoadStops, CallbackValueEndsTheLoadAfterCleanUpInEveryRoute) {
    struct Route {
        Bytes file;
        int32_t width, height, bits;
        uint32_t flags;
    };
    const Route routes[] = {
        {greyStrips(3, 4, 1), 3, 4, 8, 0},                  // straight to the caller
        {greyStrips(3, 4, 1, 5), 3, 4, 8, FOPT_KEEP_VIEW},  // through the adapter
        {greyStrips(3, 4, 1, 6), 4, 3, 8, 0},               // transform re-delivery
        {rgbPlanes(3, 4, 3), 3, 4, 24, 0},                  // plane merge
    };
    ThreadState* thread = getThreadState();
    for (const Route& route : routes) {
        TempFile file(route.file);
        for (int32_t stopValue : {0, 5, ERROR_FILE_READ}) {
            const int32_t blocks = kernelTestLiveBlocks();
            const int32_t handles = kernelTestOpenHandles();
            Load load(file.path(), route.width, route.height, route.bits, route.flags, 0, 1,
                      stopValue);
            EXPECT_EQ(load.result, stopValue);
            EXPECT_EQ(load.received.calls.size(), 1u);
            EXPECT_EQ(kernelTestLiveBlocks(), blocks);
            EXPECT_EQ(kernelTestOpenHandles(), handles);
            EXPECT_EQ(thread->ConvertBuffer, nullptr);
        }
    }
}

TEST(LoadDescriptor, PalettesColourOrdersAndUnknownCompression) {
    // An 8-bit page with photometric RGB and no colour map is grey.
    TiffWriter grey;
    grey.longs(256, {2});
    grey.longs(257, {1});
    grey.shorts(258, {8});
    grey.shorts(262, {2});
    grey.block({0, 255});
    TempFile greyFile(grey.build());
    Load g(greyFile.path(), 2, 1, 8, 0, 256);
    ASSERT_EQ(g.result, SUCCESS);
    EXPECT_EQ(g.bitmap.Colors, 256);
    EXPECT_EQ(g.row(0, 2), (Bytes{0, 255}));

    // Four-bit CMYK: palette indices and 16 colours.
    TiffWriter cmyk;
    cmyk.longs(256, {2});
    cmyk.longs(257, {1});
    cmyk.shorts(258, {1, 1, 1, 1});
    cmyk.shorts(262, {5});
    cmyk.shorts(277, {4});
    // Two pixels of four 1-bit inks: 1000 is cyan alone and 0001 is black alone. The nibbles come
    // through unchanged, as indices into the 16 colours.
    cmyk.block({0x81});
    TempFile cmykFile(cmyk.build());
    Load c(cmykFile.path(), 2, 1, 4, 0, 16);
    ASSERT_EQ(c.result, SUCCESS);
    EXPECT_EQ(c.bitmap.Colors, 16);
    EXPECT_EQ(c.row(0, 1), (Bytes{0x81}));

    // Compression 6: the descriptor and palette are written, then refused.
    TiffWriter jpeg;
    jpeg.longs(256, {2});
    jpeg.longs(257, {1});
    jpeg.shorts(258, {8});
    jpeg.shorts(259, {6});
    jpeg.shorts(262, {1});
    // Resolutions are rationals (field type 5), here 300 / 1. Finding 300 in the descriptor shows
    // it was filled before the compression was refused.
    jpeg.add(282, 5, {300, 1});
    jpeg.add(283, 5, {300, 1});
    jpeg.block({1, 2});
    TempFile jpegFile(jpeg.build());
    const int32_t blocks = kernelTestLiveBlocks();
    Load j(jpegFile.path(), 2, 1, 8, 0, 256);
    EXPECT_EQ(j.result, ERROR_UNKNOWN_COMPRESSION);
    EXPECT_EQ(j.bitmap.Colors, 256);
    EXPECT_EQ(j.bitmap.XResolution, 300);
    EXPECT_TRUE(j.received.calls.empty());
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST(LoadDescriptor, SignedSixteenBitSamples) {
    TiffWriter w;
    w.longs(256, {2});
    w.longs(257, {1});
    w.shorts(258, {16});
    w.shorts(262, {1});
    // Tag 339 = 2 declares two's complement samples.
    w.shorts(339, {2});
    w.block({0x00, 0x80, 0x34, 0x12});  // -32768, 0x1234
    TempFile file(w.build());
    Load clamped(file.path(), 2, 1, 16);
    ASSERT_EQ(clamped.result, SUCCESS);
    EXPECT_EQ(clamped.bitmap.Flags & BMP_SIGNED, 0u);
    EXPECT_EQ(clamped.row(0, 4), (Bytes{0, 0, 0x34, 0x12}));
    EXPECT_EQ(clamped.bitmap.MaxValue, 0x7fff);
    EXPECT_EQ(clamped.bitmap.HighBit, 15);
    EXPECT_EQ(clamped.bitmap.ColorOrder, 2);
    // FOPT_KEEP_SIGNED skips the clamp: the stored bytes come back and BMP_SIGNED tells the caller
    // how to read them.
    Load kept(file.path(), 2, 1, 16, FOPT_KEEP_SIGNED);
    ASSERT_EQ(kept.result, SUCCESS);
    EXPECT_EQ(kept.bitmap.Flags & BMP_SIGNED, BMP_SIGNED);
    EXPECT_EQ(kept.row(0, 4), (Bytes{0x00, 0x80, 0x34, 0x12}));
}

TEST(LoadRefusals, PagesTheFileCannotBackAllocateNothing) {
    struct Case {
        const char* what;
        uint32_t width, length, compression, tileWidth, tileLength;
        int32_t bitmapWidth, bitmapHeight;
    };
    // Each file carries 64 bytes of pixel data. The first page would need 60000 * 60000 * 3 bytes,
    // about 10.8 billion; the third has a row of about 6.4 billion bytes, past the 32-bit limit;
    // the fourth has a 2.7 billion byte tile for one pixel. The bitmaps are small, so the refusal
    // comes from the page's own geometry.
    const Case cases[] = {
        {"uncompressed page far larger than its file", 60000, 60000, 1, 0, 0, 16, 16},
        {"LZW page beyond any ratio", 100000, 100000, 5, 0, 0, 16, 16},
        {"row longer than 32 bits can hold", 0x7FFFFFFF, 1, 5, 0, 0, 16, 1},
        {"tile far larger than its page", 1, 1, 1, 30000, 30000, 1, 1},
    };
    for (const Case& c : cases) {
        TiffWriter w;
        w.longs(256, {c.width});
        w.longs(257, {c.length});
        w.shorts(258, {8, 8, 8});
        w.shorts(259, {c.compression});
        w.shorts(262, {2});
        w.shorts(277, {3});
        if (c.tileWidth) {
            w.longs(322, {c.tileWidth});
            w.longs(323, {c.tileLength});
            w.tiled(true);
        }
        w.block(Bytes(64, 1));
        TempFile file(w.build());
        const int32_t blocks = kernelTestLiveBlocks();
        Load load(file.path(), c.bitmapWidth, c.bitmapHeight, 24);
        EXPECT_EQ(load.result, ERROR_FEATURE_NOT_SUPPORTED) << c.what;
        EXPECT_TRUE(load.received.calls.empty()) << c.what;
        EXPECT_EQ(kernelTestLiveBlocks(), blocks) << c.what;
    }
    // Every sample declared extra: nothing to show.
    TiffWriter extra;
    extra.longs(256, {2});
    extra.longs(257, {1});
    extra.shorts(258, {8});
    extra.shorts(262, {1});
    // The page has one sample, as no tag 277 is written and its default is 1, and tag 338 names
    // one extra, which leaves no colour sample.
    extra.shorts(338, {1});
    extra.block({1, 2});
    TempFile extraFile(extra.build());
    EXPECT_EQ(Load(extraFile.path(), 2, 1, 8).result, ERROR_FEATURE_NOT_SUPPORTED);
}

// Tells whether a load under a fault may answer this code. SUCCESS is listed because some faults
// go unreported; ERROR_INVALID_PARAMETER is not, so a load giving that answer fails the sweep.
bool inResultTable(int32_t code) {
    static const int32_t codes[] = {SUCCESS,
                                    0,
                                    ERROR_NO_MEMORY,
                                    ERROR_FILE_SEEK,
                                    ERROR_FILE_READ,
                                    ERROR_NO_FILE_NAME,
                                    ERROR_FILE_FORMAT,
                                    ERROR_FILE_OPEN,
                                    ERROR_BAD_SUBSAMPLING,
                                    ERROR_FEATURE_NOT_SUPPORTED,
                                    ERROR_UNKNOWN_COMPRESSION,
                                    ERROR_BITS_PER_PIXEL};
    for (int32_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

TEST(LoadFaults, EveryOperationFailingInTurnLeaksNothing) {
    // A palette page with a colour map.
    TiffWriter mapped;
    mapped.longs(256, {4});
    mapped.longs(257, {2});
    mapped.shorts(258, {8});
    mapped.shorts(262, {3});
    mapped.shorts(320, std::vector<uint32_t>(3 * 256, 0x8000));
    mapped.longs(278, {1});
    mapped.block(Bytes(4, 1));
    mapped.block(Bytes(4, 2));
    // Bilevel CCITT pages of 8 x 2: modified Huffman in two strips (white 8,
    // then white 0 and black 8) and Group 4 (two all-white rows, V0 each),
    // mirrored by Orientation 2 through the keep-view adapter.
    auto ccitt = [](uint32_t compression, const std::vector<Bytes>& strips, uint32_t orientation) {
        TiffWriter w;
        w.longs(256, {8});
        w.longs(257, {2});
        w.shorts(258, {1});
        w.shorts(259, {compression});
        w.shorts(262, {0});
        w.shorts(274, {orientation});
        // Several strips hold one row each; a single strip holds both.
        w.longs(278, {strips.size() > 1 ? 1u : 2u});
        for (const Bytes& strip : strips) w.block(strip);
        return w.build();
    };
    struct Route {
        const char* what;
        Bytes file;
        int32_t width, height, bits;
        uint32_t flags;
    };
    // Orientations 8 and 6 turn the page, so those bitmaps swap its sides. In bits, 0x98 starts
    // with 10011, white 8; 0x35 0x14 is 00110101, white 0, then 000101, black 8; 0xC0 starts with
    // two 1 bits, one V0 per row.
    const Route routes[] = {
        {"strips", greyStrips(3, 4, 1), 3, 4, 8, 0},
        {"keep-view", greyStrips(3, 4, 2, 7), 3, 4, 8, FOPT_KEEP_VIEW},
        {"transform", greyStrips(3, 4, 2, 8), 4, 3, 8, 0},
        {"planes", rgbPlanes(3, 2, 3), 3, 2, 24, 0},
        {"colour map", mapped.build(), 4, 2, 8, 0},
        {"modified Huffman", ccitt(2, {{0x98}, {0x35, 0x14}}, 1), 8, 2, 1, 0},
        {"Group 4 run rows, keep-view", ccitt(4, {{0xC0}}, 2), 8, 2, 1, FOPT_KEEP_VIEW},
        {"Group 4 run rows, transform", ccitt(4, {{0xC0}}, 6), 2, 8, 1, 0},
    };
    ThreadState* thread = getThreadState();
    for (const Route& route : routes) {
        TempFile file(route.file);
        for (int32_t kind :
             {KERNEL_FAULT_ALLOC, KERNEL_FAULT_READ, KERNEL_FAULT_SEEK, KERNEL_FAULT_OPEN}) {
            SCOPED_TRACE(route.what);
            // The first function performs one complete load, the second judges it, given the
            // number of the failing operation. The request, bitmap and record are new in each
            // round; the file and the thread state are shared.
            faults::failEachInTurn(
                kind,
                [&] {
                    return Load(file.path(), route.width, route.height, route.bits, route.flags,
                                256)
                        .result;
                },
                [&](int32_t nth, int32_t result) {
                    // No allocation in these routes is optional (a failed read of
                    // pixel data is not reported: those rows keep what they held).
                    if (kind == KERNEL_FAULT_ALLOC) {
                        EXPECT_NE(result, SUCCESS) << "nth " << nth;
                    }
                    EXPECT_TRUE(inResultTable(result)) << "nth " << nth << ": " << result;
                    EXPECT_EQ(thread->ConvertBuffer, nullptr);
                });
        }
    }
}

}  // namespace
