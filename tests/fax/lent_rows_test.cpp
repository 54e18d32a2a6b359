// Bit rows written straight into lent bitmap rows (ROW_TARGET) against the
// run-length rows the kernel expands: on random and damaged Group 3 and 4
// pages, both give the same result, the same bitmap bytes (padding
// included) and the same rows in the same order; a callback that declines
// gets run-length rows; one that stops leaves every row either the page's,
// handed over, or never written (a lent row not handed over is cleared).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "../support/temp_files.h"
#include "fax_fixture.h"
#include "tiffilter/kernel.h"

using namespace faxtest;

namespace {

constexpr uint8_t UNWRITTEN = 0xA5;
constexpr int32_t LENDS = 64;  // FaxDecodeFormat flag: the callback lends rows

struct Call {
    uint32_t Flags;
    int32_t FirstRow;
    int32_t RowCount;
};

// A kernel bitmap that starts UNWRITTEN and the row callback of a host that
// lends its rows (unless Decline) and stores what is handed over.
struct Store {
    BitmapDescriptor Bitmap{};
    std::vector<uint8_t> Scratch;
    bool Decline = false;
    int32_t StopAtRow = -1;  // answers 0 to the call that hands this row over
    int32_t Lent = 0;
    std::vector<Call> Calls;
    std::vector<bool> Delivered;

    Store(int32_t width, int32_t height) {
        EXPECT_EQ(kernelNewImage(&Bitmap, width, height, 1), SUCCESS);
        kernelAccessBitmap(&Bitmap);
        Scratch.resize(Bitmap.BytesPerLine);
        const std::vector<uint8_t> marks(size_t(Bitmap.BytesPerLine) * size_t(height), UNWRITTEN);
        kernelPutRows(&Bitmap, marks.data(), 0, uint32_t(marks.size()));
        Delivered.assign(size_t(height), false);
    }
    ~Store() { kernelFreeImage(&Bitmap); }
    std::vector<uint8_t> pixels() const {
        std::vector<uint8_t> out(size_t(Bitmap.BytesPerLine) * size_t(Bitmap.Height));
        EXPECT_EQ(kernelGetRows(&Bitmap, out.data(), 0, uint32_t(out.size())), SUCCESS);
        return out;
    }
};

int32_t store(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags, int32_t firstRow,
              int32_t rowCount, uintptr_t user) {
    auto* s = reinterpret_cast<Store*>(user);
    EXPECT_EQ(bitmap, &s->Bitmap);
    if (flags & ROW_TARGET) {
        EXPECT_EQ(flags & (ROW_FIRST | ROW_LAST | ROW_RUNS), 0u);
        if (s->Decline) return 1;
        const int32_t lent =
            kernelLendRows(bitmap, firstRow, rowCount, reinterpret_cast<RowTarget*>(rows));
        s->Lent += lent;
        return lent;
    }
    s->Calls.push_back({flags, firstRow, rowCount});
    const int32_t stored =
        (flags & ROW_RUNS)
            ? kernelPutRunRows(bitmap, s->Scratch.data(), rows, firstRow, rowCount)
            : kernelPutRows(bitmap, rows, firstRow, uint32_t(rowCount) * bitmap->BytesPerLine);
    if (stored != SUCCESS) return 0;
    for (int32_t r = firstRow; r < firstRow + rowCount; ++r) s->Delivered[size_t(r)] = true;
    if (s->StopAtRow >= firstRow && s->StopAtRow < firstRow + rowCount) return 0;
    return 1;
}

// One call per row: which row, and the row flags but for how it is coded.
std::vector<Call> rowByRow(const std::vector<Call>& calls) {
    std::vector<Call> rows;
    for (const Call& c : calls) {
        for (int32_t r = 0; r < c.RowCount; ++r) {
            uint32_t flags = c.Flags & ~uint32_t(ROW_RUNS);
            if (r > 0) flags &= ~uint32_t(ROW_FIRST);
            if (r + 1 < c.RowCount) flags &= ~uint32_t(ROW_LAST);
            rows.push_back({flags, c.FirstRow + r, 1});
        }
    }
    return rows;
}

struct FaxPage {
    int32_t Mode;
    int32_t Width, Height, RowsPerStrip, StripWidth;
    int32_t Flags;
    std::vector<uint8_t> File;
    std::vector<Strip> Strips;
};

// A random page: mode, sizes (widths around word edges among them), strips
// coded one by one and then by chance cut, a bit flipped or missing, the
// colours swapped or the bits reversed, now and then tiled (never lent).
FaxPage randomPage(std::mt19937& random) {
    auto pick = [&](uint32_t n) { return int32_t(random() % n); };
    FaxPage p;
    p.Mode = std::vector<int32_t>{FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}[size_t(pick(3))];
    const int32_t edges[] = {1, 7, 63, 64, 65, 127, 128, 129, 1728, 2480};
    p.Width = pick(3) == 0 ? edges[pick(10)] : 1 + pick(pick(4) == 0 ? 3000 : 300);
    p.Height = 1 + pick(60);
    p.RowsPerStrip = pick(3) == 0 ? p.Height : 1 + pick(20);
    p.StripWidth = 0;
    p.Flags = (pick(3) == 0 ? 4 : 0) | (pick(6) == 0 ? 8 : 0);
    for (int32_t top = 0; top < p.Height; top += p.RowsPerStrip) {
        const int32_t rows = std::min(p.RowsPerStrip, p.Height - top);
        std::vector<uint8_t> strip;
        EXPECT_EQ(encode(textPage(p.Width, rows, uint32_t(random())), p.Mode, true, false, &strip),
                  SUCCESS);
        if (pick(6) == 0 && !strip.empty()) strip.resize(size_t(pick(uint32_t(strip.size()) + 1)));
        if (pick(5) == 0 && !strip.empty())
            strip[size_t(pick(uint32_t(strip.size())))] ^= uint8_t(1 << pick(8));
        p.Strips.push_back({uint32_t(p.File.size()), uint32_t(strip.size())});
        p.File.insert(p.File.end(), strip.begin(), strip.end());
    }
    if (pick(8) == 0) p.Strips.pop_back();
    if (pick(10) == 0 && p.Width > 8) p.StripWidth = p.Width / 2;
    return p;
}

int32_t decodeInto(const FaxPage& p, bool lends, Store* s) {
    const std::string path = testfiles::uniquePath("lent", ".bin");
    testfiles::writeFile(path, p.File);
    const int32_t handle = kernelOpenFile(path.c_str(), KERNEL_O_BINARY, KERNEL_S_IREAD);
    EXPECT_GE(handle, 0);
    std::vector<uint32_t> offsets, counts;
    for (const Strip& strip : p.Strips) {
        offsets.push_back(strip.Offset);
        counts.push_back(strip.Count);
    }
    FaxDecodeFormat format{p.Mode, p.Width, p.Height, 1,
                           200,    200,     0,        1 | p.Flags | (lends ? LENDS : 0)};
    FaxStripTable table{p.StripWidth > 0 ? p.StripWidth : p.Width, p.RowsPerStrip, offsets.data(),
                        counts.data(), int32_t(p.Strips.size())};
    LoadRequest request{};
    const int32_t result = faxDecode(&request, handle, &format, &table, 0, &s->Bitmap, store, 1,
                                     reinterpret_cast<uintptr_t>(s));
    kernelCloseFile(handle);
    return result;
}

// Every row of `s` is the reference's and was handed over, or was not and
// is unwritten or cleared.
void expectDeliveredOrClear(const Store& s, const std::vector<uint8_t>& reference) {
    const std::vector<uint8_t> pixels = s.pixels();
    const size_t line = s.Bitmap.BytesPerLine;
    for (size_t y = 0; y < s.Delivered.size(); ++y) {
        const auto row = pixels.begin() + ptrdiff_t(y * line);
        if (s.Delivered[y]) {
            ASSERT_TRUE(
                std::equal(row, row + ptrdiff_t(line), reference.begin() + ptrdiff_t(y * line)))
                << "row " << y;
        } else {
            ASSERT_TRUE(std::all_of(row, row + ptrdiff_t(line),
                                    [](uint8_t b) { return b == UNWRITTEN || b == 0; }))
                << "row " << y;
        }
    }
}

}  // namespace

TEST(FaxLentRows, MatchRunRowsOnRandomAndDamagedPages) {
    std::mt19937 random(20261225);
    int32_t lentPages = 0;
    for (int i = 0; i < 400; ++i) {
        const FaxPage page = randomPage(random);
        SCOPED_TRACE(testing::Message()
                     << "page " << i << ": mode " << page.Mode << " " << page.Width << "x"
                     << page.Height << " rows/strip " << page.RowsPerStrip << " flags "
                     << page.Flags << " strip width " << page.StripWidth);
        Store theirs(page.Width, page.Height), ours(page.Width, page.Height);
        const int32_t expected = decodeInto(page, false, &theirs);
        ASSERT_EQ(decodeInto(page, true, &ours), expected);
        EXPECT_EQ(theirs.Lent, 0);
        if (page.StripWidth > 0) {
            EXPECT_EQ(ours.Lent, 0);
        }
        lentPages += ours.Lent > 0;
        const std::vector<Call> ourRows = rowByRow(ours.Calls), theirRows = rowByRow(theirs.Calls);
        ASSERT_EQ(ourRows.size(), theirRows.size());
        for (size_t r = 0; r < ourRows.size(); ++r) {
            ASSERT_EQ(ourRows[r].FirstRow, theirRows[r].FirstRow) << "call row " << r;
            ASSERT_EQ(ourRows[r].Flags, theirRows[r].Flags) << "call row " << r;
        }
        const std::vector<uint8_t> theirPixels = theirs.pixels();
        const std::vector<uint8_t> ourPixels = ours.pixels();
        const auto diff = std::mismatch(ourPixels.begin(), ourPixels.end(), theirPixels.begin());
        ASSERT_TRUE(diff.first == ourPixels.end())
            << "first difference in row "
            << (diff.first - ourPixels.begin()) / ours.Bitmap.BytesPerLine;
        // A callback that declines gets run-length rows and the same bitmap.
        Store declining(page.Width, page.Height);
        declining.Decline = true;
        ASSERT_EQ(decodeInto(page, true, &declining), expected);
        EXPECT_TRUE(std::all_of(declining.Calls.begin(), declining.Calls.end(),
                                [](const Call& c) { return (c.Flags & ROW_RUNS) != 0; }));
        ASSERT_EQ(declining.pixels(), theirPixels);
        // A callback that stops the load at a row.
        Store stopping(page.Width, page.Height), stoppingRuns(page.Width, page.Height);
        stopping.StopAtRow = stoppingRuns.StopAtRow = int32_t(random() % uint32_t(page.Height));
        ASSERT_EQ(decodeInto(page, true, &stopping), decodeInto(page, false, &stoppingRuns));
        EXPECT_TRUE(stopping.Delivered[size_t(stopping.StopAtRow)]);
        expectDeliveredOrClear(stopping, theirPixels);
    }
    EXPECT_GT(lentPages, 250);
}
