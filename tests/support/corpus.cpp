/*
 * Finds the corpus folder, from the environment or beside the source tree, and lists its files for
 * tests to loop over.
 */
#include "corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace corpus {

std::string directory() {
    if (const char* env = std::getenv("TIFFILTER_CORPUS")) return env;
    return TEST_SOURCE_DIR "/../shared/corpus/pillow";
}

bool expected() {
    std::error_code error;
    return std::getenv("TIFFILTER_CORPUS") != nullptr ||
           std::filesystem::is_directory(TEST_SOURCE_DIR "/../shared/corpus", error);
}

std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(directory(), error), end;
    for (; !error && it != end; it.increment(error))
        if (it->is_regular_file(error)) out.push_back(it->path().string());
    // Directory iteration follows no set order, so sorting gives each run the same sequence.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corpus
