#include <gtest/gtest.h>

#include "filter/interface/thread_state.h"

TEST(Lifecycle, CallingThreadHasAState) { EXPECT_NE(getThreadState(), nullptr); }
