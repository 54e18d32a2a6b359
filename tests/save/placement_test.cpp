// Page placement: new files, pages appended, inserted or replacing a page of
// an existing file of either byte order, and existing files that are not what
// they seem.
#include "filter/save/save.h"
#include "save_support.h"

using savetest::Bytes;
using savetest::Page;
using savetest::SaveJob;
using savetest::SourceImage;
using savetest::TiffFile;

namespace {

// Every page gets its own width, so the chain order reads as a width list.
SourceImage pageImage(int32_t width, int32_t bits = 8) {
    // The width also goes in as the last argument. The tests rely on equal width and bits giving
    // equal pixels: they call this again to get the bytes they expect.
    return savetest::patternImage(width, 6, bits, uint32_t(width));
}

// Saves one page of the given width. optionFlags goes into the request's options and saveFlags
// into the request itself. flagsAfter, when not null, receives the option flags as the save left
// them, whether it succeeded or not.
int32_t savePage(const std::string& name, int32_t width, int32_t format, int32_t pageNumber,
                 uint32_t optionFlags, uint32_t saveFlags, int32_t bits = 8,
                 uint32_t* flagsAfter = nullptr) {
    SourceImage image = pageImage(width, bits);
    SaveJob job(&image, name, format);
    job.Request.Options.PageNumber = pageNumber;
    job.Request.Options.Flags = optionFlags;
    job.Request.SaveFlags = saveFlags;
    int32_t result = job.save();
    if (flagsAfter) *flagsAfter = job.Request.Options.Flags;
    return result;
}

// A file of pages of the given widths; big-endian through tiffcp -B.
bool makeFile(const savetest::Scratch& scratch, const std::string& name,
              const std::vector<int32_t>& widths, bool bigEndian) {
    std::string little = bigEndian ? scratch.path("little.tif") : name;
    for (size_t i = 0; i < widths.size(); ++i) {
        // The first save, page 1 with no flags, starts the file. Each later one has SAVE_APPEND,
        // so it goes to the end though it asks for page 2: with widths {11, 12, 13}, 13 still
        // becomes page 3.
        int32_t result =
            savePage(little, widths[i], FORMAT_TIFF, i == 0 ? 1 : 2, 0, i == 0 ? 0 : SAVE_APPEND);
        if (result != SUCCESS) return false;
    }
    if (!bigEndian) return true;
    return savetest::tiffcp("-B", little, name).Status == 0;
}

// Pages as libtiff lists them, and whether it reads every page cleanly.
int tiffinfoPages(const std::string& name, std::string* log) {
    savetest::Run run = savetest::runPeer("tiffinfo", {name});
    *log = run.Out;
    // The pages are counted by their "TIFF Directory" headings. A failed run gives -1, which
    // matches no expected page count.
    int pages = 0;
    for (size_t at = run.Out.find("TIFF Directory"); at != std::string::npos;
         at = run.Out.find("TIFF Directory", at + 1))
        ++pages;
    return run.Status == 0 ? pages : -1;
}

// Keyed by tag 256, the image width. Of two pages with equal width just the later one would stay
// in the map, so a test file needs a different width for each page.
std::map<uint32_t, Bytes> dataByWidth(const TiffFile& file) {
    std::map<uint32_t, Bytes> out;
    for (const Page& page : file.Pages) out[file.value(page, 256)] = file.stripData(page);
    return out;
}

// A page 20 wide saved into a file of pages 11, 12 and 13 wide. Widths is the chain expected
// afterwards: {11, 20, 12, 13} is an insert before the old page 2, {11, 20, 13} a replacement of
// it.
struct PlacementCase {
    const char* Name;
    int32_t PageNumber;
    uint32_t Flags;
    uint32_t SaveFlags;
    std::vector<uint32_t> Widths;
};

TEST(Placement, AppendInsertReplaceInBothByteOrders) {
    PEER_REQUIRE("tiffcp", "tiffinfo");
    const uint32_t I = FOPT_INSERT_PAGE, R = FOPT_REPLACE_PAGE;
    const PlacementCase cases[] = {
        {"page 2 appends", 2, 0, 0, {11, 12, 13, 20}},
        {"page beyond the end appends", 9, 0, 0, {11, 12, 13, 20}},
        {"SAVE_APPEND", 1, 0, SAVE_APPEND, {11, 12, 13, 20}},
        {"SAVE_APPEND wins over insert", 1, I, SAVE_APPEND, {11, 12, 13, 20}},
        {"insert at 1", 1, I, 0, {20, 11, 12, 13}},
        {"insert at 2", 2, I, 0, {11, 20, 12, 13}},
        {"insert at 3", 3, I, 0, {11, 12, 20, 13}},
        {"insert beyond the end", 7, I, 0, {11, 12, 13, 20}},
        {"insert at 0", 0, I, 0, {11, 12, 13, 20}},
        {"replace 1", 1, R, 0, {20, 12, 13}},
        {"replace 2", 2, R, 0, {11, 20, 13}},
        {"replace the last", 3, R, 0, {11, 12, 20}},
        {"replace beyond the end", 5, R, 0, {11, 12, 13, 20}},
        {"page 1 without flags starts a new file", 1, 0, 0, {20}},
    };
    for (bool bigEndian : {false, true}) {
        for (const PlacementCase& c : cases) {
            for (int32_t format : {FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS}) {
                SCOPED_TRACE(testing::Message()
                             << c.Name << (bigEndian ? ", MM" : ", II") << ", format " << format);
                savetest::Scratch scratch;
                std::string name = scratch.path("pages.tif");
                ASSERT_TRUE(makeFile(scratch, name, {11, 12, 13}, bigEndian));
                // Taken before the save, from a file made anew for each case, so that the pages
                // the save keeps can be compared with their old strip data.
                auto before = dataByWidth(savetest::loadTiff(name));
                uint32_t flagsAfter = 0;
                ASSERT_EQ(
                    savePage(name, 20, format, c.PageNumber, c.Flags, c.SaveFlags, 24, &flagsAfter),
                    SUCCESS);
                // SAVE_APPEND overrides the other two placements, and the save shows this by
                // clearing their bits in the request.
                if (c.SaveFlags & SAVE_APPEND) {
                    EXPECT_EQ(flagsAfter & (I | R), 0u);
                }

                TiffFile file = savetest::loadTiff(name);
                // One expected page means the file was started anew, and a new file is
                // little-endian even where the old one was big-endian. The other cases keep the
                // byte order of the file.
                EXPECT_EQ(file.BigEndian, bigEndian && c.Widths.size() > 1);
                EXPECT_EQ(savetest::pageWidths(file), c.Widths);
                auto after = dataByWidth(file);
                for (auto& [width, data] : before) {
                    // A replaced page is missing from the result, as are the old pages when a new
                    // file is started; those still there must have the same data.
                    if (after.count(width)) {
                        EXPECT_TRUE(after[width] == data) << width;
                    }
                }
                for (const Page& page : file.Pages) EXPECT_EQ(page.Offset % 2, 0u);
                std::string log;
                EXPECT_EQ(tiffinfoPages(name, &log), int(c.Widths.size())) << log;
                // Without its first letter the word matches both "Error" and "error".
                EXPECT_EQ(log.find("rror"), std::string::npos) << log;
                // The new page decodes to what was saved.
                std::string copy = scratch.path("copy.tif");
                // The copy is uncompressed and little-endian, so its strips can be compared with
                // the source rows byte for byte, whatever the format and byte order of the saved
                // file.
                savetest::Run run = savetest::tiffcp("-c none -L", name, copy);
                ASSERT_EQ(run.Status, 0) << run.Out;
                TiffFile decoded = savetest::loadTiff(copy);
                SourceImage image = pageImage(20, 24);
                Bytes expected;
                for (const Bytes& row : image.Rows)
                    expected.insert(expected.end(), row.begin(), row.end());
                EXPECT_TRUE(dataByWidth(decoded)[20] == expected);
            }
        }
    }
}

// 16-bit samples added to a big-endian file are stored big-endian.
TEST(Placement, SixteenBitSamplesFollowTheFileByteOrder) {
    PEER_REQUIRE("tiffcp", "tiffinfo");
    for (int32_t format : {FORMAT_TIFF, FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        savetest::Scratch scratch;
        std::string name = scratch.path("mm.tif");
        ASSERT_TRUE(makeFile(scratch, name, {11}, true));
        ASSERT_EQ(savePage(name, 20, format, 2, 0, 0, 16), SUCCESS);
        TiffFile file = savetest::loadTiff(name);
        ASSERT_EQ(file.Pages.size(), 2u);
        ASSERT_TRUE(file.BigEndian);
        SourceImage image = pageImage(20, 16);
        Bytes little;  // the delivered little-endian samples
        for (const Bytes& row : image.Rows) little.insert(little.end(), row.begin(), row.end());
        // The stored order can be seen directly in the uncompressed page: a sample 0x1234 is
        // delivered as 34 12 and has to be stored as 12 34. The compressed formats are checked
        // through the copy below.
        if (format == FORMAT_TIFF) {
            Bytes stored = file.stripData(file.Pages[1]);
            ASSERT_EQ(stored.size(), little.size());
            for (size_t i = 0; i < stored.size(); i += 2) {
                EXPECT_EQ(stored[i], little[i + 1]);
                EXPECT_EQ(stored[i + 1], little[i]);
            }
        }
        std::string copy = scratch.path("copy.tif");
        ASSERT_EQ(savetest::tiffcp("-c none -L", name, copy).Status, 0);
        EXPECT_TRUE(dataByWidth(savetest::loadTiff(copy))[20] == little);
    }
}

// TIFF 6.0 wants directories on word boundaries: after an odd file length
// the new directory starts one byte further on.
TEST(Placement, OddLengthFileGetsAPadByte) {
    PEER_REQUIRE("tiffcp", "tiffinfo");
    savetest::Scratch scratch;
    std::string name = scratch.path("odd.tif");
    ASSERT_TRUE(makeFile(scratch, name, {11, 12}, false));
    Bytes data = savetest::readFile(name);
    // One more byte makes the length odd, provided that makeFile left it even. Its value is not
    // zero, so it can be told from the pad byte, which has to be 0.
    data.push_back(0x5A);
    savetest::writeFile(name, data);
    ASSERT_EQ(savePage(name, 20, FORMAT_TIFF_PACKBITS, 3, 0, 0), SUCCESS);
    TiffFile file = savetest::loadTiff(name);
    ASSERT_EQ(file.Pages.size(), 3u);
    // If data is 301 bytes long, the pad byte is at offset 301 and the directory at 302.
    EXPECT_EQ(file.Pages[2].Offset, data.size() + 1);
    // Only the old last page's link changed.
    const Page& second = file.Pages[1];
    // A directory is a 2-byte entry count, 12 bytes per entry and then the 4-byte link to the next
    // one. With 10 entries the link is 122 bytes after the start.
    const size_t link = second.Offset + 2 + 12 * second.Entries.size();
    for (size_t i = 0; i < data.size(); ++i) {
        if (i < link || i >= link + 4) {
            ASSERT_EQ(file.Data[i], data[i]) << i;
        }
    }
    EXPECT_EQ(file.Data[data.size() - 1], 0x5A);
    EXPECT_EQ(file.Data[data.size()], 0);
    std::string log;
    EXPECT_EQ(tiffinfoPages(name, &log), 3) << log;
}

TEST(Placement, ExistingFilesThatAreNotTiff) {
    savetest::Scratch scratch;
    // Not a TIFF file: refused and left as it was, whatever the placement.
    const Bytes text{'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f', '\n'};
    for (uint32_t flags : {0u, FOPT_INSERT_PAGE, FOPT_REPLACE_PAGE}) {
        std::string name = scratch.path("text.tif");
        savetest::writeFile(name, text);
        EXPECT_EQ(savePage(name, 20, FORMAT_TIFF, 2, flags, 0), ERROR_FILE_FORMAT);
        EXPECT_TRUE(savetest::readFile(name) == text);
    }
    // A header whose first directory lies beyond the end is no TIFF file either.
    {
        std::string name = scratch.path("short.tif");
        // The last four bytes are the offset of the first directory, little-endian 0x00000100 =
        // 256, in a file of 8 bytes.
        const Bytes header{'I', 'I', 42, 0, 0, 1, 0, 0};
        savetest::writeFile(name, header);
        // Page 1 without flags would start a new file; SAVE_APPEND makes the save go through the
        // old header.
        EXPECT_EQ(savePage(name, 20, FORMAT_TIFF, 1, 0, SAVE_APPEND), ERROR_FILE_FORMAT);
        EXPECT_TRUE(savetest::readFile(name) == header);
    }
    // Missing or empty: a new file, page 1 whatever the page number says.
    for (bool empty : {false, true}) {
        std::string name = scratch.path(empty ? "empty.tif" : "missing.tif");
        if (empty) savetest::writeFile(name, {});
        // There is no page 3 to insert before, and this must not count as an error.
        ASSERT_EQ(savePage(name, 20, FORMAT_TIFF, 3, FOPT_INSERT_PAGE, 0), SUCCESS);
        EXPECT_EQ(savetest::pageWidths(savetest::loadTiff(name)), (std::vector<uint32_t>{20}));
    }
}

// Links into nowhere, back to the start or counts beyond the file: the walk
// ends, nothing is read or written outside the file, and a file that cannot
// take the page keeps every byte.
TEST(Placement, HostileChainsEnd) {
    savetest::Scratch scratch;
    std::string base = scratch.path("base.tif");
    ASSERT_TRUE(makeFile(scratch, base, {11, 12}, false));
    TiffFile original = savetest::loadTiff(base);
    ASSERT_EQ(original.Pages.size(), 2u);
    const uint32_t firstLink =
        original.Pages[0].Offset + 2 + 12 * uint32_t(original.Pages[0].Entries.size());
    // Makes sure that the computed place really holds the link before the cases write over it.
    ASSERT_EQ(original.u32(firstLink), original.Pages[1].Offset);
    const uint32_t lastLink =
        original.Pages[1].Offset + 2 + 12 * uint32_t(original.Pages[1].Entries.size());

    // data comes in by value, so each case gets its own patched copy and original stays as it was.
    // The value is written low byte first because the file is little-endian.
    auto patch32 = [](Bytes data, uint32_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) data[at + i] = uint8_t(value >> (8 * i));
        return data;
    };
    struct Case {
        const char* Name;
        Bytes File;
        uint32_t Flags;
        int32_t Page;
    } cases[] = {
        {"last page links back to the first", patch32(original.Data, lastLink, 8), 0, 2},
        {"page links to itself", patch32(original.Data, firstLink, 8), 0, 2},
        {"link beyond the end", patch32(original.Data, firstLink, 0x7FFFFF00), 0, 2},
        {"replace with a link beyond the end", patch32(original.Data, firstLink, 0x7FFFFF00),
         FOPT_REPLACE_PAGE, 2},
        {"entry count beyond the end",
         [&] {
             Bytes d = original.Data;
             // A count of 0xFFFF entries would need 65535 * 12 = 786420 bytes for the directory,
             // far more than the file has.
             d[original.Pages[1].Offset] = 0xFF;
             d[original.Pages[1].Offset + 1] = 0xFF;
             return d;
         }(),
         0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string name = scratch.path("hostile.tif");
        savetest::writeFile(name, c.File);
        int32_t result = savePage(name, 20, FORMAT_TIFF_LZW, c.Page, c.Flags, 0);
        Bytes after = savetest::readFile(name);
        // Both outcomes are allowed. After a success the file must parse and have the new page
        // somewhere in its chain; the exact place is left open. After a failure the code must be a
        // read or seek error and the file unchanged.
        if (result == SUCCESS) {
            TiffFile file;
            ASSERT_TRUE(savetest::parseTiff(after, &file));
            auto widths = savetest::pageWidths(file);
            EXPECT_NE(std::find(widths.begin(), widths.end(), 20u), widths.end());
        } else {
            EXPECT_TRUE(result == ERROR_FILE_READ || result == ERROR_FILE_SEEK) << result;
            EXPECT_TRUE(after == c.File);
        }
    }
}

}  // namespace
