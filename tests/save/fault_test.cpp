// Every allocation, read, write, seek and open of a save failing in turn: the
// result is the right code, nothing leaks, every file is closed, the
// conversion is ended, and an existing file keeps all its pages unchanged.
#include "../support/fault_sweep.h"
#include "filter/interface/thread_state.h"
#include "save_support.h"

using savetest::Bytes;
using savetest::SaveJob;
using savetest::SourceImage;
using savetest::TiffFile;

namespace {

// One save that the sweep repeats with a different operation failing each time. With Existing set
// the target starts as the two-page base file, otherwise it does not exist. BigEndian counts only
// together with Existing, because baseFile is not called without it.
struct Scenario {
    const char* Name;
    bool Existing;
    bool BigEndian;
    int32_t Format;
    int32_t Bits;
    int32_t PageNumber;
    uint32_t Flags;
    // Page widths in chain order after a successful save. The base pages are 11 and 12 wide, so
    // {11, 40} means page 2 was replaced and {40, 11, 12} that the new page went in front.
    std::vector<uint32_t> WidthsAfter;
    int32_t Width = 40;  // of the saved page
    int32_t Height = 50;
};

// Base file of two pages, widths 11 and 12.
Bytes baseFile(const savetest::Scratch& scratch, bool bigEndian) {
    std::string name = scratch.path("base.tif");
    // Page number 1 starts the file and page number 2 is appended to it, so the saves have to run
    // in this order.
    for (int32_t i = 0; i < 2; ++i) {
        SourceImage image = savetest::patternImage(11 + i, 9, 8, uint32_t(i));
        SaveJob job(&image, name, FORMAT_TIFF_PACKBITS);
        job.Request.Options.PageNumber = i + 1;
        EXPECT_EQ(job.save(), SUCCESS);
    }
    if (!bigEndian) return savetest::readFile(name);
    std::string big = scratch.path("base_mm.tif");
    // An empty result tells the caller that tiffcp failed.
    if (savetest::tiffcp("-B", name, big).Status != 0) return {};
    return savetest::readFile(big);
}

// Success is accepted for a failed allocation alone; a failed read, write, seek or open must come
// back as an error. A kind without a case here is rejected, so one added to KERNEL_FAULT_KINDS
// needs its own case.
bool allowed(int32_t kind, int32_t result) {
    switch (kind) {
        case KERNEL_FAULT_ALLOC:
            return result == ERROR_NO_MEMORY || result == SUCCESS;  // LZW halves its buffer
        case KERNEL_FAULT_WRITE:
            return result == ERROR_FILE_WRITE;
        case KERNEL_FAULT_SEEK:
            return result == ERROR_FILE_SEEK || result == ERROR_FILE_FORMAT;
        case KERNEL_FAULT_READ:
            return result == ERROR_FILE_READ || result == ERROR_FILE_FORMAT;
        case KERNEL_FAULT_OPEN:
            return result == ERROR_FILE_OPEN || result == ERROR_FILE_CREATE;
        default:
            return false;
    }
}

TEST(SaveFaults, EveryOperationFailingInTurn) {
    const Scenario scenarios[] = {
        {"new PackBits file", false, false, FORMAT_TIFF_PACKBITS, 8, 1, 0, {40}},
        {"LZW page appended", true, false, FORMAT_TIFF_LZW, 24, 3, 0, {11, 12, 40}},
        {"PackBits page replacing page 2",
         true,
         false,
         FORMAT_TIFF_PACKBITS_CMYK,
         32,
         2,
         FOPT_REPLACE_PAGE,
         {11, 40}},
        {"16-bit page inserted into a big-endian file",
         true,
         true,
         FORMAT_TIFF,
         16,
         1,
         FOPT_INSERT_PAGE,
         {40, 11, 12}},
        {"new modified Huffman file", false, false, FORMAT_CCITT, 1, 1, 0, {40}},
        {"Group 3 2-D page appended", true, false, FORMAT_CCITT_G3_2D, 1, 3, 0, {11, 12, 40}},
        {"Group 4 page inserted into a big-endian file",
         true,
         true,
         FORMAT_CCITT_G4,
         1,
         2,
         FOPT_INSERT_PAGE | FOPT_REVERSE_BITS,
         {11, 40, 12}},
        // Pages of several write blocks: failures between blocks and in the last.
        {"uncompressed page of three write blocks appended",
         true,
         false,
         FORMAT_TIFF,
         24,
         3,
         0,
         {11, 12, 300},
         300,
         700},
        {"new PackBits file of two write blocks",
         false,
         false,
         FORMAT_TIFF_PACKBITS,
         8,
         1,
         0,
         {700},
         700,
         500},
        {"differenced 16-bit LZW page appended to a big-endian file",
         true,
         true,
         FORMAT_TIFF_LZW,
         16,
         3,
         FOPT_LZW_PREDICTOR,
         {11, 12, 40}},
    };
    ASSERT_NE(getThreadState(), nullptr);  // the thread's block exists before counting
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.Name);
        savetest::Scratch scratch;
        Bytes base;
        if (s.Existing) {
            base = baseFile(scratch, s.BigEndian);
            if (base.empty()) {
                ADD_FAILURE() << "tiffcp could not make the big-endian file";
                continue;
            }
        }
        const std::string name = scratch.path("target.tif");
        SourceImage image = savetest::patternImage(s.Width, s.Height, s.Bits, 3);
        // One save into the file as the scenario starts it; every start of the
        // conversion is matched by an end.
        auto save = [&] {
            // Each run has to begin from the same file, since the run before may have changed the
            // target or left part of a page in it. The base is kept in memory, so it is built once
            // per scenario.
            if (s.Existing) {
                savetest::writeFile(name, base);
            } else {
                std::remove(name.c_str());
            }
            image.Starts = 0;
            image.RowsAsked.clear();
            SaveJob job(&image, name, s.Format);
            job.Request.Options.PageNumber = s.PageNumber;
            job.Request.Options.Flags = s.Flags;
            // gEndCalls goes on counting from save to save, so its growth is compared with
            // image.Starts, which was set to zero above. A save that fails before the conversion
            // starts passes with zero on both sides.
            const int32_t ends = savetest::gEndCalls;
            const int32_t result = job.save();
            EXPECT_EQ(savetest::gEndCalls - ends, image.Starts);
            return result;
        };

        // The save has to work before any fault is set; otherwise the errors in the sweep could
        // come from the scenario itself.
        ASSERT_EQ(save(), SUCCESS);
        ASSERT_EQ(savetest::pageWidths(savetest::loadTiff(name)), s.WidthsAfter);

        for (int32_t kind = 0; kind < KERNEL_FAULT_KINDS; ++kind) {
            const bool partial = kind == KERNEL_FAULT_READ || kind == KERNEL_FAULT_WRITE;
            for (int32_t shortBy : {0, 1}) {
                // Reads and writes get a second pass with shortBy 1; allocations, seeks and opens
                // get the single pass with 0.
                if (shortBy && !partial) continue;
                faults::failEachInTurn(
                    kind, save,
                    [&](int32_t nth, int32_t result) {
                        SCOPED_TRACE(testing::Message() << "operation " << nth);
                        EXPECT_TRUE(allowed(kind, result)) << result;
                        Bytes after = savetest::readFile(name);
                        // A save that reports success despite the fault must leave the same page
                        // list as the run without faults.
                        if (result == SUCCESS) {
                            TiffFile file;
                            ASSERT_TRUE(savetest::parseTiff(after, &file));
                            EXPECT_EQ(savetest::pageWidths(file), s.WidthsAfter);
                        } else if (s.Existing) {
                            // Every old byte is as it was: the chain never led to
                            // the unfinished page.
                            ASSERT_GE(after.size(), base.size());
                            // A failed save may leave the file longer, so just the first
                            // base.size() bytes are compared. The size check has to come first,
                            // because this range would run past the end of a shorter file.
                            EXPECT_TRUE(Bytes(after.begin(), after.begin() + long(base.size())) ==
                                        base);
                        }
                    },
                    {shortBy, true});
            }
        }
    }
}

}  // namespace
