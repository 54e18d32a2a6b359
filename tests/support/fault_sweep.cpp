/*
 * Repeats an operation under kernel faults and checks both its answers and what it leaves behind.
 * The fault-free run supplies the count that bounds the sweep, and live blocks and open handles
 * are compared around every run. The fault controls are shared state, so they are reset before and
 * after each run. The overload that takes allowed codes wraps them in a check and forwards to the
 * general one.
 */
#include "fault_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace faults {

int32_t failEachInTurn(int32_t kind, const std::function<int32_t()>& operation, const Check& check,
                       How how) {
    SCOPED_TRACE(testing::Message()
                 << "kernel fault kind " << kind << ", short by " << how.ShortBy);
    // Baselines instead of zero, since the caller may already hold blocks or open files.
    int32_t blocks = kernelTestLiveBlocks();
    int32_t handles = kernelTestOpenHandles();
    kernelTestReset();
    const int32_t clean = operation();
    // Has to be read before the reset that follows, which starts the counting afresh.
    const int32_t count = kernelTestOperationCount(kind);
    kernelTestReset();
    EXPECT_EQ(clean, SUCCESS) << "the run without faults";
    EXPECT_TRUE(how.MayNotOccur || count > 0)
        << "the operation makes no kernel operation of this kind";
    EXPECT_EQ(kernelTestLiveBlocks(), blocks) << "the run without faults left blocks";
    EXPECT_EQ(kernelTestOpenHandles(), handles) << "the run without faults left files open";
    // A failing clean run gives no sound count to sweep over, and its failure is already recorded.
    if (clean != SUCCESS) return count;
    for (int32_t nth = 1; nth <= count; ++nth) {
        // Taken anew for each run, so a leak is reported for the operation that caused it and not
        // again for all later ones.
        blocks = kernelTestLiveBlocks();
        handles = kernelTestOpenHandles();
        kernelTestReset();
        kernelTestFailNth(kind, nth, how.ShortBy);
        const int32_t result = operation();
        // Faults are off before the check runs, so a check may use the kernel itself.
        kernelTestReset();
        check(nth, result);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks) << "operation " << nth << " failing left blocks";
        EXPECT_EQ(kernelTestOpenHandles(), handles)
            << "operation " << nth << " failing left files open";
    }
    return count;
}

const int32_t ERROR_CODES[18] = {ERROR_NO_MEMORY,
                                 ERROR_FILE_SEEK,
                                 ERROR_FILE_WRITE,
                                 ERROR_FILE_READ,
                                 ERROR_NO_FILE_NAME,
                                 ERROR_FILE_FORMAT,
                                 ERROR_FILE_OPEN,
                                 ERROR_BAD_SUBSAMPLING,
                                 ERROR_FEATURE_NOT_SUPPORTED,
                                 ERROR_INVALID_PARAMETER,
                                 ERROR_FILE_CREATE,
                                 ERROR_UNKNOWN_COMPRESSION,
                                 ERROR_COMPRESSION_NOT_SUPPORTED,
                                 ERROR_BITS_PER_PIXEL,
                                 ERROR_NO_STAMP,
                                 ERROR_COMMENT_TYPE,
                                 ERROR_PAGE_NOT_FOUND,
                                 ERROR_DELETE_LAST_PAGE};

bool isResultCode(int32_t result) {
    return result == SUCCESS || std::find(std::begin(ERROR_CODES), std::end(ERROR_CODES), result) !=
                                    std::end(ERROR_CODES);
}

int32_t failEachInTurn(int32_t kind, const std::function<int32_t()>& operation,
                       const std::vector<int32_t>& allowed, How how) {
    return failEachInTurn(
        kind, operation,
        [&](int32_t nth, int32_t result) {
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), result), allowed.end())
                << "operation " << nth << " failing gave " << result;
        },
        how);
}

}  // namespace faults
