// Library attach and detach and the per-thread ThreadState: who gets a block,
// when, and that every block is gone again when its thread or the library goes.
// Most cases load the real libtiffilter.so through the kernel, as a host does;
// the others call getThreadState of the internal library directly.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_files.h"
#include "../support/tiff_builder.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

const char* const FILTER_PATH = TEST_BINARY_DIR "/lib/libtiffilter.so";

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        kernelTestReset();
        path_ = testfiles::uniquePath("lifecycle", ".tif");
        writeGreyPage(path_);
    }
    void TearDown() override {
        kernelTestReset();
        std::remove(path_.c_str());
    }

    // A 4 x 3 page of 8-bit grey, uncompressed, one strip, little-endian.
    static void writeGreyPage(const std::string& path) {
        using namespace tiffbuild;
        std::vector<uint8_t> pixels;
        for (int i = 0; i < 12; ++i) pixels.push_back(uint8_t(i * 20));
        Page page;
        page.add(shortEntry(256, {4}));  // ImageWidth
        page.add(shortEntry(257, {3}));  // ImageLength
        page.add(shortEntry(258, {8}));  // BitsPerSample
        page.add(shortEntry(259, {1}));  // Compression: none
        page.add(shortEntry(262, {1}));  // Photometric: black is zero
        page.add(shortEntry(277, {1}));  // SamplesPerPixel
        page.add(shortEntry(278, {3}));  // RowsPerStrip
        page.Strips.push_back(pixels);   // StripOffsets, StripByteCounts
        TiffFile file;
        file.Pages.push_back(page);
        ASSERT_TRUE(testfiles::writeFile(path, build(file)));
    }

    // One host load of the page; returns the filter's result.
    int32_t loadPage(const KernelFilter* filter) const {
        BitmapDescriptor bitmap{};
        ImageInfo info{};
        int32_t result = kernelLoadPage(filter, path_.c_str(), nullptr, &bitmap, &info);
        if (result == SUCCESS) kernelFreeImage(&bitmap);
        return result;
    }

    // Requests go through the load path, which needs the thread's block. A
    // plain grey page must load before anything else can be observed; the
    // result is kept for the failure message.
    bool loadPathWorks(const KernelFilter* filter) {
        std::packaged_task<int32_t()> probe([&] { return loadPage(filter); });
        auto result = probe.get_future();
        std::thread(std::move(probe)).join();
        probeResult_ = result.get();
        return probeResult_ == SUCCESS;
    }
    std::string notLoading() const {
        return "a plain grey page does not load (result " + std::to_string(probeResult_) + ")";
    }

    int32_t probeResult_ = 0;
    std::string path_;
};

bool filterIsMapped() {
    void* handle = dlopen(FILTER_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

TEST_F(Lifecycle, ProcessAttachGivesTheLoaderOneBlockAndDetachFreesIt) {
    const int32_t blocks = kernelTestLiveBlocks();
    for (int round = 0; round < 3; ++round) {
        KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
        ASSERT_NE(filter, nullptr) << dlerror();
        EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1) << "round " << round;
        kernelCloseFilter(filter);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks) << "round " << round;
    }
    // Open and close on a thread of its own: its block goes with the detach.
    std::thread([&] {
        KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
        ASSERT_NE(filter, nullptr);
        kernelCloseFilter(filter);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    }).join();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, ReattachingManyTimesDoesNotRunOutOfSlots) {
    // More rounds than the platform has thread-local slots.
    const int32_t blocks = kernelTestLiveBlocks();
    for (int round = 0; round < 100; ++round) {
        KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
        ASSERT_NE(filter, nullptr) << "round " << round;
        kernelCloseFilter(filter);
    }
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, AttachIsRefusedWhenTheLoadersBlockCannotBeAllocated) {
    const bool mappedBefore = filterIsMapped();
    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();
    // Each refusal must give its slot back, or later attaches would fail.
    for (int round = 0; round < 100; ++round) {
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        EXPECT_EQ(kernelOpenFilter(FILTER_PATH), nullptr) << "round " << round;
        EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_ALLOC), 1) << "round " << round;
    }
    kernelTestReset();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_EQ(kernelTestOpenHandles(), handles);
    if (!mappedBefore) {
        EXPECT_FALSE(filterIsMapped()) << "a refused filter stayed loaded";
    }

    KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
    ASSERT_NE(filter, nullptr);
    kernelCloseFilter(filter);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, ThreadStartedBeforeLoadGetsItsBlockOnFirstRequest) {
    const int32_t blocks = kernelTestLiveBlocks();
    std::promise<KernelFilter*> loaded;
    std::promise<int32_t> firstRequest;
    std::promise<void> mayExit;
    std::thread early(
        [&, filterFuture = loaded.get_future(), exitFuture = mayExit.get_future()]() mutable {
            KernelFilter* filter = filterFuture.get();
            firstRequest.set_value(loadPage(filter));
            exitFuture.wait();
        });

    KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
    ASSERT_NE(filter, nullptr);
    // Attach made a block for this (the loading) thread only.
    EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    if (!loadPathWorks(filter)) {
        loaded.set_value(filter);
        firstRequest.get_future().get();
        mayExit.set_value();
        early.join();
        kernelCloseFilter(filter);
        FAIL() << notLoading();
    }
    EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);

    loaded.set_value(filter);
    EXPECT_EQ(firstRequest.get_future().get(), SUCCESS);
    // The early thread now holds a block of its own, kept until it exits.
    EXPECT_EQ(kernelTestLiveBlocks(), blocks + 2);
    mayExit.set_value();
    early.join();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    kernelCloseFilter(filter);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, NoBlockOutlivesTheThreadsThatRanRequests) {
    KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
    ASSERT_NE(filter, nullptr);
    if (!loadPathWorks(filter)) {
        kernelCloseFilter(filter);
        FAIL() << notLoading();
    }
    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();
    std::vector<std::thread> threads;
    std::vector<int32_t> failures(16, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) failures[t] += loadPage(filter) != SUCCESS;
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_EQ(kernelTestOpenHandles(), handles);
    kernelCloseFilter(filter);
}

int32_t acceptRows(uintptr_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t, uintptr_t) {
    return 1;
}

TEST_F(Lifecycle, ThreadWhoseBlockCannotBeAllocatedGetsNoMemoryFromLoad) {
    KernelFilter* filter = kernelOpenFilter(FILTER_PATH);
    ASSERT_NE(filter, nullptr);
    if (!loadPathWorks(filter)) {
        kernelCloseFilter(filter);
        FAIL() << notLoading();
    }
    auto load = reinterpret_cast<FltLoadEntry>(kernelFilterEntry(filter, "fltLoad"));
    ASSERT_NE(load, nullptr);
    // The caller's bitmap is made here, so that on the fresh thread below the
    // first allocation is the one fltLoad makes first: the thread's block.
    BitmapDescriptor bitmap{};
    ASSERT_EQ(kernelNewImage(&bitmap, 4, 3, 8), SUCCESS);
    bitmap.Colors = 256;
    bitmap.LowBit = -1;
    bitmap.HighBit = -1;
    LoadRequest request{};
    request.FileName = path_.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = acceptRows;
    request.Options.PageNumber = 1;
    request.ViewWidth = 4;
    request.ViewHeight = 3;

    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();
    std::thread([&] {
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        EXPECT_EQ(load(&request), ERROR_NO_MEMORY);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
        EXPECT_EQ(kernelTestOpenHandles(), handles);
        kernelTestReset();
        // The same thread tries again and now gets its block.
        EXPECT_EQ(load(&request), SUCCESS);
        // The page's palette now belongs to the bitmap; the thread keeps its block.
        if (bitmap.Palette) kernelFreePalette(bitmap.Palette);
        bitmap.Palette = 0;
        EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    }).join();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_EQ(kernelTestOpenHandles(), handles);
    kernelFreeImage(&bitmap);
    kernelCloseFilter(filter);
}

// The internal library, attached by the test program's main.

TEST_F(Lifecycle, EachThreadGetsOneZeroedBlockOfItsOwn) {
    ThreadState* mine = getThreadState();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(getThreadState(), mine);
    const int32_t blocks = kernelTestLiveBlocks();
    std::thread([&] {
        ThreadState* other = getThreadState();
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, mine);
        EXPECT_EQ(getThreadState(), other);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
        ThreadState zero{};
        EXPECT_EQ(std::memcmp(other, &zero, sizeof zero), 0);
    }).join();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, ThreadWhoseBlockCannotBeAllocatedGetsNoneAndMayRetry) {
    const int32_t blocks = kernelTestLiveBlocks();
    std::thread([&] {
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        EXPECT_EQ(getThreadState(), nullptr);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
        kernelTestReset();
        EXPECT_NE(getThreadState(), nullptr);
    }).join();
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST_F(Lifecycle, DetachedLibraryHandsOutNoBlocks) {
    const int32_t blocks = kernelTestLiveBlocks();
    DllMain(nullptr, 0, nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks - 1) << "the loading thread's block was not freed";
    EXPECT_EQ(getThreadState(), nullptr);
    ASSERT_NE(DllMain(nullptr, 1, nullptr), 0);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_NE(getThreadState(), nullptr);
}

}  // namespace
