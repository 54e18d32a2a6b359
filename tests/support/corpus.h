// The real-world TIFF files of ../shared/corpus beside the source tree (or of
// TIFFILTER_CORPUS). Tests over them run whenever the corpus is there: they
// skip only when it is absent, and fail when it is there but holds no file.
//
//   std::vector<std::string> files = corpus::files();
//   CORPUS_REQUIRE(files);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corpus {

// TIFFILTER_CORPUS when set, else <source>/../shared/corpus/pillow.
std::string directory();
// True when the corpus is meant to be there: TIFFILTER_CORPUS is set, or
// <source>/../shared/corpus exists.
bool expected();
// Every regular file under directory(), sub-directories included, sorted.
std::vector<std::string> files();

}  // namespace corpus

// Skips when the corpus is absent; fails when it is there but `files` is empty.
#define CORPUS_REQUIRE(files)                                                                    \
    do {                                                                                         \
        if ((files).empty()) {                                                                   \
            if (::corpus::expected()) GTEST_FAIL() << ::corpus::directory() << " holds no file"; \
            GTEST_SKIP() << ::corpus::directory() << " is absent";                               \
        }                                                                                        \
    } while (0)
