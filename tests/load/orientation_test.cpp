// Orientation handling on its own: the clip carry-over, transform mode through
// the temporary bitmap and keep-view mode through the row adapter, on a
// non-square page whose every pixel is distinct.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "filter/decode/decode.h"
#include "filter/load/load.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

using Image = std::vector<std::vector<int>>;  // [row][column]

// Checks how rows stored in one order reach the caller's bitmap under each TIFF Orientation,
// against expected images built here without the code being tested. The expected side runs from
// storedPage through displayed, and then laidOut turns the result into bitmap rows for a view
// code. The actual side runs in a fixed order: prepare fills a LoadSetup, chooseSink picks a
// callback and bitmap, feed pushes the stored rows, and finishOrientation ends the load. What
// arrives is gathered by collect and compared through asImage. Several tests also compare kernel
// block counts to see that the temporary memory is given back.
constexpr int STORED_WIDTH = 5;
constexpr int STORED_LENGTH = 3;

// The rows read 1 to 5, 11 to 15 and 21 to 25, so a misplaced pixel tells by its value which row
// and column it came from. Values must stay below 256, since feed narrows them to bytes.
Image storedPage() {
    Image s(STORED_LENGTH, std::vector<int>(STORED_WIDTH));
    for (int r = 0; r < STORED_LENGTH; ++r) {
        for (int c = 0; c < STORED_WIDTH; ++c) s[r][c] = 10 * r + c + 1;
    }
    return s;
}

// The page as TIFF 6.0 says it is displayed for each Orientation.
Image displayed(const Image& s, int orientation) {
    const int hs = static_cast<int>(s.size()), ws = static_cast<int>(s[0].size());
    // Orientations 5 to 8 swap the axes, so the 3 rows of 5 stored here are displayed as 5 rows of
    // 3.
    const bool transposed = orientation >= 5;
    const int dh = transposed ? ws : hs, dw = transposed ? hs : ws;
    Image d(dh, std::vector<int>(dw));
    for (int r = 0; r < dh; ++r) {
        for (int c = 0; c < dw; ++c) {
            // Each case looks backwards, from a displayed position to the stored pixel it shows.
            // For Orientation 6, d[0][0] is s[2][0] = 21, and the whole top row is 21, 11, 1: the
            // first stored column read from the bottom up. There is no default, so a value outside
            // 1 to 8 would give an all-zero image.
            switch (orientation) {
                case 1:
                    d[r][c] = s[r][c];
                    break;
                case 2:
                    d[r][c] = s[r][ws - 1 - c];
                    break;
                case 3:
                    d[r][c] = s[hs - 1 - r][ws - 1 - c];
                    break;
                case 4:
                    d[r][c] = s[hs - 1 - r][c];
                    break;
                case 5:
                    d[r][c] = s[c][r];
                    break;
                case 6:
                    d[r][c] = s[hs - 1 - c][r];
                    break;
                case 7:
                    d[r][c] = s[hs - 1 - c][ws - 1 - r];
                    break;
                case 8:
                    d[r][c] = s[c][ws - 1 - r];
                    break;
            }
        }
    }
    return d;
}

// The bitmap rows that show `d` under a view code.
Image laidOut(const Image& d, int viewCode) {
    const int dh = static_cast<int>(d.size()), dw = static_cast<int>(d[0].size());
    Image b;
    if (viewCode == 0) return d;
    // Code 2 stores the displayed page bottom row first; the pixels within a row keep their order.
    if (viewCode == 2) {
        for (int k = 0; k < dh; ++k) b.push_back(d[dh - 1 - k]);
        return b;
    }
    // The remaining codes lay the page on its side, with one bitmap row for each displayed column.
    // Code 4 starts at the rightmost column and reads it downwards; any other code starts at the
    // leftmost and reads it upwards. Laying out Orientation 6 with code 4 gives back the stored
    // page: b[k][m] = d[m][2 - k] = s[k][m].
    for (int k = 0; k < dw; ++k) {
        std::vector<int> row;
        for (int m = 0; m < dh; ++m)
            row.push_back(viewCode == 4 ? d[m][dw - 1 - k] : d[dh - 1 - m][k]);
        b.push_back(row);
    }
    return b;
}

// The arguments of one callback, kept in call order so that tests can check block sizes and flags
// as well as pixels.
struct Delivery {
    int32_t firstRow;
    int32_t rowCount;
    uint32_t flags;
};

// Rows are keyed by bitmap row number, so the image comes out right whichever order the blocks
// arrive in, while calls keeps that order. A row delivered twice replaces its earlier copy and
// shows up only in calls.
struct Collector {
    std::map<int, std::vector<int>> rows;
    std::vector<Delivery> calls;
    // The default of -1 lets every call through.
    int32_t stopAfter = -1;  // calls before answering 0
};

// A row callback for 8-bit bitmaps. It copies the pixels, because feed refills one block for call
// after call and the pointer is no use afterwards.
int32_t collect(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    Collector* c = reinterpret_cast<Collector*>(userValue);
    c->calls.push_back({firstRow, rowCount, flags});
    for (int k = 0; k < rowCount; ++k) {
        std::vector<int> row;
        // Rows are BytesPerLine apart, which can be more than Width, so the padding is stepped
        // over and not collected.
        for (int x = 0; x < bitmap->Width; ++x) row.push_back(rows[k * bitmap->BytesPerLine + x]);
        c->rows[firstRow + k] = row;
    }
    // The call is recorded before it is refused, so stopAfter = 1 leaves exactly one entry in
    // calls.
    if (c->stopAfter >= 0 && static_cast<int32_t>(c->calls.size()) >= c->stopAfter) return 0;
    return 1;
}

// The map iterates in rising row order. A row that was never delivered leaves no gap but makes the
// image shorter, so the comparison with the expected image still fails.
Image asImage(const Collector& c) {
    Image out;
    for (const auto& [row, pixels] : c.rows) out.push_back(pixels);
    return out;
}

// After prepare, request points at caller and collector in the same object, so a LoadSetup must
// stay where it is and not be copied.
struct LoadSetup {
    LoadRequest request;
    BitmapDescriptor caller;
    TiffDirectory directory;
    OrientationState state;
    Collector collector;
};

// The plain structures are cleared with memset. The collector is left alone because it holds a map
// and vectors, which must not be overwritten that way; each test starts with a new LoadSetup
// instead.
void prepare(LoadSetup* s, int orientation, bool keepView) {
    std::memset(&s->request, 0, sizeof s->request);
    std::memset(&s->directory, 0, sizeof s->directory);
    std::memset(&s->state, 0, sizeof s->state);
    // Only transform mode turns the pixels, so only there is the caller's bitmap 3 wide and 5 high
    // for Orientations 5 to 8. Keep-view mode leaves it in the stored shape.
    const bool transposed = orientation >= 5 && !keepView;
    kernelInitBitmap(&s->caller, transposed ? STORED_LENGTH : STORED_WIDTH,
                     transposed ? STORED_WIDTH : STORED_LENGTH, 8);
    s->request.Bitmap = &s->caller;
    s->request.RowCallback = collect;
    s->request.UserValue = reinterpret_cast<uintptr_t>(&s->collector);
    s->request.Options.Flags = keepView ? FOPT_KEEP_VIEW : 0;
    s->directory.StoredWidth = STORED_WIDTH;
    s->directory.StoredLength = STORED_LENGTH;
    s->directory.Orientation = orientation;
    s->state.Orientation = orientation;
    // The mode depends on the option flags, so this has to come after they are set.
    s->state.Mode = chooseOrientationMode(orientation, s->request.Options.Flags);
}

// Hands the stored page to a sink `rowsPerCall` rows at a time, the way a
// strip reader does.
int32_t feed(const RowSink& sink, int rowsPerCall) {
    const Image page = storedPage();
    BitmapDescriptor* bitmap = sink.Bitmap;
    std::vector<uint8_t> block(bitmap->BytesPerLine * rowsPerCall);
    for (int first = 0; first < STORED_LENGTH; first += rowsPerCall) {
        // The last block may be short: with 2 rows per call the counts are 2 and then 1.
        const int count = std::min(rowsPerCall, STORED_LENGTH - first);
        for (int k = 0; k < count; ++k) {
            for (int x = 0; x < STORED_WIDTH; ++x) {
                block[k * bitmap->BytesPerLine + x] = static_cast<uint8_t>(page[first + k][x]);
            }
        }
        uint32_t flags = ROW_BASE;
        if (first == 0) flags |= ROW_FIRST;
        // The end is judged by the height of the sink's bitmap, which has to equal STORED_LENGTH
        // or ROW_LAST would come at the wrong call.
        if (first + count >= bitmap->Height) flags |= ROW_LAST;
        const int32_t result =
            sink.Callback(0, bitmap, block.data(), flags, first, count, sink.UserValue);
        // Feeding stops at the first other answer. For Orientations 6 and 8 in keep-view mode the
        // sink is collect itself, so its 1 has to equal SUCCESS.
        if (result != SUCCESS) return result;
    }
    return SUCCESS;
}

TEST(ClipCarryOver, EveryOrientationOnANonSquarePage) {
    LoadRequest request = {};
    request.ClipLeft = 10;
    request.ClipTop = 20;
    request.ClipWidth = 30;   // R = 40
    request.ClipHeight = 15;  // B = 35
    request.ViewWidth = 100;
    request.ViewHeight = 60;
    struct Case {
        int orientation;
        ClipRectangle expected;
    };
    // The rectangle covers 10 to 40 across and 20 to 35 down on a 100 by 60 page. Orientation 2
    // mirrors it to 100 - 40 = 60 and 100 - 10 = 90. Orientation 6 turns it: left and right become
    // 60 - 35 = 25 and 60 - 20 = 40, while top and bottom take over 10 and 40.
    const Case cases[] = {
        {1, {10, 20, 40, 35}}, {2, {60, 20, 90, 35}}, {3, {60, 25, 90, 40}}, {4, {10, 25, 40, 40}},
        {5, {20, 10, 35, 40}}, {6, {25, 10, 40, 40}}, {7, {25, 60, 40, 90}}, {8, {20, 60, 35, 90}},
    };
    for (const Case& c : cases) {
        const bool transposed = c.orientation >= 5;
        ClipRectangle got;
        // The size passed in is that of the page after turning, so it is 60 by 100 for the
        // orientations that swap the axes.
        carryClipRectangle(&request, c.orientation, transposed ? 60 : 100, transposed ? 100 : 60,
                           &got);
        EXPECT_EQ(got.Left, c.expected.Left) << c.orientation;
        EXPECT_EQ(got.Top, c.expected.Top) << c.orientation;
        EXPECT_EQ(got.Right, c.expected.Right) << c.orientation;
        EXPECT_EQ(got.Bottom, c.expected.Bottom) << c.orientation;
    }
}

TEST(ClipCarryOver, RectanglesOutsideThePageAreClamped) {
    LoadRequest request = {};
    request.ViewWidth = 100;
    request.ViewHeight = 60;
    request.ClipLeft = -50;
    request.ClipTop = 50;
    request.ClipWidth = INT32_MAX;
    // 50 + INT32_MAX does not fit in 32 bits, and the bottom edge must still come out as the
    // page's 60 rather than wrap to a negative number.
    request.ClipHeight = INT32_MAX;
    ClipRectangle got;
    carryClipRectangle(&request, 1, 100, 60, &got);
    EXPECT_EQ(got.Left, 0);
    EXPECT_EQ(got.Top, 50);
    EXPECT_EQ(got.Right, 100);
    EXPECT_EQ(got.Bottom, 60);
    // Orientation 4 with a rectangle below the page: nothing is left.
    request.ClipLeft = 0;
    request.ClipTop = 70;
    request.ClipWidth = 10;
    request.ClipHeight = 10;
    carryClipRectangle(&request, 4, 100, 60, &got);
    // Flipped, 70 to 80 would run from 60 - 80 = -20 to 60 - 70 = -10. The test asks only that the
    // edges meet, not where.
    EXPECT_EQ(got.Top, got.Bottom);
}

// Orientations 1 and 4 get the same mode with or without FOPT_KEEP_VIEW; for the other six the
// flag decides.
TEST(OrientationMode, ViewCodesOnlyForOneAndFour) {
    for (int o = 1; o <= 8; ++o) {
        const int32_t plain = chooseOrientationMode(o, 0);
        const int32_t kept = chooseOrientationMode(o, FOPT_KEEP_VIEW);
        if (o == 1 || o == 4) {
            EXPECT_EQ(plain, ORIENT_VIEW_CODE) << o;
            EXPECT_EQ(kept, ORIENT_VIEW_CODE) << o;
        } else {
            EXPECT_EQ(plain, ORIENT_TRANSFORM) << o;
            EXPECT_EQ(kept, ORIENT_KEEP_VIEW) << o;
        }
    }
}

TEST(TransformMode, EveryOrientationArrivesInDisplayOrder) {
    for (int o = 2; o <= 8; ++o) {
        if (o == 4) continue;
        LoadSetup s;
        prepare(&s, o, false);
        ThreadState* thread = getThreadState();
        ASSERT_NE(thread, nullptr);
        // Counted before chooseSink, so that the blocks it takes must be gone again once
        // finishOrientation has run.
        const int32_t blocks = kernelTestLiveBlocks();
        RowSink sink;
        ASSERT_EQ(chooseSink(&s.state, &s.request, &s.directory, thread, &sink), SUCCESS);
        // The sink takes rows in the stored shape, even where the caller's bitmap is 3 by 5.
        EXPECT_EQ(sink.Bitmap->Width, STORED_WIDTH);
        EXPECT_EQ(sink.Bitmap->Height, STORED_LENGTH);
        EXPECT_NE(thread->ConvertBuffer, nullptr);
        ASSERT_EQ(feed(sink, 2), SUCCESS);
        ASSERT_EQ(finishOrientation(&s.state, &s.request, thread, SUCCESS), SUCCESS) << o;
        EXPECT_EQ(thread->ConvertBuffer, nullptr);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);

        // The caller's view code is the parser's: 2 for Orientation 3 (only
        // the mirror is done here), 0 for the others.
        const int viewCode = o == 3 ? 2 : 0;
        // Nothing reaches the collector until finishOrientation delivers the turned rows. For
        // Orientation 3 the expected first row is 5, 4, 3, 2, 1: mirrored, but still the first
        // stored row.
        EXPECT_EQ(asImage(s.collector), laidOut(displayed(storedPage(), o), viewCode)) << o;
        ASSERT_EQ(s.collector.calls.size(), static_cast<size_t>(s.caller.Height));
        for (size_t i = 0; i < s.collector.calls.size(); ++i) {
            const Delivery& d = s.collector.calls[i];
            EXPECT_EQ(d.firstRow, static_cast<int32_t>(i));
            EXPECT_EQ(d.rowCount, 1);
            // Compared for equality, so an extra flag fails as well as a missing one.
            EXPECT_EQ(d.flags, ROW_BASE | (i == 0 ? ROW_FIRST : 0) |
                                   (i + 1 == s.collector.calls.size() ? ROW_LAST : 0));
        }
    }
}

TEST(TransformMode, FailedReadOrStoppedRedeliveryStillReleasesEverything) {
    ThreadState* thread = getThreadState();
    // With -1 the read itself is reported as failed; with 1 the read succeeds and the collector
    // refuses the first row delivered. No rows are fed, as the pixel values do not matter here.
    for (int stop : {-1, 1}) {
        LoadSetup s;
        prepare(&s, 7, false);
        s.collector.stopAfter = stop;
        const int32_t blocks = kernelTestLiveBlocks();
        RowSink sink;
        ASSERT_EQ(chooseSink(&s.state, &s.request, &s.directory, thread, &sink), SUCCESS);
        const int32_t readResult = stop < 0 ? ERROR_FILE_READ : SUCCESS;
        const int32_t result = finishOrientation(&s.state, &s.request, thread, readResult);
        // A read error is passed on unchanged, and a stop returns the callback's own 0.
        EXPECT_EQ(result, stop < 0 ? ERROR_FILE_READ : 0);
        // Nothing of a failed read reaches the caller.
        EXPECT_EQ(s.collector.calls.size(), stop < 0 ? 0u : 1u);
        EXPECT_EQ(thread->ConvertBuffer, nullptr);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    }
}

TEST(TransformMode, AllocationFailuresAreCleanNoMemory) {
    ThreadState* thread = getThreadState();
    // 1: the temporary bitmap, 2: the conversion buffer, 3: the row of the
    // re-delivery.
    for (int nth = 1; nth <= 3; ++nth) {
        LoadSetup s;
        prepare(&s, 6, false);
        const int32_t blocks = kernelTestLiveBlocks();
        kernelTestReset();
        kernelTestFailNth(KERNEL_FAULT_ALLOC, nth, 0);
        RowSink sink;
        int32_t result = chooseSink(&s.state, &s.request, &s.directory, thread, &sink);
        if (result == SUCCESS) result = feed(sink, 1);
        // This runs whatever went before, even after a failed chooseSink, and the block count is
        // checked only afterwards. For nth = 3 both earlier steps succeed and the error comes from
        // this call.
        result = finishOrientation(&s.state, &s.request, thread, result);
        kernelTestReset();
        EXPECT_EQ(result, ERROR_NO_MEMORY) << nth;
        EXPECT_EQ(thread->ConvertBuffer, nullptr);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks) << nth;
    }
}

TEST(KeepViewMode, EveryOrientationKeepsTheStoredShapeAndSetsItsViewCode) {
    for (int o = 2; o <= 8; ++o) {
        if (o == 4) continue;
        for (int rowsPerCall : {1, 2}) {
            LoadSetup s;
            prepare(&s, o, true);
            const int32_t blocks = kernelTestLiveBlocks();
            RowSink sink;
            ASSERT_EQ(chooseSink(&s.state, &s.request, &s.directory, getThreadState(), &sink),
                      SUCCESS);
            // Keep-view mode needs no temporary bitmap: the rows go straight into the caller's.
            EXPECT_EQ(sink.Bitmap, &s.caller);
            // Orientations 6 and 8 need no adapter at all.
            EXPECT_EQ(sink.Callback == collect, o == 6 || o == 8) << o;
            ASSERT_EQ(feed(sink, rowsPerCall), SUCCESS);
            EXPECT_EQ(finishOrientation(&s.state, &s.request, getThreadState(), SUCCESS), SUCCESS);
            EXPECT_EQ(kernelTestLiveBlocks(), blocks);

            EXPECT_EQ(s.caller.ViewTransform, keepViewCode(o)) << o;
            EXPECT_EQ(s.directory.ViewTransform, keepViewCode(o)) << o;
            EXPECT_EQ(asImage(s.collector), laidOut(displayed(storedPage(), o), keepViewCode(o)))
                << o << " by " << rowsPerCall;
            // Reversed orientations start with the bitmap's last rows, still
            // flagged as the first call; the final call carries ROW_LAST.
            const bool reversed = o == 5 || o == 7;
            const Delivery& first = s.collector.calls.front();
            const Delivery& last = s.collector.calls.back();
            EXPECT_TRUE(first.flags & ROW_FIRST);
            EXPECT_TRUE(last.flags & ROW_LAST);
            // With 2 rows per call, a reversed page sends stored rows 0 and 1 to bitmap row 3 - 2
            // = 1, and stored row 2 to bitmap row 0.
            EXPECT_EQ(first.firstRow, reversed ? STORED_LENGTH - first.rowCount : 0) << o;
            EXPECT_EQ(last.firstRow, reversed ? 0 : STORED_LENGTH - last.rowCount) << o;
        }
    }
}

TEST(KeepViewMode, RunLengthRowsAreReversedAndMirroredByTheKernel) {
    // Two run-length rows: {3 runs: 1, 2, 3} and {2 runs: 4, 5}.
    std::vector<uint8_t> runs;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) runs.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        runs.push_back(static_cast<uint8_t>(v));
        runs.push_back(static_cast<uint8_t>(v >> 8));
    };
    put32(3), put16(1), put16(2), put16(3), put32(2), put16(4), put16(5);

    struct RunCollector {
        std::vector<uint8_t> bytes;
        int32_t firstRow = -1;
    };
    // It captures nothing, so it converts to a plain callback pointer, and its results travel
    // through the user value.
    auto keep = [](uintptr_t, BitmapDescriptor*, uint8_t* rows, uint32_t flags, int32_t firstRow,
                   int32_t rowCount, uintptr_t user) -> int32_t {
        RunCollector* c = reinterpret_cast<RunCollector*>(user);
        EXPECT_TRUE(flags & ROW_RUNS);
        uint64_t size = 0;
        for (int k = 0; k < rowCount; ++k) {
            uint32_t n;
            std::memcpy(&n, rows + size, 4);
            // Run-length rows have no fixed stride: each is a 4-byte count and 2 bytes per run.
            // The rows here take 10 and 8 bytes unless mirroring adds to them.
            size += 4 + 2 * n;
        }
        c->bytes.assign(rows, rows + size);
        c->firstRow = firstRow;
        return 1;
    };
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 6, 10, 1);
    for (int32_t mode : {ADAPT_REVERSE, ADAPT_MIRROR}) {
        RunCollector got;
        // The adapter starts without scratch memory. adaptRows obtains it and the test frees it,
        // since no finishOrientation runs here.
        ViewAdapter adapter = {mode, keep, reinterpret_cast<uintptr_t>(&got), nullptr, 0};
        std::vector<uint8_t> input = runs;
        ASSERT_EQ(adaptRows(0, &bitmap, input.data(), ROW_BASE | ROW_RUNS, 4, 2,
                            reinterpret_cast<uintptr_t>(&adapter)),
                  SUCCESS);
        // Mirroring may lengthen the data, so there is room for one more 2-byte run in each of the
        // two rows.
        std::vector<uint8_t> expected(runs.size() + (mode == ADAPT_MIRROR ? 4 : 0));
        if (mode == ADAPT_REVERSE) {
            ASSERT_EQ(kernelReverseRunRows(runs.data(), expected.data(), 2), 1);
            EXPECT_EQ(got.firstRow, 10 - 4 - 2);
        } else {
            ASSERT_EQ(kernelMirrorRunRows(runs.data(), expected.data(), 2), 1);
            EXPECT_EQ(got.firstRow, 4);
        }
        // Only as many bytes as were delivered are compared, because the spare room in expected
        // may be unused.
        EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin(), got.bytes.end()),
                  std::vector<uint8_t>(expected.begin(), expected.begin() + got.bytes.size()));
        EXPECT_GE(adapter.ScratchSize, got.bytes.size());
        kernelFree(adapter.Scratch);
    }
}

TEST(KeepViewMode, ScratchFailureStopsWithNoMemory) {
    LoadSetup s;
    prepare(&s, 5, true);
    RowSink sink;
    ASSERT_EQ(chooseSink(&s.state, &s.request, &s.directory, getThreadState(), &sink), SUCCESS);
    kernelTestReset();
    // Armed after chooseSink, so the allocation that fails is the one made while rows are being
    // fed.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(feed(sink, 1), ERROR_NO_MEMORY);
    kernelTestReset();
    EXPECT_TRUE(s.collector.calls.empty());
    finishOrientation(&s.state, &s.request, getThreadState(), ERROR_NO_MEMORY);
}

}  // namespace
