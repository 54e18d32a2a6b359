// tiffkit on whole documents: info on several files, tags beside tiffinfo,
// set, split, merge, pages and convert --all-pages, with peers reading what
// the tool writes.
#include <gtest/gtest.h>

#include <sstream>

#include "tool_fixture.h"

using namespace tooltest;

namespace {

// Samples climb by 7 from `seed` and wrap at 256. As 7 shares no factor with 256, the first 256
// samples of a page all differ and a shifted pixel shows: greyPage(7, 3, 9) holds 9, 16, 23 and so
// on up to 149.
Page greyPage(uint32_t width, uint32_t height, uint8_t seed) {
    Page page;
    page.Width = width;
    page.Height = height;
    for (uint32_t i = 0; i < width * height; ++i) page.Data.push_back(uint8_t(seed + i * 7));
    return page;
}

// Each channel has its own slope, so swapped channels or pixels change the result: pixel 0 is (0,
// 255, 40) and pixel 1 is (11, 250, 43). The 300 dpi differs from the 72 dpi that `info` shows for
// palettePage, so a lost resolution is noticed.
Page rgbPage(uint32_t width, uint32_t height) {
    Page page;
    page.Width = width;
    page.Height = height;
    page.SamplesPerPixel = 3;
    page.Photometric = 2;
    page.Resolution = 300;
    for (uint32_t i = 0; i < width * height; ++i)
        for (uint8_t c : {uint8_t(i * 11), uint8_t(255 - i * 5), uint8_t(i * 3 + 40)})
            page.Data.push_back(c);
    return page;
}

Page palettePage() {
    Page page;
    page.Width = 3;
    page.Height = 2;
    page.BitsPerSample = 2;
    page.Photometric = 3;
    page.Data = {0x1b, 0xe4};  // indices 0 1 2 / 3 2 1, rows padded to a byte
    // A TIFF ColorMap holds all reds, then all greens, then all blues, here 4 of each for 2-bit
    // indices. Index 0 is thus black, 1 red, 2 cyan and 3 mid grey. The data bytes unpack to 0 1 2
    // 3 and 3 2 1 0, where the last index of each row is padding beyond the width of 3.
    for (uint16_t level : {0x0000, 0xff00, 0x0000, 0x8000, 0x0000, 0x0000, 0xff00, 0x8000, 0x0000,
                           0x0000, 0xff00, 0x8000})
        page.ColorMap.push_back(level);
    return page;
}

std::string joinArgs(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args) text += a + " ";
    return text;
}

// A newline ends a line and does not start another, so text of two finished lines gives two
// entries and empty text gives none. The tests rely on this when they count output lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The line of `tiffkit tags` output that starts with `name`, or "".
std::string tagLine(const std::string& out, const std::string& name) {
    // The name must be followed by " (" or ":", so a tag whose name merely begins with `name` does
    // not match. The first match wins, and callers use the empty result to check that a tag is
    // absent.
    for (const std::string& line : lines(out))
        if (line.rfind(name + " (", 0) == 0 || line.rfind(name + ":", 0) == 0) return line;
    return "";
}

// A command tiffkit must refuse: its exit status and words of its message.
struct Refusal {
    std::vector<std::string> Args;
    int Status;
    std::string Words;
};

// Both checks are non-fatal, so a loop over several refusals reports each one that fails. In the
// tables below, status 2 goes with a command line that is wrong in itself and 1 with a request the
// file cannot meet.
void expectRefused(const Refusal& r) {
    RunResult run = runTiffkit(r.Args);
    EXPECT_EQ(run.Status, r.Status) << joinArgs(r.Args);
    EXPECT_NE(run.Err.find(r.Words), std::string::npos) << joinArgs(r.Args) << run.Err;
}

// googletest builds a new fixture object for each test, so `scratch` starts afresh and names such
// as doc.tif can be reused. `make` needs no peer, but `document` runs tiffcp, so a test that calls
// it must first require that tool.
class TiffkitDocuments : public ::testing::Test {
  protected:
    std::string make(const std::string& name, const std::vector<Page>& pages) {
        std::string path = scratch.path(name);
        writeFile(path, buildTiff(pages));
        return path;
    }
    // Runs tiffkit and expects exit status 0.
    RunResult ok(const std::vector<std::string>& args) {
        RunResult run = runTiffkit(args);
        EXPECT_EQ(run.Status, 0) << joinArgs(args) << "\n" << run.Err;
        return run;
    }
    // A peer-made document: LZW RGB at 300 dpi with an Artist, PackBits
    // grey, Group 4 bilevel and a palette page, joined by tiffcp.
    std::string document() {
        std::string rgb = scratch.path("rgb.tif"), grey = scratch.path("grey.tif"),
                    fax = scratch.path("fax.tif"), doc = scratch.path("doc.tif");
        writeFile(rgb, buildTiff({rgbPage(6, 5)}));
        writeFile(grey, buildTiff({greyPage(7, 3, 9)}));
        // Four rows of 16 one-bit pixels take two bytes each, which makes the 8 bytes of data.
        // Group 4 coding takes only bilevel pages, so of the four pages this is the one that can
        // go through tiffcp with g4.
        writeFile(fax, buildTiff({[] {
                      Page page;
                      page.Width = 16;
                      page.Height = 4;
                      page.BitsPerSample = 1;
                      page.Photometric = 0;
                      page.Data = {0xf0, 0x0f, 0xaa, 0x55, 0xff, 0x00, 0x81, 0x7e};
                      return page;
                  }()}));
        std::string palette = make("palette.tif", {palettePage()});
        EXPECT_TRUE(peer::runTool("tiffcp", {"-c", "lzw", rgb, scratch.path("rgb-lzw.tif")}).ok());
        EXPECT_TRUE(
            peer::runTool("tiffcp", {"-c", "packbits", grey, scratch.path("grey-pb.tif")}).ok());
        EXPECT_TRUE(peer::runTool("tiffcp", {"-c", "g4", fax, scratch.path("fax-g4.tif")}).ok());
        // Without -c tiffcp keeps the compression of each input, so the joined file mixes LZW,
        // PackBits, Group 4 and uncompressed pages, in this order. The tags are set after the
        // join, on the finished file, and show up on page 1.
        EXPECT_TRUE(
            peer::runTool("tiffcp", {scratch.path("rgb-lzw.tif"), scratch.path("grey-pb.tif"),
                                     scratch.path("fax-g4.tif"), palette, doc})
                .ok());
        ok({"set", doc, "Artist=Ann Example", "ImageDescription=first page"});
        return doc;
    }
    ScratchDir scratch;
};

TEST_F(TiffkitDocuments, InfoListsEveryPageOfEveryFileInPlainWords) {
    Page noDpi = greyPage(4, 2, 1);
    noDpi.Resolution = 0;
    std::string one = make("one.tif", {rgbPage(5, 4), noDpi, palettePage()});
    std::string packed = scratch.path("packed.tif");
    ok({"convert", make("grey.tif", {noDpi}), packed, "--all-pages", "--format", "packbits"});
    std::string missing = scratch.path("missing.tif");

    // The missing file stands between two good ones, so the output shows that the tool goes on
    // after an error and still exits with 1 at the end.
    RunResult run = runTiffkit({"info", one, missing, packed});
    EXPECT_EQ(run.Status, 1);  // the missing file is reported, the others still described
    EXPECT_EQ(run.Err, missing + ": cannot open: No such file or directory\n");
    EXPECT_EQ(run.Out, one +
                           ": 3 pages\n"
                           "  page 1: 5 x 4, 24-bit RGB, none, 300 x 300 dpi, stripped\n"
                           "  page 2: 4 x 2, 8-bit grey, none, no resolution stored, stripped\n"
                           "  page 3: 3 x 2, 2-bit palette, none, 72 x 72 dpi, stripped\n" +
                           packed + ": 1 page\n" +
                           "  page 1: 4 x 2, 8-bit grey, PackBits (Run Length), no resolution "
                           "stored, stripped\n");

    RunResult detail = ok({"info", one, "--page", "3"});
    EXPECT_NE(detail.Out.find("Colour order:    palette\n"), std::string::npos) << detail.Out;
    EXPECT_NE(ok({"info", one, "--page", "2"}).Out.find("Resolution:      no resolution stored"),
              std::string::npos);

    // The text checks above need no peer, so a machine without python3 still runs them and leaves
    // out just the JSON part.
    if (!peer::usable({"python3"})) return;
    RunResult json = ok({"info", "--json", one, packed});
    std::string path = scratch.path("info.json");
    writeFile(path, std::vector<uint8_t>(json.Out.begin(), json.Out.end()));
    // The script parses each output line on its own, which holds the tool to one complete JSON
    // object per file. JSON calls the compression "Run Length" where the plain text says "PackBits
    // (Run Length)".
    RunResult checked = peer::runPython(
        "import json,sys\n"
        "for line in open(sys.argv[1]):\n"
        "  d=json.loads(line)\n"
        "  print(d['File'].split('/')[-1], d['TotalPages'], d['CompressionName'],\n"
        "        [(p['PageNumber'], p['Colours'], p['CompressionName']) for p in d['Pages']])\n",
        {path});
    ASSERT_EQ(checked.Status, 0) << checked.Err;
    EXPECT_EQ(checked.Out,
              "one.tif 3 none [(1, 'RGB', 'none'), (2, 'grey', 'none'), (3, 'palette', 'none')]\n"
              "packed.tif 1 Run Length [(1, 'grey', 'Run Length')]\n");
}

TEST_F(TiffkitDocuments, TagsAgreeWithTiffinfoAndListExifFields) {
    PEER_REQUIRE("tiffcp", "tiffinfo");
    std::string doc = document();
    const std::vector<peer::TiffInfoPage> peers = peer::tiffInfo(doc);
    ASSERT_EQ(peers.size(), 4u);
    for (int32_t page = 1; page <= 4; ++page) {
        SCOPED_TRACE(page);
        const peer::TiffInfoPage& want = peers[size_t(page) - 1];
        RunResult run = ok({"tags", doc, "--page", std::to_string(page)});
        // Returns what follows the first ": " of the tag's line. The tag has to be listed: for an
        // absent one the line is empty, the wrapped offset comes to 1 and substr throws. ColorMap,
        // which not every page has, is therefore checked through tagLine.
        auto value = [&](const std::string& name) {
            const std::string line = tagLine(run.Out, name);
            return line.substr(line.find(": ") + 2);
        };
        EXPECT_EQ(value("ImageWidth"), std::to_string(want.Width));
        EXPECT_EQ(value("ImageLength"), std::to_string(want.Height));
        EXPECT_EQ(value("Compression"), std::to_string(want.Compression));
        EXPECT_EQ(value("PhotometricInterpretation"), std::to_string(want.Photometric));
        EXPECT_EQ(value("SamplesPerPixel"), std::to_string(want.SamplesPerPixel));
        EXPECT_EQ(tagLine(run.Out, "ColorMap").empty(), !want.HasColorMap);
        // A page with several samples lists a depth for each, while the peer reports a single
        // number, so only the leading characters are compared. For the RGB page that is the first
        // "8".
        EXPECT_EQ(value("BitsPerSample").substr(0, std::to_string(want.BitsPerSample).size()),
                  std::to_string(want.BitsPerSample));
    }
    RunResult first = ok({"tags", doc});
    // The count of an ASCII tag includes the closing NUL: "Ann Example" has 11 characters, so 12
    // is shown.
    EXPECT_EQ(tagLine(first.Out, "Artist"), "Artist (315) ASCII (2) 12: \"Ann Example\"");
    EXPECT_EQ(tagLine(first.Out, "XResolution"), "XResolution (282) RATIONAL (5) 1: 300/1");
    EXPECT_NE(peer::runTool("tiffinfo", {doc}).Out.find("Artist: Ann Example"), std::string::npos);

    // EXIF fields come by name, after the page's own tags.
    std::string exif = scratch.path("exif.tif");
    ok({"convert", make("plain.tif", {rgbPage(4, 4)}), exif, "--format", "exif", "--set",
        "ExposureTime=1/125", "--set", "GPSLatitudeRef=N"});
    RunResult fields = ok({"tags", exif, "--json"});
    EXPECT_NE(fields.Out.find("\"Name\": \"ExifIFD\""), std::string::npos) << fields.Out;
    EXPECT_NE(fields.Out.find("\"ExposureTime\": \"1/125"), std::string::npos) << fields.Out;
    EXPECT_NE(fields.Out.find("\"GPSLatitudeRef\": \"N\""), std::string::npos) << fields.Out;
}

TEST_F(TiffkitDocuments, SetChangesTextTagsOfOnePageOnly) {
    PEER_REQUIRE("tiffinfo", "python3");
    std::string doc = make("doc.tif", {greyPage(5, 3, 1), rgbPage(4, 4), greyPage(2, 2, 7)});
    std::vector<peer::Pixels> before = peer::pillowDecode({{doc, 1, peer::PillowWant::Values},
                                                           {doc, 2, peer::PillowWant::Values},
                                                           {doc, 3, peer::PillowWant::Values}});
    // The names differ in case from Artist and DateTime, so this also shows that `set` matches
    // names without regard to case. The counts below include the NUL: 3 for "Bo" and 20 for the 19
    // characters of the date.
    ok({"set", doc, "--page", "2", "artist=Bo", "DATETIME=2026:12:23 17:05:00"});
    RunResult second = ok({"tags", doc, "--page", "2"});
    EXPECT_EQ(tagLine(second.Out, "Artist"), "Artist (315) ASCII (2) 3: \"Bo\"");
    EXPECT_EQ(tagLine(second.Out, "DateTime"),
              "DateTime (306) ASCII (2) 20: \"2026:12:23 17:05:00\"");
    EXPECT_EQ(tagLine(second.Out, "XResolution"), "XResolution (282) RATIONAL (5) 1: 300/1");
    for (const char* page : {"1", "3"})
        EXPECT_EQ(tagLine(ok({"tags", doc, "--page", page}).Out, "Artist"), "") << page;
    std::vector<peer::Pixels> after = peer::pillowDecode({{doc, 1, peer::PillowWant::Values},
                                                          {doc, 2, peer::PillowWant::Values},
                                                          {doc, 3, peer::PillowWant::Values}});
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(after[k].Ok) << after[k].Error;
        EXPECT_EQ(after[k].Values, before[k].Values) << k;
    }
    // An empty value takes the tag away.
    ok({"set", doc, "--page", "2", "Artist="});
    EXPECT_EQ(tagLine(ok({"tags", doc, "--page", "2"}).Out, "Artist"), "");

    // Refusals leave the file as it was.
    const std::vector<uint8_t> bytes = readFile(doc);
    const Refusal refusals[] = {
        {{"set", doc, "DateTime=2026-12-23 17:05"}, 2, "YYYY:MM:DD HH:MM:SS"},
        {{"set", doc, "DateTime=2026:13:23 17:05:00"}, 2, "YYYY:MM:DD HH:MM:SS"},
        {{"set", doc, "Colour=red"}, 2, "text tag"},
        {{"set", doc}, 2, "TAG=VALUE"},
        {{"set", doc, "--page", "4", "Artist=x"}, 1, "has 3 pages, no page 4"},
    };
    for (const Refusal& r : refusals) expectRefused(r);
    EXPECT_EQ(readFile(doc), bytes);
}

TEST_F(TiffkitDocuments, SplitThenMergeGivesBackTheDocument) {
    PEER_REQUIRE("tiffcp", "tiffinfo", "python3", "convert");
    std::string doc = document();
    ok({"split", doc, scratch.path("part")});
    std::vector<std::string> parts;
    for (int k = 1; k <= 4; ++k)
        parts.push_back(scratch.path("part-" + std::to_string(k) + ".tif"));
    std::string merged = scratch.path("merged.tif");
    std::vector<std::string> args = {"merge", merged};
    args.insert(args.end(), parts.begin(), parts.end());
    ok(args);

    const std::vector<peer::TiffInfoPage> want = peer::tiffInfo(doc);
    const std::vector<peer::TiffInfoPage> got = peer::tiffInfo(merged);
    ASSERT_EQ(got.size(), 4u);
    // Jobs go in threes so that one decode covers everything: for index k, 3k is the original
    // page, 3k + 1 the merged page and 3k + 2 the split file, which has one page. Decoding to RGB
    // gives grey, bilevel and palette pages a common form.
    std::vector<peer::PillowJob> jobs;
    for (int32_t page = 1; page <= 4; ++page) {
        jobs.push_back({doc, page, peer::PillowWant::Rgb});
        jobs.push_back({merged, page, peer::PillowWant::Rgb});
        jobs.push_back({parts[size_t(page) - 1], 1, peer::PillowWant::Rgb});
    }
    const std::vector<peer::Pixels> pixels = peer::pillowDecode(jobs);
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k + 1);
        EXPECT_EQ(got[k].Compression, want[k].Compression);
        EXPECT_EQ(got[k].Width, want[k].Width);
        EXPECT_EQ(got[k].BitsPerSample, want[k].BitsPerSample);
        EXPECT_EQ(got[k].HasColorMap, want[k].HasColorMap);
        ASSERT_TRUE(pixels[3 * k].Ok && pixels[3 * k + 1].Ok && pixels[3 * k + 2].Ok)
            << pixels[3 * k + 1].Error << pixels[3 * k + 2].Error;
        EXPECT_EQ(pixels[3 * k + 1].Values, pixels[3 * k].Values);
        EXPECT_EQ(pixels[3 * k + 2].Values, pixels[3 * k].Values);
        const std::string page = std::to_string(k + 1);
        RunResult a = ok({"tags", doc, "--page", page}), b = ok({"tags", merged, "--page", page});
        // Whole lines are compared, type and count included. A tag missing from both files gives
        // two empty strings and passes, while one missing from just the merged file fails.
        for (const char* tag : {"XResolution", "YResolution", "ResolutionUnit", "Artist",
                                "ImageDescription", "Orientation"})
            EXPECT_EQ(tagLine(b.Out, tag), tagLine(a.Out, tag)) << tag;
    }
    // ImageMagick reads the merged document too.
    RunResult identify = peer::runTool("convert", {merged, "-format", "%w,", "info:"});
    // The format prints one width per page, so this string also proves the page count and order:
    // 6, 7, 16 and 3 pixels wide.
    EXPECT_EQ(identify.Out, "6,7,16,3,") << identify.Err;
}

TEST_F(TiffkitDocuments, PagesKeepDeleteAndReorder) {
    PEER_REQUIRE("python3");
    // Page k is k pixels wide and its first sample is 10 * k, so either value tells which source
    // page ended up where.
    std::string doc = make("doc.tif", {greyPage(1, 1, 10), greyPage(2, 1, 20), greyPage(3, 1, 30),
                                       greyPage(4, 1, 40)});
    struct Case {
        std::vector<std::string> Options;
        std::vector<int32_t> Widths;  // page k of doc is k pixels wide
    } cases[] = {
        {{"--keep", "1,3-4"}, {1, 3, 4}},  {{"--delete", "2"}, {1, 3, 4}}, {{"--delete=1-3"}, {4}},
        {{"--order", "4,1,2"}, {4, 1, 2}}, {{"--order", "3,3"}, {3, 3}},
    };
    for (const Case& c : cases) {
        // Each case runs twice, once into another file and once with --in-place on a copy of doc.
        // The copy is made anew each time because the case before changed it, and doc itself stays
        // untouched for the byte check at the end.
        for (bool inPlace : {false, true}) {
            std::string target = scratch.path(inPlace ? "inplace.tif" : "out.tif");
            if (inPlace) writeFile(target, readFile(doc));
            std::vector<std::string> args = {"pages", inPlace ? target : doc};
            args.push_back(inPlace ? "--in-place" : target);
            args.insert(args.end(), c.Options.begin(), c.Options.end());
            SCOPED_TRACE(joinArgs(args));
            ok(args);
            std::vector<peer::PillowJob> jobs;
            for (size_t k = 0; k < c.Widths.size(); ++k)
                jobs.push_back({target, int32_t(k + 1), peer::PillowWant::Values});
            const std::vector<peer::Pixels> pages = peer::pillowDecode(jobs);
            for (size_t k = 0; k < c.Widths.size(); ++k) {
                ASSERT_TRUE(pages[k].Ok) << pages[k].Error;
                EXPECT_EQ(pages[k].Width, c.Widths[k]);
                EXPECT_EQ(pages[k].at(0, 0), 10 * c.Widths[k]);
            }
            RunResult info = ok({"info", target});
            // `info` prints a heading and one line per page, so keeping pages 1, 3 and 4 must give
            // 4 lines. This catches extra pages, which the decoding loop would not ask for.
            EXPECT_EQ(lines(info.Out).size(), c.Widths.size() + 1) << info.Out;
        }
    }
    const std::vector<uint8_t> bytes = readFile(doc);
    const Refusal refusals[] = {
        {{"pages", doc, scratch.path("x.tif"), "--keep", "2,9"}, 1, "has 4 pages, no page 9"},
        {{"pages", doc, scratch.path("x.tif"), "--delete", "1-4"}, 1, "no page would be left"},
        {{"pages", doc, scratch.path("x.tif"), "--keep", "2-"}, 2, "page list"},
        {{"pages", doc, scratch.path("x.tif")}, 2, "--keep"},
        {{"pages", doc, doc, "--keep", "1"}, 1, "is the input file"},
        {{"pages", doc, "--in-place", "--keep", "1", "--order", "1"}, 2, "one of"},
    };
    for (const Refusal& r : refusals) {
        expectRefused(r);
        EXPECT_FALSE(testfiles::exists(scratch.path("x.tif"))) << joinArgs(r.Args);
    }
    EXPECT_EQ(readFile(doc), bytes);
}

TEST_F(TiffkitDocuments, AllPagesRecompressesAndGoesOnPastABadPage) {
    PEER_REQUIRE("tiffinfo", "python3");
    Page deflate = greyPage(4, 4, 3);
    deflate.Compression = 8;  // not read by the filter
    std::string doc = make("doc.tif", {rgbPage(5, 4), deflate, greyPage(3, 2, 50), palettePage()});
    std::string out = scratch.path("out.tif");
    RunResult run = runTiffkit({"convert", doc, out, "--all-pages", "--format", "lzw"});
    // A page that cannot be read gives exit status 1 and one message, yet the other pages are
    // still written to the output.
    EXPECT_EQ(run.Status, 1);
    ASSERT_EQ(lines(run.Err).size(), 1u) << run.Err;
    EXPECT_EQ(run.Err, doc + ": page 2 uses Deflate compression, which tiffkit does not read\n");

    const std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(out);
    ASSERT_EQ(pages.size(), 3u);
    for (const peer::TiffInfoPage& page : pages) EXPECT_EQ(page.Compression, 5);
    // Jobs go in pairs of source and output, and the loop below steps by two to compare them.
    // Source page 2 was left out, so source pages 3 and 4 are output pages 2 and 3.
    const std::vector<peer::Pixels> pixels = peer::pillowDecode({{doc, 1, peer::PillowWant::Rgb},
                                                                 {out, 1, peer::PillowWant::Rgb},
                                                                 {doc, 3, peer::PillowWant::Rgb},
                                                                 {out, 2, peer::PillowWant::Rgb},
                                                                 {doc, 4, peer::PillowWant::Rgb},
                                                                 {out, 3, peer::PillowWant::Rgb}});
    for (size_t k = 0; k < pixels.size(); k += 2) {
        ASSERT_TRUE(pixels[k + 1].Ok) << pixels[k + 1].Error;
        EXPECT_EQ(pixels[k + 1].Values, pixels[k].Values) << k;
    }

    // Without --format each page keeps its compression; a YCbCr page is
    // written as RGB with one warning line.
    std::string ycc = scratch.path("ycc.tif");
    ok({"convert", make("rgb.tif", {rgbPage(4, 4)}), ycc, "--format", "packbits-ycbcr"});
    RunResult kept = runTiffkit({"convert", ycc, out, "--all-pages"});
    EXPECT_EQ(kept.Status, 0) << kept.Err;
    EXPECT_EQ(kept.Err, ycc + ": warning: page 1: YCbCr colours are written as RGB\n");
    const std::vector<peer::TiffInfoPage> copied = peer::tiffInfo(out);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0].Compression, 32773);
    EXPECT_EQ(copied[0].Photometric, 2);
}

}  // namespace
