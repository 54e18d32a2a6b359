// tiffkit never loses or damages a file: an output naming the input is
// refused, a failed or interrupted write leaves the old file byte for byte
// (or no file), pages past the end are refused with the page count, and
// write failures name the system's reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "../../tools/tiffkit/tiffkit.h"
#include "../support/fault_sweep.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

std::string tiffkitPath() {
    return buildDir() + "/bin/tiffkit";
}

Page greyPage(uint32_t width, uint32_t height, uint8_t seed) {
    Page page;
    page.Width = width;
    page.Height = height;
    for (uint32_t i = 0; i < width * height; ++i) page.Data.push_back(uint8_t(i * 7 + seed));
    return page;
}

// The pages start at 0, 30, 60 and so on up to 150, so no two are alike and a page that moves can
// be told from the others. Each holds 45 samples.
std::vector<Page> sixPages() {
    std::vector<Page> pages;
    for (uint8_t k = 0; k < 6; ++k) pages.push_back(greyPage(9, 5, uint8_t(k * 30)));
    return pages;
}

// Bytes of noise, which no compression makes much smaller.
std::vector<uint8_t> noise(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = 12345;
    // A linear congruential generator modulo 2^32. The low bits of such a generator repeat
    // quickly, so the top byte is taken. The fixed start gives the same bytes on each run, and
    // therefore inputs of the same content and size.
    for (uint8_t& value : bytes) value = uint8_t((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

// A binary PPM of noise.
std::vector<uint8_t> ppm(uint32_t width, uint32_t height) {
    std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    std::vector<uint8_t> samples = noise(size_t(width) * height * 3);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

// Names of the files in a directory.
std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting is what lets tests compare the result with a
    // fixed list. A leftover temporary file shows up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
}

int32_t pageCount(const std::string& path) {
    RunResult info = runTiffkit({"info", path, "--json"});
    size_t at = info.Out.find("\"TotalPages\":");
    // 13 is the length of the search text, quotes and colon included, so stoi starts right after
    // the colon and stops at the first character that is no digit. A result of -1 means that
    // `info` printed no count.
    return at == std::string::npos ? -1 : std::stoi(info.Out.substr(at + 13));
}

TEST(TiffkitSafety, OutputNamingTheInputIsRefused) {
    ScratchDir dir;
    const std::string doc = dir.path("doc.tif");
    ASSERT_TRUE(writeFile(doc, buildTiff(sixPages())));
    std::filesystem::create_symlink("doc.tif", dir.path("link.tif"));
    std::filesystem::create_hard_link(doc, dir.path("hard.tif"));
    const std::vector<uint8_t> original = readFile(doc);
    // Each output reaches doc.tif by a different route: the same string, a path through the parent
    // folder, a symbolic link, a hard link and a "./" path. Comparing path strings would catch
    // just the first, and resolving links would still miss the hard link, so the check has to look
    // at the file itself.
    struct Case {
        std::string Output;
        std::vector<std::string> Extra;
    } cases[] = {
        {doc, {}},
        {dir.Dir + "/../" + std::filesystem::path(dir.Dir).filename().string() + "/doc.tif", {}},
        {dir.path("link.tif"), {}},
        {dir.path("hard.tif"), {"--page", "3"}},
        {dir.path("./doc.tif"), {"--format", "lzw"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", doc, c.Output};
        args.insert(args.end(), c.Extra.begin(), c.Extra.end());
        RunResult run = runTiffkit(args);
        EXPECT_EQ(run.Status, 1) << c.Output;
        EXPECT_NE(run.Err.find("is the input file"), std::string::npos) << run.Err;
        EXPECT_EQ(readFile(doc), original) << c.Output;
    }
    EXPECT_EQ(listing(dir.Dir), (std::vector<std::string>{"doc.tif", "hard.tif", "link.tif"}));

    // Placing a page into the input itself works: page 3 appended, then put
    // in place of page 1 through the link.
    RunResult append = runTiffkit({"convert", doc, doc, "--page", "3", "--append"});
    ASSERT_EQ(append.Status, 0) << append.Err;
    RunResult replace =
        runTiffkit({"convert", doc, dir.path("link.tif"), "--page", "2", "--replace", "1"});
    ASSERT_EQ(replace.Status, 0) << replace.Err;
    // Appending turns 6 pages into 7 and replacing leaves the count alone. The link has to remain
    // a link: putting a new file in its place would leave doc.tif without the replaced page.
    EXPECT_EQ(pageCount(doc), 7);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path("link.tif")));
    const std::string first = dir.path("first.pgm"), third = dir.path("third.pgm");
    const std::string seventh = dir.path("seventh.pgm"), second = dir.path("second.pgm");
    // Page 7 is the copy of page 3, and page 1 now holds page 2. Writing each as a PGM reduces the
    // comparison to the bytes of plain files, free of TIFF layout.
    for (auto [page, out] : {std::pair{"1", first}, {"2", second}, {"3", third}, {"7", seventh}})
        ASSERT_EQ(runTiffkit({"convert", doc, out, "--page", page}).Status, 0);
    EXPECT_EQ(readFile(seventh), readFile(third));
    EXPECT_EQ(readFile(first), readFile(second));
}

TEST(TiffkitSafety, PlacementPastTheLastPageIsRefusedWithTheCount) {
    ScratchDir dir;
    const std::string doc = dir.path("doc.tif"), pgm = dir.path("in.pgm");
    ASSERT_TRUE(writeFile(doc, buildTiff(sixPages())));
    ASSERT_TRUE(writeFile(pgm, {'P', '5', ' ', '2', ' ', '1', ' ', '2', '5', '5', '\n', 1, 2}));
    const std::vector<uint8_t> original = readFile(doc);
    // A replacement needs an existing page, so 1 to 6 are valid. An insertion may also go behind
    // the last page, so 7 is valid and 8 is not. Both upper limits are tested from each side.
    struct Case {
        std::vector<std::string> Placement;
        std::string Message;  // empty: accepted
    } cases[] = {
        {{"--replace", "7"}, "doc.tif: has 6 pages: --replace takes 1 to 6, not 7"},
        {{"--insert", "8"}, "doc.tif: has 6 pages: --insert takes 1 to 7 (or use --append), not 8"},
        {{"--replace", "6"}, ""},
        {{"--insert", "7"}, ""},
    };
    for (const Case& c : cases) {
        // Accepted cases change doc.tif, so it is put back before each one and the count of six
        // pages in the messages holds.
        ASSERT_TRUE(writeFile(doc, original));
        std::vector<std::string> args = {"convert", pgm, doc};
        args.insert(args.end(), c.Placement.begin(), c.Placement.end());
        RunResult run = runTiffkit(args);
        if (c.Message.empty()) {
            EXPECT_EQ(run.Status, 0) << run.Err;
            EXPECT_EQ(pageCount(doc), c.Placement[0] == "--insert" ? 7 : 6);
        } else {
            EXPECT_EQ(run.Status, 1);
            EXPECT_NE(run.Err.find(c.Message), std::string::npos) << run.Err;
            EXPECT_EQ(readFile(doc), original);
        }
    }
    RunResult missing = runTiffkit({"convert", pgm, dir.path("none.tif"), "--replace", "2"});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_NE(missing.Err.find("none.tif: does not exist"), std::string::npos) << missing.Err;
}

// Every kind of output, written with a file size limit too small for it:
// the write fails with the system's reason, and the old file stays byte for
// byte (or, with none before, no file is left).
TEST(TiffkitSafety, AFailedWriteLeavesTheOldFileOrNone) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/prlimit"));
    ScratchDir dir;
    const std::string input = dir.path("in.ppm"), noisy = dir.path("noisy.tif");
    ASSERT_TRUE(writeFile(input, ppm(120, 80)));
    Page page = greyPage(200, 150, 0);
    // Noise replaces the regular samples so that compression cannot bring the 30000 bytes below
    // the 6000-byte limit used later. The same goes for the 28800 sample bytes of the PPM.
    page.Data = noise(page.Data.size());
    ASSERT_TRUE(writeFile(noisy, buildTiff({page})));
    struct Case {
        std::string Output;
        std::vector<std::string> Extra;
        bool OldFile;
    } cases[] = {
        {"out.png", {}, true},
        {"out.png", {}, false},
        {"out.pnm", {}, true},
        {"out.tif", {"--format", "lzw"}, true},
        {"out.tif", {}, false},
        {"out.tif", {"--append"}, true},
        {"out.tif", {"--insert", "2"}, true},
    };
    for (const Case& c : cases) {
        const std::string out = dir.path(c.Output);
        if (c.OldFile) {
            // The old file is a six-page TIFF even where the output is called out.png or out.pnm.
            // Those cases only compare its bytes, while --append and --insert need a real document
            // to add to.
            ASSERT_TRUE(writeFile(out, buildTiff(sixPages())));
        }
        const std::vector<uint8_t> before = c.OldFile ? readFile(out) : std::vector<uint8_t>{};
        const bool tiff = c.Output.substr(c.Output.size() - 4) == ".tif";
        const std::string from = tiff ? input : noisy;
        // prlimit caps each file the tool writes at 6000 bytes. On Linux a write past the cap
        // raises SIGXFSZ, which ends a process by default, and fails with EFBIG if the signal is
        // ignored. Exit status 1 with the text "File too large" therefore shows the tool outliving
        // the signal and reporting the error.
        std::vector<std::string> argv = {"/usr/bin/prlimit", "--fsize=6000", tiffkitPath(),
                                         "convert",          from,           out};
        argv.insert(argv.end(), c.Extra.begin(), c.Extra.end());
        RunResult run = peer::run(argv);
        SCOPED_TRACE(c.Output + (c.Extra.empty() ? "" : " " + c.Extra[0]));
        EXPECT_EQ(run.Status, 1) << run.Err;
        EXPECT_NE(run.Err.find(c.Output + ": "), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("File too large"), std::string::npos) << run.Err;
        if (c.OldFile) {
            EXPECT_EQ(readFile(out), before);
        } else {
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        std::vector<std::string> expected = {"in.ppm", "noisy.tif"};
        if (c.OldFile) expected.push_back(c.Output);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(dir.Dir), expected);
        // Cases share the output names, so the file goes away here; otherwise a case without an
        // old file would start with one.
        std::filesystem::remove(out);
    }
}

TEST(TiffkitSafety, CreateFailuresNameTheSystemReason) {
    ScratchDir dir;
    const std::string input = dir.path("in.ppm"), doc = dir.path("doc.tif");
    ASSERT_TRUE(writeFile(input, ppm(4, 3)));
    ASSERT_TRUE(writeFile(doc, buildTiff(sixPages())));
    std::filesystem::create_directory(dir.path("folder.tif"));
    struct Case {
        std::string From, Output, Reason;
    } cases[] = {
        {input, dir.path("no/such/out.tif"), "cannot create: No such file or directory"},
        {doc, dir.path("no/such/out.png"), "cannot create: No such file or directory"},
        {input, dir.path("folder.tif"), "cannot create: Is a directory"},
    };
    for (const Case& c : cases) {
        RunResult run = runTiffkit({"convert", c.From, c.Output});
        EXPECT_EQ(run.Status, 1);
        EXPECT_EQ(run.Err, c.Output + ": " + c.Reason + "\n");
    }
}

// SIGINT while the new file is being written (its temporary file is in the
// folder): the tool dies of the signal, leaving the old file as it was and
// no temporary file.
TEST(TiffkitSafety, AnInterruptedConvertLeavesNoPartialFile) {
    ScratchDir dir;
    const std::string input = dir.path("big.ppm"), out = dir.path("out.tif");
    // 2600 x 2600 pixels are about 20 million sample bytes, work enough for the temporary file to
    // be seen before the tool ends.
    ASSERT_TRUE(writeFile(input, ppm(2600, 2600)));
    ASSERT_TRUE(writeFile(out, buildTiff(sixPages())));
    const std::vector<uint8_t> before = readFile(out);
    const std::vector<std::string> names = {"big.ppm", "out.tif"};
    bool interrupted = false;
    // Whether the signal arrives in time is a race, so a convert that finished first is tried
    // again, three attempts at most. One interrupted run is enough.
    for (int attempt = 0; attempt < 3 && !interrupted; ++attempt) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // After the fork the child only redirects its standard error and becomes the tool. If exec
        // fails, _exit ends it with 127 at once, without running the exit handlers and destructors
        // it shares with the parent.
        if (child == 0) {
            ::freopen("/dev/null", "w", stderr);
            const std::string tool = tiffkitPath();
            ::execl(tool.c_str(), tool.c_str(), "convert", input.c_str(), out.c_str(), "--format",
                    "lzw", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Wait for the temporary file to appear, or the tool to finish.
        int status = 0;
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Three things end the wait: waitpid returns the child because it has ended, the folder no
        // longer lists just the two known names, or 20 seconds pass. WNOHANG makes waitpid return
        // 0 at once while the child runs.
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && listing(dir.Dir) == names &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A child already reaped by the loop must not be signalled, since its process number may
        // be in use again. One still running gets the signal, and the blocking waitpid then fills
        // in `status` for the checks below.
        if (ended == 0) {
            ::kill(child, SIGINT);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        EXPECT_EQ(listing(dir.Dir), names);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGINT);
            EXPECT_EQ(readFile(out), before);
            interrupted = true;
        } else {
            // Finished before the signal: the new file is whole.
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(pageCount(out), 1);
            ASSERT_TRUE(writeFile(out, before));
        }
    }
    EXPECT_TRUE(interrupted) << "every convert finished before its SIGINT";
}

}  // namespace

namespace {

// Writes a PNG with Pillow from a Python expression that builds `im`.
std::string pillowPng(const ScratchDir& dir, const std::string& name, const std::string& build) {
    // `build` must leave the picture in a variable called im. Pillow picks the format from the
    // ending of `name`. A failure in Python is recorded, but the path is returned all the same.
    const std::string path = dir.path(name);
    RunResult made = peer::runPython(
        "from PIL import Image\n" + build + "\nim.save(__import__('sys').argv[1])", {path});
    EXPECT_TRUE(made.ok()) << made.Err;
    return path;
}

// Every depth a save is asked for gives a file libtiff and Pillow open, in
// the nearest layout they read, with the picture's pixels.
TEST(TiffkitWrites, EveryDepthIsOnePeersRead) {
    PEER_REQUIRE("pillow", "tiffinfo");
    ScratchDir dir;
    const char* grey = "im = Image.new('L', (4, 1))\nim.putdata([0, 128, 255, 7])";
    const char* rgb = "im = Image.new('RGB', (2, 1))\nim.putdata([(1, 2, 3), (250, 128, 9)])";
    const char* grey16 = "im = Image.new('I;16', (4, 1))\nim.putdata([0, 300, 40000, 65535])";
    const char* eight =
        "im = Image.new('P', (8, 1))\n"
        "im.putpalette([i * 30 + c * 7 for i in range(8) for c in range(3)])\n"
        "im.putdata(list(range(8)))";
    // Colour i is (30i, 30i + 7, 30i + 14), the same rule as in the Python palette above, and the
    // picture uses the indices 0 to 7 in order. The largest value is 224, so all of them fit a
    // byte.
    std::vector<int32_t> eightColours;
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 3; ++c) eightColours.push_back(i * 30 + c * 7);
    // Scales 0..65535 to 0..4095, with half the divisor added to round to nearest: 300 gives 19,
    // 40000 gives 2499 and 65535 gives 4095.
    auto to12 = [](int32_t v) { return (v * 4095 + 32767) / 65535; };
    // The depth asked for and the depth written may differ. RGB at 12 or 16 is written with 8 bits
    // per sample, a palette at 3 with 4 and at 6 with 8. Grey of 8 bits at 16 is multiplied by
    // 257, so 128 becomes 32896 and 255 becomes 65535.
    struct Case {
        const char* Build;
        std::string Bits;
        int32_t BitsPerSample, Samples, Photometric;
        peer::PillowWant Want;
        std::vector<int32_t> Expected;
    } cases[] = {
        {grey, "16", 16, 1, 1, peer::PillowWant::Values, {0, 128 * 257, 65535, 7 * 257}},
        {rgb, "16", 8, 3, 2, peer::PillowWant::Rgb, {1, 2, 3, 250, 128, 9}},
        {rgb, "12", 8, 3, 2, peer::PillowWant::Rgb, {1, 2, 3, 250, 128, 9}},
        {grey16, "12", 12, 1, 1, peer::PillowWant::Values, {0, to12(300), to12(40000), 4095}},
        {eight, "3", 4, 1, 3, peer::PillowWant::Rgb, eightColours},
        {eight, "6", 8, 1, 3, peer::PillowWant::Rgb, eightColours},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Build) + " at --bits " + c.Bits);
        const std::string in = pillowPng(dir, "in.png", c.Build), out = dir.path("out.tif");
        RunResult run = runTiffkit({"convert", in, out, "--bits", c.Bits, "--format", "lzw"});
        ASSERT_EQ(run.Status, 0) << run.Err;
        std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].BitsPerSample, c.BitsPerSample);
        EXPECT_EQ(pages[0].SamplesPerPixel, c.Samples);
        EXPECT_EQ(pages[0].Photometric, c.Photometric);
        peer::Pixels pixels = peer::pillowDecode(out, c.Want);
        ASSERT_TRUE(pixels.Ok) << pixels.Error;
        EXPECT_EQ(pixels.Values, c.Expected);
    }
}

// Readers that scale the ColorMap's 16-bit values (ImageMagick) get full
// intensity as 255, not 254.
TEST(TiffkitWrites, PaletteColoursReadTheSameInScalingReaders) {
    PEER_REQUIRE("convert");
    ScratchDir dir;
    // The colours hold 0, 255 and values next to both ends, where a wrong scale shows first.
    // Stored as 0xff00, full intensity would scale to 65280 * 255 / 65535, about 254; 0xffff gives
    // exactly 255.
    const std::string in = pillowPng(dir, "in.png",
                                     "im = Image.new('P', (3, 1))\n"
                                     "im.putpalette([255, 0, 128, 7, 255, 254, 1, 2, 255])\n"
                                     "im.putdata([0, 1, 2])");
    const std::string out = dir.path("out.tif");
    ASSERT_EQ(runTiffkit({"convert", in, out}).Status, 0);
    RunResult magick = peer::runTool("convert", {out, "-depth", "8", "rgb:-"});
    ASSERT_EQ(magick.Status, 0) << magick.Err;
    // The length 9 is given because the second byte is NUL and would end the string early.
    EXPECT_EQ(magick.Out, std::string("\xff\x00\x80\x07\xff\xfe\x01\x02\xff", 9));
    // Our own reader, which takes the high byte, reads the same colours.
    const std::string back = dir.path("back.ppm");
    ASSERT_EQ(runTiffkit({"convert", out, back}).Status, 0);
    const std::vector<uint8_t> ppm = readFile(back);
    ASSERT_GE(ppm.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(ppm.end() - 9, ppm.end()),
              (std::vector<uint8_t>{255, 0, 128, 7, 255, 254, 1, 2, 255}));
}

// Grey stays grey, two colours stay those colours, a transparent colour
// becomes the fourth sample, and what cannot be kept gets one warning line.
TEST(TiffkitWrites, PicturesKeepGreyColoursAndTransparency) {
    PEER_REQUIRE("pillow", "tiffinfo");
    ScratchDir dir;
    const std::string pgm = dir.path("in.pgm");
    ASSERT_TRUE(
        writeFile(pgm, {'P', '5', ' ', '3', ' ', '1', ' ', '2', '5', '5', '\n', 0, 9, 200}));
    // In the two-colour case the PNG has 1 bit per pixel and the page is expected as a 2-bit
    // palette, so the colours survive instead of turning into black and white. In the transparent
    // case the matching colour (4, 5, 6) gets alpha 0 and the other one 255.
    struct Case {
        std::string Input;  // a Pillow build, or a file
        std::vector<std::string> Options;
        int32_t Photometric;
        int32_t BitsPerSample;
        std::string Pixels;  // Pillow's mode and data
        std::string Warning;
    } cases[] = {
        {"im = Image.new('L', (3, 1))\nim.putdata([0, 9, 200])", {}, 1, 8, "L [0, 9, 200]", ""},
        {pgm, {}, 1, 8, "L [0, 9, 200]", ""},
        {pgm, {"--palette"}, 3, 8, "P [0, 9, 200]", ""},
        {"im = Image.new('P', (3, 1))\nim.putpalette([200, 10, 10, 10, 10, 200])\n"
         "im.putdata([0, 1, 0])\nim.info['bits'] = 1",
         {},
         3,
         2,
         "RGB [(200, 10, 10), (10, 10, 200), (200, 10, 10)]",
         ""},
        {"im = Image.new('RGB', (2, 1))\nim.putdata([(1, 2, 3), (4, 5, 6)])\n"
         "im.info['transparency'] = (4, 5, 6)",
         {},
         2,
         8,
         "RGBA [(1, 2, 3, 255), (4, 5, 6, 0)]",
         ""},
        {"im = Image.new('RGBA', (1, 1))\nim.putdata([(1, 2, 3, 4)])",
         {"--bits", "24"},
         2,
         8,
         "RGB [(1, 2, 3)]",
         "in.png: warning: the alpha channel is dropped at 24 bits per pixel\n"},
        {"im = Image.frombytes('RGB', (1, 1), bytes([9, 8, 7]))",
         {"--format", "ycbcr"},
         6,
         8,
         "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Input);
        // A string that does not begin with "im =" is taken as a path and handed to tiffkit
        // directly, without going through Pillow.
        const bool file = c.Input.rfind("im =", 0) != 0;
        std::string in = file ? c.Input : dir.path("in.png");
        if (!file) {
            // Pillow writes im.info entries when saving (bits, transparency).
            RunResult made =
                peer::runPython("from PIL import Image\nimport sys\n" + c.Input +
                                    "\nim.save(sys.argv[1], **{k: v for k, v in im.info.items()})",
                                {in});
            ASSERT_TRUE(made.ok()) << made.Err;
        }
        const std::string out = dir.path("out.tif");
        std::vector<std::string> args = {"convert", in, out};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        RunResult run = runTiffkit(args);
        ASSERT_EQ(run.Status, 0) << run.Err;
        // The table holds the warning without its folder. dir.path puts the folder in front, which
        // yields the full input path that the message starts with. An empty entry demands that
        // standard error is empty too.
        const std::string warning = c.Warning.empty() ? "" : dir.path(c.Warning);
        EXPECT_EQ(run.Err, warning);
        std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].Photometric, c.Photometric);
        EXPECT_EQ(pages[0].BitsPerSample, c.BitsPerSample);
        if (c.Pixels.empty()) continue;
        // Pillow's own mode and data; "RGB" cases as converted to RGB.
        const bool asRgb = c.Pixels.rfind("RGB [", 0) == 0;
        // The bracket in "RGB [" keeps the RGBA case out of the conversion, which would drop its
        // alpha. The two-colour palette case is converted, as its indices alone would not show the
        // colours.
        RunResult pillow = peer::runPython(
            std::string("from PIL import Image\nimport sys\nim = Image.open(sys.argv[1])\n") +
                (asRgb ? "im = im.convert('RGB')\n" : "") +
                "print(im.mode, list(im.getdata()), end='')\n",
            {out});
        EXPECT_EQ(pillow.Out, c.Pixels) << pillow.Err;
    }
    // 16-bit colour is cut to 8 bits, with one line saying so.
    const std::string deep = dir.path("deep.png");
    // The PNG is put together chunk by chunk: one pixel, depth 16, colour type 2 for RGB. Its row
    // is a filter byte of 0 and three two-byte samples, and each chunk carries its length and a
    // CRC over type and data.
    RunResult made = peer::runPython(
        "import sys, zlib, struct\n"
        "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + "
        "struct.pack('>I', zlib.crc32(t + d))\n"
        "raw = b'\\x00' + bytes([1, 2, 3, 4, 5, 6])\n"
        "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 16, 2, 0, "
        "0, "
        "0)) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')\n"
        "open(sys.argv[1], 'wb').write(png)\n",
        {deep});
    ASSERT_TRUE(made.ok()) << made.Err;
    RunResult run = runTiffkit({"convert", deep, dir.path("deep.tif")});
    ASSERT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, deep + ": warning: 16-bit colour is written with 8 bits per sample\n");
}

TEST(TiffkitWrites, DepthsThatCannotBeWrittenAreRefusedSayingWhatWorks) {
    ScratchDir dir;
    const std::string pgm = dir.path("in.pgm"), out = dir.path("out.tif");
    ASSERT_TRUE(writeFile(pgm, {'P', '5', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', 9}));
    // Status 2 marks a value that --bits does not take; status 1 marks a depth that the chosen
    // format or picture cannot have. In the last case only the format is given, and the 8 bits of
    // the grey picture are at odds with it.
    struct Case {
        std::vector<std::string> Options;
        int Status;
        std::string Message;
    } cases[] = {
        {{"--bits", "10"}, 2, "tiffkit: --bits takes 1 to 8, 12, 16, 24 or 32, not 10\n"},
        {{"--format", "cmyk", "--bits", "8"},
         1,
         out + ": CMYK pages are written with --bits 24 or 32\n"},
        {{"--format", "lzw-ycbcr", "--bits", "32"},
         1,
         out + ": YCbCr pages are written with --bits 24\n"},
        {{"--format", "g4", "--bits", "8"},
         1,
         out + ": CCITT pages are bilevel: they are written with --bits 1\n"},
        {{"--format", "cmyk"},
         1,
         pgm + ": CMYK output needs a colour picture; this one has 8 bits per pixel (--bits 24 "
               "converts it)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"convert", pgm, out};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        RunResult run = runTiffkit(args);
        EXPECT_EQ(run.Status, c.Status);
        // Only the first line is compared, newline included, so further lines may follow it.
        // Output without a newline gives an empty string, as npos + 1 is 0, and fails the check.
        EXPECT_EQ(run.Err.substr(0, run.Err.find('\n') + 1), c.Message);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // The last message suggests --bits 24, so the same picture has to convert with it: the advice
    // is tested along with the refusal.
    RunResult converted = runTiffkit({"convert", pgm, out, "--format", "cmyk", "--bits", "24"});
    EXPECT_EQ(converted.Status, 0) << converted.Err;
}

}  // namespace

namespace {

// Every result code of the filter has a sentence of its own, in words a
// person knows (no "filter", no code numbers); unknown codes still say which.
TEST(TiffkitMessages, EveryResultCodeHasASentence) {
    std::vector<int32_t> codes = {0};
    codes.insert(codes.end(), std::begin(faults::ERROR_CODES), std::end(faults::ERROR_CODES));
    std::set<std::string> seen;
    for (int32_t code : codes) {
        // Calls the function directly in the test program, without starting the tool. Below,
        // insert reports false for a sentence already seen, which would leave a user unable to
        // tell two results apart.
        const std::string sentence = tiffkit::resultText(code);
        SCOPED_TRACE(testing::Message() << code << ": " << sentence);
        EXPECT_TRUE(seen.insert(sentence).second) << "said for two codes";
        EXPECT_EQ(sentence.find("code"), std::string::npos);
        EXPECT_EQ(sentence.find("filter"), std::string::npos);
        EXPECT_EQ(sentence.find(std::to_string(code)), std::string::npos);
        EXPECT_GE(sentence.size(), 12u);
    }
    EXPECT_EQ(tiffkit::resultText(ERROR_FILE_READ),
              "the file ends early: it is cut short or damaged");
    EXPECT_EQ(tiffkit::resultText(-99), "failed with result code -99");
}

// Files the filter refuses are named for what they are: a page in a
// compression it does not read, BigTIFF, a PNG or JPEG named .tif.
TEST(TiffkitMessages, RefusedFilesAreNamedForWhatTheyAre) {
    ScratchDir dir;
    auto secondPageIn = [&](uint16_t compression) {
        // Page 1 stays readable and page 2 gets only another compression number, with raw samples
        // behind it. The message therefore has to come from the page that --page picks, and give
        // its number.
        std::vector<Page> pages = {greyPage(4, 2, 0), greyPage(4, 2, 9)};
        pages[1].Compression = compression;
        return buildTiff(pages);
    };
    // 8 and 32946 are both in use for Deflate, so they share a message, while 9 is given no name
    // and shown as a number. The BigTIFF cases hold version 43 in each byte order, where classic
    // TIFF has 42.
    struct Case {
        std::string Name;
        std::vector<uint8_t> Bytes;
        std::string Page;
        std::string Message;
    } cases[] = {
        {"deflate.tif", secondPageIn(8), "2", "page 2 uses Deflate compression"},
        {"adobe.tif", secondPageIn(32946), "2", "page 2 uses Deflate compression"},
        {"jpeg.tif", secondPageIn(7), "2", "page 2 uses JPEG compression"},
        {"ojpeg.tif", secondPageIn(6), "2", "page 2 uses old JPEG compression"},
        {"lzma.tif", secondPageIn(34925), "2", "page 2 uses LZMA compression"},
        {"zstd.tif", secondPageIn(50000), "2", "page 2 uses Zstandard compression"},
        {"webp.tif", secondPageIn(50001), "2", "page 2 uses WebP compression"},
        {"odd.tif", secondPageIn(9), "2", "page 2 uses compression 9"},
        {"big.tif",
         {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0},
         "1",
         "is a BigTIFF file, which tiffkit does not read (it reads classic TIFF)"},
        {"bigmm.tif",
         {'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},
         "1",
         "is a BigTIFF file, which tiffkit does not read (it reads classic TIFF)"},
        {"png.tif",
         {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13},
         "1",
         "is a PNG file, not a TIFF file (give it a .png name to read it as one)"},
        {"jpeg-file.tif",
         {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'},
         "1",
         "is a JPEG file, not a TIFF file"},
        {"text.tif", {'h', 'e', 'l', 'l', 'o', '\n'}, "1", "is not a TIFF file"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path(c.Name);
        ASSERT_TRUE(writeFile(path, c.Bytes));
        for (const std::string out : {"out.png", "out.tif"}) {
            RunResult run = runTiffkit({"convert", path, dir.path(out), "--page", c.Page});
            EXPECT_EQ(run.Status, 1) << c.Name;
            std::string expected = path + ": " + c.Message;
            if (c.Message.rfind("page ", 0) == 0) expected += ", which tiffkit does not read";
            EXPECT_EQ(run.Err, expected + "\n");
        }
    }
}

}  // namespace

namespace {

// Runs a shell command line (for redirections) with TMPDIR set to `tmp`.
RunResult shell(const std::string& tmp, const std::string& line) {
    // exec replaces the shell with the tool, so the exit status is the tool's own. The path stands
    // in single quotes and must not contain one; `quoted` has the same limit.
    return peer::run({"/bin/sh", "-c", "TMPDIR='" + tmp + "' exec " + line});
}

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// "-" reads standard input and, with --to, writes standard output; the
// temporary copies are gone afterwards.
TEST(TiffkitShell, DashReadsStandardInputAndWritesStandardOutput) {
    // Temporary copies go to a folder of their own, apart from inputs and results, so an empty
    // listing of it proves that they were removed.
    ScratchDir dir, tmp("tmp");
    const std::string tool = quoted(tiffkitPath());
    const std::string doc = dir.path("doc.tif"), pgm = dir.path("in.pgm");
    ASSERT_TRUE(writeFile(doc, buildTiff(sixPages())));
    ASSERT_TRUE(writeFile(pgm, {'P', '5', ' ', '2', ' ', '1', ' ', '2', '5', '5', '\n', 3, 4}));
    // The reference: page 3 written to a file the ordinary way.
    const std::string reference = dir.path("reference.png");
    ASSERT_EQ(runTiffkit({"convert", doc, reference, "--page", "3"}).Status, 0);
    const std::string referencePam = dir.path("reference.pam");
    ASSERT_EQ(runTiffkit({"convert", doc, referencePam, "--page", "3"}).Status, 0);
    const std::string fromPgm = dir.path("pgm.tif");
    ASSERT_EQ(runTiffkit({"convert", pgm, fromPgm}).Status, 0);
    // The cases cover standard input alone, standard output alone and both at once. Each result
    // must match byte for byte what the same conversion gives with named files. The last one reads
    // a PGM, whose kind has to come from its content since "-" has no ending.
    struct Case {
        std::string Line;
        std::string Output, Expected;
        bool ToStdout;  // the command writes standard output, redirected to Output
    } cases[] = {
        {"convert - - --to png --page 3 < " + quoted(doc), "stdout.png", reference, true},
        {"convert " + quoted(doc) + " - --page 3 --to pam", "stdout.pam", referencePam, true},
        {"convert - " + quoted(dir.path("stdin.png")) + " --page 3 < " + quoted(doc), "stdin.png",
         reference, false},
        {"convert - " + quoted(dir.path("stdin.tif")) + " < " + quoted(pgm), "stdin.tif", fromPgm,
         false},
    };
    for (const Case& c : cases) {
        const std::string out = dir.path(c.Output);
        const std::string line =
            tool + " " + c.Line + (c.ToStdout ? " > " + quoted(out) : std::string());
        RunResult run = shell(tmp.Dir, line);
        EXPECT_EQ(run.Status, 0) << c.Line << ": " << run.Err;
        EXPECT_EQ(readFile(out), readFile(c.Expected)) << c.Line;
        EXPECT_TRUE(listing(tmp.Dir).empty()) << c.Line;
    }
    // Messages name standard input "-" (a PGM cannot be read as a TIFF page).
    RunResult text =
        shell(tmp.Dir, tool + " convert - " + quoted(dir.path("x.png")) + " < " + quoted(pgm));
    EXPECT_EQ(text.Status, 1);
    EXPECT_EQ(text.Err, "-: is a PNM picture, not a TIFF file\n");
    // With "-" there is no file ending to choose the output format from, so --to is needed;
    // without it the command line is wrong and the status is 2.
    RunResult noKind = runTiffkit({"convert", doc, "-"});
    EXPECT_EQ(noKind.Status, 2);
    EXPECT_NE(noKind.Err.find("needs --to png, pnm or pam"), std::string::npos) << noKind.Err;
    EXPECT_TRUE(listing(tmp.Dir).empty());
}

TEST(TiffkitShell, VersionIsShown) {
    RunResult run = runTiffkit({"--version"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out.rfind("tiffkit ", 0), 0u) << run.Out;
    EXPECT_NE(run.Out.find_first_of("0123456789"), std::string::npos) << run.Out;
}

// Work of more than a second shows a progress line on a terminal (here the
// pseudo-terminal of script(1)), cleared at the end; nothing elsewhere. The
// work is reading standard input from a pipe that pauses for 1.5 s.
TEST(TiffkitShell, LongWorkShowsProgressOnlyOnATerminal) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/script"));
    ScratchDir dir;
    const std::string input = dir.path("in.ppm");
    ASSERT_TRUE(writeFile(input, ppm(40, 30)));
    // Five bytes arrive at once and the rest after 1.5 seconds, so the tool waits in the middle of
    // its input past the one-second mark. tail -c +6 counts from 1 and goes on with the sixth
    // byte, so the whole file gets through.
    const std::string slowPipe = "(head -c 5 " + quoted(input) + "; sleep 1.5; tail -c +6 " +
                                 quoted(input) + ") | " + quoted(tiffkitPath()) + " convert - ";
    // script runs the command on a pseudo-terminal: -q leaves out its own messages, -e passes on
    // the command's exit status and -c gives the command. Its record goes to /dev/null, as the
    // test reads what script prints.
    RunResult terminal = peer::run(
        {"/usr/bin/script", "-qec", slowPipe + quoted(dir.path("terminal.tif")), "/dev/null"});
    ASSERT_EQ(terminal.Status, 0) << terminal.Out << terminal.Err;
    const std::string shown = terminal.Out + terminal.Err;
    // A carriage return and ESC [K go back to the start of the line and erase it. The same four
    // bytes must come last in the output, so the progress line is gone when the tool ends.
    EXPECT_NE(shown.find("\r\033[Ktiffkit: reading standard input (1 s)"), std::string::npos)
        << shown;
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
    EXPECT_EQ(readFile(dir.path("terminal.tif")).size() > 3600, true);

    RunResult plain = peer::run({"/bin/sh", "-c", slowPipe + quoted(dir.path("plain.tif"))});
    ASSERT_EQ(plain.Status, 0) << plain.Err;
    EXPECT_EQ(plain.Err, "");
    EXPECT_EQ(readFile(dir.path("plain.tif")), readFile(dir.path("terminal.tif")));
}

}  // namespace
