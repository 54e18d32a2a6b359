// The minimised files of tests/regressions, each of which once crashed the
// filter or the host, read past a buffer, sized an allocation by a hostile
// field or walked without end: every one must end with a known result code and
// leave no kernel block or file handle behind. A new such file is added there,
// with a line in its README.md saying what it once did. Fuzz findings
// (fuzz_*) replay through the harness that found them (tests/replay).
#include <algorithm>
#include <filesystem>

#include "interop_common.h"

namespace {

std::vector<std::string> regressionFiles() {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(TEST_SOURCE_DIR "/tests/regressions", error))
        if (entry.is_regular_file() && entry.path().extension() != ".md" &&
            entry.path().filename().string().rfind("fuzz_", 0) != 0)
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Regressions, EveryFileEndsWithAKnownCodeAndLeavesNothingBehind) {
    ASSERT_NE(interop::filter(), nullptr) << "libtiffilter.so cannot be opened";
    const std::vector<std::string> files = regressionFiles();
    ASSERT_FALSE(files.empty()) << TEST_SOURCE_DIR "/tests/regressions holds no file";
    interop::warmUp(files.front());
    for (const std::string& path : files) interop::replayFile(path);
}

}  // namespace
