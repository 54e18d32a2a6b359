// Pages above the pixel limit are refused before a bitmap is made, by the
// host API and by tiffkit, with the page's size and the limit named.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "../support/sanitizers.h"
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

// A PNG whose header declares a 16-bit RGBA picture of `side` x `side` and
// whose data is a few bytes: reading it asks for gigabytes. Unused under the
// sanitizers, which skip the test that reads it.
[[maybe_unused]] std::vector<uint8_t> declaredPng(uint32_t side) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, std::vector<uint8_t> data) {
        const uint32_t length = uint32_t(data.size());
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(length >> shift));
        std::vector<uint8_t> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        png.insert(png.end(), body.begin(), body.end());
        const uint32_t crc = uint32_t(crc32(0, body.data(), uInt(body.size())));
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(uint8_t(crc >> shift));
    };
    std::vector<uint8_t> header;
    for (int k = 0; k < 2; ++k)
        for (int shift = 24; shift >= 0; shift -= 8) header.push_back(uint8_t(side >> shift));
    header.insert(header.end(), {16, 6, 0, 0, 0});
    chunk("IHDR", header);
    uint8_t zeros[64] = {};
    uLongf packedSize = compressBound(sizeof zeros);
    std::vector<uint8_t> packed(packedSize);
    compress(packed.data(), &packedSize, zeros, sizeof zeros);
    packed.resize(packedSize);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return png;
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

// An allocation that fails in the tool ends it with one line and exit 1.
// The address space is capped so the asks fail on any machine.
TEST(MemoryExhaustion, TiffkitReportsOneLineAndExitsOne) {
#ifdef UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#else
    ScratchDir dir;
    const std::string png = dir.path("wide.png");
    writeFile(png, declaredPng(16384));  // 2^28 pixels, 2 GiB of samples
    const std::string cap = "ulimit -v 1000000; exec \"$0\" \"$@\"";
    RunResult run = peer::run(
        {"/bin/sh", "-c", cap, buildDir() + "/bin/tiffkit", "convert", png, dir.path("out.tif")});
    EXPECT_EQ(run.Status, 1) << run.Err;
    EXPECT_EQ(run.Err, png + ": not enough memory to finish the command\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path("out.tif")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir),
                            std::filesystem::directory_iterator()),
              1)
        << "a temporary output was left behind";
#endif
}

}  // namespace
