// The raw-data save: directories of already-compressed pages, the checks in
// their order, placement, faults with every other page left readable, and
// strips cut out of libtiff's files wrapped by tiffkit, decoding in libtiff
// as the originals do.
#include "../support/fault_sweep.h"
#include "metadata_fixture.h"

using metatest::Bytes;

namespace {

// Bundles a save request with the storage it points into. The request keeps bare pointers into
// Path, Map and Texts, so the job has to outlive each call made with its Request. A copied job
// would still point at the strings of the first one.
struct RawJob {
    SaveDataRequest Request{};
    metatest::Comments Texts;
    std::string Path;
    Bytes Map;
    RawJob(const std::string& path, int32_t compression, int32_t width, int32_t height,
           int32_t bits, Bytes map = {})
        : Path(path), Map(std::move(map)) {
        Request.FileName = Path.c_str();
        Request.Compression = compression;
        Request.Width = width;
        Request.Height = height;
        Request.BitsPerPixel = bits;
        Request.ColorMap = Map.empty() ? nullptr : Map.data();
        // A palette entry is three bytes, so WHITE_BLACK with its 6 bytes counts as 2 entries and
        // a map of 768 bytes as 256. An empty map gives a null pointer and a count of 0.
        Request.ColorCount = uint32_t(Map.size() / 3);
        // Page 1 with neither Append nor FOPT_INSERT_PAGE set makes a new file. Tests that want
        // another placement change these fields before they call save().
        Request.Options.PageNumber = 1;
        Request.Comments = Texts.table();
        Request.XResolution = 204;
        Request.YResolution = 196;
    }
    // Start, one data call per piece, stop: the first failure, else the stop's answer.
    int32_t save(const std::vector<Bytes>& pieces) {
        int32_t result = fltStartSaveData(&Request);
        // A failed start is answered at once and no stop follows it.
        if (result != SUCCESS) return result;
        for (const Bytes& piece : pieces) {
            Request.DataPointer = piece.data();
            Request.DataLength = int32_t(piece.size());
            result = fltSaveData(&Request);
            // A failed piece ends the loop but not the function: the stop below still has to run
            // for a save that was started.
            if (result != SUCCESS) break;
        }
        // The stop's own answer counts only if all pieces were written. After a failed piece the
        // earlier error is kept, so the caller learns the first cause.
        const int32_t stopped = fltStopSaveData(&Request);
        return result == SUCCESS ? stopped : result;
    }
};

// Two RGB entries, white first, so a 0 bit means white. That is why pages saved with it are
// expected to carry photometric 0 in tag 262.
const Bytes WHITE_BLACK = {255, 255, 255, 0, 0, 0};

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
// parse the caller still gets a TiffFile back, so a test should check the page count before it
// relies on a page.
tiffread::TiffFile parse(const std::string& path) {
    tiffread::TiffFile file;
    EXPECT_TRUE(tiffread::parseTiff(testfiles::readFile(path), &file)) << path;
    return file;
}

}  // namespace

TEST(RawSave, GroupFourPageOfThreePieces) {
    // The flag changes only what the directory declares: fill order (tag 266) is 2 with it and 1
    // without it. The strip bytes are expected to be the same in both rounds.
    for (uint32_t flags : {0u, FOPT_REVERSE_BITS}) {
        RawJob job(testfiles::uniquePath("g4"), 4, 1728, 20, 1, WHITE_BLACK);
        job.Request.Options.Flags = flags;
        // Each piece has its own length and fill value, so a lost, repeated or swapped piece shows
        // up in the strip comparison as well as in the total of 100 + 200 + 50 = 350.
        ASSERT_EQ(job.save({Bytes(100, 1), Bytes(200, 2), Bytes(50, 3)}), SUCCESS);
        EXPECT_EQ(job.Request.BytesWritten, 350u);
        EXPECT_EQ(job.Request.Handle, -1);
        // For a page that starts a new file this field stays 0. The append test below expects a
        // value above 0.
        EXPECT_EQ(job.Request.DirectoryPosition, 0);
        tiffread::TiffFile file = parse(job.Path);
        ASSERT_EQ(file.Pages.size(), 1u);
        const tiffread::Page& page = file.Pages[0];
        EXPECT_EQ(file.value(page, 259), 4u);
        EXPECT_EQ(file.value(page, 292), 0u);
        EXPECT_EQ(file.value(page, 293), 0u);
        EXPECT_EQ(file.value(page, 266), flags ? 2u : 1u);
        EXPECT_EQ(file.value(page, 262), 0u);
        // Rows per strip equals the height of 20, so the three pieces form a single strip, whose
        // byte count in tag 279 is the sum of the pieces.
        EXPECT_EQ(file.value(page, 278), 20u);
        EXPECT_EQ(file.value(page, 279), 350u);
        Bytes expected(100, 1);
        expected.insert(expected.end(), 200, 2);
        expected.insert(expected.end(), 50, 3);
        EXPECT_EQ(file.stripData(page), expected);
    }
}

TEST(RawSave, ChecksInTheirOrderTouchNoFile) {
    const std::string path = testfiles::path("never-raw.tif");
    struct Case {
        const char* Name;
        int32_t Compression, Bits;
        Bytes Map;
        int32_t Result;
    };
    // The order of the checks shows in the cases that are wrong in more than one way. The
    // 255-entry palette also asks for compression 1, yet the answer is ERROR_INVALID_PARAMETER, so
    // the palette is judged before the compression. The first case has a good palette and so gets
    // as far as the compression error.
    const Case cases[] = {
        {"uncompressed data", 1, 1, WHITE_BLACK, ERROR_COMPRESSION_NOT_SUPPORTED},
        {"unknown compression", 7, 24, {}, ERROR_COMPRESSION_NOT_SUPPORTED},
        {"palette of 255 entries", 1, 8, Bytes(3 * 255, 9), ERROR_INVALID_PARAMETER},
        {"no palette for 4 bits", 5, 4, {}, ERROR_INVALID_PARAMETER},
        {"16 bits", 5, 16, {}, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawJob job(path, c.Compression, 8, 8, c.Bits, c.Map);
        // A leftover handle value. The failed start has to replace it with -1, or later calls
        // could take 99 for an open file.
        job.Request.Handle = 99;
        EXPECT_EQ(fltStartSaveData(&job.Request), c.Result);
        EXPECT_EQ(job.Request.Handle, -1);
        EXPECT_FALSE(testfiles::exists(path));
        // One real byte with a matching length, so the data call's error comes from the missing
        // file and not from an empty piece.
        uint8_t byte = 0;
        job.Request.DataPointer = &byte;
        job.Request.DataLength = 1;
        EXPECT_EQ(fltSaveData(&job.Request), ERROR_FILE_WRITE) << "no file after a failed start";
        // A stop after a failed start has nothing to finish and still answers SUCCESS, so callers
        // may stop without looking at how the start went.
        EXPECT_EQ(fltStopSaveData(&job.Request), SUCCESS);
    }
}

TEST(RawSave, RgbPagesAppendedAndFilesMadeAnew) {
    const std::string path = testfiles::uniquePath("raw-rgb");
    // Each page in this test has its own width, 11 to 14, which serves as its name when the order
    // of the pages is checked. The data is filler, since only the fields are looked at.
    RawJob first(path, 5, 11, 2, 24);
    ASSERT_EQ(first.save({Bytes(40, 7)}), SUCCESS);
    tiffread::TiffFile file = parse(path);
    EXPECT_EQ(file.value(file.Pages[0], 262), 2u);
    EXPECT_EQ(file.value(file.Pages[0], 277), 3u);
    EXPECT_EQ(file.values(*file.Pages[0].find(258)), (std::vector<uint32_t>{8, 8, 8}));
    // A 24-bit page has three samples of 8 bits and no colour map, so tag 320 must be absent.
    EXPECT_EQ(file.Pages[0].find(320), nullptr);

    RawJob second(path, 32773, 12, 2, 24);
    second.Request.Append = 1;
    ASSERT_EQ(second.save({Bytes(10, 1), Bytes(10, 2)}), SUCCESS);
    EXPECT_GT(second.Request.DirectoryPosition, 0);
    RawJob third(path, 5, 13, 2, 8, Bytes(768, 3));
    // Inserting at page 2 puts the new page before the present second one: widths 11, 12 become
    // 11, 13, 12.
    third.Request.Options.PageNumber = 2;
    third.Request.Options.Flags = FOPT_INSERT_PAGE;
    ASSERT_EQ(third.save({Bytes(5, 5)}), SUCCESS);
    file = parse(path);
    std::vector<uint32_t> widths;
    for (const tiffread::Page& page : file.Pages) widths.push_back(file.value(page, 256));
    EXPECT_EQ(widths, (std::vector<uint32_t>{11, 13, 12}));
    // The appended page has moved to index 2, and its two pieces of 10 bytes still make one strip
    // of 20.
    EXPECT_EQ(file.value(file.Pages[2], 279), 20u);
    EXPECT_EQ(file.value(file.Pages[1], 262), 3u);

    // The file already has three pages. A save with default placement replaces it, so one page is
    // left and nothing of the old chain remains.
    RawJob fresh(path, 5, 14, 2, 24);
    ASSERT_EQ(fresh.save({Bytes(3, 3)}), SUCCESS);
    EXPECT_EQ(parse(path).Pages.size(), 1u) << "page 1 without placement makes a new file";
}

TEST(RawSaveFaults, EveryOperationFailingInTurnLeavesThePagesReadable) {
    const std::string base = testfiles::uniquePath("raw-base");
    {
        RawJob one(base, 5, 11, 2, 24);
        ASSERT_EQ(one.save({Bytes(8, 1)}), SUCCESS);
        RawJob two(base, 5, 12, 2, 24);
        two.Request.Append = 1;
        ASSERT_EQ(two.save({Bytes(8, 2)}), SUCCESS);
    }
    // The two-page file is built once and kept as bytes, so that each run of the sweep can start
    // from the same state.
    const Bytes original = testfiles::readFile(base);
    const std::string path = testfiles::uniquePath("raw-victim");
    // Flags of 0 stand for appending after page 2, the other value for inserting before page 1.
    // The two placements change different links in the chain of directories.
    for (uint32_t flags : {0u, FOPT_INSERT_PAGE}) {
        SCOPED_TRACE(flags);
        auto operation = [&] {
            // Puts the two-page file back before each run, because the run before it may have left
            // bytes behind.
            EXPECT_TRUE(testfiles::writeFile(path, original));
            RawJob job(path, 4, 13, 2, 1, WHITE_BLACK);
            job.Request.Append = flags ? 0 : 1;
            job.Request.Options.Flags = flags;
            job.Request.Options.PageNumber = 1;
            return job.save({Bytes(30, 4), Bytes(30, 5)});
        };
        // Runs after each failing save. The failed page has width 13, so if it were reachable the
        // list would read 11, 12, 13 after an append or 13, 11, 12 after an insert.
        auto check = [&](int32_t nth, int32_t result) {
            EXPECT_LT(result, 0) << "fault " << nth;
            tiffread::TiffFile file = parse(path);
            std::vector<uint32_t> widths;
            for (const tiffread::Page& page : file.Pages) widths.push_back(file.value(page, 256));
            // The old pages stay, in order, and the failed page is not reachable.
            EXPECT_EQ(widths, (std::vector<uint32_t>{11, 12})) << "fault " << nth;
        };
        faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check);
        faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check, {1});
        faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, check);
        faults::failEachInTurn(KERNEL_FAULT_READ, operation, check);
        faults::failEachInTurn(KERNEL_FAULT_OPEN, operation, check);
        faults::failEachInTurn(KERNEL_FAULT_ALLOC, operation, check, {0, true});
    }
}

// A save into a new file that fails leaves no page behind it.
TEST(RawSaveFaults, ANewFileHasNoPageUntilTheStop) {
    const std::string path = testfiles::uniquePath("raw-new");
    auto operation = [&] {
        RawJob job(path, 4, 13, 2, 1, WHITE_BLACK);
        return job.save({Bytes(30, 4), Bytes(30, 5)});
    };
    auto check = [&](int32_t nth, int32_t result) {
        EXPECT_LT(result, 0) << "fault " << nth;
        tiffread::TiffFile file;
        // Calls parseTiff directly because the parse() helper expects success. Here a file that
        // does not parse is as good an outcome as one without pages.
        const bool parsed = tiffread::parseTiff(testfiles::readFile(path), &file);
        EXPECT_TRUE(!parsed || file.Pages.empty()) << "fault " << nth;
        // Removes the leftover so that the next check cannot read a file from an earlier run.
        std::remove(path.c_str());
    };
    faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check);
    faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check, {1});
    faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, check);
    faults::failEachInTurn(KERNEL_FAULT_READ, operation, check);
}

// A caller that starts a save, writes data and gives up without the stop
// leaves the file as it was: no page with an empty or cut strip is reachable.
TEST(RawSave, AnAbandonedSaveLeavesNoPage) {
    const std::string base = testfiles::uniquePath("raw-abandon");
    RawJob one(base, 5, 11, 2, 24);
    ASSERT_EQ(one.save({Bytes(8, 1)}), SUCCESS);
    const Bytes before = testfiles::readFile(base);
    // The append round works on the base file itself, the other one on a path not used before.
    for (bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "new file");
        const std::string path = append ? base : testfiles::uniquePath("raw-abandon-new");
        RawJob job(path, 4, 13, 2, 1, WHITE_BLACK);
        job.Request.Append = append;
        // The calls are made by hand because save() would go on to the stop, which is the step
        // this test leaves out.
        ASSERT_EQ(fltStartSaveData(&job.Request), SUCCESS);
        const Bytes data(30, 4);
        job.Request.DataPointer = data.data();
        job.Request.DataLength = int32_t(data.size());
        ASSERT_EQ(fltSaveData(&job.Request), SUCCESS);
        // Closes the handle without fltStopSaveData, so whatever the stop would have written never
        // reaches the file.
        kernelCloseFile(job.Request.Handle);  // the caller's process ends here
        const Bytes after = testfiles::readFile(path);
        tiffread::TiffFile file;
        const bool parsed = tiffread::parseTiff(after, &file);
        if (append) {
            ASSERT_TRUE(parsed);
            ASSERT_EQ(file.Pages.size(), 1u);
            EXPECT_EQ(file.value(file.Pages[0], 256), 11u);
            // Compares just the old length. Strip data may lie beyond the old end, but a link
            // already patched into the old part would show as a difference.
            EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
        } else {
            EXPECT_TRUE(!parsed || file.Pages.empty());
        }
    }
}

// ---- Strips of libtiff's files, wrapped by tiffkit ------------------------------

namespace {

// One round of the wrap test. The two compression names differ where the tools name things
// differently: tiffcp takes "g3:1d" and tiffkit "g3". Bits is passed to tiffkit and also decides
// whether a two-colour palette is written.
struct PeerCase {
    const char* Name;
    const char* PillowMode;  // of the source picture
    const char* TiffcpCompression;
    const char* WrapCompression;
    int32_t Bits;
};

// A source picture of `mode` with a pattern, written by Pillow uncompressed.
bool makeSource(const std::string& path, const char* mode) {
    // The script gets the path and the mode as arguments. A width of 173 is no multiple of 8, so
    // bilevel rows end in a partly filled byte. In RGB mode the pixel at x = 10, y = 20 has v =
    // (70 + 260) % 256 = 74 and becomes (74, 222, 10).
    const char* script = R"(
import sys
from PIL import Image
w, h = 173, 61
im = Image.new(sys.argv[2], (w, h))
px = im.load()
for y in range(h):
    for x in range(w):
        v = (x * 7 + y * 13) % 256
        if sys.argv[2] == '1': px[x, y] = 255 if ((x // 5 + y // 3) % 3 == 0) else 0
        elif sys.argv[2] == 'RGB': px[x, y] = (v, (v * 3) % 256, x % 256)
        elif sys.argv[2] == 'P': px[x, y] = (x // 8 + y // 4) % 256
        else: px[x, y] = v
if sys.argv[2] == 'P':
    im.putpalette([(i * 5) % 256 for i in range(768)])
im.save(sys.argv[1], compression='raw')
)";
    peer::RunResult run = peer::runPython(script, {path, mode});
    EXPECT_TRUE(run.ok()) << run.Err;
    return run.ok();
}

// The page's samples as libtiff decodes them (tiffcp to uncompressed).
Bytes libtiffSamples(const std::string& path, const std::string& scratch) {
    peer::RunResult run = peer::runTool("tiffcp", {"-c", "none", path, scratch});
    EXPECT_TRUE(run.ok()) << run.Err;
    tiffread::TiffFile file;
    // An empty result stands for failure. The caller checks the original's samples for it first,
    // so two failed decodes cannot pass as equal.
    if (!tiffread::parseTiff(testfiles::readFile(scratch), &file) || file.Pages.empty()) return {};
    return file.stripData(file.Pages[0]);
}

}  // namespace

TEST(RawSavePeers, StripsOfLibtiffFilesWrappedDecodeAsTheOriginals) {
    PEER_REQUIRE("tiffcp", "pillow");
    const PeerCase cases[] = {
        {"Group 4", "1", "g4", "g4", 1},
        {"Group 3, one-dimensional", "1", "g3:1d", "g3", 1},
        {"LZW RGB", "RGB", "lzw", "lzw", 24},
        {"LZW palette", "P", "lzw", "lzw", 8},
        {"PackBits RGB", "RGB", "packbits", "packbits", 24},
        {"PackBits bilevel", "1", "packbits", "packbits", 1},
    };
    testfiles::ScratchDir dir("wrap");
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string source = dir.path("source.tif");
        const std::string original = dir.path("original.tif");
        ASSERT_TRUE(makeSource(source, c.PillowMode));
        // The rows-per-strip value is far above the picture's 61 rows, so tiffcp puts the whole
        // page into one strip. Wrapping takes a single block of data, so a page of several strips
        // would not do.
        ASSERT_TRUE(
            peer::runTool("tiffcp", {"-c", c.TiffcpCompression, "-r", "100000", source, original})
                .ok());
        tiffread::TiffFile file;
        ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(original), &file));
        // A reference into `file`, which therefore has to stay alive and unchanged until the end
        // of the round.
        const tiffread::Page& page = file.Pages[0];
        ASSERT_EQ(file.values(*page.find(273)).size(), 1u) << "one strip";
        ASSERT_TRUE(testfiles::writeFile(dir.path("strip.raw"), file.stripData(page)));

        // The original's colours: its photometric or its colour map.
        std::string palette;
        const uint32_t photometric = file.value(page, 262);
        // Bilevel files have no colour map, so the photometric value decides: 0 means that 0 bits
        // are white and the white line goes first, otherwise black does.
        if (c.Bits == 1)
            palette = photometric == 0 ? "255 255 255\n0 0 0\n" : "0 0 0\n255 255 255\n";
        if (photometric == 3) {
            // A TIFF colour map holds all reds, then all greens, then all blues, in 16 bits each.
            // With 768 values n is 256, and entry 5 is made of values 5, 261 and 517. The shift
            // keeps the high byte, so 0xFFFF becomes 255.
            std::vector<uint32_t> map = file.values(*page.find(320));
            const size_t n = map.size() / 3;
            for (size_t i = 0; i < n; ++i)
                palette += std::to_string(map[i] >> 8) + " " + std::to_string(map[n + i] >> 8) +
                           " " + std::to_string(map[2 * n + i] >> 8) + "\n";
        }
        std::vector<std::string> args = {"wrap",
                                         dir.path("strip.raw"),
                                         dir.path("wrapped.tif"),
                                         "--compression",
                                         c.WrapCompression,
                                         "--width",
                                         std::to_string(file.value(page, 256)),
                                         "--height",
                                         std::to_string(file.value(page, 257)),
                                         "--bits",
                                         std::to_string(c.Bits)};
        // The RGB cases leave the palette empty and run without the option.
        if (!palette.empty()) {
            ASSERT_TRUE(testfiles::writeFile(dir.path("palette.txt"),
                                             Bytes(palette.begin(), palette.end())));
            args.insert(args.end(), {"--palette", dir.path("palette.txt")});
        }
        peer::RunResult wrapped = metatest::runTiffkit(args);
        ASSERT_TRUE(wrapped.ok()) << wrapped.Err;

        const Bytes want = libtiffSamples(original, dir.path("a.tif"));
        ASSERT_FALSE(want.empty());
        // Equal samples show that the strip was described well enough to be decoded, but for
        // palette pages the samples are only indices.
        EXPECT_EQ(libtiffSamples(dir.path("wrapped.tif"), dir.path("b.tif")), want);
        // Decoding to RGB also brings in the photometric and the colour map, so a wrong palette
        // fails here even when the samples agree.
        peer::Pixels a = peer::pillowDecode(original, peer::PillowWant::Rgb);
        peer::Pixels b = peer::pillowDecode(dir.path("wrapped.tif"), peer::PillowWant::Rgb);
        ASSERT_TRUE(a.Ok && b.Ok) << a.Error << b.Error;
        EXPECT_EQ(a.Values, b.Values);
    }
}
