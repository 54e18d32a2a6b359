// Writers of one file take turns: threads and processes appending pages to
// the same file at once never lose a page, and every page holds the pixels
// its writer saved.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "../support/temp_files.h"
#include "sample_files.h"

using robust::PageImage;

namespace {

constexpr int32_t ROUNDS = 40;

// Appends ROUNDS pages to `path`, each a 6 x 4 picture of its own seed
// (writer * 1000 + round); the number of saves that failed.
int appendPages(const KernelFilter* filter, const std::string& path, int writer) {
    int failed = 0;
    for (int32_t round = 0; round < ROUNDS; ++round) {
        robust::OwnedBitmap page;
        if (!robust::makeColourBitmap(page, 6, 4, uint32_t(writer * 1000 + round))) return ROUNDS;
        KernelSaveOptions options{};
        options.Format = round % 2 ? FORMAT_TIFF_LZW : FORMAT_TIFF;
        options.SaveFlags = SAVE_APPEND;
        if (kernelSavePage(filter, path.c_str(), &page.Bitmap, &options) != SUCCESS) ++failed;
    }
    return failed;
}

// Every page of a file in one fixed order, so that files whose writers took
// turns differently compare equal.
std::vector<PageImage> sortedPages(const KernelFilter* filter, const std::string& path) {
    std::vector<PageImage> pages = robust::loadAllPages(filter, path);
    std::sort(pages.begin(), pages.end(),
              [](const PageImage& a, const PageImage& b) { return a.Pixels < b.Pixels; });
    return pages;
}

class SaveLock : public ::testing::Test {
  protected:
    void SetUp() override {
        filter_ = robust::openFilter();
        ASSERT_NE(filter_, nullptr);
        shared_ = testfiles::uniquePath("shared_saves", ".tif");
        reference_ = testfiles::uniquePath("one_writer", ".tif");
        for (int writer = 0; writer < 2; ++writer)
            ASSERT_EQ(appendPages(filter_, reference_, writer), 0);
        expected_ = sortedPages(filter_, reference_);
        ASSERT_EQ(expected_.size(), size_t(2 * ROUNDS));
    }
    void TearDown() override {
        std::remove(shared_.c_str());
        std::remove(reference_.c_str());
        kernelCloseFilter(filter_);
    }
    KernelFilter* filter_ = nullptr;
    std::string shared_, reference_;
    std::vector<PageImage> expected_;
};

TEST_F(SaveLock, TwoThreadsAppendingKeepEveryPage) {
    int failed[2] = {0, 0};
    std::thread first([&] { failed[0] = appendPages(filter_, shared_, 0); });
    std::thread second([&] { failed[1] = appendPages(filter_, shared_, 1); });
    first.join();
    second.join();
    EXPECT_EQ(failed[0] + failed[1], 0);
    EXPECT_EQ(robust::pageCount(filter_, shared_), 2 * ROUNDS);
    EXPECT_EQ(sortedPages(filter_, shared_), expected_);
}

TEST_F(SaveLock, TwoProcessesAppendingKeepEveryPage) {
    pid_t children[2];
    for (int writer = 0; writer < 2; ++writer) {
        children[writer] = fork();
        ASSERT_GE(children[writer], 0);
        if (children[writer] == 0) _exit(appendPages(filter_, shared_, writer) == 0 ? 0 : 1);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
    EXPECT_EQ(robust::pageCount(filter_, shared_), 2 * ROUNDS);
    EXPECT_EQ(sortedPages(filter_, shared_), expected_);
}

}  // namespace
