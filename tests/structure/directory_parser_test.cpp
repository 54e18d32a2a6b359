// The directory parser: defaults, the tags it reads, derived values, and
// directories built to make it read or allocate beyond what the file holds.
#include <gtest/gtest.h>

#include "structure_fixture.h"

using namespace tiffbuild;
using namespace structuretest;

namespace {

// A grey page plus extra entries (replacing entries of the same tag).
Page greyWith(std::vector<Entry> entries) {
    // Entries are taken by value and moved out of this function's own copy, so a caller looping
    // over its table can pass the same list again for the other byte order.
    Page page = greyPage();
    for (Entry& e : entries) page.set(std::move(e));
    return page;
}

}  // namespace

// The directory holds only a width (tag 256) and a length (tag 257), so the remaining values
// checked here are either fixed defaults or derived from those two.
TEST(ParseDirectory, DefaultsForAbsentTags) {
    Parsed p;
    // The last argument of parseFile chooses between the full parse (true) and the light one
    // (false), which skips several tags and builds no strip arrays.
    parseFile(p, single(bare({shortEntry(256, {5}), shortEntry(257, {3})})), false);
    ASSERT_EQ(p.Result, SUCCESS);
    const TiffDirectory& d = p.Directory;
    EXPECT_EQ(d.ImageWidth, 5);
    EXPECT_EQ(d.ImageLength, 3);
    // Without a tile width the strip width follows the image width, so both are 5.
    EXPECT_EQ(d.StripWidth, 5);
    EXPECT_EQ(d.StoredWidth, 5);
    EXPECT_EQ(d.StoredLength, 3);
    EXPECT_EQ(d.Compression, 1u);
    EXPECT_EQ(d.SamplesPerPixel, 1);
    EXPECT_EQ(d.PlanarConfiguration, 1);
    EXPECT_EQ(d.Predictor, 1);
    EXPECT_EQ(d.FillOrder, 1);
    EXPECT_EQ(d.Orientation, 1);
    EXPECT_EQ(d.TotalBits, 1);
    EXPECT_EQ(d.BitsPerPixel, 1);
    // This flag starts out set and is cleared once a usable colour map is found. Comparing the
    // whole word also proves that no other flag is set.
    EXPECT_EQ(d.DirFlags, DIR_NO_COLORMAP);
    EXPECT_EQ(d.YCbCrSubsamplingH, 2);
    EXPECT_EQ(d.YCbCrSubsamplingV, 2);
    // Three black and white pairs, one per component. The luma defaults below are in thousandths
    // and add up to 1000.
    const uint32_t reference[6] = {0, 255, 128, 255, 128, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.ReferenceBlackWhite[i], reference[i]);
    EXPECT_EQ(d.LumaRed, 299);
    EXPECT_EQ(d.LumaGreen, 587);
    EXPECT_EQ(d.LumaBlue, 114);
    EXPECT_EQ(d.StripOffsets, nullptr);
    // On success the file is at the next-directory link.
    EXPECT_EQ(p.position(), int32_t(p.EntryPosition + 2 * 12));
}

// A missing size is no error, even in the full parse. The value -1 marks width and length as not
// set, so code that uses them must test for it.
TEST(ParseDirectory, EmptyPageKeepsUnsetSize) {
    Parsed p;
    parseFile(p, single(bare({})), true);
    ASSERT_EQ(p.Result, SUCCESS);
    EXPECT_EQ(p.Directory.ImageWidth, -1);
    EXPECT_EQ(p.Directory.ImageLength, -1);
}

// Each row runs in both byte orders and compares three totals. TotalBits is what a pixel takes in
// the file, ExtraBits is the part of it that is not delivered as colour or alpha, and BitsPerPixel
// describes the pixel after loading. Four 8-bit samples with one unspecified extra give 32 stored
// bits, 8 extra bits and 24 bits per pixel.
TEST(ParseDirectory, SampleSizes) {
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        int32_t BitsPerPixel;
        int32_t TotalBits;
        int32_t ExtraBits;
        // The length of this list is also the expected BitsPerSampleCount. In the first row the
        // count of 3 comes from tag 277 alone; without tag 258 the sizes stay 0 and TotalBits
        // keeps its default of 1.
        std::vector<int32_t> Samples;
    };
    // A stored size of 0 comes out as 8: the bytes {4, 0, 2} become {4, 8, 2}, which makes 14
    // bits. A single size is spread over all samples, so 8 with three samples gives 24.
    // Compression 4 overrides the sizes with one sample of 1 bit. An alpha sample next to a single
    // grey one counts as extra, while next to three 8-bit samples it stays in the pixel and gives
    // 32.
    std::vector<Case> cases = {
        {"no BitsPerSample, three samples", {shortEntry(277, {3})}, 1, 1, 0, {0, 0, 0}},
        {"8 then three samples",
         {shortEntry(258, {8}), shortEntry(277, {3})},
         24,
         24,
         0,
         {8, 8, 8}},
        {"8, four samples, one extra",
         {shortEntry(258, {8}), shortEntry(277, {4}), shortEntry(338, {1})},
         32,
         32,
         0,
         {8, 8, 8, 8}},
        // Unspecified extra samples are no alpha: they stay extra.
        {"8, four samples, one unspecified extra",
         {shortEntry(258, {8}), shortEntry(277, {4}), shortEntry(338, {0})},
         24,
         32,
         8,
         {8, 8, 8, 8}},
        // Rows of 5,5,5 samples hold 15 bits per pixel; as RGB they are
        // delivered as 24-bit pixels.
        {"5,5,5 at an offset",
         {shortEntry(258, {5, 5, 5}), shortEntry(277, {3})},
         15,
         15,
         0,
         {5, 5, 5}},
        {"RGB 5,5,5",
         {shortEntry(258, {5, 5, 5}), shortEntry(277, {3}), shortEntry(262, {2})},
         24,
         15,
         0,
         {5, 5, 5}},
        {"RGB 2,2,2 with an alpha sample",
         {shortEntry(258, {2, 2, 2, 2}), shortEntry(277, {4}), shortEntry(262, {2}),
          shortEntry(338, {2})},
         24,
         8,
         2,
         {2, 2, 2, 2}},
        {"SHORT pair in the entry",
         {shortEntry(258, {8, 0}), shortEntry(277, {2})},
         16,
         16,
         0,
         {8, 8}},
        {"BYTE triple in the entry",
         {byteEntry(258, {4, 0, 2}), shortEntry(277, {3})},
         14,
         14,
         0,
         {4, 8, 2}},
        {"BYTE list at an offset", {byteEntry(258, {1, 2, 3, 4, 5})}, 15, 15, 0, {1, 2, 3, 4, 5}},
        {"LONG list at an offset",
         {longEntry(258, {16, 16, 16}), shortEntry(277, {3})},
         48,
         48,
         0,
         {16, 16, 16}},
        {"CMYK 4 x 8",
         {shortEntry(258, {8, 8, 8, 8}), shortEntry(277, {4}), shortEntry(262, {5})},
         24,
         32,
         0,
         {8, 8, 8, 8}},
        // Sixteen-bit inks are reduced to eight and converted to RGB on loading.
        {"CMYK 4 x 16",
         {shortEntry(258, {16, 16, 16, 16}), shortEntry(277, {4}), shortEntry(262, {5})},
         48,
         64,
         0,
         {16, 16, 16, 16}},
        {"RGB 16 with alpha",
         {shortEntry(258, {16, 16, 16, 16}), shortEntry(277, {4}), shortEntry(338, {2})},
         64,
         64,
         0,
         {16, 16, 16, 16}},
        {"compression 4 after 8 bits", {shortEntry(258, {8}), shortEntry(259, {4})}, 1, 1, 0, {1}},
        {"grey with alpha",
         {shortEntry(258, {8, 8}), shortEntry(277, {2}), shortEntry(338, {1})},
         8,
         16,
         8,
         {8, 8}},
        // More values than the record holds: the first eight are kept.
        {"ten values",
         {shortEntry(258, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1})},
         8,
         8,
         0,
         {1, 1, 1, 1, 1, 1, 1, 1}},
        // More extra samples than values held: all values held are extra.
        {"extra count beyond the values",
         {shortEntry(258, {8, 8}), shortEntry(277, {2}),
          shortEntry(338, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
         0,
         16,
         16,
         {8, 8}},
    };
    for (Case& c : cases) {
        Page page = bare({shortEntry(256, {2}), shortEntry(257, {2})});
        for (Entry& e : c.Entries) page.add(e);
        // Sorting by tag would put 262 ahead of 277 in the RGB and CMYK rows, so the parser would
        // meet the entries in another order than the one written above.
        page.SortEntries = false;  // file order matters here
        // Values of up to four bytes sit inside the entry itself, where SHORT and BYTE values are
        // laid out differently from a LONG. The two byte orders therefore exercise different
        // unpacking.
        for (bool big : {false, true}) {
            Parsed p;
            parseFile(p, single(page, big), false);
            ASSERT_EQ(p.Result, SUCCESS) << c.Name;
            const TiffDirectory& d = p.Directory;
            EXPECT_EQ(d.BitsPerPixel, c.BitsPerPixel) << c.Name << (big ? " MM" : " II");
            EXPECT_EQ(d.TotalBits, c.TotalBits) << c.Name;
            EXPECT_EQ(d.ExtraBits, c.ExtraBits) << c.Name;
            // This must stop the test on a mismatch, since the loop below indexes the array by the
            // expected count.
            ASSERT_EQ(d.BitsPerSampleCount, int32_t(c.Samples.size())) << c.Name;
            for (size_t i = 0; i < c.Samples.size(); ++i) {
                EXPECT_EQ(d.BitsPerSample[i], c.Samples[i]) << c.Name << " sample " << i;
            }
        }
    }
}

// The record holds eight sample sizes. A samples-per-pixel value of nine fails the parse, whereas
// a list of ten sizes in tag 258 is cut to eight, as SampleSizes shows.
TEST(ParseDirectory, SampleCountLimits) {
    Parsed nine;
    parseFile(nine, single(greyWith({shortEntry(277, {9})})), false);
    // Zero is the plain failure result. It differs both from SUCCESS and from the named error
    // codes that other tests expect.
    EXPECT_EQ(nine.Result, 0);
    Parsed eight;
    parseFile(eight, single(greyWith({shortEntry(277, {8})})), false);
    ASSERT_EQ(eight.Result, SUCCESS);
    EXPECT_EQ(eight.Directory.BitsPerSampleCount, 8);
    // The grey page has 8 bits per sample, so eight samples make 64 bits.
    EXPECT_EQ(eight.Directory.TotalBits, 64);
    // Values at an offset that the file does not hold.
    Parsed unreadable;
    // Three SHORT values need six bytes, more than the four an entry can hold, so the last
    // argument is taken as a file offset, here 1048576. Sample sizes that cannot be read fail the
    // parse instead of falling back to a default.
    parseFile(unreadable, single(greyWith({rawEntry(258, SHORT, 3, 0x00100000u)})), false);
    EXPECT_EQ(unreadable.Result, 0);
}

// Orientations 5 to 8 turn the page on its side. Normally the parser swaps width, length and the
// two resolutions; with FOPT_KEEP_VIEW it leaves them alone and reports the turn in ViewTransform
// instead.
TEST(ParseDirectory, Orientation) {
    struct Case {
        uint32_t Value;
        bool KeepView;
        int32_t Width, Length;  // page stored 8 wide, 4 high
        int32_t View;
        int32_t Orientation;
        bool Reorient;
    };
    // With the view kept, 5 and 6 give a transform of 4, and 7 and 8 give 8. Values 3 and 4 give
    // 2, with no swap; the table tries 3 with and without the option. Orientation 4 needs no
    // reorienting beyond that transform, so its flag stays clear. Values outside 1 to 8, such as 0
    // and 9, are treated as 1.
    const Case cases[] = {
        {1, false, 8, 4, 0, 1, false}, {2, false, 8, 4, 0, 2, true},  {3, false, 8, 4, 2, 3, true},
        {4, false, 8, 4, 2, 4, false}, {5, false, 4, 8, 0, 5, true},  {6, false, 4, 8, 0, 6, true},
        {7, false, 4, 8, 0, 7, true},  {8, false, 4, 8, 0, 8, true},  {6, true, 8, 4, 4, 6, true},
        {5, true, 8, 4, 4, 5, true},   {7, true, 8, 4, 8, 7, true},   {8, true, 8, 4, 8, 8, true},
        {3, true, 8, 4, 2, 3, true},   {9, false, 8, 4, 0, 1, false}, {0, true, 8, 4, 0, 1, false},
    };
    for (const Case& c : cases) {
        // The two resolutions differ on purpose, so that a missing or doubled swap shows up in the
        // result.
        Page page = greyWith({shortEntry(274, {c.Value}), rationalEntry(282, {{300, 1}}),
                              rationalEntry(283, {{100, 1}})});
        Parsed p;
        // Even orientation values are written big-endian and odd ones little-endian, which covers
        // both byte orders without a second loop.
        parseFile(p, single(page, c.Value % 2 == 0), false, c.KeepView ? FOPT_KEEP_VIEW : 0);
        ASSERT_EQ(p.Result, SUCCESS) << c.Value;
        const TiffDirectory& d = p.Directory;
        std::string name = std::to_string(c.Value) + (c.KeepView ? " keep view" : "");
        EXPECT_EQ(d.ImageWidth, c.Width) << name;
        EXPECT_EQ(d.ImageLength, c.Length) << name;
        // The stored sizes and the strip width describe the data in the file, so they stay at 8
        // and 4 whichever way the page is turned.
        EXPECT_EQ(d.StoredWidth, 8) << name;
        EXPECT_EQ(d.StoredLength, 4) << name;
        EXPECT_EQ(d.StripWidth, 8) << name;
        EXPECT_EQ(d.ViewTransform, c.View) << name;
        EXPECT_EQ(d.Orientation, c.Orientation) << name;
        EXPECT_EQ((d.DirFlags & DIR_REORIENT) != 0, c.Reorient) << name;
        // The stored page is 8 wide, so an expected width of 4 can only mean a swapped page. Its
        // resolutions then become 100 by 300.
        const bool swapped = c.Width == 4;
        EXPECT_EQ(d.XResolution, swapped ? 100 : 300) << name;
        EXPECT_EQ(d.YResolution, swapped ? 300 : 100) << name;
    }
}

// Resolutions are delivered as whole dots per inch. A value that is absent, cannot be read or has
// a zero denominator becomes 0, and the parse still succeeds.
TEST(ParseDirectory, Resolution) {
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        int32_t X, Y;
    };
    // Unit 3 is centimetres and multiplies by 2.54: 300 becomes 762, and 118 becomes 299.72, which
    // is rounded to 300. The fraction 600/2 is divided out to 300.
    std::vector<Case> cases = {
        {"inches", {rationalEntry(282, {{300, 1}}), rationalEntry(283, {{600, 2}})}, 300, 300},
        {"centimetres",
         {rationalEntry(282, {{300, 1}}), rationalEntry(283, {{118, 1}}), shortEntry(296, {3})},
         762,
         300},
        {"zero denominator", {rationalEntry(282, {{72, 0}}), rationalEntry(283, {{72, 1}})}, 0, 72},
        {"unreadable value", {rawEntry(282, RATIONAL, 1, 0x7FFFFFF0u)}, 0, 0},
        {"no unit conversion for a unit of 1",
         {rationalEntry(282, {{300, 1}}), shortEntry(296, {1})},
         300,
         0},
    };
    for (Case& c : cases) {
        for (bool big : {false, true}) {
            Parsed p;
            parseFile(p, single(greyWith(c.Entries), big), false);
            ASSERT_EQ(p.Result, SUCCESS) << c.Name;
            EXPECT_EQ(p.Directory.XResolution, c.X) << c.Name;
            EXPECT_EQ(p.Directory.YResolution, c.Y) << c.Name;
        }
    }
    // Centimetres are only converted for a page with a size.
    Parsed sizeless;
    // With neither width nor length the same 300 per centimetre stays at 300 instead of becoming
    // 762.
    parseFile(sizeless, single(bare({rationalEntry(282, {{300, 1}}), shortEntry(296, {3})})),
              false);
    ASSERT_EQ(sizeless.Result, SUCCESS);
    EXPECT_EQ(sizeless.Directory.XResolution, 300);
}

// Three fractions with one common denominator keep their numerators, so 30, 59 and 11 stay as
// hundredths. With unequal denominators they are scaled to thousandths. Either way the parts must
// add up to one whole, or the defaults 299, 587 and 114 remain.
TEST(ParseDirectory, YCbCrCoefficients) {
    struct Case {
        const char* Name;
        Entry Coefficients;
        int32_t Red, Green, Blue;
    };
    // In the unequal row 0.2126, 0.7152 and 0.0722 round to 213, 715 and 72, which add up to 1000.
    // The fractions 1/2, 1/4 and 1/5 give 500 + 250 + 200 = 950 and are dropped. With equal
    // denominators the sum is compared with the denominator, so 299 + 587 + 115 = 1001 is dropped
    // as well.
    const Case cases[] = {
        {"thousandths", rationalEntry(529, {{299, 1000}, {587, 1000}, {114, 1000}}), 299, 587, 114},
        {"hundredths", rationalEntry(529, {{30, 100}, {59, 100}, {11, 100}}), 30, 59, 11},
        {"sum off by one", rationalEntry(529, {{299, 1000}, {587, 1000}, {115, 1000}}), 299, 587,
         114},
        {"ten-thousandths", rationalEntry(529, {{2126, 10000}, {7152, 10000}, {722, 10000}}), 2126,
         7152, 722},
        {"unequal denominators", rationalEntry(529, {{2126, 10000}, {7152, 10000}, {361, 5000}}),
         213, 715, 72},
        {"unequal, not 1000", rationalEntry(529, {{1, 2}, {1, 4}, {1, 5}}), 299, 587, 114},
        {"zero denominator", rationalEntry(529, {{1, 0}, {1, 2}, {1, 2}}), 299, 587, 114},
        {"wrong count", rationalEntry(529, {{1, 3}, {2, 3}}), 299, 587, 114},
        {"huge values", rationalEntry(529, {{0xFFFFFFFFu, 1}, {1, 2}, {1, 3}}), 299, 587, 114},
    };
    for (const Case& c : cases) {
        Parsed p;
        parseFile(p, single(greyWith({c.Coefficients}), true), true);
        ASSERT_EQ(p.Result, SUCCESS) << c.Name;
        EXPECT_EQ(p.Directory.LumaRed, c.Red) << c.Name;
        EXPECT_EQ(p.Directory.LumaGreen, c.Green) << c.Name;
        EXPECT_EQ(p.Directory.LumaBlue, c.Blue) << c.Name;
        // A light parse leaves the defaults.
        Parsed light;
        parseFile(light, single(greyWith({c.Coefficients}), true), false);
        EXPECT_EQ(light.Directory.LumaRed, 299);
    }
    Parsed unreadable;
    // Coefficients with unusable values fall back to the defaults, but 24 bytes that cannot be
    // read at all fail the full parse.
    parseFile(unreadable, single(greyWith({rawEntry(529, RATIONAL, 3, 0x00200000u)})), true);
    EXPECT_EQ(unreadable.Result, 0);
}

// The six fractions are three black and white pairs. The division drops the remainder, so 3/2
// gives 1 and 9/2 gives 4. A white level may not exceed 255, each black level must be below its
// white, and a zero denominator is refused.
TEST(ParseDirectory, ReferenceBlackWhite) {
    using R = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* Name;
        R Values;
        int32_t Result;
        // Empty for the rows that must fail, so the loop over the levels then checks nothing.
        std::vector<uint32_t> Levels;
    };
    const Case cases[] = {
        {"plain",
         {{16, 1}, {235, 1}, {128, 2}, {240, 1}, {16, 1}, {240, 1}},
         SUCCESS,
         {16, 235, 64, 240, 16, 240}},
        {"divided",
         {{100, 10}, {2550, 10}, {0, 5}, {255, 1}, {3, 2}, {9, 2}},
         SUCCESS,
         {10, 255, 0, 255, 1, 4}},
        {"white 256", {{0, 1}, {256, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}}, 0, {}},
        {"black not below white", {{0, 1}, {255, 1}, {200, 1}, {200, 1}, {0, 1}, {255, 1}}, 0, {}},
        {"zero denominator", {{0, 1}, {255, 1}, {0, 1}, {255, 1}, {0, 0}, {255, 1}}, 0, {}},
    };
    for (const Case& c : cases) {
        Page page = greyWith({rationalEntry(532, c.Values)});
        Parsed p;
        parseFile(p, single(page), true);
        EXPECT_EQ(p.Result, c.Result) << c.Name;
        for (size_t i = 0; i < c.Levels.size(); ++i) {
            EXPECT_EQ(p.Directory.ReferenceBlackWhite[i], c.Levels[i]) << c.Name << " " << i;
        }
        // A failed parse leaves no strip array behind.
        EXPECT_EQ(p.Directory.StripOffsets == nullptr, c.Result != SUCCESS) << c.Name;
        // The light parse does not read it.
        Parsed light;
        parseFile(light, single(page), false);
        EXPECT_EQ(light.Result, SUCCESS) << c.Name;
    }
    // Entries of another shape are ignored.
    Parsed other;
    // Two values instead of six. The 256 would be refused in a full set, but here it is never used
    // and the default white level of 255 stays.
    parseFile(other, single(greyWith({rationalEntry(532, {{0, 1}, {256, 1}})})), true);
    EXPECT_EQ(other.Result, SUCCESS);
    EXPECT_EQ(other.Directory.ReferenceBlackWhite[1], 255u);
}

// Unlike the reference levels, this tag is read and checked by both parses, so a bad value also
// fails the light one.
TEST(ParseDirectory, YCbCrSubsampling) {
    struct Case {
        const char* Name;
        Entry Subsampling;
        int32_t Result;
        // Used only when Result is SUCCESS; the zeros in the failing rows are fillers.
        int32_t H, V;
    };
    // Factors that are not allowed, such as 3 or 0, give the subsampling error. An entry with
    // another count or type is reported as unsupported before its values matter.
    const Case cases[] = {
        {"4 by 1", shortEntry(530, {4, 1}), SUCCESS, 4, 1},
        {"1 by 2", shortEntry(530, {1, 2}), SUCCESS, 1, 2},
        {"3 by 1", shortEntry(530, {3, 1}), ERROR_BAD_SUBSAMPLING, 0, 0},
        {"2 by 0", shortEntry(530, {2, 0}), ERROR_BAD_SUBSAMPLING, 0, 0},
        {"count 1", shortEntry(530, {2}), ERROR_FEATURE_NOT_SUPPORTED, 0, 0},
        {"LONG pair", longEntry(530, {2, 2}), ERROR_FEATURE_NOT_SUPPORTED, 0, 0},
    };
    for (const Case& c : cases) {
        for (bool big : {false, true}) {
            for (bool full : {false, true}) {
                Parsed p;
                parseFile(p, single(greyWith({c.Subsampling}), big), full);
                EXPECT_EQ(p.Result, c.Result) << c.Name;
                if (c.Result == SUCCESS) {
                    EXPECT_EQ(p.Directory.YCbCrSubsamplingH, c.H) << c.Name;
                    EXPECT_EQ(p.Directory.YCbCrSubsamplingV, c.V) << c.Name;
                } else {
                    EXPECT_EQ(p.Directory.StripOffsets, nullptr) << c.Name;
                    EXPECT_EQ(p.Directory.StripByteCounts, nullptr) << c.Name;
                }
            }
        }
    }
}

// All of these are read by the light parse. Each row compares the whole flag word, so a flag set
// by mistake fails the test just as a missing one does.
TEST(ParseDirectory, FlagsAndSmallTags) {
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        uint32_t Flags;
        int32_t ColorMapCount;
        int32_t ColorMapEntries;
    };
    // The number of colour map entries is the value count divided by three: 768 gives 256. For a
    // SHORT map the count 0x10006 is cut to its low 16 bits, 6, and gives 2. Two values do not
    // make one entry, so the map is treated as absent. The sample format is read only from inside
    // the entry, where one or two SHORTs fit; three lie at an offset and leave the samples
    // unsigned.
    std::vector<Case> cases = {
        {"colour map", {shortEntry(320, std::vector<uint64_t>(768, 0))}, 0, 768, 256},
        {"colour map of 2 values", {shortEntry(320, {0, 0})}, DIR_NO_COLORMAP, 0, 0},
        {"colour map SHORT count uses the low 16 bits",
         {rawEntry(320, SHORT, 0x10006u, 8)},
         0,
         6,
         2},
        {"signed samples", {shortEntry(339, {2})}, DIR_NO_COLORMAP | DIR_SIGNED, 0, 0},
        {"signed samples, SHORT pair",
         {shortEntry(339, {2, 2}), shortEntry(277, {2})},
         DIR_NO_COLORMAP | DIR_SIGNED,
         0,
         0},
        {"unsigned samples", {shortEntry(339, {1})}, DIR_NO_COLORMAP, 0, 0},
        {"signed samples at an offset", {shortEntry(339, {2, 2, 2})}, DIR_NO_COLORMAP, 0, 0},
        {"EXIF pointer", {longEntry(34665, {8})}, DIR_NO_COLORMAP | DIR_EXIF, 0, 0},
    };
    for (Case& c : cases) {
        for (bool big : {false, true}) {
            Parsed p;
            parseFile(p, single(greyWith(c.Entries), big), false);
            ASSERT_EQ(p.Result, SUCCESS) << c.Name;
            EXPECT_EQ(p.Directory.DirFlags, c.Flags) << c.Name;
            EXPECT_EQ(p.Directory.ColorMapCount, c.ColorMapCount) << c.Name;
            EXPECT_EQ(p.Directory.ColorMapEntries, c.ColorMapEntries) << c.Name;
        }
    }
}

// The same page goes through both parses. The light one takes only tags 292 and 262 from this list
// and leaves the others at their defaults.
TEST(ParseDirectory, FullOnlyTags) {
    Page page = greyWith({shortEntry(266, {2}), shortEntry(284, {2}), shortEntry(317, {2}),
                          longEntry(322, {16}), longEntry(323, {16}), longEntry(292, {5}),
                          shortEntry(262, {3})});
    Parsed light;
    parseFile(light, single(page, true), false);
    ASSERT_EQ(light.Result, SUCCESS);
    EXPECT_EQ(light.Directory.FillOrder, 1);
    EXPECT_EQ(light.Directory.PlanarConfiguration, 1);
    EXPECT_EQ(light.Directory.Predictor, 1);
    // The tile width of 16 is skipped here, so the strip width remains that of the page, 8.
    EXPECT_EQ(light.Directory.StripWidth, 8);
    EXPECT_EQ(light.Directory.RowsPerStrip, 0);
    EXPECT_EQ(light.Directory.T4Options, 5u);
    EXPECT_EQ(light.Directory.PhotometricInterpretation, 3);
    Parsed full;
    parseFile(full, single(page, true), true);
    ASSERT_EQ(full.Result, SUCCESS);
    EXPECT_EQ(full.Directory.FillOrder, 2);
    EXPECT_EQ(full.Directory.PlanarConfiguration, 2);
    EXPECT_EQ(full.Directory.Predictor, 2);
    // Tiles use the same fields as strips: tag 322 gives the width and tag 323 the rows, replacing
    // what was derived from the page.
    EXPECT_EQ(full.Directory.StripWidth, 16);
    EXPECT_EQ(full.Directory.RowsPerStrip, 16);
}

// Whatever type and place the file uses, the arrays come out as 32-bit values, and StripCount is
// the number of strips that have both an offset and a byte count.
TEST(ParseDirectory, StripArrays) {
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        std::vector<uint32_t> Offsets;
        std::vector<uint32_t> Counts;
    };
    // With offsets only, the byte count is worked out from the page: 8 x 4 pixels of 8 bits make
    // 32 bytes in one strip, and the offsets 20 and 30 are not counted. The offsets serve only as
    // numbers to compare; the test never reads strip data through them.
    std::vector<Case> cases = {
        {"one LONG each", {longEntry(273, {100}), longEntry(279, {32})}, {100}, {32}},
        {"SHORT pair in the entry",
         {shortEntry(273, {100, 200}), shortEntry(279, {16, 16})},
         {100, 200},
         {16, 16}},
        {"one SHORT", {shortEntry(273, {100}), shortEntry(279, {32})}, {100}, {32}},
        {"SHORT arrays at an offset",
         {shortEntry(273, {10, 20, 30, 40}), shortEntry(279, {8, 8, 8, 8})},
         {10, 20, 30, 40},
         {8, 8, 8, 8}},
        {"LONG arrays at an offset",
         {longEntry(273, {70000, 80000, 90000}), longEntry(279, {8, 8, 16})},
         {70000, 80000, 90000},
         {8, 8, 16}},
        {"tiles", {longEntry(324, {10, 20}), longEntry(325, {5, 6})}, {10, 20}, {5, 6}},
        // No byte counts: one strip of the whole page (8 x 4 at 8 bits).
        {"offsets only", {longEntry(273, {10, 20, 30})}, {10}, {32}},
        // Arrays that disagree: only the strips both describe.
        {"more counts than offsets",
         {longEntry(273, {10, 20}), longEntry(279, {1, 2, 3, 4, 5})},
         {10, 20},
         {1, 2}},
        {"more offsets than counts",
         {longEntry(273, {10, 20, 30}), longEntry(279, {1, 2})},
         {10, 20},
         {1, 2}},
    };
    for (Case& c : cases) {
        for (bool big : {false, true}) {
            Page page = greyWith(c.Entries);
            // Removes the page's own strips, so that the arrays in the row are the only ones in
            // the directory.
            page.Strips.clear();
            Parsed p;
            parseFile(p, single(page, big), true);
            ASSERT_EQ(p.Result, SUCCESS) << c.Name;
            const TiffDirectory& d = p.Directory;
            // The loop below reads through both pointers, so a null one has to end the test here.
            ASSERT_NE(d.StripOffsets, nullptr) << c.Name;
            ASSERT_NE(d.StripByteCounts, nullptr) << c.Name;
            ASSERT_EQ(d.StripCount, int32_t(c.Offsets.size())) << c.Name;
            for (size_t i = 0; i < c.Offsets.size(); ++i) {
                EXPECT_EQ(d.StripOffsets[i], c.Offsets[i]) << c.Name << " " << i;
                EXPECT_EQ(d.StripByteCounts[i], c.Counts[i]) << c.Name << " " << i;
            }
        }
    }
}

// The bits of the whole page are added up and rounded up to bytes once, not row by row. At 1 bit,
// 10 x 3 pixels make 30 bits and so 4 bytes; at 2 bits, 60 bits make 8 bytes. With planar
// configuration 2 each sample has its own strip of 10 x 3 bytes, which gives three strips of 30.
TEST(ParseDirectory, DefaultByteCountsByDepth) {
    struct Case {
        std::vector<Entry> Entries;
        int32_t Planar;
        std::vector<uint32_t> Counts;
    };
    // A 10 x 3 page, offsets only.
    std::vector<Case> cases = {
        {{shortEntry(258, {1})}, 1, {4}},
        {{shortEntry(258, {2})}, 1, {8}},
        {{shortEntry(258, {4})}, 1, {15}},
        {{shortEntry(258, {16})}, 1, {60}},
        {{shortEntry(258, {8}), shortEntry(277, {3})}, 1, {90}},
        {{shortEntry(258, {12})}, 1, {45}},
        {{shortEntry(258, {8}), shortEntry(277, {3}), shortEntry(284, {2})}, 2, {30, 30, 30}},
    };
    for (Case& c : cases) {
        Page page = bare({shortEntry(256, {10}), shortEntry(257, {3}), longEntry(273, {8, 9, 10})});
        for (Entry& e : c.Entries) page.add(e);
        Parsed p;
        parseFile(p, single(page), true);
        ASSERT_EQ(p.Result, SUCCESS);
        const TiffDirectory& d = p.Directory;
        EXPECT_EQ(d.PlanarConfiguration, c.Planar);
        ASSERT_EQ(d.StripCount, int32_t(c.Counts.size())) << d.BitsPerPixel;
        for (size_t i = 0; i < c.Counts.size(); ++i) {
            EXPECT_EQ(d.StripByteCounts[i], c.Counts[i]) << d.BitsPerPixel;
        }
        // One element beyond the last strip must exist and read as zero, so the array has to be
        // allocated larger than StripCount.
        EXPECT_EQ(d.StripByteCounts[c.Counts.size()], 0u);
    }
}

// The page has 8 rows with 2 rows per strip, so a full parse would have arrays to build.
TEST(ParseDirectory, LightParseNeverAllocatesStripArrays) {
    Page page = imagePage(8, 8, {8}, 1, std::vector<uint8_t>(64, 1), 1, 2);  // 4 strips
    for (bool big : {false, true}) {
        std::string path = writeTemp(single(page, big));
        Parsed p;
        // Taken just before the parse. The counter tells how many blocks are still live, so a
        // block that is freed within the parse does not change it.
        const int32_t before = kernelTestLiveBlocks();
        parseFile(p, path, false);
        ASSERT_EQ(p.Result, SUCCESS);
        EXPECT_EQ(kernelTestLiveBlocks(), before);
        EXPECT_EQ(p.Directory.StripOffsets, nullptr);
        EXPECT_EQ(p.Directory.StripByteCounts, nullptr);
        EXPECT_EQ(p.Directory.StripCount, 0);
    }
}

// Strip tags 273 and 279 and tile tags 324 and 325 fill the same two arrays. When both kinds are
// present the later entry wins, and the array it replaces has to be freed.
TEST(ParseDirectory, SecondStripEntryReplacesTheFirst) {
    Page page = greyWith({});
    page.Strips.clear();
    // The entries are appended in rising tag order, so the tile entries follow the strip entries
    // whether or not the list gets sorted.
    page.Entries.push_back(longEntry(273, {10, 20, 30}));
    page.Entries.push_back(longEntry(279, {1, 2, 3}));
    page.Entries.push_back(longEntry(324, {40, 50, 60}));
    page.Entries.push_back(longEntry(325, {4, 5, 6}));
    const int32_t before = kernelTestLiveBlocks();
    {
        // The inner scope destroys the parsed record before the last check, which shows that the
        // record releases its arrays.
        Parsed p;
        parseFile(p, single(page), true);
        ASSERT_EQ(p.Result, SUCCESS);
        EXPECT_EQ(p.Directory.StripOffsets[0], 40u);
        EXPECT_EQ(p.Directory.StripByteCounts[2], 6u);
        // Exactly two blocks remain, one for the offsets and one for the byte counts. Four would
        // mean that the replaced arrays were still held.
        EXPECT_EQ(kernelTestLiveBlocks(), before + 2);
    }
    EXPECT_EQ(kernelTestLiveBlocks(), before);
}

// Directories that claim more than the file holds.
TEST(ParseDirectory, HostileDirectories) {
    struct Case {
        const char* Name;
        std::vector<Entry> Entries;
        // Replaces the entry count written to the directory; when empty, the count is left to the
        // page builder.
        std::optional<uint16_t> EntryCount;
        bool StripTag;  // only the full parse reads it
    };
    // The sizes are chosen around 32-bit overflow. 0x40000000 LONGs take 2^32 bytes, which wraps
    // to 0, and 3 LONGs at 0xFFFFFFF8 end at 2^32 + 4, which wraps to 4. Wrapped sums would look
    // as if they fit. 0x8001 is negative as a signed 16-bit number, and 0x7FFF entries of 12 bytes
    // need 393204 bytes.
    std::vector<Case> cases = {
        {"strip offsets past the end", {rawEntry(273, LONG, 0x40000000u, 8)}, {}, true},
        {"byte counts past the end", {rawEntry(279, SHORT, 1000, 200)}, {}, true},
        {"tile offsets of 2^32 - 1", {rawEntry(324, LONG, 0xFFFFFFFFu, 8)}, {}, true},
        {"array just past the end", {rawEntry(273, LONG, 3, 0xFFFFFFF8u)}, {}, true},
        {"negative entry count", {}, uint16_t(0x8001), false},
        {"entries past the end of the file", {}, uint16_t(0x7FFF), false},
    };
    for (Case& c : cases) {
        Page page = greyWith(c.Entries);
        page.Strips.clear();  // only the hostile arrays
        page.EntryCount = c.EntryCount;
        std::string path = writeTemp(single(page, true));
        for (bool full : {true, false}) {
            const int32_t before = kernelTestLiveBlocks();
            // The operation counter has to start from zero for each parse, because the allocation
            // limit at the end of the loop applies to that parse alone.
            kernelTestReset();
            Parsed p;
            parseFile(p, path, full);
            // A bad entry count stops both parses, but a bad strip array only matters to the full
            // one; the light parse passes over the tag and succeeds.
            if (full || !c.StripTag) {
                EXPECT_EQ(p.Result, 0) << c.Name;
            } else {
                EXPECT_EQ(p.Result, SUCCESS) << c.Name << " (light parse)";
            }
            EXPECT_EQ(p.Directory.StripOffsets, nullptr) << c.Name;
            EXPECT_EQ(p.Directory.StripByteCounts, nullptr) << c.Name;
            EXPECT_EQ(kernelTestLiveBlocks(), before) << c.Name;
            // Nothing is allocated for what the file cannot hold: at most the
            // block of entries.
            EXPECT_LE(kernelTestOperationCount(KERNEL_FAULT_ALLOC), c.StripTag ? 1 : 0) << c.Name;
        }
    }
}

// The first pass counts how many operations of one kind a successful parse makes. The second
// repeats the parse that many times and lets a different one of them fail each time, so each error
// path is taken in turn.
TEST(ParseDirectory, EveryFailingOperationCleansUp) {
    // A full parse that reads arrays, sample sizes, coefficients and levels.
    Page page = imagePage(4, 4, {8, 8, 8}, 6, std::vector<uint8_t>(48, 9), 1, 1);
    // The 4 x 4 page has one row per strip, so four strips. Four values fit in no entry, whether
    // SHORT or LONG, so both arrays must be fetched from an offset, as must these fractions.
    page.add(rationalEntry(529, {{299, 1000}, {587, 1000}, {114, 1000}}));
    page.add(rationalEntry(532, {{0, 1}, {255, 1}, {128, 1}, {255, 1}, {128, 1}, {255, 1}}));
    page.add(rationalEntry(282, {{72, 1}}));
    std::string path = writeTemp(single(page, true));
    for (int32_t kind : {KERNEL_FAULT_ALLOC, KERNEL_FAULT_READ, KERNEL_FAULT_SEEK}) {
        int32_t operations;
        {
            // The steps before parseDirectory are done by hand, so that the counter can be reset
            // after the header is read and counts the directory parse only.
            Parsed p;
            p.File = openForReading(path);
            // Seeking to the end yields the file size, which the parser needs for its range
            // checks. The file must then be rewound before the header is read.
            p.Directory.FileSize = uint32_t(kernelSeekFile(p.File, 0, KERNEL_SEEK_END));
            // The directory only points to the options inside p, so p must live for as long as the
            // directory is used.
            p.Directory.Options = &p.Options;
            kernelSeekFile(p.File, 0, KERNEL_SEEK_SET);
            ASSERT_EQ(readHeader(p.File, &p.Header), SUCCESS);
            kernelTestReset();
            ASSERT_EQ(parseDirectory(p.File, &p.Header, &p.Directory, true), SUCCESS);
            operations = kernelTestOperationCount(kind);
        }
        // With a count of zero the loop below would not run and the test would pass without
        // checking anything.
        ASSERT_GT(operations, 0);
        for (int32_t nth = 1; nth <= operations; ++nth) {
            Parsed p;
            p.File = openForReading(path);
            p.Directory.FileSize = uint32_t(kernelSeekFile(p.File, 0, KERNEL_SEEK_END));
            p.Directory.Options = &p.Options;
            kernelSeekFile(p.File, 0, KERNEL_SEEK_SET);
            ASSERT_EQ(readHeader(p.File, &p.Header), SUCCESS);
            // Taken after the file is open and the header is read, so the later comparison covers
            // only blocks that the directory parse left behind.
            const int32_t before = kernelTestLiveBlocks();
            kernelTestReset();
            kernelTestFailNth(kind, nth, 0);
            const int32_t result = parseDirectory(p.File, &p.Header, &p.Directory, true);
            // Disarms the fault, which may not have fired, so that it cannot hit the cleanup of p
            // or the setup of the next round.
            kernelTestReset();
            // Success is allowed, because some failures are tolerated: a resolution that cannot be
            // read, for example, just becomes 0. Only a failed parse must return the right code,
            // leave both pointers null and free its blocks.
            if (result != SUCCESS) {
                // A table that cannot be allocated is no fault of the file.
                EXPECT_EQ(result, kind == KERNEL_FAULT_ALLOC ? ERROR_NO_MEMORY : 0)
                    << kind << " " << nth;
                EXPECT_EQ(p.Directory.StripOffsets, nullptr);
                EXPECT_EQ(p.Directory.StripByteCounts, nullptr);
                EXPECT_EQ(kernelTestLiveBlocks(), before) << kind << " " << nth;
            }
        }
    }
}
