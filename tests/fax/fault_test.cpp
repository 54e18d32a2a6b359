// Every allocation, read, seek and write of the codec failing in turn: the
// right code comes back and no kernel block is left behind.
#include <gtest/gtest.h>

#include <functional>

#include "fax_fixture.h"

using namespace faxtest;

namespace {

struct Fault {
    int32_t Kind;
    int32_t Short;  // > 0: the read or write comes up this many bytes short
    int32_t Code;   // the result expected
};

Fault armed;
int32_t armedNth = 0;
void arm() {
    kernelTestFailNth(armed.Kind, armedNth, armed.Short);
}

// Runs `codec` with the nth operation of the fault's kind failing, n = 1, 2, ...
// until it succeeds: each failure gives the fault's code and leaks nothing.
void failEachInTurn(const Fault& fault, const std::function<int32_t()>& codec) {
    armed = fault;
    beforeCodec = arm;
    int32_t failures = 0;
    for (armedNth = 1; armedNth < 50; ++armedNth) {
        SCOPED_TRACE(testing::Message() << "kind " << fault.Kind << " nth " << armedNth);
        const int32_t blocks = kernelTestLiveBlocks();
        const int32_t result = codec();
        kernelTestReset();
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
        if (result == SUCCESS) break;
        EXPECT_EQ(result, fault.Code);
        ++failures;
    }
    beforeCodec = nullptr;
    EXPECT_GT(failures, 0) << "kind " << fault.Kind;
    EXPECT_LT(armedNth, 50) << "kind " << fault.Kind << " never succeeded";
}

}  // namespace

TEST(FaxFaults, DecodeFailsCleanly) {
    const Page page = textPage(400, 60, 6);
    std::vector<uint8_t> strip;
    ASSERT_EQ(encode(page, FAX_MODE_G3_2D, true, false, &strip), SUCCESS);
    const std::vector<Strip> strips(3, Strip{0, uint32_t(strip.size())});
    for (const Fault& fault : {Fault{KERNEL_FAULT_ALLOC, 0, ERROR_NO_MEMORY},
                               Fault{KERNEL_FAULT_READ, 0, ERROR_FILE_READ},
                               Fault{KERNEL_FAULT_READ, 3, ERROR_FILE_READ},
                               Fault{KERNEL_FAULT_SEEK, 0, ERROR_FILE_SEEK}}) {
        failEachInTurn(fault,
                       [&] { return decode(strip, FAX_MODE_G3_2D, 400, 180, 60, strips).Result; });
    }
    // A tiled page takes one block more.
    failEachInTurn(Fault{KERNEL_FAULT_ALLOC, 0, ERROR_NO_MEMORY}, [&] {
        return decode(strip, FAX_MODE_G3_2D, 800, 60, 60, strips, 0, -1, 400).Result;
    });
}

TEST(FaxFaults, EncodeFailsCleanly) {
    const Page page = textPage(3000, 200, 6);  // more output than one buffer holds
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G4}) {
        for (const Fault& fault : {Fault{KERNEL_FAULT_ALLOC, 0, ERROR_NO_MEMORY},
                                   Fault{KERNEL_FAULT_WRITE, 0, ERROR_FILE_WRITE},
                                   Fault{KERNEL_FAULT_WRITE, 1, ERROR_FILE_WRITE}}) {
            failEachInTurn(fault, [&] {
                std::vector<uint8_t> strip;
                return encode(page, mode, true, false, &strip);
            });
        }
    }
}
