// Walks along long chains of directories: loading every page of a file, and
// appending page after page, cost a bounded number of file operations per
// page; and what the filter remembers of a chain never outlives a change of
// the file, whoever makes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/fault_sweep.h"
#include "../support/temp_files.h"
#include "sample_files.h"

namespace {

using robust::loadAllPages;
using robust::PageImage;

constexpr uint32_t DATA_AT = 8;  // eight bytes of pixels after the header
constexpr uint32_t ENTRIES = 4;
constexpr uint32_t DIRECTORY_BYTES = 2 + 12 * ENTRIES + 4;

uint32_t directoryAt(uint32_t index) {
    return DATA_AT + 8 + index * DIRECTORY_BYTES;
}

void put16(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value) {
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

void put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// Where page `index` (from 0) keeps the link to the next directory.
uint32_t linkAt(uint32_t index) {
    return directoryAt(index) + DIRECTORY_BYTES - 4;
}

// A little-endian file of `count` bilevel pages of one row, 1 to 8 pixels
// wide, whose one byte of pixels differs from page to page.
std::vector<uint8_t> tinyPages(uint32_t count) {
    std::vector<uint8_t> bytes(directoryAt(count), 0);
    bytes[0] = bytes[1] = 'I';
    put16(bytes, 2, 42);
    put32(bytes, 4, directoryAt(0));
    for (uint32_t i = 0; i < 8; ++i) bytes[DATA_AT + i] = uint8_t(0x93 * (i + 1));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = directoryAt(i);
        put16(bytes, at, ENTRIES);
        const uint32_t entries[ENTRIES][3] = {
            {256, 3, 1 + i % 8}, {257, 3, 1}, {273, 4, DATA_AT + i % 8}, {279, 4, 1}};
        for (const auto& entry : entries) {
            put16(bytes, at + 2, entry[0]);
            put16(bytes, at + 4, entry[1]);
            put32(bytes, at + 6, 1);
            put32(bytes, at + 10, entry[2]);
            at += 12;
        }
        put32(bytes, linkAt(i), i + 1 < count ? directoryAt(i + 1) : 0);
    }
    return bytes;
}

// Waits until the file's last change lies well in the past, as it does for a
// file a user works on: the filter trusts what it learnt of a file changed
// only moments ago for no later call.
void waitUntilSettled(const std::string& path) {
    for (;;) {
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
        const int64_t latest = std::max(ns(status.st_mtim), ns(status.st_ctim));
        if (ns(now) - latest > 400 * 1000000LL) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Rewrites bytes of a file in place, as another program would.
void patchFile(const std::string& path, uint32_t at, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
    ::close(fd);
}

std::vector<uint8_t> bytes32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

int32_t fileOperations() {
    return kernelTestOperationCount(KERNEL_FAULT_READ) +
           kernelTestOperationCount(KERNEL_FAULT_SEEK);
}

class PageWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        kernelTestReset();
        filter = robust::openFilter();
        ASSERT_NE(filter, nullptr);
        ASSERT_TRUE(robust::makeColourBitmap(source, 3, 2, 5));
    }
    void TearDown() override {
        kernelTestReset();
        if (filter) kernelCloseFilter(filter);
    }
    // Every page of the file as a walk that knows nothing of it finds them:
    // read from a copy under a new name.
    std::vector<PageImage> freshLoad(const std::string& path) {
        const std::string copy = testfiles::uniquePath("walk-copy");
        EXPECT_TRUE(testfiles::writeFile(copy, testfiles::readFile(path)));
        std::vector<PageImage> pages = loadAllPages(filter, copy);
        std::remove(copy.c_str());
        return pages;
    }
    // Saves the fixture's 3 x 2 picture as a page of `file`.
    int32_t savePage(const std::string& file, uint32_t saveFlags, int32_t format = FORMAT_TIFF) {
        KernelSaveOptions options{};
        options.Format = format;
        options.SaveFlags = saveFlags;
        return kernelSavePage(filter, file.c_str(), &source.Bitmap, &options);
    }
    KernelFilter* filter = nullptr;
    robust::OwnedBitmap source;
};

// Each page costs a few reads and seeks whatever its number: the walks of
// describing, counting and loading resume where the last one ended.
TEST_F(PageWalk, LoadingEveryPageCostsBoundedOperationsPerPage) {
    constexpr int32_t PAGES = 3000;
    const std::string path = testfiles::uniquePath("walk-many");
    ASSERT_TRUE(testfiles::writeFile(path, tinyPages(PAGES)));
    waitUntilSettled(path);
    kernelTestReset();
    const std::vector<PageImage> pages = loadAllPages(filter, path);
    const int32_t operations = fileOperations();
    ASSERT_EQ(pages.size(), size_t(PAGES));
    for (int32_t i = 0; i < PAGES; ++i) {
        ASSERT_EQ(pages[i].Result, SUCCESS) << "page " << i + 1;
        ASSERT_EQ(pages[i].Width, 1 + i % 8) << "page " << i + 1;
    }
    EXPECT_LE(operations, 40 * PAGES);
    std::remove(path.c_str());
}

// Appending page after page finds the last link without walking the chain,
// also when the file is read between the appends.
TEST_F(PageWalk, AppendingPagesCostsBoundedOperationsPerPage) {
    constexpr int32_t PAGES = 600;
    const std::string path = testfiles::uniquePath("walk-append");
    int32_t operations = 0;
    for (int32_t i = 0; i < PAGES; ++i) {
        kernelTestReset();
        ASSERT_EQ(savePage(path, i == 0 ? 0 : SAVE_APPEND), SUCCESS);
        operations += fileOperations();
        if (i % 5 == 0) {
            ASSERT_EQ(robust::pageCount(filter, path), i + 1);
        }
    }
    EXPECT_LE(operations, 40 * PAGES);
    EXPECT_EQ(robust::pageCount(filter, path), PAGES);
    std::remove(path.c_str());
}

// Deleting page after page in place resumes the chain the last deletion
// left, whether the page is the last one or one within.
TEST_F(PageWalk, DeletingPagesCostsBoundedOperationsPerPage) {
    constexpr int32_t PAGES = 400;
    const std::string path = testfiles::uniquePath("walk-delete");
    ASSERT_TRUE(testfiles::writeFile(path, tinyPages(PAGES)));
    kernelTestReset();
    for (int32_t page = PAGES; page >= 2; page -= 2) {
        ASSERT_EQ(kernelDeletePage(filter, path.c_str(), page), SUCCESS) << "page " << page;
        if (page == PAGES / 2) {  // two pages more: one within, the first
            ASSERT_EQ(kernelDeletePage(filter, path.c_str(), page - 1), SUCCESS);
            ASSERT_EQ(kernelDeletePage(filter, path.c_str(), 1), SUCCESS);
        }
    }
    EXPECT_LE(fileOperations(), 40 * PAGES);
    const std::vector<PageImage> pages = loadAllPages(filter, path);
    ASSERT_EQ(pages.size(), size_t(PAGES / 2 - 2));
    EXPECT_EQ(pages, freshLoad(path));
    std::remove(path.c_str());
}

// An append that fails part-way leaves nothing the next append trusts: it
// places its page as an append to a copy of the file does.
TEST_F(PageWalk, AFailedAppendLeavesNothingTrusted) {
    const std::string path = testfiles::uniquePath("walk-faults");
    ASSERT_TRUE(testfiles::writeFile(path, tinyPages(3)));
    auto append = [&](const std::string& file) {
        return savePage(file, SAVE_APPEND, FORMAT_TIFF_PACKBITS);
    };
    ASSERT_EQ(append(path), SUCCESS);
    const std::string copy = testfiles::uniquePath("walk-faults-copy");
    for (int32_t kind : {KERNEL_FAULT_WRITE, KERNEL_FAULT_READ, KERNEL_FAULT_SEEK}) {
        faults::failEachInTurn(
            kind, [&] { return append(path); },
            [&](int32_t nth, int32_t result) {
                SCOPED_TRACE(testing::Message()
                             << "operation " << nth << " failing gave " << result);
                EXPECT_TRUE(faults::isResultCode(result));
                ASSERT_TRUE(testfiles::writeFile(copy, testfiles::readFile(path)));
                ASSERT_EQ(append(path), SUCCESS);
                ASSERT_EQ(append(copy), SUCCESS);
                EXPECT_EQ(testfiles::readFile(path), testfiles::readFile(copy));
            });
    }
    EXPECT_EQ(loadAllPages(filter, path), freshLoad(path));
    std::remove(path.c_str());
    std::remove(copy.c_str());
}

struct Change {
    const char* Name;
    // Changes the file of tinyPages(8) behind the filter's back.
    std::function<void(const KernelFilter*, const std::string&)> Apply;
};

// The file is walked (and remembered), then changed by another program or
// through the host API, then read again: every answer is that of a walk that
// never saw the file before.
TEST_F(PageWalk, ChangedFilesAreWalkedAgain) {
    auto raw = [](uint32_t at, std::vector<uint8_t> bytes) {
        return [at, bytes](const KernelFilter*, const std::string& path) {
            patchFile(path, at, bytes);
        };
    };
    const Change changes[] = {
        {"a page unlinked in place (same size)", raw(linkAt(2), bytes32(directoryAt(4)))},
        {"the chain cut short in place (same size)", raw(linkAt(5), bytes32(0))},
        {"the first page swapped for the third (same size)", raw(4, bytes32(directoryAt(2)))},
        {"a page's entry count rewritten (same size)", raw(directoryAt(6), {3, 0})},
        {"a page appended by another program",
         [](const KernelFilter*, const std::string& path) {
             std::vector<uint8_t> bytes = testfiles::readFile(path);
             std::vector<uint8_t> more = tinyPages(10);
             const uint32_t end = uint32_t(bytes.size());
             // The ninth page of a longer file, moved to the end of this one.
             std::vector<uint8_t> page(more.begin() + directoryAt(8),
                                       more.begin() + directoryAt(9));
             put32(page, DIRECTORY_BYTES - 4, 0);
             bytes.insert(bytes.end(), page.begin(), page.end());
             put32(bytes, linkAt(7), end);
             ASSERT_TRUE(testfiles::writeFile(path, bytes));
         }},
        {"a page deleted through the host API",
         [](const KernelFilter* filter, const std::string& path) {
             ASSERT_EQ(kernelDeletePage(filter, path.c_str(), 3), SUCCESS);
         }},
        {"a page replaced through the host API",
         [](const KernelFilter* filter, const std::string& path) {
             robust::OwnedBitmap source;
             ASSERT_TRUE(robust::makeColourBitmap(source, 5, 4, 9));
             KernelSaveOptions options{};
             options.Format = FORMAT_TIFF_LZW;
             options.OptionFlags = FOPT_REPLACE_PAGE;
             options.PageNumber = 2;
             ASSERT_EQ(kernelSavePage(filter, path.c_str(), &source.Bitmap, &options), SUCCESS);
         }},
    };
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(changes); ++i) {
        paths.push_back(testfiles::uniquePath("walk-changed"));
        ASSERT_TRUE(testfiles::writeFile(paths.back(), tinyPages(8)));
    }
    waitUntilSettled(paths.back());
    for (size_t i = 0; i < std::size(changes); ++i) {
        const Change& change = changes[i];
        const std::string& path = paths[i];
        SCOPED_TRACE(change.Name);
        ASSERT_EQ(loadAllPages(filter, path).size(), 8u);
        change.Apply(filter, path);
        const std::vector<PageImage> expected = freshLoad(path);
        EXPECT_NE(expected.size(), 0u);
        EXPECT_EQ(loadAllPages(filter, path), expected);
        std::remove(path.c_str());
    }
}

// The directory offsets of a file's chain, read straight from its bytes.
std::vector<uint32_t> chainOf(const std::vector<uint8_t>& bytes) {
    auto get = [&](uint32_t at, int size) {
        uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
        return value;
    };
    std::vector<uint32_t> chain;
    for (uint32_t at = get(4, 4); at != 0 && chain.size() < 100;
         at = get(at + 2 + 12 * get(at, 2), 4))
        chain.push_back(at);
    return chain;
}

// A file this process has just appended to, changed at once by another
// program without changing its size, is walked again by the next append.
TEST_F(PageWalk, ChangesRightAfterAnAppendAreSeen) {
    struct Case {
        const char* Name;
        bool CutMiddle;  // else the entry count of the page before the last is rewritten
    };
    for (const Case& change : {Case{"the chain cut after page 3", true},
                               Case{"page 6's entry count rewritten", false}}) {
        SCOPED_TRACE(change.Name);
        const std::string path = testfiles::uniquePath("walk-own");
        ASSERT_TRUE(testfiles::writeFile(path, tinyPages(5)));
        for (int i = 0; i < 2; ++i) ASSERT_EQ(savePage(path, SAVE_APPEND), SUCCESS);
        const std::vector<uint32_t> chain = chainOf(testfiles::readFile(path));
        ASSERT_EQ(chain.size(), 7u);
        if (change.CutMiddle)
            patchFile(path, linkAt(2), bytes32(0));
        else  // one entry fewer: the link is read where the last entry was
            patchFile(path, chain[5], {uint8_t(testfiles::readFile(path)[chain[5]] - 1)});
        // The same append on a copy the filter never saw.
        const std::string copy = testfiles::uniquePath("walk-own-copy");
        ASSERT_TRUE(testfiles::writeFile(copy, testfiles::readFile(path)));
        EXPECT_EQ(savePage(path, SAVE_APPEND), savePage(copy, SAVE_APPEND));
        EXPECT_EQ(testfiles::readFile(path), testfiles::readFile(copy));
        const std::vector<PageImage> pages = loadAllPages(filter, path);
        EXPECT_EQ(pages, loadAllPages(filter, copy));
        if (change.CutMiddle) {
            EXPECT_EQ(pages.size(), 4u);
        }
        std::remove(path.c_str());
        std::remove(copy.c_str());
    }
}

}  // namespace
