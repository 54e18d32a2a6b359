// A read or seek of pixel data that fails ends a host load with the file
// layer's code, for the page's reader of every compression; a file that only
// ends before its strips do is no failure: the load delivers what decoded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/temp_files.h"
#include "../support/tiff_reader.h"
#include "sample_files.h"
#include "tiffilter/kernel_test.h"

namespace {

struct Coding {
    const char* Name;
    int32_t Format;
    int32_t BitsPerPixel;
};

const Coding CODINGS[] = {
    {"uncompressed", FORMAT_TIFF, 24},      {"PackBits", FORMAT_TIFF_PACKBITS, 24},
    {"LZW", FORMAT_TIFF_LZW, 24},           {"modified Huffman", FORMAT_CCITT, 1},
    {"Group 3 1-D", FORMAT_CCITT_G3_1D, 1}, {"Group 3 2-D", FORMAT_CCITT_G3_2D, 1},
    {"Group 4", FORMAT_CCITT_G4, 1},
};

int32_t loadPage(const KernelFilter* filter, const std::string& path) {
    KernelLoadOptions options{};
    options.PageNumber = 1;
    robust::OwnedBitmap bitmap;
    ImageInfo info{};
    return kernelLoadPage(filter, path.c_str(), &options, &bitmap.Bitmap, &info);
}

// The kernel operations of a kind a clean load makes; the last of them is
// one of pixel data.
int32_t operationsOfLoad(const KernelFilter* filter, const std::string& path, int32_t kind) {
    kernelTestReset();
    EXPECT_EQ(loadPage(filter, path), SUCCESS);
    return kernelTestOperationCount(kind);
}

// Moves the page's last strip so that it runs past the end of the file by
// half its byte count: a file cut short.
bool cutLastStrip(std::vector<uint8_t>& bytes) {
    tiffread::TiffFile file;
    if (!tiffread::parseTiff(bytes, &file) || file.Pages.empty()) return false;
    const tiffread::Page& page = file.Pages[0];
    const tiffread::Entry* offsets = page.find(273);
    if (!offsets) return false;
    const std::vector<uint32_t> counts = file.values(*page.find(279));
    const uint32_t last = offsets->Count - 1;
    const uint32_t moved = uint32_t(bytes.size()) - counts[last] / 2;
    const uint32_t at =
        offsets->Count == 1 ? offsets->Position + 8 : file.u32(offsets->Position + 8) + 4 * last;
    if (offsets->Type != 4 || counts[last] < 2) return false;
    for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(moved >> (8 * k));  // little-endian
    return true;
}

class PixelReadErrors : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { filter_ = robust::openFilter(); }
    static void TearDownTestSuite() { kernelCloseFilter(filter_); }
    void TearDown() override { kernelTestReset(); }
    static KernelFilter* filter_;
};
KernelFilter* PixelReadErrors::filter_ = nullptr;

TEST_F(PixelReadErrors, FailedReadsAndSeeksEndTheLoadAShortFileDoesNot) {
    ASSERT_NE(filter_, nullptr);
    for (const Coding& coding : CODINGS) {
        SCOPED_TRACE(coding.Name);
        const std::string path = testfiles::uniquePath("pixel_errors", ".tif");
        robust::OwnedBitmap source;
        ASSERT_TRUE(robust::makeColourBitmap(source, 96, 40, 3));
        KernelSaveOptions save{};
        save.Format = coding.Format;
        save.BitsPerPixel = coding.BitsPerPixel;
        ASSERT_EQ(kernelSavePage(filter_, path.c_str(), &source.Bitmap, &save), SUCCESS);

        const int32_t reads = operationsOfLoad(filter_, path, KERNEL_FAULT_READ);
        kernelTestReset();
        kernelTestFailNth(KERNEL_FAULT_READ, reads, 0);
        EXPECT_EQ(loadPage(filter_, path), ERROR_FILE_READ) << "read " << reads;

        const int32_t seeks = operationsOfLoad(filter_, path, KERNEL_FAULT_SEEK);
        kernelTestReset();
        kernelTestFailNth(KERNEL_FAULT_SEEK, seeks, 0);
        const int32_t sought = loadPage(filter_, path);
        EXPECT_TRUE(sought == ERROR_FILE_SEEK || sought == ERROR_FILE_READ)
            << "seek " << seeks << " gave " << sought;
        kernelTestReset();
        EXPECT_EQ(kernelTestOpenHandles(), 0);

        std::vector<uint8_t> bytes = testfiles::readFile(path);
        ASSERT_TRUE(cutLastStrip(bytes));
        ASSERT_TRUE(testfiles::writeFile(path, bytes));
        EXPECT_EQ(loadPage(filter_, path), SUCCESS);
        std::remove(path.c_str());
    }
}

}  // namespace
