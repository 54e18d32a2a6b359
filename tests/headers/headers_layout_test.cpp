// C and C++ see the public records with the same size and field offsets, so a
// C host and the C++ libraries agree on every request and bitmap they share.
#include <gtest/gtest.h>

#include "layout.h"
#include "tiffilter/codes.h"
#include "tiffilter/fax.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tiffilter/kernel_host.h"
#include "tiffilter/kernel_services.h"
#include "tiffilter/kernel_test.h"

TEST(Headers, CAndCppAgreeOnRecordLayout) {
    HeaderLayout c{};
    headerLayoutC(&c);
#define LAYOUT_COMPARE(name, value) EXPECT_EQ(c.name, size_t(value)) << #name;
    LAYOUT_FIELDS(LAYOUT_COMPARE)
#undef LAYOUT_COMPARE
}
