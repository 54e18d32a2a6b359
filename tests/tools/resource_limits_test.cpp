// Pages above the pixel limit are refused before a bitmap is made, by the
// host API and by tiffkit, with the page's size and the limit named.
#include <gtest/gtest.h>

#include <algorithm>

#include "tiffilter/kernel.h"
#include "tiffilter/kernel_test.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// A 1-bit PackBits page of `width` x `height` pixels on 16 KiB of data: a
// small file that backs a page far above the default limit.
std::vector<uint8_t> declaredPage(uint32_t width, uint32_t height) {
    Page page;
    page.Width = width;
    page.Height = height;
    page.BitsPerSample = 1;
    page.Photometric = 0;
    page.Compression = 32773;
    for (int i = 0; i < 8192; ++i) page.Data.insert(page.Data.end(), {0x81, 0x00});
    return buildTiff({page});
}

Page greyPage(uint32_t width, uint32_t height) {
    Page page;
    page.Width = width;
    page.Height = height;
    for (uint32_t i = 0; i < width * height; ++i) page.Data.push_back(uint8_t(i * 5));
    return page;
}

struct FilterHandle {
    KernelFilter* Filter = kernelOpenFilter((buildDir() + "/lib/libtiffilter.so").c_str());
    ~FilterHandle() { kernelCloseFilter(Filter); }
};

TEST(PixelLimit, HostLoadRefusesPagesAboveTheLimit) {
    FilterHandle handle;
    ASSERT_NE(handle.Filter, nullptr);
    ScratchDir dir;
    const std::string small = dir.path("small.tif");
    const std::string huge = dir.path("huge.tif");
    writeFile(small, buildTiff({greyPage(20, 10)}));
    writeFile(huge, declaredPage(20000, 20000));  // 4 x 10^8 pixels

    struct Case {
        const char* Path;
        uint32_t MaxPixels;
        int32_t Result;
    } cases[] = {
        {"small", 199, ERROR_NO_MEMORY},
        {"small", 200, SUCCESS},
        {"small", 0, SUCCESS},
        {"huge", 0, ERROR_NO_MEMORY},
        {"huge", 1u << 28, ERROR_NO_MEMORY},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(c.Path) == "small" ? small : huge;
        KernelLoadOptions options{};
        options.PageNumber = 1;
        options.MaxPixels = c.MaxPixels;
        BitmapDescriptor bitmap{};
        ImageInfo info{};
        const int32_t blocksBefore = kernelTestLiveBlocks();
        const int32_t result =
            kernelLoadPage(handle.Filter, path.c_str(), &options, &bitmap, &info);
        EXPECT_EQ(result, c.Result) << c.Path << " limit " << c.MaxPixels;
        if (result == ERROR_NO_MEMORY) {
            // Refused from the description alone: no bitmap, nothing held.
            EXPECT_EQ(bitmap.Width, 0);
            EXPECT_GT(info.Width, 0);
            EXPECT_EQ(kernelTestLiveBlocks(), blocksBefore) << c.Path;
        }
        kernelFreeImage(&bitmap);
    }
}

TEST(PixelLimit, TiffkitNamesThePageSizeAndTheLimit) {
    ScratchDir dir;
    const std::string small = dir.path("small.tif");
    const std::string huge = dir.path("huge.tif");
    writeFile(small, buildTiff({greyPage(20, 10)}));
    writeFile(huge, declaredPage(20000, 20000));

    RunResult run = runTiffkit({"convert", huge, dir.path("out.png")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_NE(run.Err.find("20000 x 20000 (400000000 pixels)"), std::string::npos) << run.Err;
    EXPECT_NE(run.Err.find("limit of 268435456 pixels"), std::string::npos) << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;

    run = runTiffkit({"convert", small, dir.path("a.png"), "--max-pixels", "199"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find("20 x 10 (200 pixels), above the limit of 199"), std::string::npos)
        << run.Err;
    // A TIFF input of a save is bound the same way.
    run = runTiffkit({"convert", small, dir.path("b.tif"), "--max-pixels=199"});
    EXPECT_EQ(run.Status, 1);
    EXPECT_NE(run.Err.find("above the limit of 199"), std::string::npos) << run.Err;

    EXPECT_TRUE(runTiffkit({"convert", small, dir.path("c.png"), "--max-pixels", "200"}).ok());
    run = runTiffkit({"convert", small, dir.path("d.png"), "--max-pixels", "0"});
    EXPECT_EQ(run.Status, 2) << run.Err;
}

}  // namespace
