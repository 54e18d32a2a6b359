// Every fuzz finding of tests/regressions (fuzz_NAME_HASH.tif, as
// scripts/fuzz.sh writes them) replayed through the one-input function of the
// harness NAME that found it: the save into it with the parameters drawn from
// it, the round trip from its bytes, the fax decode in each mode, and so on,
// with the harness's own checks (every block back, every handle closed, the
// harness's invariants). Each replay runs in a child process, so a finding
// that aborts or crashes again names its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/temp_files.h"
#include "replay_harnesses.h"

namespace {

struct Finding {
    std::string Path;
    std::string Kind;  // the harness's NAME
};

// fuzz_NAME_HASH.tif: NAME may hold underscores (fax_decode), HASH does not.
std::vector<Finding> findings() {
    std::vector<Finding> found;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(TEST_SOURCE_DIR "/tests/regressions", error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("fuzz_", 0) != 0) continue;
        const size_t hash = name.rfind('_');
        found.push_back({entry.path().string(), name.substr(5, hash > 5 ? hash - 5 : 0)});
    }
    std::sort(found.begin(), found.end(),
              [](const Finding& a, const Finding& b) { return a.Path < b.Path; });
    return found;
}

const ReplayHarness* harnessOf(const std::string& kind) {
    for (const ReplayHarness& harness : REPLAY_HARNESSES)
        if (kind == harness.Kind) return &harness;
    return nullptr;
}

}  // namespace

TEST(FuzzFindings, EachReplaysCleanlyThroughItsOwnHarness) {
    const std::vector<Finding> all = findings();
    std::set<std::string> kinds;
    for (const Finding& finding : all) {
        SCOPED_TRACE(finding.Path);
        const ReplayHarness* harness = harnessOf(finding.Kind);
        if (!harness) {
            ADD_FAILURE() << "no harness fuzz/" << finding.Kind << "_fuzzer.cpp";
            continue;
        }
        kinds.insert(finding.Kind);
        const std::vector<uint8_t> bytes = testfiles::readFile(finding.Path);
        EXPECT_FALSE(bytes.empty());
        EXPECT_EXIT(std::exit(harness->Run(bytes.data(), bytes.size())),
                    ::testing::ExitedWithCode(0), "");
    }
    // Every harness has at least one file, so each replay path runs.
    for (const ReplayHarness& harness : REPLAY_HARNESSES)
        EXPECT_EQ(kinds.count(harness.Kind), 1u) << "no finding of " << harness.Kind;
}
