// The codec against libtiff and Pillow: pages libtiff's tools code decode to
// the same pixels, and strips faxEncode writes decode exactly in the peers.
#include <gtest/gtest.h>

#include "../support/peer_tools.h"
#include "fax_fixture.h"

using namespace faxtest;

namespace {

// Built once and shared by the tests, which copy it before changing anything. The width of 1003
// leaves 5 padding bits at the end of each packed row.
const Page& samplePage() {
    static const Page page = textPage(1003, 420, 11);
    return page;
}

// On false the calling test returns early and so counts as passed; the printed line is the only
// sign that nothing was compared.
bool needTools(const std::vector<std::string>& tools) {
    std::string missing;
    if (peer::haveTools(tools, &missing)) return true;
    std::cout << "skipped: " << missing << " is not installed\n";
    return false;
}

// The page libtiff's tiffcp makes of an uncompressed copy of `page` with `args`.
TiffPage tiffcpPage(const Page& page, const std::vector<std::string>& args,
                    std::string* path = nullptr) {
    const std::string source = testfiles::uniquePath("plain", ".tif");
    const std::string coded = testfiles::uniquePath("coded", ".tif");
    if (path) *path = coded;
    testfiles::writeFile(source, writeTiff(page.Width, page.Height, 1, 0, 1, packRows(page)));
    std::vector<std::string> argv = args;
    argv.push_back(source);
    argv.push_back(coded);
    const peer::RunResult run = peer::runTool("tiffcp", argv);
    EXPECT_TRUE(run.ok()) << run.Err;
    return readTiff(testfiles::readFile(coded));
}

// Lets tiffcp undo the coding and rebuilds the page from its output. The options put the whole
// page in a single strip with the first pixel in the highest bit, since only Strips[0] is read and
// unpackRows expects that bit order.
Page uncompressedByLibtiff(const std::string& path) {
    const std::string plain = testfiles::uniquePath("back", ".tif");
    const peer::RunResult run =
        peer::runTool("tiffcp", {"-c", "none", "-f", "msb2lsb", "-r", "100000", path, plain});
    EXPECT_TRUE(run.ok()) << run.Err;
    const TiffPage back = readTiff(testfiles::readFile(plain));
    // An empty Page has no size, so it fails the callers' comparison with a real page instead of
    // reading a strip that is not there.
    if (back.Width == 0 || back.Strips.empty()) return Page{};
    const std::vector<uint8_t>& b = back.Bytes;
    const Strip s = back.Strips[0];
    std::vector<uint8_t> data(b.begin() + s.Offset, b.begin() + s.Offset + s.Count);
    Page page = unpackRows(data, back.Width, back.Height);
    // With Photometric 1 a 0 bit is black, the reverse of what a Page holds, so the pixels are
    // flipped.
    if (back.Photometric == 1)
        for (uint8_t& p : page.Pixels) p ^= 1;
    return page;
}

// Cutting the tail is enough because rows are stored from the top. A page with too few rows comes
// back unchanged and so still fails a comparison by its Height.
Page firstRows(Page page, int32_t rows) {
    if (page.Height > rows) {
        page.Height = rows;
        page.Pixels.resize(size_t(rows) * size_t(page.Width));
    }
    return page;
}

}  // namespace

// Each case has tiffcp code the sample page one way, then decodes the file and compares it with
// the original, so strips, tiles and both bit orders must lead to one and the same page.
TEST(FaxPeers, LibtiffCodedPagesDecodePixelExact) {
    if (!needTools({"tiffcp"})) return;
    const struct {
        std::vector<std::string> Args;
        int32_t Compression;
        uint32_t T4Bits;  // T4Options bits expected
        int32_t FillOrder;
    } cases[] = {
        {{"-c", "g3"}, 3, 0, 1},
        {{"-c", "g3:2d"}, 3, 1, 1},
        {{"-c", "g3:fill"}, 3, 4, 1},
        {{"-c", "g3:2d:fill"}, 3, 5, 1},
        {{"-c", "g4"}, 4, 0, 1},
        {{"-c", "g3", "-r", "37"}, 3, 0, 1},
        {{"-c", "g3:2d", "-r", "16"}, 3, 1, 1},
        {{"-c", "g4", "-r", "50"}, 4, 0, 1},
        {{"-c", "g4", "-f", "lsb2msb", "-r", "64"}, 4, 0, 2},
        {{"-c", "g3:2d", "-f", "lsb2msb"}, 3, 1, 2},
        {{"-c", "g4", "-t", "-w", "256", "-l", "128"}, 4, 0, 1},
        {{"-c", "g3:2d", "-t", "-w", "512", "-l", "64"}, 3, 1, 1},
    };
    const bool pillow = peer::havePillow();
    for (const auto& c : cases) {
        std::string path;
        const TiffPage coded = tiffcpPage(samplePage(), c.Args, &path);
        SCOPED_TRACE(testing::PrintToString(c.Args));
        // Confirms that tiffcp really produced the requested coding; otherwise a case could pass
        // without testing what it names. The mask 5 keeps the two-dimensional bit (1) and the fill
        // bit (4) of T4Options.
        ASSERT_EQ(coded.Compression, c.Compression);
        ASSERT_EQ(coded.T4Options & 5, c.T4Bits);
        ASSERT_EQ(coded.FillOrder, c.FillOrder);
        const DecodeRun run = decodeTiff(coded);
        ASSERT_EQ(run.Result, SUCCESS);
        EXPECT_TRUE(run.Decoded == samplePage());
        // Holds for tiles too: 1003 pixels in tiles 256 wide take four across, yet their pieces
        // must arrive as one joined row.
        for (int32_t times : run.Delivered) ASSERT_EQ(times, 1);
        // The same pixels as libtiff's own decode of the file (tiff2rgba keeps
        // FillOrder 2 in its output, which Pillow then refuses).
        if (!pillow || c.FillOrder != 1 || !peer::haveTools({"tiff2rgba"})) continue;
        const testfiles::ScratchDir scratch;
        const peer::Pixels rgba = peer::tiff2rgbaDecode(path, scratch.Dir);
        ASSERT_TRUE(rgba.Ok) << rgba.Error;
        ASSERT_EQ(rgba.Width, coded.Width);
        ASSERT_EQ(rgba.Height, coded.Height);
        // Mismatches are counted so that a bad page gives one failure instead of one per pixel. A
        // first channel of 0 has to coincide with a 1 in Decoded.
        int32_t wrong = 0;
        for (int32_t y = 0; y < rgba.Height; ++y)
            for (int32_t x = 0; x < rgba.Width; ++x)
                wrong += (rgba.at(x, y, 0) == 0) != (run.Decoded.at(x, y) == 1);
        EXPECT_EQ(wrong, 0);
    }
}

TEST(FaxPeers, NarrowTilesOfBusyRowsDecodePixelExact) {
    if (!needTools({"tiffcp"})) return;
    // A checkerboard in tiles 16 wide: each merged row of the page holds far
    // more changes than any one tile's coded bits could make.
    Page page;
    // That is 256 tiles across and 2 down. Each row has 4096 black or white runs of one pixel,
    // against 16 in a row of one tile.
    page.Width = 4096;
    page.Height = 32;
    for (int32_t y = 0; y < page.Height; ++y)
        for (int32_t x = 0; x < page.Width; ++x) page.Pixels.push_back(uint8_t((x + y) & 1));
    for (const char* coding : {"g4", "g3:2d"}) {
        SCOPED_TRACE(coding);
        const TiffPage coded = tiffcpPage(page, {"-c", coding, "-t", "-w", "16", "-l", "16"});
        const DecodeRun run = decodeTiff(coded);
        ASSERT_EQ(run.Result, SUCCESS);
        EXPECT_TRUE(run.Decoded == page);
    }
}

TEST(FaxPeers, BlackIsZeroPagesArriveInverted) {
    if (!needTools({"tiffcp"})) return;
    // Photometric 1: the coded "white" runs are black samples.
    TiffPage coded = tiffcpPage(samplePage(), {"-c", "g4"});
    // Changes only the parsed field, not the file bytes; decodeTiff takes the meaning of the
    // colours from the field and sets its swap flag.
    coded.Photometric = 1;
    const DecodeRun run = decodeTiff(coded);
    ASSERT_EQ(run.Result, SUCCESS);
    Page inverted = samplePage();
    for (uint8_t& p : inverted.Pixels) p ^= 1;
    EXPECT_TRUE(run.Decoded == inverted);
}

// Each mode runs once with plain input and once with both the bitmap inverted by its palette and
// the code bits reversed. All six files must decode to the same page, because faxEncode has to
// allow for the palette and the header declares the bit order.
TEST(FaxPeers, EncodedStripsDecodeExactlyInLibtiffAndPillow) {
    if (!needTools({"tiffcp"})) return;
    const bool pillow = peer::havePillow();
    const Page& page = samplePage();
    const struct {
        int32_t Mode;
        bool ZeroIsWhite;
        bool Reverse;
    } cases[] = {
        {FAX_MODE_G3_1D, true, false}, {FAX_MODE_G3_2D, true, false}, {FAX_MODE_G4, true, false},
        {FAX_MODE_G3_1D, false, true}, {FAX_MODE_G3_2D, false, true}, {FAX_MODE_G4, false, true},
    };
    std::vector<peer::PillowJob> jobs;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Mode << " zeroIsWhite " << c.ZeroIsWhite);
        std::vector<uint8_t> strip;
        ASSERT_EQ(encode(page, c.Mode, c.ZeroIsWhite, c.Reverse, &strip), SUCCESS);
        const std::string path = testfiles::uniquePath("ours", ".tif");
        // The header must describe the strip: T4Options 1 marks two-dimensional Group 3 and
        // FillOrder 2 the reversed bits, or the peers would misread a correct strip.
        testfiles::writeFile(path,
                             writeTiff(page.Width, page.Height, c.Mode == FAX_MODE_G4 ? 4 : 3,
                                       c.Mode == FAX_MODE_G3_2D ? 1 : 0, c.Reverse ? 2 : 1, strip));
        EXPECT_TRUE(uncompressedByLibtiff(path) == page);
        jobs.push_back({path, 1, peer::PillowWant::Values, false});
    }
    if (!pillow) return;
    const std::vector<peer::Pixels> decoded = peer::pillowDecode(jobs);
    for (const peer::Pixels& p : decoded) {
        ASSERT_TRUE(p.Ok) << p.Error;
        ASSERT_EQ(p.Width, page.Width);
        ASSERT_EQ(p.Height, page.Height);
        int32_t wrong = 0;
        for (int32_t y = 0; y < page.Height; ++y)
            for (int32_t x = 0; x < page.Width; ++x)
                wrong += (p.at(x, y) == 0) != (page.at(x, y) == 1);
        EXPECT_EQ(wrong, 0);
    }
}

// Runs both ways: raw strips from faxEncode go through fax2tiff, and its TIFF output is decoded by
// faxDecode. Args must agree with Mode and Reverse, with -M for the highest bit first and -L for
// the lowest.
TEST(FaxPeers, Fax2tiffReadsRawStripsInBothBitOrders) {
    if (!needTools({"fax2tiff", "tiffcp"})) return;
    const Page& page = samplePage();
    const struct {
        int32_t Mode;
        bool Reverse;
        std::vector<std::string> Args;
    } cases[] = {
        {FAX_MODE_G3_1D, false, {"-1", "-M"}},
        {FAX_MODE_G3_1D, true, {"-1", "-L"}},
        {FAX_MODE_G3_2D, false, {"-2", "-M"}},
        {FAX_MODE_G4, true, {"-4", "-L"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Args));
        std::vector<uint8_t> strip;
        ASSERT_EQ(encode(page, c.Mode, true, c.Reverse, &strip), SUCCESS);
        const std::string raw = testfiles::uniquePath("raw", ".g3");
        const std::string out = testfiles::uniquePath("fax2tiff", ".tif");
        testfiles::writeFile(raw, strip);
        std::vector<std::string> args = c.Args;
        // A raw strip has no header, so the width has to be given; the height is left for fax2tiff
        // to find.
        args.insert(args.end(), {"-X", std::to_string(page.Width), "-o", out, raw});
        const peer::RunResult run = peer::runTool("fax2tiff", args);
        ASSERT_TRUE(run.ok()) << run.Err;
        // fax2tiff reads the end-of-facsimile-block of a Group 4 strip as one
        // more row: only the page's own rows are compared.
        EXPECT_TRUE(firstRows(uncompressedByLibtiff(out), page.Height) == page);
        // And fax2tiff's own Group 3 output decodes here.
        const DecodeRun back = decodeTiff(readTiff(testfiles::readFile(out)));
        ASSERT_EQ(back.Result, SUCCESS);
        EXPECT_TRUE(firstRows(back.Decoded, page.Height) == page);
    }
}
