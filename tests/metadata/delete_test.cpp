// fltDeletePage: first, middle and last pages of files of 1, 2, 3 and 5
// pages in both byte orders, the answers past the end, looping chains, and
// every kernel operation failing in turn with the file left readable.
#include <regex>

#include "../support/fault_sweep.h"
#include "metadata_fixture.h"

using namespace tiffbuild;
using metatest::Bytes;

namespace {

// Pages of widths 11, 12, ... in chain order.
std::string pagesFile(int32_t pages, bool bigEndian, Layout* layout = nullptr) {
    TiffFile file;
    file.BigEndian = bigEndian;
    // Widths double as page names: three pages come out as 11, 12 and 13, so a list of widths
    // shows which page went and whether the rest kept their order.
    for (int32_t i = 0; i < pages; ++i) file.Pages.push_back(metatest::greyPage(11 + uint32_t(i)));
    std::string path = testfiles::uniquePath("pages");
    // The function returns a value, which rules out a fatal ASSERT here; a failed write is
    // recorded and the path is still returned.
    EXPECT_TRUE(testfiles::writeFile(path, build(file, layout)));
    return path;
}

// Reads the chain with the test reader, independently of fltDeletePage. Tag 256 is ImageWidth. A
// file that does not parse gives an empty list, which then fails the comparison with the expected
// widths.
std::vector<uint32_t> widths(const std::string& path) {
    tiffread::TiffFile file;
    std::vector<uint32_t> out;
    if (!tiffread::parseTiff(testfiles::readFile(path), &file)) return out;
    for (const tiffread::Page& page : file.Pages) out.push_back(file.value(page, 256));
    return out;
}

// Page numbers count from 1, and -1 asks for the last page. The request only borrows the path,
// which outlives the call.
int32_t deletePage(const std::string& path, int32_t page) {
    DeletePageRequest request{};
    request.FileName = path.c_str();
    request.PageNumber = page;
    return fltDeletePage(&request);
}

// Widths of the pages tiffinfo lists.
std::vector<uint32_t> tiffinfoWidths(const std::string& path) {
    peer::RunResult run = peer::runTool("tiffinfo", {path});
    std::vector<uint32_t> out;
    // Only the width is captured, so the result follows the order in which the tool prints the
    // pages and can be compared directly with widths().
    std::regex width("Image Width: ([0-9]+)");
    for (auto it = std::sregex_iterator(run.Out.begin(), run.Out.end(), width);
         it != std::sregex_iterator(); ++it)
        out.push_back(uint32_t(std::stoul((*it)[1])));
    return out;
}

}  // namespace

TEST(DeletePage, FirstMiddleAndLastPagesInBothByteOrders) {
    const bool peers = peer::usable({"tiffinfo"});
    for (int32_t pages : {1, 2, 3, 5}) {
        for (bool big : {false, true}) {
            // First, middle, last, and last again by way of -1. Five pages give 1, 3, 5, -1; two
            // pages give 1, 1, 2, -1, where the middle falls on the first.
            std::vector<int32_t> targets = {1, (pages + 1) / 2, pages, -1};
            for (int32_t target : targets) {
                SCOPED_TRACE(std::to_string(pages) + " pages, delete " + std::to_string(target) +
                             (big ? " MM" : " II"));
                // A fresh file for each target, since a successful delete changes the chain that
                // the next target would count on.
                const std::string path = pagesFile(pages, big);
                const Bytes before = testfiles::readFile(path);
                std::vector<uint32_t> expected = widths(path);
                const int32_t result = deletePage(path, target);
                // A file must keep at least one page, so deleting the only one is refused, by
                // number as well as by -1.
                if (pages == 1) {
                    EXPECT_EQ(result, ERROR_DELETE_LAST_PAGE);
                    EXPECT_EQ(testfiles::readFile(path), before) << "nothing written";
                    continue;
                }
                ASSERT_EQ(result, SUCCESS);
                // Page numbers start at 1 and vector positions at 0. With five pages and target 3,
                // position 2 is erased and 11, 12, 14, 15 remain.
                expected.erase(expected.begin() + (target == -1 ? pages - 1 : target - 1));
                EXPECT_EQ(widths(path), expected);
                // The page is unlinked rather than cut out: the file keeps its length, and the
                // first byte still names the original byte order.
                EXPECT_EQ(testfiles::readFile(path).size(), before.size());
                EXPECT_EQ(testfiles::readFile(path)[0], big ? 'M' : 'I');
                if (peers) {
                    EXPECT_EQ(tiffinfoWidths(path), expected);
                }
            }
        }
    }
}

TEST(DeletePage, PagesThatAreNotThere) {
    const std::string path = pagesFile(3, true);
    const Bytes before = testfiles::readFile(path);
    // The answer just past the end is 0 and not an error, unlike any page further out. With three
    // pages, 4 gives 0 and 5 gives ERROR_PAGE_NOT_FOUND.
    EXPECT_EQ(deletePage(path, 4), 0) << "one past the last page";
    for (int32_t page : {5, 0, -2, 65536}) EXPECT_EQ(deletePage(path, page), ERROR_PAGE_NOT_FOUND);
    // Checked once after the whole series, so it covers every refused number above, including 0
    // and -2.
    EXPECT_EQ(testfiles::readFile(path), before);
    // A zeroed request has a null FileName, which has to be answered before any file is opened.
    DeletePageRequest request{};
    EXPECT_EQ(fltDeletePage(&request), ERROR_NO_FILE_NAME);
    EXPECT_EQ(deletePage(testfiles::path("missing.tif"), 1), ERROR_FILE_OPEN);
    const std::string text = testfiles::uniquePath("text");
    ASSERT_TRUE(testfiles::writeFile(text, Bytes(32, 'x')));
    EXPECT_EQ(deletePage(text, 1), ERROR_FILE_FORMAT);
}

TEST(DeletePage, ChainsThatLoopBack) {
    // Both targets mean the same page of a three-page file, once found by running to the end of
    // the chain and once by counting.
    for (int32_t target : {-1, 3}) {
        SCOPED_TRACE(target);
        Layout layout;
        const std::string path = pagesFile(3, false, &layout);
        // Page 3 links back to page 2: the walk ends at page 3.
        Bytes bytes = testfiles::readFile(path);
        const uint32_t dir = layout.DirectoryOffsets[2];
        // The next link sits behind the 2-byte entry count and the 12-byte entries: with 10
        // entries it is at dir + 122. The count is put together low byte first because this file
        // was built little-endian, and put32 gets false for the same reason.
        put32(bytes, dir + 2 + 12 * uint32_t(bytes[dir] | bytes[dir + 1] << 8),
              layout.DirectoryOffsets[1], false);
        ASSERT_TRUE(testfiles::writeFile(path, bytes));
        ASSERT_EQ(deletePage(path, target), SUCCESS);
        EXPECT_EQ(widths(path), (std::vector<uint32_t>{11, 12}));
        // The last page goes with a zero link: no loop is left behind.
        EXPECT_EQ(testfiles::readFile(path).size(), bytes.size());
        // A second delete of the last page only finds page 2 as the end if its link no longer
        // leads anywhere.
        EXPECT_EQ(deletePage(path, -1), SUCCESS);
        EXPECT_EQ(widths(path), (std::vector<uint32_t>{11}));
    }
}

TEST(DeletePageFaults, EveryOperationFailingInTurnLeavesEveryPageReadable) {
    for (int32_t target : {1, 2, -1}) {
        SCOPED_TRACE(target);
        const std::string base = pagesFile(3, true);
        const Bytes original = testfiles::readFile(base);
        const std::string path = testfiles::uniquePath("victim");
        std::vector<uint32_t> after = {11, 12, 13};
        // The one acceptable list besides the untouched one: target 2 erases position 1 and leaves
        // 11, 13.
        after.erase(after.begin() + (target == -1 ? 2 : target - 1));
        // Each run starts from the original bytes, because an earlier run may already have removed
        // the page.
        auto operation = [&] {
            EXPECT_TRUE(testfiles::writeFile(path, original));
            return deletePage(path, target);
        };
        // Builds the checker for one set of result codes. The inner lambda copies `allowed`, which
        // is a parameter and gone once the outer call returns; path and after are captured by
        // reference and live through the sweeps.
        auto check = [&](const std::vector<int32_t>& allowed) {
            return [&, allowed](int32_t nth, int32_t result) {
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), result), allowed.end())
                    << "fault " << nth << " gave " << result;
                // Whatever failed, the chain must read as all three pages or as the finished
                // delete. A shorter list, or an empty one from a file that no longer parses,
                // fails.
                const std::vector<uint32_t> now = widths(path);
                EXPECT_TRUE(now == std::vector<uint32_t>({11, 12, 13}) || now == after)
                    << "fault " << nth;
            };
        };
        faults::failEachInTurn(KERNEL_FAULT_OPEN, operation, check({ERROR_FILE_OPEN}));
        // A failed read may surface as a read error or as a file that does not look like a TIFF;
        // the seek sweep below allows the same second answer.
        faults::failEachInTurn(KERNEL_FAULT_READ, operation,
                               check({ERROR_FILE_READ, ERROR_FILE_FORMAT}));
        faults::failEachInTurn(KERNEL_FAULT_SEEK, operation,
                               check({ERROR_FILE_SEEK, ERROR_FILE_FORMAT}));
        faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check({ERROR_FILE_WRITE}));
        faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check({ERROR_FILE_WRITE}), {2});
    }
}
