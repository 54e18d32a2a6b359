// faxDecode on hand-made strips: the worked examples where run coding, EOL
// handling and strip handling can go wrong, and damaged or truncated data.
#include <gtest/gtest.h>

#include <algorithm>

#include "fax_fixture.h"

using namespace faxtest;

namespace {

// A page from run lists, one per row, white first.
Page fromRuns(int32_t width, const std::vector<std::vector<uint32_t>>& rows) {
    // Pixels start as 0, white, so only black runs are written below, and a list that stops short,
    // such as {1} in a row of 1728, leaves the rest of its row white.
    Page page{width, int32_t(rows.size()), std::vector<uint8_t>(width * rows.size(), 0)};
    for (size_t y = 0; y < rows.size(); ++y) {
        // x is not checked against the width. The runs of a row must add up to at most the width,
        // or the pixels spill into the next row, or past the buffer on the last one.
        uint32_t x = 0;
        for (size_t k = 0; k < rows[y].size(); ++k)
            for (uint32_t i = 0; i < rows[y][k]; ++i, ++x)
                if (k % 2) page.Pixels[y * width + x] = 1;
    }
    return page;
}

// One-dimensional coding of run lists.
BitString coded1D(const std::vector<std::vector<uint32_t>>& rows, bool eols) {
    BitString bits;
    for (const auto& runs : rows) {
        if (eols) bits.eol();
        // Even positions are white and odd ones black. Runs of 0 are coded too: a row that starts
        // black needs its white 0 to keep the colours in step.
        for (size_t k = 0; k < runs.size(); ++k) bits.run(int(k % 2), runs[k]);
    }
    return bits;
}

// Mirrors the bits within each byte and leaves the bytes in their places, so 0xC0 becomes 0x03.
// Strip offsets and sizes therefore hold for the result as well.
std::vector<uint8_t> reversed(std::vector<uint8_t> bytes) {
    for (uint8_t& b : bytes) {
        uint8_t r = 0;
        // Bit k moves to bit 7 - k, which is 0x80 >> k.
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) r = uint8_t(r | (0x80 >> k));
        b = r;
    }
    return bytes;
}

// Checks the delivery rather than the pixels: one delivery for each row, ROW_FIRST on the first
// call, ROW_LAST on the last, and both ROW_BASE and ROW_RUNS set on each call. The ASSERT guards
// front() and back() against an empty list; it leaves only this helper, so the calling test
// carries on.
void expectEveryRowOnce(const DecodeRun& run) {
    for (size_t y = 0; y < run.Delivered.size(); ++y) EXPECT_EQ(run.Delivered[y], 1) << "row " << y;
    ASSERT_FALSE(run.Flags.empty());
    EXPECT_TRUE(run.Flags.front() & ROW_FIRST);
    EXPECT_TRUE(run.Flags.back() & ROW_LAST);
    for (uint32_t f : run.Flags) EXPECT_EQ(f & (ROW_BASE | ROW_RUNS), ROW_BASE | ROW_RUNS);
}

}  // namespace

TEST(FaxDecode, RunCodingWorkedExamples) {
    const struct {
        const char* Name;
        int32_t Width;
        std::vector<std::vector<uint32_t>> Rows;
    } cases[] = {
        {"row starting black: white run of 0 first", 16, {{0, 5, 11}, {0, 16}, {16}}},
        {"extended make-up codes, several make-ups in a run",
         6000,
         {{2920, 80, 3000}, {0, 5200, 800}, {1792, 4208}, {2624, 3376}}},
        {"make-up reaching exactly the width, then terminating 0",
         1728,
         {{1728}, {0, 1728}, {64, 1664}, {1}}},
        {"runs of every terminating length", 4100, {{}}},
    };
    // Taken by copy because the case with an empty first row has its runs filled in here.
    for (auto c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Rows[0].empty()) {  // runs 1..63 of both colours, then the rest white
            c.Rows[0].clear();
            uint32_t used = 0;
            // White r is paired with black 64 - r, so the 63 pairs cover lengths 1 to 63 in both
            // colours and use 63 * 64 = 4032 pixels. At width 4100 the closing white run is 68, a
            // make-up of 64 and a terminating 4.
            for (uint32_t r = 1; r <= 63; ++r) {
                c.Rows[0].push_back(r);
                c.Rows[0].push_back(64 - r);
                used += 64;
            }
            c.Rows[0].push_back(uint32_t(c.Width) - used);
        }
        const Page expected = fromRuns(c.Width, c.Rows);
        // Without EOLs a row's end shows only in its runs reaching the width, so a short row such
        // as {1} can stand only at the end of the data.
        for (bool eols : {true, false}) {
            const BitString bits = coded1D(c.Rows, eols);
            const DecodeRun run = decodeStrip(bits.Bytes, FAX_MODE_G3_1D, c.Width, expected.Height);
            ASSERT_EQ(run.Result, SUCCESS);
            EXPECT_TRUE(run.Decoded == expected) << "eols " << eols;
            expectEveryRowOnce(run);
        }
    }
}

// The same three rows are wrapped in different ways, and each wrapping must decode to the same
// page. Only the row separators, the fill and the ending differ, apart from the overlong row,
// whose surplus has to be dropped.
TEST(FaxDecode, EolVariantsAndEndOfData) {
    const std::vector<std::vector<uint32_t>> rows = {{3, 4, 9}, {16}, {0, 2, 14}};
    const Page expected = fromRuns(16, rows);
    // Fill bits so every EOL ends on a byte boundary, as T4Options bit 2 says.
    BitString filled;
    // An EOL is 12 bits long, so it ends on a byte boundary when it starts at bit 4 of a byte: 4 +
    // 12 = 16. The first row thus begins with four fill bits.
    for (const auto& runs : rows) {
        while (filled.Size % 8 != 4) filled.bits("0");
        filled.eol();
        for (size_t k = 0; k < runs.size(); ++k) filled.run(int(k % 2), runs[k]);
    }
    BitString rtc = coded1D(rows, true);
    // Six EOLs in a row are the return to control that ends a Group 3 page.
    for (int i = 0; i < 6; ++i) rtc.eol();
    BitString eolAfterRows;  // EOL after each row instead of before: no leading EOL
    for (const auto& runs : rows) {
        for (size_t k = 0; k < runs.size(); ++k) eolAfterRows.run(int(k % 2), runs[k]);
        eolAfterRows.eol();
    }
    BitString twoD;  // two-dimensional Group 3: EOL, tag 1, then 1-D rows
    for (const auto& runs : rows) {
        // The tag bit after the EOL tells how the next row is coded; 1 means one-dimensional, so
        // plain run codes may follow in a two-dimensional strip.
        twoD.eol().bits("1");
        for (size_t k = 0; k < runs.size(); ++k) twoD.run(int(k % 2), runs[k]);
    }
    // In two-dimensional Group 3 the EOLs of the closing sequence carry the tag bit as well.
    for (int i = 0; i < 6; ++i) twoD.eol().bits("1");
    BitString overlong;  // row 1 runs past the width; its last codes are skipped
    // 3 + 4 + 12 = 19 passes the width of 16, so the third run counts for 9 and the row equals {3,
    // 4, 9}. The black 5 and white 2 after it must be skipped up to the next EOL, or the second
    // row would start in the wrong place.
    overlong.eol().run(0, 3).run(1, 4).run(0, 12).run(1, 5).run(0, 2);
    overlong.eol().run(0, 16).eol().run(0, 0).run(1, 2).run(0, 14);
    const struct {
        const char* Name;
        BitString Bits;
        int32_t Mode;
    } cases[] = {
        {"overlong row", overlong, FAX_MODE_G3_1D},
        {"fill bits", filled, FAX_MODE_G3_1D},
        {"RTC", rtc, FAX_MODE_G3_1D},
        {"EOL after rows", eolAfterRows, FAX_MODE_G3_1D},
        {"2-D tag bits and RTC", twoD, FAX_MODE_G3_2D},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Two rows more than coded: RTC or the end of the data leaves them white.
        Page tall = expected;
        tall.Height += 2;
        // Two more rows of 16 pixels are 32 white pixels.
        tall.Pixels.resize(tall.Pixels.size() + 32, 0);
        const DecodeRun run = decodeStrip(c.Bits.Bytes, c.Mode, 16, tall.Height);
        ASSERT_EQ(run.Result, SUCCESS);
        EXPECT_TRUE(run.Decoded == tall);
        expectEveryRowOnce(run);
    }
}

TEST(FaxDecode, FillOrderTwoMatchesReversedBytes) {
    const Page page = textPage(700, 90, 3);
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
        // Three strips of 30 rows, coded one by one.
        std::vector<uint8_t> file;
        std::vector<Strip> strips;
        // Each strip is encoded by a call of its own, so no strip refers to rows of the one before
        // and each can be decoded from its own offset.
        for (int32_t s = 0; s < 3; ++s) {
            Page part{page.Width, 30,
                      std::vector<uint8_t>(page.Pixels.begin() + s * 30 * page.Width,
                                           page.Pixels.begin() + (s + 1) * 30 * page.Width)};
            std::vector<uint8_t> strip;
            ASSERT_EQ(encode(part, mode, true, false, &strip), SUCCESS);
            // The offset is the file's size before the strip is appended, so this line has to come
            // ahead of the insert.
            strips.push_back({uint32_t(file.size()), uint32_t(strip.size())});
            file.insert(file.end(), strip.begin(), strip.end());
        }
        const DecodeRun plain = decode(file, mode, page.Width, page.Height, 30, strips);
        // The bytes are mirrored and the option 8 is passed with them; everything else equals the
        // plain call, so both must give the same page.
        const DecodeRun swapped =
            decode(reversed(file), mode, page.Width, page.Height, 30, strips, 8);
        ASSERT_EQ(plain.Result, SUCCESS);
        ASSERT_EQ(swapped.Result, SUCCESS);
        EXPECT_TRUE(plain.Decoded == page) << mode;
        EXPECT_TRUE(swapped.Decoded == page) << mode;
    }
}

TEST(FaxDecode, DamagedRowKeepsWhatDecoded) {
    // Eight rows in strips of four; row 5 (the first of strip 2) breaks after
    // its first two runs.
    std::vector<std::vector<uint32_t>> rows;
    // The three runs add up to 64 in each row: y + 1 + 10 + 53 - y. The black block moves one
    // pixel to the right per row, so a row decoded into the wrong place shows.
    for (uint32_t y = 0; y < 8; ++y) rows.push_back({y + 1, 10, 53 - y});
    BitString first = coded1D({rows.begin(), rows.begin() + 4}, true);
    BitString second;
    // This is rows[4], {5, 10, 49}, with its last white run replaced by bits that match no code.
    // The EOL of the next row is where decoding can pick up again.
    second.eol().run(0, 5).run(1, 10).bits("0000000011");  // no white code
    for (int y = 5; y < 8; ++y) {
        second.eol();
        for (size_t k = 0; k < 3; ++k) second.run(int(k % 2), rows[y][k]);
    }
    std::vector<uint8_t> file = first.Bytes;
    file.insert(file.end(), second.Bytes.begin(), second.Bytes.end());
    const std::vector<Strip> strips = {
        {0, uint32_t(first.Bytes.size())},
        {uint32_t(first.Bytes.size()), uint32_t(second.Bytes.size())}};
    std::vector<std::vector<uint32_t>> expected = rows;
    // The lost run was white and 53 - 4 = 49 long, so white filling gives the same pixels as the
    // undamaged row.
    expected[4] = {5, 10, 49};  // what decoded, white after it
    const DecodeRun run = decode(file, FAX_MODE_G3_1D, 64, 8, 4, strips);
    ASSERT_EQ(run.Result, SUCCESS);
    EXPECT_TRUE(run.Decoded == fromRuns(64, expected));
    expectEveryRowOnce(run);

    // Group 4 has no EOL to resume on: the strip is white after the damage,
    // and the next strip decodes in its own place.
    const Page page = textPage(300, 40, 5);
    std::vector<uint8_t> g4;
    ASSERT_EQ(encode(page, FAX_MODE_G4, true, false, &g4), SUCCESS);
    // The first half of the coded data stays intact, so the top rows decode. The 24 zero bits that
    // follow are longer than any code and contain no 1 to complete an EOL.
    std::vector<uint8_t> broken(g4.begin(), g4.begin() + g4.size() / 2);
    broken.insert(broken.end(), {0x00, 0x00, 0x00});
    std::vector<uint8_t> two = broken;
    two.insert(two.end(), g4.begin(), g4.end());
    // 80 rows at 40 per strip make two strips: the broken copy first, then the whole one.
    const DecodeRun g4run =
        decode(two, FAX_MODE_G4, 300, 80, 40,
               {{0, uint32_t(broken.size())}, {uint32_t(broken.size()), uint32_t(g4.size())}});
    ASSERT_EQ(g4run.Result, SUCCESS);
    expectEveryRowOnce(g4run);
    // Counts the rows from the top that match the source. The test for 40 comes first so that the
    // iterators stay inside the page.
    int32_t sameRows = 0;
    while (sameRows < 40 && std::equal(page.Pixels.begin() + sameRows * 300,
                                       page.Pixels.begin() + (sameRows + 1) * 300,
                                       g4run.Decoded.Pixels.begin() + sameRows * 300))
        ++sameRows;
    // Some rows must survive from the intact half, but not all 40, or the damage would have had no
    // effect.
    EXPECT_GT(sameRows, 5);
    EXPECT_LT(sameRows, 40);
    // The second strip has to start at row 40, pixel 40 * 300 = 12000, however many rows the first
    // one lost.
    EXPECT_TRUE(std::equal(page.Pixels.begin(), page.Pixels.end(),
                           g4run.Decoded.Pixels.begin() + 40 * 300));
}

TEST(FaxDecode, TruncatedStripsDeliverEveryRow) {
    const Page page = textPage(500, 60, 9);
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
        std::vector<uint8_t> strip;
        ASSERT_EQ(encode(page, mode, true, false, &strip), SUCCESS);
        // The lengths cover an empty file, a single byte, a cut early in the data and the loss of
        // just the last byte.
        for (size_t keep : {size_t(0), size_t(1), strip.size() / 3, strip.size() - 1}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " keep " << keep);
            std::vector<uint8_t> cut(strip.begin(), strip.begin() + keep);
            // The byte count still claims the whole strip: it is clamped to the file.
            const DecodeRun run =
                decode(cut, mode, page.Width, page.Height, 0, {{0, uint32_t(strip.size())}});
            ASSERT_EQ(run.Result, SUCCESS);
            expectEveryRowOnce(run);
            // Only the cut of one byte passes this test. The missing byte lies at the end of the
            // data, so the first 30 of the 60 rows must be unharmed.
            if (keep > strip.size() / 2) {
                EXPECT_TRUE(std::equal(page.Pixels.begin(), page.Pixels.begin() + 500 * 30,
                                       run.Decoded.Pixels.begin()));
            }
        }
    }
}

TEST(FaxDecode, HostileStripTablesStayInsideTheFile) {
    const Page page = textPage(200, 20, 4);
    std::vector<uint8_t> strip;
    ASSERT_EQ(encode(page, FAX_MODE_G4, true, false, &strip), SUCCESS);
    // The size also forms offsets at and beyond the end. For the entry {size, 0xFFFFFFFF}, offset
    // plus count wraps to size - 1 in 32 bits, which would look like an end inside the file.
    const uint32_t size = uint32_t(strip.size());
    const struct {
        const char* Name;
        std::vector<Strip> Strips;
        bool Decodes;  // the page comes out whole
    } cases[] = {
        {"huge byte count", {{0, 0xFFFFFFF0u}}, true},
        {"offset beyond the file", {{size + 100, 50}, {0, size}}, false},
        {"offset at the end", {{size, 0xFFFFFFFFu}}, false},
        {"no strips", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // 20 rows at 20 per strip need one strip, so the first entry covers the page. In the
        // second case the good entry behind it belongs to rows the page does not have.
        const DecodeRun run = decode(strip, FAX_MODE_G4, 200, 20, 20, c.Strips);
        ASSERT_EQ(run.Result, SUCCESS);
        expectEveryRowOnce(run);
        // The other cases are held only to SUCCESS and to the delivery of each row; their pixels
        // are not compared.
        if (c.Decodes) {
            EXPECT_TRUE(run.Decoded == page);
        }
    }
}

TEST(FaxDecode, CallbackResultStopsTheDecode) {
    const Page page = textPage(100, 50, 2);
    std::vector<uint8_t> strip;
    ASSERT_EQ(encode(page, FAX_MODE_G3_2D, true, false, &strip), SUCCESS);
    std::vector<Strip> strips;
    // Five strips of 10 rows share the same bytes, which is enough here because the pixels are not
    // compared.
    for (uint32_t s = 0; s < 5; ++s) strips.push_back({0, uint32_t(strip.size())});
    const DecodeRun run = decode(strip, FAX_MODE_G3_2D, 100, 50, 10, strips, 0, 2);
    // 77 has to come back unchanged rather than as one of the error codes, and no further call may
    // follow the second, though five strips were listed.
    EXPECT_EQ(run.Result, 77);
    EXPECT_EQ(run.Calls.size(), 2u);
}

TEST(FaxDecode, RefusesBadArguments) {
    // An unknown mode and a zero width have different error codes, so both are checked by value.
    EXPECT_EQ(decodeStrip({0}, 65, 8, 1).Result, ERROR_FEATURE_NOT_SUPPORTED);
    EXPECT_EQ(decodeStrip({0}, FAX_MODE_G4, 0, 1).Result, ERROR_INVALID_PARAMETER);
    // Called directly, because the fixture would supply the pointers that have to be null here.
    EXPECT_EQ(faxDecode(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, 1, 0),
              ERROR_INVALID_PARAMETER);
}

// The last argument, 200, is the width the rows were coded with, while the bitmap is 150 wide. The
// codes only make sense at 200, since a row ends there and the next row refers to it; the cut
// applies to the pixels delivered.
TEST(FaxDecode, CodedRowsWiderThanTheBitmapAreCut) {
    const Page page = textPage(200, 30, 12);
    std::vector<uint8_t> strip;
    ASSERT_EQ(encode(page, FAX_MODE_G4, true, false, &strip), SUCCESS);
    const DecodeRun run =
        decode(strip, FAX_MODE_G4, 150, 30, 0, {{0, uint32_t(strip.size())}}, 0, -1, 200);
    ASSERT_EQ(run.Result, SUCCESS);
    // Compared pixel by pixel because the two pages have different row lengths; the same index in
    // both would point to different places.
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 150; ++x) ASSERT_EQ(run.Decoded.at(x, y), page.at(x, y));
}
