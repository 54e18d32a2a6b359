// Several handles on the filter in one process: the library is attached once,
// stays attached while any handle is open, whatever thread opens or closes
// one, and gives every block back once the last handle is closed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "../support/temp_files.h"
#include "sample_files.h"

namespace {

using robust::loadAllPages;
using robust::PageImage;

// Runs `work` on a thread of its own and waits for it.
void onThread(const std::function<void()>& work) {
    std::thread(work).join();
}

class Handles : public ::testing::Test {
  protected:
    void SetUp() override {
        kernelTestReset();
        path_ = testfiles::uniquePath("handles", ".tif");
        KernelFilter* filter = robust::openFilter();
        ASSERT_NE(filter, nullptr);
        onThread([&] {
            ASSERT_EQ(robust::writeMixedFile(filter, path_, 3), SUCCESS);
            expected_ = loadAllPages(filter, path_);
        });
        kernelCloseFilter(filter);
        ASSERT_EQ(expected_.size(), 4u);
        for (const PageImage& page : expected_) ASSERT_EQ(page.Result, SUCCESS);
        blocks_ = kernelTestLiveBlocks();
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Every page loads as it did, on a thread that then ends.
    void expectLoads(const KernelFilter* filter, const char* when) {
        std::vector<PageImage> pages;
        onThread([&] { pages = loadAllPages(filter, path_); });
        EXPECT_EQ(pages, expected_) << when;
    }

    std::string path_;
    std::vector<PageImage> expected_;
    int32_t blocks_ = 0;
};

// Which handle closes first, and whether opens and closes happen on the main
// thread or on threads of their own.
struct Order {
    const char* Name;
    bool FirstClosesFirst;
    bool OpenOnThreads;
    bool CloseOnThreads;
};

TEST_F(Handles, EitherHandleKeepsWorkingAfterTheOtherCloses) {
    const Order orders[] = {
        {"first closes first, all on one thread", true, false, false},
        {"second closes first, all on one thread", false, false, false},
        {"first closes first, opened on threads", true, true, false},
        {"second closes first, closed on threads", false, false, true},
        {"first closes first, opened and closed on threads", true, true, true},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.Name);
        KernelFilter* handles[2] = {nullptr, nullptr};
        for (KernelFilter*& handle : handles) {
            if (order.OpenOnThreads)
                onThread([&] { handle = robust::openFilter(); });
            else
                handle = robust::openFilter();
            ASSERT_NE(handle, nullptr);
        }
        expectLoads(handles[0], "with both open, the first");
        expectLoads(handles[1], "with both open, the second");

        KernelFilter* closing = handles[order.FirstClosesFirst ? 0 : 1];
        KernelFilter* staying = handles[order.FirstClosesFirst ? 1 : 0];
        auto close = [&](KernelFilter* handle) {
            if (order.CloseOnThreads)
                onThread([&] { kernelCloseFilter(handle); });
            else
                kernelCloseFilter(handle);
        };
        close(closing);
        expectLoads(staying, "after the other handle closed");
        close(staying);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks_) << "blocks left after the last close";
    }
}

// Handles opened and closed at once from many threads while others load: no
// load fails and nothing is left behind.
TEST_F(Handles, OpenAndCloseRaceWithLoadsOnOtherHandles) {
    KernelFilter* anchor = robust::openFilter();
    ASSERT_NE(anchor, nullptr);
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 8; ++round) {
                KernelFilter* own = robust::openFilter();
                if (!own) {
                    ++mismatches[t];
                    continue;
                }
                const KernelFilter* user = (t + round) % 2 ? own : anchor;
                if (loadAllPages(user, path_) != expected_) ++mismatches[t];
                kernelCloseFilter(own);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    kernelCloseFilter(anchor);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_);
}

}  // namespace
