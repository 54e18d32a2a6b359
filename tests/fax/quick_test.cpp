/*
 * Encodes a generated page in each of three fax modes and expects decoding with the same mode and
 * dimensions to restore it exactly.
 */
#include <gtest/gtest.h>
#include "fax_fixture.h"
using namespace faxtest;
TEST(Quick, RoundTrip) {
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
        Page page = textPage(1728, 300, 7);
        std::vector<uint8_t> strip;
        ASSERT_EQ(encode(page, mode, true, false, &strip), 1);
        DecodeRun run = decodeStrip(strip, mode, page.Width, page.Height);
        ASSERT_EQ(run.Result, 1) << mode;
        EXPECT_TRUE(run.Decoded == page) << mode;
    }
}
