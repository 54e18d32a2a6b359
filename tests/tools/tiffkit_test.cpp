// tiffkit as a person runs it: help, usage errors, error lines, info text and
// JSON, and pages written out as PNG and PNM, read back and compared pixel by
// pixel with what the page shows.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "../support/corpus.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

using Rgb = std::array<uint8_t, 3>;

// A stored RGB page whose pixel (x, y) has the colour `colour(x, y)`.
Page rgbPage(uint32_t width, uint32_t height,
             const std::function<Rgb(uint32_t, uint32_t)>& colour) {
    // Samples are appended pixel by pixel, left to right and top row first, three bytes each, so
    // the byte for channel k of (x, y) sits at (y * width + x) * 3 + k. Photometric 2 is TIFF's
    // code for RGB. Fields not set here keep the defaults of Page.
    Page page;
    page.Width = width;
    page.Height = height;
    page.SamplesPerPixel = 3;
    page.Photometric = 2;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            Rgb c = colour(x, y);
            page.Data.insert(page.Data.end(), c.begin(), c.end());
        }
    return page;
}

// Red depends on the column alone and green on the row alone, so a moved, mirrored or swapped
// pixel shows up as a wrong colour. Pixel (2, 1) is {90, 65, 200}. Red fits a byte up to x = 6
// (250) and green up to y = 4 (245); beyond that the casts wrap.
Rgb distinct(uint32_t x, uint32_t y) {
    return {uint8_t(40 * x + 10), uint8_t(60 * y + 5), 200};
}

// Samples count up in steps of 7 in row order, so a 2 x 2 page holds 0, 7, 14, 21. The values wrap
// past 255 from the 38th pixel on, but since 7 is odd the first 256 pixels still differ from one
// another.
Page greyPage(uint32_t width, uint32_t height) {
    Page page;
    page.Width = width;
    page.Height = height;
    for (uint32_t i = 0; i < width * height; ++i) page.Data.push_back(uint8_t(i * 7));
    return page;
}

// The value after "Name:" on its line of `tiffkit info` text.
std::string field(const std::string& text, const std::string& name) {
    // The first matching line wins. A name that is absent gives a marker such as "<missing
    // Width>", so a failed comparison tells a lost line from one whose value is empty, which gives
    // "".
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match at the start of the line and nowhere else.
        // The colon is part of the match, so "Page" does not pick up a line that begins with
        // "Pages".
        if (line.rfind(name + ":", 0) != 0) continue;
        size_t start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }
    return "<missing " + name + ">";
}

// GoogleTest builds a new fixture object for each test, so every test works in its own ScratchDir
// and file names may repeat between tests.
class Tiffkit : public ::testing::Test {
  protected:
    // Returns the full path, which the tests also need for the expected error lines. Loops call
    // this again with the same name and count on the new file taking the place of the previous
    // one.
    std::string make(const std::string& name, const std::vector<Page>& pages) {
        std::string path = scratch.path(name);
        writeFile(path, buildTiff(pages));
        return path;
    }
    ScratchDir scratch;
};

TEST_F(Tiffkit, HelpDescribesEveryOption) {
    RunResult top = runTiffkit({"--help"});
    EXPECT_EQ(top.Status, 0);
    for (const char* word : {"info", "convert", "--help"})
        EXPECT_NE(top.Out.find(word), std::string::npos) << word;

    RunResult info = runTiffkit({"info", "--help"});
    EXPECT_EQ(info.Status, 0);
    for (const char* word : {"--page", "--json", "FormatName", "FlagNames"})
        EXPECT_NE(info.Out.find(word), std::string::npos) << word;

    RunResult convert = runTiffkit({"convert", "--help"});
    EXPECT_EQ(convert.Status, 0);
    for (const char* word : {"--page", "--all-pages", "--keep-view", "--clip", "--keep-signed",
                             "--format", "--bits", "--grey", "--dpi", "--append", "--insert",
                             "--replace", "--set", "packbits-ycbcr", "Artist", "Software"})
        EXPECT_NE(convert.Out.find(word), std::string::npos) << word;
}

TEST_F(Tiffkit, UsageErrorsExitTwoWithAUsageLine) {
    // A real, readable page, so that in the cases using it the arguments are what must be refused,
    // not the input.
    std::string tif = make("a.tif", {greyPage(2, 2)});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "--json"},
        {"info", tif, "--page"},
        {"info", tif, "--page", "0"},
        {"info", tif, "--page", "two"},
        {"info", tif, "--bogus"},
        {"convert", tif},
        {"convert", tif, scratch.path("o.png"), "--clip", "1,2,3"},
        {"convert", tif, scratch.path("o.png"), "--clip", "1,2,0,4"},
        {"convert", tif, scratch.path("o.png"), "--page", "2", "--all-pages"},
        {"convert", tif, scratch.path("o.png"), "--format", "lzw"},
        {"convert", tif, scratch.path("o.txt")},
        {"convert", scratch.path("i.png"), scratch.path("o.tif"), "--keep-view"},
        {"convert", scratch.path("i.png"), scratch.path("o.tif"), "--format", "jpeg"},
        {"convert", scratch.path("i.png"), scratch.path("o.tif"), "--set", "Colour=red"},
        {"convert", scratch.path("i.png"), scratch.path("o.tif"), "--append", "--insert", "2"},
    };
    // i.png is never created. Those cases must therefore be turned down on their arguments before
    // the input is opened, since a file that cannot be opened gives status 1, not 2.
    for (const auto& args : cases) {
        std::vector<std::string> argv = args;
        RunResult run = runTiffkit(argv);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(run.Status, 2) << shown;
        EXPECT_NE(run.Err.find("usage: tiffkit"), std::string::npos) << shown << run.Err;
        // A refused command must not leave an output behind, not even an empty one. The check runs
        // after every case, so the trace names the first command that created the file.
        EXPECT_FALSE(testfiles::exists(scratch.path("o.png"))) << shown;
    }
}

TEST_F(Tiffkit, FailuresAreOneLineNamingTheFile) {
    std::string missing = scratch.path("missing.tif");
    std::string text = scratch.path("notes.tif");
    // Plain text lacks the "II" or "MM" byte order mark that a TIFF file begins with, so the file
    // opens but is not recognised.
    writeFile(text, {'h', 'e', 'l', 'l', 'o', '\n'});
    struct Case {
        std::vector<std::string> Args;
        std::string Line;
    };
    // The reasons after "cannot open" are the POSIX system texts for a missing file and for a
    // directory. The directory case uses the scratch folder itself.
    const std::vector<Case> cases = {
        {{"info", missing}, missing + ": cannot open: No such file or directory\n"},
        {{"info", text}, text + ": is not a TIFF file\n"},
        {{"info", scratch.Dir}, scratch.Dir + ": cannot open: Is a directory\n"},
        {{"convert", missing, scratch.path("o.png")},
         missing + ": cannot open: No such file or directory\n"},
        {{"convert", text, scratch.path("o.png")}, text + ": is not a TIFF file\n"},
    };
    for (const Case& c : cases) {
        RunResult run = runTiffkit(c.Args);
        EXPECT_EQ(run.Status, 1) << c.Line;
        // Standard error is compared as a whole, final newline included, so an extra warning or a
        // second line fails the test as much as a wrong text does.
        EXPECT_EQ(run.Err, c.Line);
        EXPECT_EQ(run.Out, "");
    }
}

TEST_F(Tiffkit, InfoTextDescribesThePageAndCountsPages) {
    // The three pages differ in size, and the middle one in colour as well, so the values reported
    // show which page was described. The first page has 4 x 3 one-byte samples, hence the 12 bytes
    // expected below.
    std::string tif = make("three.tif", {greyPage(4, 3), rgbPage(5, 2, distinct), greyPage(1, 1)});
    RunResult run = runTiffkit({"info", tif, "--page", "1"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(field(run.Out, "File"), tif);
    EXPECT_EQ(field(run.Out, "Page"), "1 of 3");
    EXPECT_EQ(field(run.Out, "Format"), "3 (TIFF)");
    EXPECT_EQ(field(run.Out, "Width"), "4");
    EXPECT_EQ(field(run.Out, "Height"), "3");
    EXPECT_EQ(field(run.Out, "Bits per pixel"), "8");
    EXPECT_EQ(field(run.Out, "Image size"), "12 bytes");
    EXPECT_EQ(field(run.Out, "Compression"), "none");
    EXPECT_EQ(field(run.Out, "Resolution"), "72 x 72 dpi");
    EXPECT_EQ(field(run.Out, "View code"), "0 (top row first)");
    EXPECT_EQ(field(run.Out, "Flags"), "grayscale (INFO_GRAYSCALE)");

    RunResult second = runTiffkit({"info", tif, "--page", "2"});
    ASSERT_EQ(second.Status, 0) << second.Err;
    EXPECT_EQ(field(second.Out, "Page"), "2 of 3");
    EXPECT_EQ(field(second.Out, "Bits per pixel"), "24");
    EXPECT_EQ(field(second.Out, "Colour order"), "0 (red first)");
    EXPECT_EQ(field(second.Out, "Flags"), "none");

    // A page past the end describes the last one.
    RunResult beyond = runTiffkit({"info", tif, "--page=7"});
    ASSERT_EQ(beyond.Status, 0) << beyond.Err;
    EXPECT_EQ(field(beyond.Out, "Page"), "3 of 3");
    EXPECT_EQ(field(beyond.Out, "Width"), "1");
}

TEST_F(Tiffkit, InfoJsonHoldsTheImageInfoFields) {
    Page turned = rgbPage(5, 2, distinct);
    // Orientation 6 is shown turned by a quarter, so the stored 5 x 2 page must be reported as 2
    // wide and 5 high. The expected ImageSize follows from that shape: a row of 2 * 3 = 6 bytes
    // padded to 8, times 5 rows, is 40. ViewTransform stays 0 because the turn has already been
    // applied, which the INFO_REORIENT flag records.
    turned.Orientation = 6;
    std::string tif = make("two.tif", {turned, greyPage(2, 2)});
    RunResult run = runTiffkit({"info", tif, "--json"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The pairs are matched as text, so the single space after each colon is part of the expected
    // format. No page is asked for, which must select page 1.
    for (const char* pair :
         {"\"Format\": 3", "\"FormatName\": \"TIFF\"", "\"Width\": 2", "\"Height\": 5",
          "\"BitsPerPixel\": 24", "\"ImageSize\": 40", "\"CompressionName\": \"none\"",
          "\"ViewTransform\": 0", "\"ColorOrder\": 0", "\"PageNumber\": 1", "\"TotalPages\": 2",
          "\"XResolution\": 72", "\"YResolution\": 72", "\"Flags\": 256",
          "\"FlagNames\": [\"INFO_REORIENT\"]"})
        EXPECT_NE(run.Out.find(pair), std::string::npos) << pair << "\n" << run.Out;
    // The substring checks above cannot prove that the JSON parses or that no other key is
    // present, so a real parser does that where Python is available. Without it, the remaining
    // checks still run.
    if (peer::usable({"python3"})) {
        // One well-formed object with exactly these keys.
        std::string json = scratch.path("info.json");
        writeFile(json, std::vector<uint8_t>(run.Out.begin(), run.Out.end()));
        // Iterating over the parsed object yields its keys, and sorting them makes the comparison
        // independent of the order in which they were written. Adding a key to the output means
        // extending the expected list.
        const peer::RunResult checked = peer::runPython(
            "import json,sys; d=json.load(open(sys.argv[1])); print(' '.join(sorted(d)))", {json});
        ASSERT_EQ(checked.Status, 0) << checked.Err;
        EXPECT_EQ(checked.Out,
                  "BitsPerPixel ColorOrder CompressionName File FlagNames Flags Format "
                  "FormatName Height ImageSize PageNumber Pages TotalPages ViewTransform Width "
                  "XResolution "
                  "YResolution\n");
    }
    // Together these three checks pin the output to a single line: it opens with the brace, and
    // its one newline is the last character.
    EXPECT_EQ(run.Out.front(), '{');
    EXPECT_EQ(run.Out.back(), '\n');
    EXPECT_EQ(std::count(run.Out.begin(), run.Out.end(), '\n'), 1);
}

// Each kind of page comes out as the PNG kind a viewer expects, with the
// stored samples intact.
TEST_F(Tiffkit, ConvertKeepsThePixelKindInPng) {
    struct Case {
        const char* Name;
        Page Stored;
        int ColorType;
        int BitDepth;
        // ASSERT macros need a function returning void, and a failure inside Check leaves only
        // that function, so the loop goes on with the next case. Check indexes the samples by the
        // size of the stored page and must not run before the size and kind of the PNG have been
        // matched.
        std::function<void(const Page&, const PngImage&)> Check;
    };
    std::vector<Case> cases;
    {
        Page bilevel;  // black is zero
        bilevel.Width = 10;
        bilevel.Height = 2;
        bilevel.BitsPerSample = 1;
        // Ten one-bit pixels take two bytes per row, and the low six bits of the second byte are
        // padding. Row 0 is 1010010111 and row 1 is 0011110001.
        bilevel.Data = {0xA5, 0xC0, 0x3C, 0x40};
        Page inverted = bilevel;  // white is zero
        // The same bits with the opposite meaning. A grey PNG has 1 as white, so the samples have
        // to come out flipped, and the check expects 1 - bit.
        inverted.Photometric = 0;
        // Reads the leftmost pixel from the highest bit. The factor 2 is the row length in bytes,
        // so this works for widths from 9 to 16. For (9, 1) it takes byte 3, 0x40, shifts it right
        // by 6 and gets 1.
        auto bit = [](const Page& p, uint32_t x, uint32_t y) {
            return (p.Data[y * 2 + x / 8] >> (7 - x % 8)) & 1;
        };
        cases.push_back({"black is zero", bilevel, PNG_COLOR_TYPE_GRAY, 1,
                         [bit](const Page& p, const PngImage& png) {
                             for (uint32_t y = 0; y < p.Height; ++y)
                                 for (uint32_t x = 0; x < p.Width; ++x)
                                     ASSERT_EQ(png.at(x, y), bit(p, x, y)) << x << "," << y;
                         }});
        cases.push_back({"white is zero", inverted, PNG_COLOR_TYPE_GRAY, 1,
                         [bit](const Page& p, const PngImage& png) {
                             for (uint32_t y = 0; y < p.Height; ++y)
                                 for (uint32_t x = 0; x < p.Width; ++x)
                                     ASSERT_EQ(png.at(x, y), 1 - bit(p, x, y)) << x << "," << y;
                         }});
    }
    for (uint16_t bits : {4, 8}) {
        Page palette;
        palette.Width = 6;
        palette.Height = 2;
        palette.BitsPerSample = bits;
        palette.Photometric = 3;
        uint32_t entries = 1u << bits;
        // A TIFF colour map holds all reds, then all greens, then all blues, so channel c of entry
        // i lies at c * entries + i. The PNG palette read below is interleaved instead, at i * 3 +
        // c.
        palette.ColorMap.resize(3 * entries);
        for (uint32_t i = 0; i < entries; ++i) {
            // Colour map entries have 16 bits. Multiplying by 257 repeats the byte in both halves,
            // as in 0x25 to 0x2525 for entry 1, so the check gets the exact byte back by shifting
            // right by 8.
            palette.ColorMap[i] = uint16_t(((i * 37) & 0xFF) * 257);
            palette.ColorMap[entries + i] = uint16_t(((i * 91 + 3) & 0xFF) * 257);
            palette.ColorMap[2 * entries + i] = uint16_t((255 - (i & 0xFF)) * 257);
        }
        // Rows are rounded up to whole bytes: six pixels take 3 bytes at 4 bits and 6 bytes at 8
        // bits.
        uint32_t rowBytes = (6 * bits + 7) / 8;
        for (uint32_t i = 0; i < rowBytes * 2; ++i) palette.Data.push_back(uint8_t(i * 29 + 1));
        cases.push_back(
            {bits == 4 ? "4-bit palette" : "8-bit palette", palette, PNG_COLOR_TYPE_PALETTE, bits,
             [bits, entries, rowBytes](const Page& p, const PngImage& png) {
                 for (uint32_t y = 0; y < p.Height; ++y)
                     for (uint32_t x = 0; x < p.Width; ++x) {
                         // With 4 bits per pixel the even column is in the high half of the byte.
                         // For (3, 0) this reads byte 1, which is 30 or 0x1E, and takes the low
                         // half, 14.
                         uint32_t index =
                             bits == 8 ? p.Data[y * rowBytes + x]
                                       : (p.Data[y * rowBytes + x / 2] >> (x % 2 ? 0 : 4)) & 15;
                         // The colour is compared, not the index, so a PNG that numbers its
                         // palette differently still passes as long as each pixel looks the same.
                         // The bound is checked first because an index past the palette would read
                         // outside it.
                         uint32_t shown = png.at(x, y);
                         ASSERT_LT(shown * 3 + 2, png.Palette.size());
                         for (int c = 0; c < 3; ++c)
                             ASSERT_EQ(png.Palette[shown * 3 + c],
                                       p.ColorMap[c * entries + index] >> 8)
                                 << x << "," << y << " channel " << c;
                     }
             }});
    }
    cases.push_back({"8-bit grey", greyPage(5, 3), PNG_COLOR_TYPE_GRAY, 8,
                     [](const Page& p, const PngImage& png) {
                         for (uint32_t i = 0; i < p.Width * p.Height; ++i)
                             ASSERT_EQ(png.Samples[i], p.Data[i]) << i;
                     }});
    {
        Page wide;
        wide.Width = 3;
        wide.Height = 2;
        wide.BitsPerSample = 16;
        // Each value is stored low byte first, so 300 (0x012C) becomes 0x2C, 0x01. The check puts
        // the pairs together the same way and compares whole 16-bit samples, which would expose
        // swapped bytes or a lost low byte.
        for (uint16_t v : {0, 1, 300, 40000, 65535, 12345}) {
            wide.Data.push_back(uint8_t(v));
            wide.Data.push_back(uint8_t(v >> 8));
        }
        cases.push_back(
            {"16-bit grey", wide, PNG_COLOR_TYPE_GRAY, 16, [](const Page& p, const PngImage& png) {
                 for (uint32_t i = 0; i < 6; ++i)
                     ASSERT_EQ(png.Samples[i], p.Data[2 * i] | (p.Data[2 * i + 1] << 8)) << i;
             }});
    }
    cases.push_back({"RGB", rgbPage(4, 3, distinct), PNG_COLOR_TYPE_RGB, 8,
                     [](const Page& p, const PngImage& png) {
                         for (size_t i = 0; i < p.Data.size(); ++i)
                             ASSERT_EQ(png.Samples[i], p.Data[i]) << i;
                     }});
    {
        Page rgba;
        rgba.Width = 3;
        rgba.Height = 2;
        rgba.SamplesPerPixel = 4;
        rgba.Photometric = 2;
        // In TIFF, 2 marks the fourth sample as alpha that has not been multiplied into the
        // colours. PNG stores alpha in the same way, so all 24 bytes must come through unchanged.
        rgba.ExtraSamples = 2;
        for (uint8_t i = 0; i < 24; ++i) rgba.Data.push_back(uint8_t(i * 11));
        cases.push_back(
            {"RGBA", rgba, PNG_COLOR_TYPE_RGB_ALPHA, 8, [](const Page& p, const PngImage& png) {
                 for (size_t i = 0; i < p.Data.size(); ++i)
                     ASSERT_EQ(png.Samples[i], p.Data[i]) << i;
             }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string tif = make("in.tif", {c.Stored});
        std::string out = scratch.path("out.png");
        RunResult run = runTiffkit({"convert", tif, out});
        ASSERT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        PngImage png = readPng(out);
        ASSERT_TRUE(png.Ok);
        EXPECT_EQ(png.Width, c.Stored.Width);
        EXPECT_EQ(png.Height, c.Stored.Height);
        EXPECT_EQ(png.ColorType, c.ColorType);
        EXPECT_EQ(png.BitDepth, c.BitDepth);
        // The EXPECT lines above record a mismatch but do not stop, so this condition keeps Check
        // from indexing an image of another size or kind.
        if (png.Width == c.Stored.Width && png.Height == c.Stored.Height &&
            png.ColorType == c.ColorType && png.BitDepth == c.BitDepth)
            c.Check(c.Stored, png);
    }
}

// Signed 16-bit grey: negative samples become 0 unless --keep-signed keeps
// their stored bit pattern.
TEST_F(Tiffkit, ConvertClampsSignedSamplesUnlessAskedToKeepThem) {
    Page page;
    page.Width = 3;
    page.Height = 1;
    page.BitsPerSample = 16;
    page.SampleFormat = 2;
    // The cast to unsigned keeps the two's complement bits: -5 becomes 0xFFFB, stored as 0xFB,
    // 0xFF. The last value is the lowest one 16 bits can hold.
    for (int16_t v : {-5, 100, -32768}) {
        page.Data.push_back(uint8_t(uint16_t(v) & 0xFF));
        page.Data.push_back(uint8_t(uint16_t(v) >> 8));
    }
    std::string tif = make("signed.tif", {page});
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep-signed" : "clamped");
        std::string out = scratch.path("signed.png");
        std::vector<std::string> args = {"convert", tif, out};
        if (keep) args.push_back("--keep-signed");
        RunResult run = runTiffkit(args);
        ASSERT_EQ(run.Status, 0) << run.Err;
        PngImage png = readPng(out);
        ASSERT_TRUE(png.Ok);
        ASSERT_EQ(png.BitDepth, 16);
        // Kept samples are the same bits read as unsigned, 65536 - 5 = 65531 and 65536 - 32768 =
        // 32768. The positive sample is 100 either way, so clamping must not shift or scale the
        // range.
        std::vector<uint16_t> expected =
            keep ? std::vector<uint16_t>{65531, 100, 32768} : std::vector<uint16_t>{0, 100, 0};
        EXPECT_EQ(png.Samples, expected);
    }
}

// Every TIFF orientation comes out the way TIFF 6.0 says the page is shown,
// whether the filter turns the page or reports the turn as a view code.
TEST_F(Tiffkit, ConvertShowsEveryOrientationUpright) {
    // Unequal sides make a missing or needless quarter turn visible in the size of the PNG alone.
    const uint32_t w = 3, h = 2;
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        Page page = rgbPage(w, h, distinct);
        page.Orientation = orientation;
        std::string tif = make("o.tif", {page});
        // The expected picture is the same with and without --keep-view: the option may change how
        // the page is delivered to the converter, but not what ends up in the PNG.
        for (bool keepView : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) +
                         (keepView ? " --keep-view" : ""));
            std::string out = scratch.path("o.png");
            std::vector<std::string> args = {"convert", tif, out};
            if (keepView) args.push_back("--keep-view");
            RunResult run = runTiffkit(args);
            ASSERT_EQ(run.Status, 0) << run.Err;
            PngImage png = readPng(out);
            ASSERT_TRUE(png.Ok);
            // Orientations 5 to 8 swap rows and columns, so the 3 x 2 page is shown 2 wide and 3
            // high.
            bool turned = orientation >= 5;
            ASSERT_EQ(png.Width, turned ? h : w);
            ASSERT_EQ(png.Height, turned ? w : h);
            for (uint32_t r = 0; r < h; ++r)
                for (uint32_t c = 0; c < w; ++c) {
                    uint32_t x = c, y = r;  // where stored pixel (c, r) is shown
                    // Orientation 1 has no case and keeps x = c, y = r. For 6, stored (0, 0) goes
                    // to x = 2 - 1 - 0 = 1, y = 0, the top right corner of the 2 x 3 picture; for
                    // 8 it goes to x = 0, y = 3 - 1 - 0 = 2, the bottom left.
                    switch (orientation) {
                        case 2:
                            x = w - 1 - c;
                            break;
                        case 3:
                            x = w - 1 - c, y = h - 1 - r;
                            break;
                        case 4:
                            y = h - 1 - r;
                            break;
                        case 5:
                            x = r, y = c;
                            break;
                        case 6:
                            x = h - 1 - r, y = c;
                            break;
                        case 7:
                            x = h - 1 - r, y = w - 1 - c;
                            break;
                        case 8:
                            x = r, y = w - 1 - c;
                            break;
                    }
                    Rgb expected = distinct(c, r);
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(png.at(x, y, k), expected[size_t(k)])
                            << "stored " << c << "," << r << " shown at " << x << "," << y;
                }
        }
    }
}

TEST_F(Tiffkit, ConvertWritesPnmKindsByExtension) {
    Page bilevel;
    bilevel.Width = 9;
    bilevel.Height = 1;
    bilevel.BitsPerSample = 1;
    // Flipped for PBM, the first byte becomes 0x0F. The ninth pixel turns into a 0 bit, and the
    // seven padding bits after it are expected as 0 too, so the second byte is 0x00 and not 0x7F.
    bilevel.Data = {0xF0, 0x80};  // white x 4, black x 4, white
    Page wide;
    wide.Width = 2;
    wide.Height = 1;
    wide.BitsPerSample = 16;
    // The first sample is 0x1234, stored low byte first. PGM puts the high byte first once the
    // maximum exceeds 255, so the expected bytes are swapped.
    wide.Data = {0x34, 0x12, 0xFF, 0xFF};
    Page rgba;
    rgba.Width = 1;
    rgba.Height = 1;
    rgba.SamplesPerPixel = 4;
    rgba.Photometric = 2;
    rgba.ExtraSamples = 2;
    rgba.Data = {10, 20, 30, 40};
    // Joins the text header and the raw pixels into the complete expected file. The comparison
    // below is byte for byte, so a header comment, other spacing or trailing bytes would count as
    // a difference.
    auto bytes = [](const std::string& header, const std::vector<uint8_t>& pixels) {
        std::vector<uint8_t> all(header.begin(), header.end());
        all.insert(all.end(), pixels.begin(), pixels.end());
        return all;
    };
    struct Case {
        Page Stored;
        const char* Extension;
        std::vector<uint8_t> Expected;
    };
    // PBM stores 1 for black; the page's 1 is white.
    const std::vector<Case> cases = {
        {bilevel, "pbm", bytes("P4\n9 1\n", {0x0F, 0x00})},
        {bilevel, "pnm", bytes("P4\n9 1\n", {0x0F, 0x00})},
        {greyPage(2, 2), "pgm", bytes("P5\n2 2\n255\n", {0, 7, 14, 21})},
        {greyPage(2, 1), "pnm", bytes("P5\n2 1\n255\n", {0, 7})},
        {wide, "pgm", bytes("P5\n2 1\n65535\n", {0x12, 0x34, 0xFF, 0xFF})},
        {rgbPage(2, 1, distinct), "ppm", bytes("P6\n2 1\n255\n", {10, 5, 200, 50, 5, 200})},
        {rgbPage(1, 1, distinct), "pnm", bytes("P6\n1 1\n255\n", {10, 5, 200})},
        {rgba, "pam",
         bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               {10, 20, 30, 40})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Extension);
        std::string tif = make("in.tif", {c.Stored});
        // The extension alone selects the format. For "pnm" the page decides: the cases expect P4
        // for bilevel, P5 for grey and P6 for RGB.
        std::string out = scratch.path(std::string("out.") + c.Extension);
        RunResult run = runTiffkit({"convert", tif, out});
        ASSERT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(readFile(out), c.Expected);
    }
}

TEST_F(Tiffkit, ConvertAllPagesNumbersTheOutputs) {
    // No two pages share a size, so an output with the wrong page in it, or pages in the wrong
    // order, is caught by its dimensions.
    std::string tif = make("three.tif", {greyPage(4, 3), rgbPage(5, 2, distinct), greyPage(1, 6)});
    RunResult run = runTiffkit({"convert", tif, scratch.path("page.png"), "--all-pages"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const uint32_t sizes[3][2] = {{4, 3}, {5, 2}, {1, 6}};
    for (int page = 1; page <= 3; ++page) {
        // The number goes between the stem and the extension and counts from 1, so page.png turns
        // into page-1.png, page-2.png and page-3.png. The name as given must not be written
        // itself.
        PngImage png = readPng(scratch.path("page-" + std::to_string(page) + ".png"));
        ASSERT_TRUE(png.Ok) << page;
        EXPECT_EQ(png.Width, sizes[page - 1][0]);
        EXPECT_EQ(png.Height, sizes[page - 1][1]);
    }
    EXPECT_FALSE(testfiles::exists(scratch.path("page-4.png")));
    EXPECT_FALSE(testfiles::exists(scratch.path("page.png")));

    // A single page goes to the name as given, without a number. Page 2 is the one RGB page in the
    // file, so the colour type is enough to identify it.
    RunResult second = runTiffkit({"convert", tif, scratch.path("two.png"), "--page", "2"});
    ASSERT_EQ(second.Status, 0) << second.Err;
    EXPECT_EQ(readPng(scratch.path("two.png")).ColorType, PNG_COLOR_TYPE_RGB);
}

TEST_F(Tiffkit, ConvertClipWritesTheRectangle) {
    // An upright page, one flipped top to bottom and one turned by a quarter: the rectangle has to
    // refer to the page as shown, not to the rows as stored.
    for (uint16_t orientation : {1, 4, 6}) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        Page page = rgbPage(6, 4, distinct);
        page.Orientation = orientation;
        std::string tif = make("clip.tif", {page});
        std::string full = scratch.path("full.png"), part = scratch.path("part.png");
        ASSERT_EQ(runTiffkit({"convert", tif, full}).Status, 0);
        // The numbers are left, top, width and height. The rectangle fits both the 6 x 4 page and
        // the 4 x 6 shape that orientation 6 gives it.
        RunResult run = runTiffkit({"convert", tif, part, "--clip", "1,1,2,2"});
        ASSERT_EQ(run.Status, 0) << run.Err;
        PngImage whole = readPng(full), cut = readPng(part);
        ASSERT_TRUE(whole.Ok && cut.Ok);
        ASSERT_EQ(cut.Width, 2u);
        ASSERT_EQ(cut.Height, 2u);
        // The unclipped conversion serves as the reference, so no orientation arithmetic is needed
        // here: pixel (0, 0) of the cut must equal (1, 1) of the whole.
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(cut.at(x, y, k), whole.at(x + 1, y + 1, k)) << x << "," << y;
    }
    std::string tif = make("small.tif", {greyPage(4, 4)});
    // The rectangle is well formed and misses the page only because that page is 4 x 4. That makes
    // it a failure on this file, status 1 with the file named, and not a usage error with status
    // 2.
    RunResult outside = runTiffkit({"convert", tif, scratch.path("x.png"), "--clip", "9,9,2,2"});
    EXPECT_EQ(outside.Status, 1);
    EXPECT_EQ(outside.Err, tif + ": the clip rectangle lies outside the page\n");
}

TEST_F(Tiffkit, ConvertNamesUnreadableCompressions) {
    Page jpeg = greyPage(4, 4);
    // Compression 7 is TIFF's code for JPEG. The data is still plain grey samples, so the refusal
    // expected here goes by the compression code, and its line names the page as well as the file.
    jpeg.Compression = 7;
    std::string tif = make("jpeg.tif", {jpeg});
    RunResult run = runTiffkit({"convert", tif, scratch.path("j.png")});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, tif + ": page 1 uses JPEG compression, which tiffkit does not read\n");

    // A Group 3 page (EOL, white 16, EOL, white 16) decodes through the fax codec.
    Page fax;
    fax.Width = 16;
    fax.Height = 2;
    fax.BitsPerSample = 1;
    fax.Photometric = 0;
    fax.Compression = 3;
    // In bits this is 000000000001 101010 twice, 36 bits, followed by four zero bits to fill the
    // fifth byte. The code 101010 is a white run of 16, which covers a whole row, so neither row
    // needs a black run.
    fax.Data = {0x00, 0x1A, 0x80, 0x06, 0xA0};
    tif = make("fax.tif", {fax});
    RunResult faxRun = runTiffkit({"convert", tif, scratch.path("f.png")});
    EXPECT_EQ(faxRun.Status, 0) << faxRun.Err;
}

// Real-world files: every one is either converted into a readable PNG or
// refused with one line naming it; nothing crashes.
TEST_F(Tiffkit, RealWorldFilesConvertOrFailInOneLine) {
    std::vector<std::string> files;
    // The TIFF files at the top of the corpus folder.
    for (const std::string& file : corpus::files()) {
        const std::filesystem::path path(file);
        const std::string ext = path.extension().string();
        // Files in subfolders are left out, and the extension has to be in lower case to match.
        if ((ext == ".tif" || ext == ".tiff") && path.parent_path() == corpus::directory())
            files.push_back(file);
    }
    CORPUS_REQUIRE(files);
    std::error_code error;
    int converted = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::string out = scratch.path("page.png");
        // The output name is shared by all files, so the previous PNG is removed first; otherwise
        // it could pass for the result of this one. The error_code overload reports a failure
        // without throwing.
        std::filesystem::remove(out, error);
        RunResult run = runTiffkit({"convert", file, out, "--keep-view"});
        if (run.Status == 0) {
            PngImage png = readPng(out);
            EXPECT_TRUE(png.Ok && png.Width > 0 && png.Height > 0);
            ++converted;
        } else {
            // Status 1 is the tool's own report of a file it cannot handle. Any other nonzero
            // status, such as a usage error, fails the test.
            EXPECT_EQ(run.Status, 1);
            EXPECT_EQ(run.Err.rfind(file + ": ", 0), 0u) << run.Err;
            EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
        }
        RunResult info = runTiffkit({"info", file, "--json"});
        EXPECT_TRUE(info.Status == 0 || info.Status == 1) << info.Err;
    }
    // Refusing every file with a tidy line would satisfy the loop, so at least one has to convert.
    EXPECT_GT(converted, 0);
}

}  // namespace
