// fltInfo: what it reports for a page, page counting, and its failure paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/fault_sweep.h"
#include "../support/temp_files.h"
#include "structure_fixture.h"

using namespace tiffbuild;
using namespace structuretest;

namespace {

// Result and filled-in record of one fltInfo call, returned together so that a test can check both
// the code and what was left alone.
struct Query {
    int32_t Result = 0;
    ImageInfo Info{};
};

// Opens the file, runs fltInfo once and closes the handle itself, since the call leaves it open.
// The request points at locals, which is fine because it is not used after the call. A failed open
// is recorded with EXPECT, as a function returning a value cannot use ASSERT.
Query query(const std::string& path, int32_t page = 1, bool count = false, uint32_t flags = 0) {
    Query q;
    std::memset(&q.Info, 0xA5, sizeof q.Info);  // untouched fields stay recognisable
    q.Info.Flags = 0x1;                         // bits the caller set stay set
    InfoCountOptions counting{INFO_COUNT_PAGES};
    InfoRequest request{};
    request.File = openForReading(path);
    EXPECT_GE(request.File, 0);
    request.Info = &q.Info;
    request.Options.PageNumber = page;
    request.Options.Flags = flags;
    // A null pointer means no counting was asked for; the total then goes no further than the page
    // reached.
    request.CountOptions = count ? &counting : nullptr;
    q.Result = fltInfo(&request);
    kernelCloseFile(request.File);
    return q;
}

Query query(const TiffFile& file, int32_t page = 1, bool count = false, uint32_t flags = 0) {
    return query(writeTemp(file), page, count, flags);
}

// Page i is 10 * i wide and i high, so the reported width alone tells which page was described.
TiffFile threePages(bool big = false) {
    TiffFile file;
    file.BigEndian = big;
    for (uint32_t i = 1; i <= 3; ++i) file.Pages.push_back(greyPage(10 * i, i));
    return file;
}

// Rebuilds the pattern that query lays down before the call and compares the whole record. The
// fill byte and the starting Flags must stay the same in both places, or each check for an
// untouched record fails.
bool untouched(const ImageInfo& info) {
    ImageInfo pattern;
    std::memset(&pattern, 0xA5, sizeof pattern);
    pattern.Flags = 0x1;
    return std::memcmp(&info, &pattern, sizeof info) == 0;
}

}  // namespace

TEST(FltInfo, DescribesAGreyPage) {
    for (bool big : {false, true}) {
        Page page = greyPage(100, 50);
        page.add(rationalEntry(282, {{300, 1}})).add(rationalEntry(283, {{150, 1}}));
        Query q = query(single(page, big));
        ASSERT_EQ(q.Result, SUCCESS);
        EXPECT_EQ(q.Info.Format, FORMAT_TIFF);
        EXPECT_EQ(q.Info.Width, 100);
        EXPECT_EQ(q.Info.Height, 50);
        EXPECT_EQ(q.Info.BitsPerPixel, 8);
        // A row of 100 bytes is already a multiple of 4, so no padding shows here;
        // DepthSizeAndColourOrder covers rows that need it.
        EXPECT_EQ(q.Info.ImageSize, 100 * 50);
        EXPECT_EQ(q.Info.ViewTransform, 0);
        EXPECT_EQ(q.Info.ColorOrder, 1);
        EXPECT_EQ(q.Info.PageNumber, 1);
        EXPECT_EQ(q.Info.TotalPages, 1);
        EXPECT_EQ(q.Info.XResolution, 300);
        EXPECT_EQ(q.Info.YResolution, 150);
        // Compares the full value, so it fails if the caller's bit is lost and also if an
        // unexpected flag appears.
        EXPECT_EQ(q.Info.Flags, 0x1u | INFO_GRAYSCALE);
        // Uncompressed pages leave the caller's name as it was.
        EXPECT_EQ(uint8_t(q.Info.CompressionName[0]), 0xA5);
    }
}

TEST(FltInfo, FormatAndCompressionName) {
    struct Case {
        uint32_t Compression;
        uint32_t Photometric;
        bool Exif;
        // Written as entry 292 when not 0. Its lowest bit chooses between the 1D and 2D Group 3
        // formats, so 1 and 5 both give 2D.
        uint32_t T4Options;
        int32_t Format;
        const char* Name;  // null: not written
        bool Fax;
    };
    // Photometric 5 selects the CMYK variant and 6 the YCC one, except for the CCITT kinds, where
    // it changes nothing. The Exif entry matters for uncompressed pages that are not CMYK; with
    // LZW or PackBits the format stays the same. Compression 2 has a CCITT name but does not set
    // the fax flag, unlike 3 and 4.
    const Case cases[] = {
        {1, 2, false, 0, FORMAT_TIFF, nullptr, false},
        {1, 2, true, 0, FORMAT_EXIF, nullptr, false},
        {1, 5, false, 0, FORMAT_TIFF_CMYK, nullptr, false},
        {1, 5, true, 0, FORMAT_TIFF_CMYK, nullptr, false},
        {1, 6, false, 0, FORMAT_TIFF_YCC, nullptr, false},
        {1, 6, true, 0, FORMAT_EXIF_YCC, nullptr, false},
        {2, 0, false, 0, FORMAT_CCITT, "CCITT", false},
        {3, 0, false, 0, FORMAT_CCITT_G3_1D, "CCITT Group 3 Fax", true},
        {3, 5, false, 1, FORMAT_CCITT_G3_2D, "CCITT Group 3 Fax", true},
        {3, 0, false, 5, FORMAT_CCITT_G3_2D, "CCITT Group 3 Fax", true},
        {4, 6, false, 0, FORMAT_CCITT_G4, "CCITT Group 4 Fax", true},
        {5, 2, true, 0, FORMAT_TIFF_LZW, "LZW", false},
        {5, 5, false, 0, FORMAT_TIFF_LZW_CMYK, "LZW", false},
        {5, 6, false, 0, FORMAT_TIFF_LZW_YCC, "LZW", false},
        {32773, 1, false, 0, FORMAT_TIFF_PACKBITS, "Run Length", false},
        {32773, 5, false, 0, FORMAT_TIFF_PACKBITS_CMYK, "Run Length", false},
        {32773, 6, true, 0, FORMAT_TIFF_PACKBITS_YCC, "Run Length", false},
    };
    for (const Case& c : cases) {
        // The strip is plain zeros whatever the compression says, so the expected answers rest on
        // the directory entries and not on decoded pixels.
        Page page = imagePage(16, 16, {8, 8, 8}, uint16_t(c.Photometric),
                              std::vector<uint8_t>(16 * 16 * 3), uint16_t(c.Compression));
        if (c.Exif) page.add(longEntry(34665, {8}));
        if (c.T4Options) page.add(longEntry(292, {c.T4Options}));
        std::string name = std::to_string(c.Compression) + "/" + std::to_string(c.Photometric);
        // Even compression numbers are written big-endian and odd ones little-endian, so the table
        // covers both byte orders without running twice.
        Query q = query(single(page, c.Compression % 2 == 0));
        ASSERT_EQ(q.Result, SUCCESS) << name;
        EXPECT_EQ(q.Info.Format, c.Format) << name;
        if (c.Name) {
            EXPECT_STREQ(q.Info.CompressionName, c.Name) << name;
        } else {
            EXPECT_EQ(uint8_t(q.Info.CompressionName[0]), 0xA5) << name;
        }
        EXPECT_EQ((q.Info.Flags & INFO_FAX) != 0, c.Fax) << name;
    }
}

// A file this filter does not handle gives 0, which is neither SUCCESS nor an error code, and the
// caller's record must stay exactly as it was.
TEST(FltInfo, NotForThisFilter) {
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    };
    std::vector<Case> cases;
    for (uint16_t compression : {6, 7, 8, 0}) {
        Page page = greyPage();
        page.set(shortEntry(259, {compression}));
        cases.push_back({"compression", build(single(page))});
    }
    // Long enough for the 8-byte TIFF header but without a byte-order mark, whereas the empty file
    // below cannot supply a header at all.
    cases.push_back({"text file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}});
    cases.push_back({"empty file", {}});
    TiffFile badVersion = single(greyPage());
    // Classic TIFF has version 42. The rest of this file is well formed, so the version alone must
    // turn it away.
    badVersion.Version = 43;
    cases.push_back({"version 43", build(badVersion)});
    Page negative = greyPage();
    // Overrides the count stored in the directory. As a signed 16-bit number 0xFFFF is -1.
    negative.EntryCount = 0xFFFF;
    cases.push_back({"negative entry count", build(single(negative))});
    cases.push_back({"nine samples", build(single(greyPage().set(shortEntry(277, {9}))))});
    for (const Case& c : cases) {
        std::string path = testfiles::uniquePath("other");
        ASSERT_TRUE(testfiles::writeFile(path, c.Bytes));
        Query q = query(path);
        EXPECT_EQ(q.Result, 0) << c.Name;
        EXPECT_TRUE(untouched(q.Info)) << c.Name;
    }
}

TEST(FltInfo, ParserErrorsArePassedOn) {
    // Two values with a factor of 3 get the subsampling error, while a single value where a pair
    // belongs gets the unsupported one. Both pages are grey, so the entry is checked even where
    // the colour model has no use for it.
    Query bad = query(single(greyPage().add(shortEntry(530, {3, 1}))));
    EXPECT_EQ(bad.Result, ERROR_BAD_SUBSAMPLING);
    EXPECT_TRUE(untouched(bad.Info));
    Query malformed = query(single(greyPage().add(shortEntry(530, {2}))));
    EXPECT_EQ(malformed.Result, ERROR_FEATURE_NOT_SUPPORTED);
}

TEST(FltInfo, DepthSizeAndColourOrder) {
    struct Case {
        const char* Name;
        uint32_t Width, Height;
        std::vector<uint16_t> Bits;
        uint16_t Photometric;
        int32_t BitsPerPixel;
        int32_t ImageSize;
        // 0 for the RGB rows, 2 for a single sample of 12 or 16 bits and 1 for the rest. Two 8-bit
        // samples also make 16 bits but give 1, so the depth alone does not decide it.
        int32_t ColorOrder;
        bool Grayscale;
        std::vector<Entry> Extra;
    };
    // ImageSize rounds rows up to 4 bytes: 10 pixels of 12 bits take 15 bytes, stored as 16, and
    // two rows make 32. RGB with 16 bits per sample is reported at 8, so 48 bits become 24 and a
    // row of 30 bytes becomes 32. Palette pages need 3 * 2^bits colour values, 48 for 4 bits and
    // 768 for 8. Of these rows, the grayscale flag is set just for 8-bit grey.
    std::vector<Case> cases = {
        {"fax page", 1728, 2200, {1}, 0, 1, 475200, 1, false, {}},
        {"16-bit grey", 10, 2, {16}, 1, 16, 40, 2, false, {}},
        {"16-bit grey, white is zero", 10, 2, {16}, 0, 16, 40, 2, false, {}},
        {"12-bit grey", 10, 2, {12}, 1, 12, 32, 2, false, {}},
        {"16-bit two-sample", 10, 2, {8, 8}, 1, 16, 40, 1, false, {}},
        {"48-bit RGB", 10, 2, {16, 16, 16}, 2, 24, 64, 0, false, {}},
        {"64-bit RGBA", 10, 2, {16, 16, 16, 16}, 2, 32, 80, 0, false, {shortEntry(338, {2})}},
        {"24-bit RGB", 10, 2, {8, 8, 8}, 2, 24, 64, 0, false, {}},
        {"32-bit RGBA", 3, 1, {8, 8, 8, 8}, 2, 32, 12, 0, false, {shortEntry(338, {1})}},
        {"4-bit palette",
         3,
         3,
         {4},
         3,
         4,
         12,
         1,
         false,
         {shortEntry(320, std::vector<uint64_t>(48, 0))}},
        {"8-bit palette",
         3,
         3,
         {8},
         3,
         8,
         12,
         1,
         false,
         {shortEntry(320, std::vector<uint64_t>(768, 0))}},
        {"8-bit grey", 3, 3, {8}, 1, 8, 12, 1, true, {}},
    };
    for (Case& c : cases) {
        uint64_t bits = 0;
        for (uint16_t b : c.Bits) bits += b;
        Page page = imagePage(c.Width, c.Height, c.Bits, c.Photometric,
                              std::vector<uint8_t>((c.Width * bits + 7) / 8 * c.Height));
        for (Entry& e : c.Extra) page.add(e);
        Query q = query(single(page, true));
        ASSERT_EQ(q.Result, SUCCESS) << c.Name;
        EXPECT_EQ(q.Info.BitsPerPixel, c.BitsPerPixel) << c.Name;
        EXPECT_EQ(q.Info.ImageSize, c.ImageSize) << c.Name;
        EXPECT_EQ(q.Info.ColorOrder, c.ColorOrder) << c.Name;
        EXPECT_EQ((q.Info.Flags & INFO_GRAYSCALE) != 0, c.Grayscale) << c.Name;
    }
}

TEST(FltInfo, OrientationAndResolution) {
    Page page = greyPage(20, 10);
    // Orientation 6 is a quarter turn, so width and height trade places and the two resolutions
    // trade with them. Unit 3 is the centimetre: 300 * 2.54 = 762 and 200 * 2.54 = 508, which
    // after the turn give 508 across and 762 down.
    page.add(shortEntry(274, {6}))
        .add(rationalEntry(282, {{300, 1}}))
        .add(rationalEntry(283, {{200, 1}}))
        .add(shortEntry(296, {3}));
    Query turned = query(single(page));
    ASSERT_EQ(turned.Result, SUCCESS);
    EXPECT_EQ(turned.Info.Width, 10);
    EXPECT_EQ(turned.Info.Height, 20);
    EXPECT_EQ(turned.Info.ViewTransform, 0);
    EXPECT_EQ(turned.Info.XResolution, 508);
    EXPECT_EQ(turned.Info.YResolution, 762);
    EXPECT_TRUE(turned.Info.Flags & INFO_REORIENT);
    // With this option the stored width, height and resolutions are reported as they are, and the
    // turn is passed to the caller as ViewTransform 4. The reorient flag is set either way.
    Query kept = query(single(page), 1, false, FOPT_KEEP_VIEW);
    ASSERT_EQ(kept.Result, SUCCESS);
    EXPECT_EQ(kept.Info.Width, 20);
    EXPECT_EQ(kept.Info.Height, 10);
    EXPECT_EQ(kept.Info.ViewTransform, 4);
    EXPECT_EQ(kept.Info.XResolution, 762);
    EXPECT_TRUE(kept.Info.Flags & INFO_REORIENT);
    // Orientation 4 is an upside-down flip with no quarter turn: it is reported as a transform
    // even without the option, and the reorient flag stays clear.
    Query flipped = query(single(greyPage().add(shortEntry(274, {4}))));
    EXPECT_EQ(flipped.Info.ViewTransform, 2);
    EXPECT_FALSE(flipped.Info.Flags & INFO_REORIENT);
}

TEST(FltInfo, PagesAndCounting) {
    struct Case {
        int32_t Requested;
        bool Count;
        int32_t Page;
        int32_t Total;
    };
    // Requests past the end settle on the last page, 0 means the first and -1 the last. Without
    // counting, the total is just the number of the page reached: asking for page 2 reports 2 of
    // 2, while counting walks on and reports 2 of 3. Asking for -1 or 7 walks the whole chain
    // anyway, so both give 3.
    const Case cases[] = {
        {1, false, 1, 1}, {1, true, 1, 3}, {2, false, 2, 2}, {2, true, 2, 3},  {3, true, 3, 3},
        {7, false, 3, 3}, {7, true, 3, 3}, {0, true, 1, 3},  {-1, true, 3, 3}, {-1, false, 3, 3},
    };
    for (bool big : {false, true}) {
        std::string path = writeTemp(threePages(big));
        for (const Case& c : cases) {
            Query q = query(path, c.Requested, c.Count);
            ASSERT_EQ(q.Result, SUCCESS) << c.Requested;
            EXPECT_EQ(q.Info.PageNumber, c.Page) << c.Requested << " " << c.Count;
            EXPECT_EQ(q.Info.TotalPages, c.Total) << c.Requested << " " << c.Count;
            // Guards against the right page number being reported with another page's data.
            EXPECT_EQ(q.Info.Width, 10 * c.Page) << c.Requested;
        }
    }
}

TEST(FltInfo, LoopingChainCountsEachPageOnce) {
    Layout layout;
    // Built once just to learn where the directories land. The files below have the same pages and
    // differ in the last link alone, so these offsets hold for them too.
    build(threePages(), &layout);
    for (int target : {0, 1, 2}) {
        TiffFile file = threePages();
        // Page 3 leads back to page 1, to page 2 or to itself. A walk that did not remember where
        // it had been would never reach an end, and one that only watched for the first directory
        // would miss the last two.
        file.Pages[2].NextLink = layout.DirectoryOffsets[size_t(target)];
        std::string path = writeTemp(file);
        // 9 lies past the end, so the walk meets the loop while still looking for the page and
        // must settle on 3.
        for (int32_t page : {1, 2, 3, 9}) {
            Query q = query(path, page, true);
            ASSERT_EQ(q.Result, SUCCESS);
            EXPECT_EQ(q.Info.PageNumber, page > 3 ? 3 : page) << target << " " << page;
            EXPECT_EQ(q.Info.TotalPages, 3) << target << " " << page;
        }
    }
}

TEST(FltInfo, BrokenLinkDescribesTheLastPageReached) {
    TiffFile file = threePages(true);
    // Page 3 is still in the file, but nothing leads to it now. A link that cannot be followed
    // ends the chain like a normal last page instead of failing the query.
    file.Pages[1].NextLink = 1000000;  // nothing there
    std::string path = writeTemp(file);
    for (bool count : {false, true}) {
        Query q = query(path, 3, count);
        ASSERT_EQ(q.Result, SUCCESS);
        EXPECT_EQ(q.Info.PageNumber, 2);
        EXPECT_EQ(q.Info.TotalPages, 2);
        EXPECT_EQ(q.Info.Width, 20);
    }
    // Page 1 is described without trouble here, and the bad link is met later, during counting,
    // which stops at 2 without an error.
    Query first = query(path, 1, true);
    EXPECT_EQ(first.Info.TotalPages, 2);
}

TEST(FltInfo, EveryFailingOperationGivesACodeAndLeaksNothing) {
    Page page = imagePage(8, 8, {8, 8, 8}, 2, std::vector<uint8_t>(192, 3), 5, 2);
    // Three SHORTs take 6 bytes and a RATIONAL 8, both more than the 4 an entry can hold. Their
    // values therefore lie outside the directory.
    page.add(rationalEntry(282, {{300, 1}})).add(shortEntry(258, {8, 8, 8}));
    TiffFile file;
    file.BigEndian = true;
    file.Pages = {page, page, page};
    const std::string path = writeTemp(file);
    // SUCCESS and 0 are on the list because a fault need not end in an error code:
    // BrokenLinkDescribesTheLastPageReached shows a chain cut short that still succeeds. Any code
    // not listed fails the sweep.
    const std::vector<int32_t> allowed = {SUCCESS,
                                          0,
                                          ERROR_NO_MEMORY,
                                          ERROR_FILE_SEEK,
                                          ERROR_FILE_READ,
                                          ERROR_FILE_FORMAT,
                                          ERROR_BAD_SUBSAMPLING,
                                          ERROR_FEATURE_NOT_SUPPORTED};
    // Warm up (the kernel's own first-use blocks).
    Query warm = query(path, 2, true);
    ASSERT_EQ(warm.Result, SUCCESS);
    for (int32_t kind : {KERNEL_FAULT_ALLOC, KERNEL_FAULT_READ, KERNEL_FAULT_SEEK}) {
        // One handle serves all the calls of a sweep, so each call starts wherever the failed one
        // before it left the file position and must not depend on it.
        const int32_t file = openForReading(path);
        ImageInfo info{};
        InfoCountOptions counting{INFO_COUNT_PAGES};
        InfoRequest request{};
        request.File = file;
        request.Info = &info;
        // Page 2 of 3 with counting on makes the call walk to the page, describe it and then
        // follow the rest of the chain, so faults can strike in all three stages.
        request.Options.PageNumber = 2;
        request.CountOptions = &counting;
        for (int32_t shortBy : {0, 1}) {
            // Allocations and seeks have no partial result, so the run that falls one byte short
            // applies to reads alone.
            if (shortBy && kind != KERNEL_FAULT_READ) continue;
            faults::failEachInTurn(kind, [&] { return fltInfo(&request); }, allowed, {shortBy});
        }
        kernelCloseFile(file);
    }
}
