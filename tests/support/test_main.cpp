// Test programs link the filter's internal library directly, so the process
// attach that dlopen would deliver is done here around the tests.
#include <gtest/gtest.h>

#include "tiffilter/filter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (DllMain(nullptr, 1, nullptr) == 0) return 1;
    int result = RUN_ALL_TESTS();
    DllMain(nullptr, 0, nullptr);
    return result;
}
