// Every allocation, read, seek and write of the codec failing in turn: the
// right code comes back and no kernel block is left behind.
#include <gtest/gtest.h>

#include "fax_fixture.h"

using namespace faxtest;

namespace {

int32_t armKind = 0;
int32_t armNth = 0;
int32_t armShort = 0;
void arm() {
    kernelTestFailNth(armKind, armNth, armShort);
}

}  // namespace

TEST(FaxFaults, DecodeFailsCleanly) {
    const Page page = textPage(400, 60, 6);
    std::vector<uint8_t> strip;
    ASSERT_EQ(encode(page, FAX_MODE_G3_2D, true, false, &strip), SUCCESS);
    std::vector<Strip> strips;  // three strips of the same data
    for (int s = 0; s < 3; ++s) strips.push_back({0, uint32_t(strip.size())});
    const struct {
        int32_t Kind;
        int32_t Short;
        int32_t Code;
    } cases[] = {
        {KERNEL_FAULT_ALLOC, 0, ERROR_NO_MEMORY},
        {KERNEL_FAULT_READ, 0, ERROR_FILE_READ},
        {KERNEL_FAULT_READ, 3, ERROR_FILE_READ},
        {KERNEL_FAULT_SEEK, 0, ERROR_FILE_SEEK},
    };
    beforeCodec = arm;
    for (const auto& c : cases) {
        int32_t failures = 0;
        for (int32_t nth = 1; nth < 50; ++nth) {
            SCOPED_TRACE(testing::Message() << "kind " << c.Kind << " nth " << nth);
            armKind = c.Kind;
            armNth = nth;
            armShort = c.Short;
            const int32_t blocks = kernelTestLiveBlocks();
            const DecodeRun run = decode(strip, FAX_MODE_G3_2D, 400, 180, 60, strips);
            kernelTestReset();
            EXPECT_EQ(kernelTestLiveBlocks(), blocks);
            if (run.Result == SUCCESS) break;
            EXPECT_EQ(run.Result, c.Code);
            ++failures;
        }
        EXPECT_GT(failures, 0) << "kind " << c.Kind;
    }
    beforeCodec = nullptr;
}

TEST(FaxFaults, EncodeFailsCleanly) {
    const Page page = textPage(3000, 200, 6);  // more output than one buffer holds
    const struct {
        int32_t Kind;
        int32_t Short;
        int32_t Code;
    } cases[] = {
        {KERNEL_FAULT_ALLOC, 0, ERROR_NO_MEMORY},
        {KERNEL_FAULT_WRITE, 0, ERROR_FILE_WRITE},
        {KERNEL_FAULT_WRITE, 1, ERROR_FILE_WRITE},
    };
    beforeCodec = arm;
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G4}) {
        for (const auto& c : cases) {
            int32_t failures = 0;
            for (int32_t nth = 1; nth < 50; ++nth) {
                SCOPED_TRACE(testing::Message() << "kind " << c.Kind << " nth " << nth);
                armKind = c.Kind;
                armNth = nth;
                armShort = c.Short;
                const int32_t blocks = kernelTestLiveBlocks();
                std::vector<uint8_t> strip;
                const int32_t result = encode(page, mode, true, false, &strip);
                kernelTestReset();
                EXPECT_EQ(kernelTestLiveBlocks(), blocks);
                if (result == SUCCESS) break;
                EXPECT_EQ(result, c.Code);
                ++failures;
            }
            EXPECT_GT(failures, 0) << "kind " << c.Kind;
        }
    }
    beforeCodec = nullptr;
}
