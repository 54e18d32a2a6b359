// tiffkit writing TIFF files: PNG and PNM pictures saved in every format the
// tool offers, with text tags, resolution and page placement, checked by
// decoding the written files with Pillow and describing them with tiffinfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "../support/peer_tools.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// Runs tiffkit's convert command on small generated pictures and compares what an independent
// reader finds in the result with pixel values worked out here. Inputs come from Python snippets
// run through png(), or are written byte by byte with writeFile() where the header itself is under
// test, and they land in the fixture's scratch directory beside the outputs. The exit status is
// checked before a written file is decoded, so a failed conversion reports the tool's own error
// text. RGB_PNG, rgbValues() and cmykValues() describe one picture three times and must be changed
// together.
class TiffkitSave : public ::testing::Test {
  protected:
    void SetUp() override { PEER_REQUIRE("pillow"); }
    // Makes a PNG with Pillow from a Python expression that builds `im`.
    std::string png(const std::string& name, const std::string& build) {
        std::string path = scratch.path(name);
        // The snippet must leave its picture in a variable called im, because the appended line
        // saves that. The path travels as an argument, so it needs no quoting inside the Python
        // source.
        peer::RunResult made = peer::runPython(
            "from PIL import Image\n" + build + "\nim.save(__import__('sys').argv[1])", {path});
        // EXPECT rather than ASSERT, since the fatal form returns without a value and cannot be
        // used in a function that returns a string. The path is returned even when Pillow failed.
        EXPECT_TRUE(made.ok()) << made.Err;
        return path;
    }
    ScratchDir scratch;
};

// Pillow's mode and raw samples of page 1, as Python prints them.
std::string pillowData(const std::string& path) {
    peer::RunResult run = peer::runPython(
        "from PIL import Image\nimport sys\nim = Image.open(sys.argv[1])\n"
        "print(im.mode, list(im.getdata()))",
        {path});
    // A failure becomes text, so comparing with an expected string fails and shows Pillow's
    // message. On success the newline from print stays in, which is why the expected strings end
    // in one.
    return run.ok() ? run.Out : "error: " + run.Err;
}

// Six by three pixels, so i runs to 17, where the pixel is (33, 168, 102): 289 and 680 wrap at
// 256, while 255 - 153 needs no wrap. The three channels change at different rates, so swapped
// channels or shifted pixels show up.
const char* RGB_PNG =
    "im = Image.new('RGB', (6, 3))\n"
    "im.putdata([(i * 17 % 256, i * 40 % 256, 255 - i * 9) for i in range(18)])";

// The same formulas as RGB_PNG, flattened to red, green, blue per pixel, 54 values in all.
std::vector<int32_t> rgbValues() {
    std::vector<int32_t> values;
    for (int i = 0; i < 18; ++i) {
        values.push_back(i * 17 % 256);
        values.push_back(i * 40 % 256);
        values.push_back(255 - i * 9);
    }
    return values;
}

std::vector<int32_t> cmykValues() {
    std::vector<int32_t> rgb = rgbValues(), values;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // Black takes the part common to the three inks and is subtracted from each. Pixel 1 is
        // (17, 40, 246): the inks are 238, 215 and 9, so K is 9 and the stored samples are 229,
        // 206, 0, 9.
        int32_t k = std::min({255 - rgb[i], 255 - rgb[i + 1], 255 - rgb[i + 2]});
        for (size_t c = 0; c < 3; ++c) values.push_back(255 - rgb[i + c] - k);
        values.push_back(k);
    }
    return values;
}

TEST_F(TiffkitSave, PicturesKeepTheirKindAndPixels) {
    struct Case {
        const char* Name;
        std::string Build;
        std::vector<std::string> Options;
        peer::PillowWant Want;
        // Left empty, the mode check is skipped, as in the cases decoded to RGB.
        std::string Mode;  // for Values decodes
        std::vector<int32_t> Expected;
    };
    // The palette case lists three colours and pads with 759 zeros to the 768 bytes of 256
    // entries; indices 0, 1, 2, 1 must come back as those colours. The 16-bit case uses values
    // above 255, which a reduction to 8 bits would lose.
    const std::vector<Case> cases = {
        {"rgb", RGB_PNG, {}, peer::PillowWant::Rgb, "", rgbValues()},
        {"palette",
         "im = Image.new('P', (4, 1))\n"
         "im.putpalette([10, 20, 30, 200, 100, 50, 0, 0, 0] + [0] * 759)\n"
         "im.putdata([0, 1, 2, 1])",
         {},
         peer::PillowWant::Rgb,
         "",
         {10, 20, 30, 200, 100, 50, 0, 0, 0, 200, 100, 50}},
        {"grey",
         "im = Image.new('L', (3, 1))\nim.putdata([0, 128, 255])",
         {"--grey"},
         peer::PillowWant::Values,
         "L",
         {0, 128, 255}},
        {"16-bit grey",
         "im = Image.new('I;16', (2, 2))\nim.putdata([0, 300, 40000, 65535])",
         {},
         peer::PillowWant::Values,
         "I;16",
         {0, 300, 40000, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string in = png("in.png", c.Build);
        // The names are reused, so from the second case on the tool writes to a path that already
        // holds a TIFF, and the old picture must not show through.
        std::string out = scratch.path("out.tif");
        std::vector<std::string> args = {"convert", in, out};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        RunResult run = runTiffkit(args);
        ASSERT_EQ(run.Status, 0) << run.Err;
        peer::Pixels pixels = peer::pillowDecode(out, c.Want);
        ASSERT_TRUE(pixels.Ok) << pixels.Error;
        if (!c.Mode.empty()) {
            EXPECT_EQ(pixels.Mode, c.Mode);
        }
        EXPECT_EQ(pixels.Values, c.Expected);
    }
    // The fourth sample is kept, written as unassociated alpha.
    std::string in = png("rgba.png",
                         "im = Image.new('RGBA', (2, 1))\n"
                         "im.putdata([(1, 2, 3, 4), (250, 6, 7, 255)])");
    RunResult run = runTiffkit({"convert", in, scratch.path("rgba.tif")});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(pillowData(scratch.path("rgba.tif")), "RGBA [(1, 2, 3, 4), (250, 6, 7, 255)]\n");
}

TEST_F(TiffkitSave, EveryFormatRoundTrips) {
    std::string in = png("rgb.png", RGB_PNG);
    // Pixel pairs of one colour: what 4:2:2 chroma sharing keeps intact.
    std::string pairs = png("pairs.png",
                            "im = Image.new('RGB', (6, 3))\n"
                            "im.putdata([(i // 2 * 37 % 256, i // 2 * 61 % 256, 200 - i // 2 * 9)"
                            " for i in range(18)])");
    // Halving i gives two neighbours the same colour: pixels 4 and 5 are both (74, 122, 182). The
    // row width of 6 is even, so a pair never straddles two rows.
    std::vector<int32_t> pairValues;
    for (int i = 0; i < 18; ++i)
        pairValues.insert(pairValues.end(), {i / 2 * 37 % 256, i / 2 * 61 % 256, 200 - i / 2 * 9});
    for (const char* format : {"none", "lzw", "packbits", "cmyk", "lzw-cmyk", "packbits-cmyk",
                               "ycbcr", "lzw-ycbcr", "packbits-ycbcr"}) {
        SCOPED_TRACE(format);
        std::string out = scratch.path(std::string(format) + ".tif");
        const bool ycc = std::string(format).find("ycbcr") != std::string::npos;
        RunResult run = runTiffkit({"convert", ycc ? pairs : in, out, "--format", format});
        // Checked before the test for tiff2rgba, so the YCbCr formats must at least convert
        // without error where that tool is absent.
        ASSERT_EQ(run.Status, 0) << run.Err;
        const bool cmyk = std::string(format).find("cmyk") != std::string::npos;
        // Pillow does not read uncompressed subsampled YCbCr; libtiff does.
        if (ycc && !peer::usable({"tiff2rgba"})) continue;
        peer::Pixels pixels =
            ycc ? peer::tiff2rgbaDecode(out, scratch.Dir)
                : peer::pillowDecode(out, cmyk ? peer::PillowWant::Values : peer::PillowWant::Rgb);
        ASSERT_TRUE(pixels.Ok) << pixels.Error;
        EXPECT_EQ(pixels.Width, 6);
        EXPECT_EQ(pixels.Height, 3);
        // CMYK inks as stored (K = the smallest of the three inks); YCbCr colours
        // come back within a few levels of integer rounding.
        if (cmyk) {
            EXPECT_EQ(pixels.Values, cmykValues());
        } else if (ycc) {
            // The index arithmetic below relies on four samples per pixel.
            ASSERT_EQ(pixels.Channels, 4);
            // The expected list has three samples per pixel and the decoded one four, so alpha is
            // stepped over: i = 4, the green of pixel 1, is read from 4 / 3 * 4 + 1 = 5.
            for (size_t i = 0; i < pairValues.size(); ++i)
                EXPECT_NEAR(pixels.Values[i / 3 * 4 + i % 3], pairValues[i], 6) << i;
        } else {
            EXPECT_EQ(pixels.Values, rgbValues());
        }
    }
}

// --predictor: smooth pictures come out as small as libtiff's LZW with the
// predictor on the same single strip, and decode to the same pixels.
TEST_F(TiffkitSave, PredictorMatchesLibtiffSizesAndPixels) {
    if (!peer::usable({"tiffcp"})) GTEST_SKIP() << "tiffcp missing";
    // A printf template with two holes, the mode and the pixel expression. The percent signs
    // inside the expressions are safe because they arrive as arguments, not as part of the format.
    const char* smooth =
        "im = Image.new('%s', (240, 160))\n"
        "im.putdata([%s for i in range(240 * 160)])";
    // Slow ramps with a small ripple, so differences between neighbours stay small and repeat,
    // which suits a predictor. The 16-bit ramp peaks at 47800 + 14310 + 4 = 62114, still within
    // range.
    const std::pair<const char*, const char*> modes[] = {
        {"RGB", "((i % 240) + (i // 240) // 3, 255 - i % 240, (i // 240) + (i * 7) % 3)"},
        {"L", "((i % 240) // 2 + (i // 240) // 2 + i % 2)"},
        {"I;16", "((i % 240) * 200 + (i // 240) * 90 + i % 5)"},
    };
    for (const auto& [mode, pixel] : modes) {
        SCOPED_TRACE(mode);
        char build[512];
        std::snprintf(build, sizeof build, smooth, mode, pixel);
        // The 16-bit mode has a semicolon in its name, so its file is called smooth16.png instead.
        const std::string in =
            png(std::string("smooth") + (mode[0] == 'I' ? "16" : mode) + ".png", build);
        const std::string plain = scratch.path("plain.tif"), ours = scratch.path("ours.tif"),
                          theirs = scratch.path("theirs.tif");
        ASSERT_EQ(runTiffkit({"convert", in, plain}).Status, 0);
        RunResult run = runTiffkit({"convert", in, ours, "--format", "lzw", "--predictor"});
        ASSERT_EQ(run.Status, 0) << run.Err;
        // In lzw:2 the 2 selects horizontal differencing. The 160 rows per strip equal the picture
        // height, giving one strip; a different height above needs the same change here.
        ASSERT_TRUE(peer::runTool("tiffcp", {"-c", "lzw:2", "-r", "160", plain, theirs}).ok());
        EXPECT_EQ(pillowData(ours), pillowData(plain));
        const double ratio =
            double(std::filesystem::file_size(ours)) / double(std::filesystem::file_size(theirs));
        // Bounded on both sides: a file much smaller than libtiff's would be as suspicious as a
        // larger one.
        EXPECT_NEAR(ratio, 1.0, 0.02);
        EXPECT_LT(std::filesystem::file_size(ours), std::filesystem::file_size(plain) / 2);
    }
    // The predictor is refused with packbits, and status 2 sets this apart from the status 1
    // expected elsewhere for conversions that fail.
    RunResult refused = runTiffkit({"convert", png("p.png", RGB_PNG), scratch.path("x.tif"),
                                    "--format", "packbits", "--predictor"});
    EXPECT_EQ(refused.Status, 2);
}

TEST_F(TiffkitSave, FaxFormatsRoundTripThroughPeersAndBack) {
    // A bilevel picture, and a grey one that is brought down to 1 bit.
    const std::string bilevel =
        png("bw.png",
            "im = Image.new('1', (45, 21))\n"
            "im.putdata([int((x * 7 + y * 3) % 11 < 5 or x == y) for y in range(21) "
            "for x in range(45)])");
    const std::string grey =
        png("grey.png", "im = Image.new('L', (9, 2), 255)\nim.putpixel((3, 1), 0)");
    // The source PNG is decoded the same way as the results, so both sides are RGB triples and
    // black or white polarity is compared too.
    const peer::Pixels expected = peer::pillowDecode(bilevel, peer::PillowWant::Rgb);
    ASSERT_TRUE(expected.Ok) << expected.Error;
    for (const char* format : {"ccitt", "g3", "g3-2d", "g4"}) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::string(format) + (reversed ? " --reverse-bits" : ""));
            const std::string out = scratch.path(std::string(format) + ".tif");
            std::vector<std::string> args = {"convert", bilevel, out, "--format", format};
            if (reversed) args.push_back("--reverse-bits");
            RunResult run = runTiffkit(args);
            ASSERT_EQ(run.Status, 0) << run.Err;
            peer::Pixels theirs = peer::pillowDecode(out, peer::PillowWant::Rgb);
            ASSERT_TRUE(theirs.Ok) << theirs.Error;
            EXPECT_EQ(theirs.Values, expected.Values);
            // And back to PNG through the filter.
            const std::string back = scratch.path(std::string(format) + ".png");
            // No option tells the tool about the bit order, so for a file written with
            // --reverse-bits it has to learn that from the file itself.
            run = runTiffkit({"convert", out, back});
            ASSERT_EQ(run.Status, 0) << run.Err;
            peer::Pixels ours = peer::pillowDecode(back, peer::PillowWant::Rgb);
            EXPECT_EQ(ours.Values, expected.Values);
        }
        const std::string fromGrey = scratch.path(std::string(format) + "_grey.tif");
        RunResult run = runTiffkit({"convert", grey, fromGrey, "--format", format});
        ASSERT_EQ(run.Status, 0) << run.Err;
        peer::Pixels pixels = peer::pillowDecode(fromGrey, peer::PillowWant::Rgb);
        ASSERT_TRUE(pixels.Ok) << pixels.Error;
        // Nine by two pixels with three samples each.
        ASSERT_EQ(pixels.Values.size(), 54u);
        // The black pixel at (3, 1) is number 1 * 9 + 3 = 12, so samples 36 to 38 must be 0 and
        // the rest 255.
        for (size_t i = 0; i < pixels.Values.size(); ++i)
            EXPECT_EQ(pixels.Values[i], i / 3 == 12 ? 0 : 255) << i;
        // Fax coding holds one bit per pixel, so asking for 8 bits must fail rather than be
        // ignored.
        run = runTiffkit({"convert", grey, fromGrey, "--format", format, "--bits", "8"});
        EXPECT_EQ(run.Status, 1);
    }
}

TEST_F(TiffkitSave, TextTagsAndResolutionAreStored) {
    std::string in = png("rgb.png", RGB_PNG);
    std::string out = scratch.path("tags.tif");
    // Both spellings of --set are used, as two arguments and joined by an equals sign; in the
    // joined form only the first equals sign belongs to the option.
    RunResult run = runTiffkit({"convert", in, out, "--dpi", "300", "--set", "Artist=A. Person",
                                "--set", "Software=tiffkit", "--set=PageName=cover"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The numbers are the TIFF tags Artist, Software, PageName, XResolution and YResolution. A
    // missing tag would print as None, and the single --dpi must fill both resolutions.
    peer::RunResult tags = peer::runPython(
        "from PIL import Image\nimport sys\nim = Image.open(sys.argv[1])\n"
        "t = im.tag_v2\nprint(t.get(315), t.get(305), t.get(285), t.get(282), t.get(283))",
        {out});
    ASSERT_TRUE(tags.ok()) << tags.Err;
    EXPECT_EQ(tags.Out, "A. Person tiffkit cover 300.0 300.0\n");
}

TEST_F(TiffkitSave, PagesAreAppendedInsertedAndReplaced) {
    // The width serves as the page's identity, so the final list of widths shows both which pages
    // exist and their order.
    auto sized = [&](const std::string& name, int width) {
        return png(name, "im = Image.new('L', (" + std::to_string(width) + ", 2), 90)");
    };
    std::string doc = scratch.path("doc.tif");
    ASSERT_EQ(runTiffkit({"convert", sized("a.png", 1), doc}).Status, 0);
    ASSERT_EQ(runTiffkit({"convert", sized("b.png", 2), doc, "--append"}).Status, 0);
    ASSERT_EQ(runTiffkit({"convert", sized("c.png", 3), doc, "--append"}).Status, 0);
    // Page numbers count from 1 and the new page goes before the one named: widths 1 2 3 become 4
    // 1 2 3.
    ASSERT_EQ(runTiffkit({"convert", sized("d.png", 4), doc, "--insert", "1"}).Status, 0);
    // The number refers to the order after the insertion, so page 3 is the one of width 2, and 4 1
    // 2 3 becomes 4 1 5 3.
    ASSERT_EQ(runTiffkit({"convert", sized("e.png", 5), doc, "--replace", "3"}).Status, 0);
    peer::RunResult widths = peer::runPython(
        "from PIL import Image, ImageSequence\nimport sys\n"
        "print(' '.join(str(p.size[0]) for p in ImageSequence.Iterator(Image.open(sys.argv[1]))))",
        {doc});
    ASSERT_TRUE(widths.ok()) << widths.Err;
    EXPECT_EQ(widths.Out, "4 1 5 3\n");
}

// A TIFF page saved again: the page chosen with --page, turned upright by the
// load, is what the new file holds.
TEST_F(TiffkitSave, TiffPagesAreCopied) {
    Page first;
    first.Width = 2;
    first.Height = 1;
    first.Data = {1, 2};
    Page second;
    second.Width = 3;
    second.Height = 2;
    second.Orientation = 4;  // stored bottom row first
    second.Data = {10, 20, 30, 40, 50, 60};
    std::string in = scratch.path("in.tif");
    writeFile(in, buildTiff({first, second}));
    std::string out = scratch.path("out.tif");
    RunResult run = runTiffkit({"convert", in, out, "--page", "2", "--grey", "--format", "lzw"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    // The stored rows are 10 20 30 and 40 50 60; turned upright, the second comes first. Samples 1
    // and 2 would mean that --page was ignored.
    EXPECT_EQ(pillowData(out), "L [40, 50, 60, 10, 20, 30]\n");
}

TEST_F(TiffkitSave, PnmPicturesAreRead) {
    struct Case {
        const char* Name;
        std::string Bytes;
        peer::PillowWant Want;
        std::vector<int32_t> Expected;
    };
    // The pgm case has a maximum of 15, so 5 must be scaled to 5 * 255 / 15 = 85. In the pbm case
    // 0xa0 starts with the bits 1 0 1, and 1 means black, giving black, white, black.
    const std::vector<Case> cases = {
        {"ppm",
         std::string("P6\n# comment\n2 1\n255\n") + "\x01\x02\x03\xfa\xfb\xfc",
         peer::PillowWant::Rgb,
         {1, 2, 3, 250, 251, 252}},
        {"pgm",
         std::string("P2\n3 1\n15\n0 15 5\n"),
         peer::PillowWant::Rgb,
         {0, 0, 0, 255, 255, 255, 85, 85, 85}},
        {"pbm",
         std::string("P4\n3 1\n") + "\xa0",
         peer::PillowWant::Rgb,
         {0, 0, 0, 255, 255, 255, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string in = scratch.path(std::string("in.") + c.Name);
        writeFile(in, std::vector<uint8_t>(c.Bytes.begin(), c.Bytes.end()));
        std::string out = scratch.path("out.tif");
        RunResult run = runTiffkit({"convert", in, out});
        ASSERT_EQ(run.Status, 0) << run.Err;
        peer::Pixels pixels = peer::pillowDecode(out, c.Want);
        ASSERT_TRUE(pixels.Ok) << pixels.Error;
        EXPECT_EQ(pixels.Values, c.Expected);
    }
    std::string pam = scratch.path("in.pam");
    // The first sample, 0x0a, is itself a newline. A reader that skips more than the one newline
    // after ENDHDR would lose it and shift the remaining samples.
    std::string header =
        "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
        "\x0a\x14\x1e\x28";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    writeFile(pam, bytes);
    RunResult fromPam = runTiffkit({"convert", pam, scratch.path("pam.tif")});
    ASSERT_EQ(fromPam.Status, 0) << fromPam.Err;
    EXPECT_EQ(pillowData(scratch.path("pam.tif")), "RGBA [(10, 20, 30, 40)]\n");

    std::string broken = scratch.path("short.ppm");
    // The header promises 4 by 4 pixels of three bytes, 48 in all, but only two follow.
    writeFile(broken, {'P', '6', '\n', '4', ' ', '4', '\n', '2', '5', '5', '\n', 1, 2});
    RunResult run = runTiffkit({"convert", broken, scratch.path("x.tif")});
    EXPECT_EQ(run.Status, 1);
    // The whole message is compared, so the input path, the reason and the closing newline are all
    // fixed by this test.
    EXPECT_EQ(run.Err, broken + ": not a readable PNM file: pixel data ends early\n");
}

}  // namespace
