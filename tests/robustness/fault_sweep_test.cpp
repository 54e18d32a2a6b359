// Every host entry point under the kernel's fault injection, on a file of four
// pages in four encodings: each allocation, read, write, seek and open failing
// in turn must give a result code of the table (or the answer the entry point
// documents), leave no block or file behind, and leave every page of the
// existing file loading exactly as before. An operation that still answers
// success must have done its work in full.
#include "../support/fault_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "../support/temp_files.h"
#include "sample_files.h"

namespace {

using robust::loadAllPages;
using robust::PageImage;

// A code of the table, or 0: "cannot use this file", the answer fltInfo and
// the entry points that read a file through it give a file they cannot parse.
bool inTable(int32_t result) {
    return result == 0 || faults::isResultCode(result);
}

const int32_t FAULT_KINDS[] = {KERNEL_FAULT_ALLOC, KERNEL_FAULT_READ, KERNEL_FAULT_WRITE,
                               KERNEL_FAULT_SEEK, KERNEL_FAULT_OPEN};

class FaultSweep : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        filter_ = robust::openFilter();
        ASSERT_NE(filter_, nullptr);
        original_ = new std::string(testfiles::uniquePath("sweep_original", ".tif"));
        ASSERT_EQ(robust::writeMixedFile(filter_, *original_, 11), SUCCESS);
        originalPages_ = new std::vector<PageImage>(loadAllPages(filter_, *original_));
        ASSERT_EQ(originalPages_->size(), 4u);
        for (const PageImage& page : *originalPages_) ASSERT_EQ(page.Result, SUCCESS);
    }
    static void TearDownTestSuite() {
        std::remove(original_->c_str());
        delete original_;
        delete originalPages_;
        kernelCloseFilter(filter_);
    }
    void SetUp() override { work_ = testfiles::uniquePath("sweep_work", ".tif"); }
    void TearDown() override { std::remove(work_.c_str()); }

    // A fresh copy of the four-page file to work on, made without the kernel.
    void freshCopy() const {
        std::filesystem::copy_file(*original_, work_,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Sweeps every fault kind over `operation`, which works on a fresh copy.
    // `judge` sees each answer; afterwards the pages of the copy must equal the
    // original's on failure and `afterSuccess` (or the original's, when null)
    // on success.
    void sweep(const std::function<int32_t()>& operation, const std::function<void(int32_t)>& judge,
               const std::vector<PageImage>* afterSuccess = nullptr) {
        for (int32_t kind : FAULT_KINDS) {
            faults::How how;
            how.MayNotOccur = true;
            faults::failEachInTurn(
                kind,
                [&] {
                    freshCopy();
                    return operation();
                },
                [&](int32_t nth, int32_t result) {
                    SCOPED_TRACE(testing::Message() << "fault kind " << kind << ", operation "
                                                    << nth << ", result " << result);
                    judge(result);
                    const std::vector<PageImage> pages = loadAllPages(filter_, work_);
                    if (afterSuccess && pages == *afterSuccess && result != SUCCESS)
                        ADD_FAILURE() << "did its work in full but answered " << result;
                    if (result == SUCCESS && afterSuccess) {
                        EXPECT_EQ(pages, *afterSuccess) << "pages after a successful run";
                    } else {
                        EXPECT_EQ(pages, *originalPages_) << "pages of the existing file";
                    }
                },
                how);
        }
    }

    // The pages the copy holds after `operation` runs once without faults.
    std::vector<PageImage> pagesAfter(const std::function<int32_t()>& operation) {
        freshCopy();
        EXPECT_EQ(operation(), SUCCESS);
        return loadAllPages(filter_, work_);
    }

    static KernelFilter* filter_;
    static std::string* original_;
    static std::vector<PageImage>* originalPages_;
    std::string work_;
};

KernelFilter* FaultSweep::filter_ = nullptr;
std::string* FaultSweep::original_ = nullptr;
std::vector<PageImage>* FaultSweep::originalPages_ = nullptr;

void expectTableCode(int32_t result) {
    EXPECT_TRUE(inTable(result)) << "not a result code";
}

TEST_F(FaultSweep, DescribingEachPage) {
    for (int32_t number = 1; number <= 4; ++number) {
        SCOPED_TRACE(testing::Message() << "page " << number);
        sweep(
            [&] {
                ImageInfo info{};
                return kernelDescribePage(filter_, work_.c_str(), number, 0, &info);
            },
            expectTableCode);
    }
}

TEST_F(FaultSweep, LoadingEachPagePlainAndClipped) {
    for (int32_t number = 1; number <= 4; ++number) {
        for (bool clip : {false, true}) {
            SCOPED_TRACE(testing::Message() << "page " << number << (clip ? ", clipped" : ""));
            KernelLoadOptions options{number, clip ? FOPT_KEEP_VIEW : 0u, clip, 1, 2, 4, 3, 0};
            sweep(
                [&] {
                    BitmapDescriptor bitmap{};
                    ImageInfo info{};
                    int32_t result =
                        kernelLoadPage(filter_, work_.c_str(), &options, &bitmap, &info);
                    if (result == SUCCESS) kernelFreeImage(&bitmap);
                    return result;
                },
                expectTableCode);
        }
    }
}

// Memory that runs out is reported as such, never as a file this filter
// does not read: describing and loading each page, under each failing
// allocation, answers ERROR_NO_MEMORY (or loads without what it could not get).
TEST_F(FaultSweep, AllocationFailuresAnswerNoMemory) {
    for (int32_t number = 1; number <= 4; ++number) {
        SCOPED_TRACE(testing::Message() << "page " << number);
        faults::How how;
        how.MayNotOccur = true;
        faults::failEachInTurn(
            KERNEL_FAULT_ALLOC,
            [&] {
                ImageInfo info{};
                return kernelDescribePage(filter_, original_->c_str(), number, 0, &info);
            },
            {ERROR_NO_MEMORY}, how);
        faults::failEachInTurn(KERNEL_FAULT_ALLOC,
                               [&] {
                                   KernelLoadOptions options{};
                                   options.PageNumber = number;
                                   BitmapDescriptor bitmap{};
                                   ImageInfo info{};
                                   const int32_t result = kernelLoadPage(
                                       filter_, original_->c_str(), &options, &bitmap, &info);
                                   if (result == SUCCESS) kernelFreeImage(&bitmap);
                                   return result;
                               },
                               // An LZW page's load does without a buffer it cannot get.
                               {ERROR_NO_MEMORY, SUCCESS});
    }
}

TEST_F(FaultSweep, SavingIntoTheExistingFile) {
    robust::OwnedBitmap source;
    ASSERT_TRUE(robust::makeColourBitmap(source, 13, 7, 5));
    robust::TextComment comment("saved under faults");
    struct Placement {
        const char* Name;
        int32_t Format;
        int32_t BitsPerPixel;
        uint32_t Flags;
        uint32_t SaveFlags;
        int32_t PageNumber;
    };
    const Placement placements[] = {
        {"append LZW colour", FORMAT_TIFF_LZW, 24, 0, SAVE_APPEND, 0},
        {"insert PackBits grey as page 2", FORMAT_TIFF_PACKBITS, 8,
         FOPT_SAVE_GRAY | FOPT_INSERT_PAGE, 0, 2},
        {"replace page 3 with PackBits bilevel", FORMAT_TIFF_PACKBITS, 1, FOPT_REPLACE_PAGE, 0, 3},
        {"overwrite with one CMYK page", FORMAT_TIFF_CMYK, 24, 0, 0, 0},
    };
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.Name);
        auto save = [&] {
            KernelSaveOptions options{};
            options.Format = placement.Format;
            options.BitsPerPixel = placement.BitsPerPixel;
            options.OptionFlags = placement.Flags;
            options.SaveFlags = placement.SaveFlags;
            options.PageNumber = placement.PageNumber;
            options.Comments = &comment.Table;
            return kernelSavePage(filter_, work_.c_str(), &source.Bitmap, &options);
        };
        const std::vector<PageImage> saved = pagesAfter(save);
        if (placement.SaveFlags == 0 && placement.Flags == 0) {
            // A new file replaces the old one wholesale: a failure may leave
            // anything but a loadable wrong page behind, so only the codes count.
            for (int32_t kind : FAULT_KINDS)
                faults::failEachInTurn(
                    kind,
                    [&] {
                        freshCopy();
                        return save();
                    },
                    [&](int32_t, int32_t result) {
                        expectTableCode(result);
                        if (result == SUCCESS) {
                            EXPECT_EQ(loadAllPages(filter_, work_), saved);
                        }
                    },
                    faults::How{0, true});
            continue;
        }
        sweep(save, expectTableCode, &saved);
    }
}

// An EXIF save makes a new file of two pages in place of the old one: it
// replaces the file whole or leaves every old page as it was.
TEST_F(FaultSweep, SavingAnExifFileOverTheExistingFile) {
    robust::OwnedBitmap image;
    robust::OwnedBitmap thumbnail;
    ASSERT_TRUE(robust::makeColourBitmap(image, 13, 7, 5));
    ASSERT_TRUE(robust::makeColourBitmap(thumbnail, 4, 3, 6));
    robust::TextComment comment("saved under faults");
    for (uint32_t flags : {0u, uint32_t(FOPT_THUMB_YCC)}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        auto save = [&] {
            KernelSaveOptions options{};
            options.Format = flags ? FORMAT_EXIF_YCC : FORMAT_EXIF;
            options.BitsPerPixel = 24;
            options.OptionFlags = flags;
            options.Comments = &comment.Table;
            options.Thumbnail = &thumbnail.Bitmap;
            return kernelSavePage(filter_, work_.c_str(), &image.Bitmap, &options);
        };
        const std::vector<PageImage> saved = pagesAfter(save);
        ASSERT_EQ(saved.size(), 2u);
        sweep(save, expectTableCode, &saved);
    }
}

TEST_F(FaultSweep, ReadingCommentsAndTags) {
    sweep(
        [&] {
            char text[64];
            const int32_t size = kernelReadComment(filter_, work_.c_str(), 1, 0, text, sizeof text);
            return size > 0 ? SUCCESS : size;
        },
        expectTableCode);
    sweep(
        [&] {
            uint16_t type = 0;
            uint32_t count = 0;
            uint16_t value[4] = {};
            return kernelReadTag(filter_, work_.c_str(), 3, 259, &type, &count, value,
                                 sizeof value);
        },
        expectTableCode);
}

TEST_F(FaultSweep, DeletingEachPage) {
    for (int32_t number : {1, 2, 4, -1}) {
        SCOPED_TRACE(testing::Message() << "page " << number);
        auto remove = [&] { return kernelDeletePage(filter_, work_.c_str(), number); };
        const std::vector<PageImage> after = pagesAfter(remove);
        ASSERT_EQ(after.size(), 3u);
        sweep(remove, expectTableCode, &after);
    }
}

TEST_F(FaultSweep, SavingRawDataAsANewPage) {
    // Two rows of four 24-bit pixels, each one PackBits literal run.
    std::vector<uint8_t> data;
    for (int row = 0; row < 2; ++row) {
        data.push_back(11);
        for (int i = 0; i < 12; ++i) data.push_back(uint8_t(row * 90 + i * 17));
    }
    KernelRawPage page{};
    page.Compression = 32773;
    page.Width = 4;
    page.Height = 2;
    page.BitsPerPixel = 24;
    page.Append = 1;
    page.XResolution = 200;
    page.YResolution = 200;
    auto save = [&] {
        return kernelSaveRawPage(filter_, work_.c_str(), &page, data.data(), uint32_t(data.size()));
    };
    const std::vector<PageImage> after = pagesAfter(save);
    ASSERT_EQ(after.size(), 5u);
    sweep(save, expectTableCode, &after);
}

}  // namespace
