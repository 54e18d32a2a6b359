// Run-length rows: expansion into 1-bit rows, mirroring and reversing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_test_util.h"

namespace {

// Builds run-length rows: per row a 32-bit count and 16-bit runs, no gaps.
std::vector<uint8_t> runRows(const std::vector<std::vector<uint16_t>>& rows) {
    std::vector<uint8_t> out;
    for (const auto& runs : rows) {
        uint32_t n = uint32_t(runs.size());
        const auto* p = reinterpret_cast<const uint8_t*>(&n);
        out.insert(out.end(), p, p + 4);
        for (uint16_t run : runs) {
            p = reinterpret_cast<const uint8_t*>(&run);
            out.insert(out.end(), p, p + 2);
        }
    }
    return out;
}

std::vector<std::vector<uint16_t>> parseRows(const uint8_t* data, int32_t rowCount) {
    std::vector<std::vector<uint16_t>> rows;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint32_t n;
        std::memcpy(&n, data, 4);
        data += 4;
        std::vector<uint16_t> runs(n);
        if (n) std::memcpy(runs.data(), data, 2 * size_t(n));
        data += 2 * size_t(n);
        rows.push_back(runs);
    }
    return rows;
}

// Expands runs pixel by pixel: white 0, black 1.
std::vector<int> pixels(const std::vector<uint16_t>& runs, int32_t width) {
    std::vector<int> out;
    for (size_t k = 0; k < runs.size(); ++k)
        for (int i = 0; i < runs[k]; ++i) out.push_back(int(k % 2));
    out.resize(size_t(width), 0);
    return out;
}

TEST(KernelRunRows, ExpandIntoOneBitRowsWhiteZeroBlackOne) {
    const int32_t width = 21;
    std::vector<std::vector<uint16_t>> rows = {
        {21},          // all white
        {0, 21},       // all black: starts with a white run of 0
        {3, 9, 2, 7},  // black run crossing two byte boundaries, black to the end
        {5, 2},        // short of the width: the rest stays white
        {10, 30, 4},   // a run past the width is cut there
        {},            // no runs at all: white
    };
    std::vector<uint8_t> data = runRows(rows);
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, width, 8, 1);
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    // Stale bits in both the scratch row and the bitmap must not survive.
    for (int32_t y = 0; y < 8; ++y) std::memset(kernelBitmapRow(&bitmap, y), 0xFF, 4);
    std::vector<uint8_t> scratch(bitmap.BytesPerLine, 0xFF);
    ASSERT_GE(kernelPutRunRows(&bitmap, scratch.data(), data.data(), 1, int32_t(rows.size())), 1);
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<int> expected = pixels(rows[r], width);
        for (int32_t x = 0; x < width; ++x)
            EXPECT_EQ(int(kt::pixelAt(&bitmap, x, int32_t(r) + 1)), expected[size_t(x)])
                << "row " << r << " x " << x;
        const uint8_t* row = kernelBitmapRow(&bitmap, int32_t(r) + 1);
        EXPECT_EQ(row[2] & 0x07, 0) << "padding bits";
        EXPECT_EQ(row[3], 0) << "padding byte";
    }
    // Row 0 was not touched.
    EXPECT_EQ(kernelBitmapRow(&bitmap, 0)[0], 0xFF);
    // Without a scratch row the rows are built in place.
    std::vector<uint8_t> one = runRows({{2, 3}});
    ASSERT_GE(kernelPutRunRows(&bitmap, nullptr, one.data(), 7, 1), 1);
    EXPECT_EQ(kernelBitmapRow(&bitmap, 7)[0], 0x38);
}

// The bitmap bytes of one expanded row, set pixel by pixel: every byte of the
// BytesPerLine row, padding included, is 0 except the black pixels.
std::vector<uint8_t> referenceRow(const std::vector<uint16_t>& runs, int32_t width,
                                  uint32_t rowBytes) {
    std::vector<uint8_t> row(rowBytes, 0);
    std::vector<int> values = pixels(runs, width);
    for (int32_t x = 0; x < width; ++x)
        if (values[size_t(x)]) kt::refSet(row.data(), x, 1, 1);
    return row;
}

// Random runs for a row of `width`: zero runs, short runs inside a byte, runs
// of a few words, runs reaching past the width, the longest run, rows that
// stop short of the width or have no runs at all, and rows of text: hundreds
// of short runs, several to a word.
std::vector<uint16_t> randomRuns(std::mt19937& random, int32_t width) {
    std::vector<uint16_t> runs;
    uint32_t shape = random() % 8;
    if (shape == 0) return runs;
    if (shape == 7) {
        for (uint32_t k = random() % 400 + 100; k > 0; --k)
            runs.push_back(uint16_t(random() % 8 == 0 ? 0 : random() % 12 + 1));
        return runs;
    }
    uint32_t count = random() % 40 + 1;
    for (uint32_t k = 0; k < count; ++k) {
        switch (random() % 6) {
            case 0:
                runs.push_back(0);
                break;
            case 1:
                runs.push_back(uint16_t(random() % 8 + 1));
                break;
            case 2:
                runs.push_back(uint16_t(random() % 24 + 1));
                break;
            case 3:
                runs.push_back(uint16_t(random() % 300));
                break;
            case 4:
                runs.push_back(uint16_t(random() % (uint32_t(width) + 80)));
                break;
            default:
                runs.push_back(shape == 1 ? 65535 : uint16_t(64 * (random() % 4 + 1)));
        }
    }
    return runs;
}

// The expansion must give the same bytes as setting pixel by pixel,
// whether the rows are built in the bitmap, through the scratch row, or in the
// scratch row because their runs were stored in the very row they fill.
TEST(KernelRunRows, ExpansionMatchesPixelByPixelReference) {
    enum Path { NoScratch, Scratch, RunsInTargetRow };
    std::mt19937 random(20241223);
    const int32_t widths[] = {1,   7,   8,   9,   31,  32,  63,   64,   65,   96,
                              100, 127, 128, 129, 160, 191, 1728, 1760, 2480, 70000};
    for (int32_t width : widths) {
        for (Path path : {NoScratch, Scratch, RunsInTargetRow}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " path " << int(path));
            const int32_t height = 12;
            BitmapDescriptor bitmap;
            kernelInitBitmap(&bitmap, width, height, 1);
            ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
            kt::BitmapGuard guard{&bitmap};
            const uint32_t rowBytes = bitmap.BytesPerLine;
            for (int round = 0; round < 8; ++round) {
                for (int32_t y = 0; y < height; ++y)
                    std::memset(kernelBitmapRow(&bitmap, y), 0xA5, rowBytes);
                std::vector<uint8_t> scratch(rowBytes, 0x5A);
                std::vector<std::vector<uint8_t>> expected(size_t(height),
                                                           std::vector<uint8_t>(rowBytes, 0xA5));
                int32_t firstRow = int32_t(random() % uint32_t(height));
                if (path == RunsInTargetRow) {
                    // One row whose runs sit at the start of its own bitmap row.
                    std::vector<uint16_t> runs = randomRuns(random, width);
                    runs.resize(std::min(runs.size(), size_t(rowBytes - 4) / 2));
                    std::vector<uint8_t> data = runRows({runs});
                    std::memcpy(kernelBitmapRow(&bitmap, firstRow), data.data(), data.size());
                    expected[size_t(firstRow)] = referenceRow(runs, width, rowBytes);
                    ASSERT_GE(kernelPutRunRows(&bitmap, scratch.data(),
                                               kernelBitmapRow(&bitmap, firstRow), firstRow, 1),
                              1);
                } else {
                    // The first round hands over no rows at all.
                    int32_t count =
                        round == 0 ? 0 : int32_t(random() % uint32_t(height - firstRow + 1));
                    std::vector<std::vector<uint16_t>> rows;
                    for (int32_t r = 0; r < count; ++r) rows.push_back(randomRuns(random, width));
                    std::vector<uint8_t> data = runRows(rows);
                    if (data.empty()) data.push_back(0);  // a valid pointer for zero rows
                    for (int32_t r = 0; r < count; ++r)
                        expected[size_t(firstRow + r)] =
                            referenceRow(rows[size_t(r)], width, rowBytes);
                    ASSERT_GE(kernelPutRunRows(&bitmap, path == Scratch ? scratch.data() : nullptr,
                                               data.data(), firstRow, count),
                              1);
                }
                for (int32_t y = 0; y < height; ++y) {
                    const uint8_t* row = kernelBitmapRow(&bitmap, y);
                    ASSERT_EQ(std::vector<uint8_t>(row, row + rowBytes), expected[size_t(y)])
                        << "round " << round << " row " << y << " first " << firstRow;
                }
            }
        }
    }
}

TEST(KernelRunRows, PutRefusesRowsOutsideOrOtherDepths) {
    std::vector<uint8_t> data = runRows({{4, 4}, {8}});
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, 8, 2, 1);
    std::vector<uint8_t> scratch(4);
    EXPECT_EQ(kernelPutRunRows(&bitmap, scratch.data(), data.data(), 0, 2), 0);  // no memory yet
    ASSERT_EQ(kernelAllocBitmap(&bitmap, 1), SUCCESS);
    kt::BitmapGuard guard{&bitmap};
    EXPECT_EQ(kernelPutRunRows(&bitmap, scratch.data(), data.data(), 1, 2), 0);
    EXPECT_EQ(kernelPutRunRows(&bitmap, scratch.data(), data.data(), -1, 1), 0);
    EXPECT_GE(kernelPutRunRows(&bitmap, scratch.data(), data.data(), 0, 2), 1);

    BitmapDescriptor grey;
    kernelInitBitmap(&grey, 8, 2, 8);
    ASSERT_EQ(kernelAllocBitmap(&grey, 1), SUCCESS);
    kt::BitmapGuard greyGuard{&grey};
    std::vector<uint8_t> wide(grey.BytesPerLine);
    EXPECT_EQ(kernelPutRunRows(&grey, wide.data(), data.data(), 0, 2), 0);
}

TEST(KernelRunRows, MirrorReversesRunsAndKeepsWhiteFirst) {
    const int32_t width = 20;
    std::vector<std::vector<uint16_t>> rows = {
        {20}, {0, 20}, {3, 5, 12}, {6, 14}, {0, 4, 16}, {}, {1, 2, 3, 4, 5, 5},
    };
    std::vector<uint8_t> data = runRows(rows);
    std::vector<uint8_t> mirrored(data.size() + 2 * rows.size(), 0xCC);
    ASSERT_EQ(kernelMirrorRunRows(data.data(), mirrored.data(), int32_t(rows.size())), 1);
    auto out = parseRows(mirrored.data(), int32_t(rows.size()));
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<int> expected = pixels(rows[r], width);
        std::reverse(expected.begin(), expected.end());
        if (rows[r].empty()) expected.assign(size_t(width), 0);
        EXPECT_EQ(pixels(out[r], width), expected) << "row " << r;
        EXPECT_LE(out[r].size(), rows[r].size() + 1);
    }
}

TEST(KernelRunRows, ReverseWritesTheLastRowFirst) {
    std::vector<std::vector<uint16_t>> rows = {{20}, {0, 20}, {3, 5, 12}, {}, {6, 14}};
    std::vector<uint8_t> data = runRows(rows);
    std::vector<uint8_t> reversed(data.size(), 0xCC);
    ASSERT_EQ(kernelReverseRunRows(data.data(), reversed.data(), int32_t(rows.size())), 1);
    auto out = parseRows(reversed.data(), int32_t(rows.size()));
    std::vector<std::vector<uint16_t>> expected(rows.rbegin(), rows.rend());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(kernelReverseRunRows(nullptr, reversed.data(), 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelMirrorRunRows(data.data(), nullptr, 1), ERROR_INVALID_PARAMETER);
}

}  // namespace
