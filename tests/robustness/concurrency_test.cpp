// Many threads working at once, each on files of its own, through one filter
// handle: saving, loading, reading comments and tags, deleting pages. Each
// thread's results must equal the same work done with no other thread running.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "../support/temp_files.h"
#include "sample_files.h"

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 6;

// What one round on one file gives: every save, load, comment and deletion.
struct RoundResult {
    int32_t Written = 0;
    std::vector<robust::PageImage> Pages;
    int32_t CommentSize = 0;
    std::string Comment;
    int32_t TagResult = 0;
    uint32_t TagCount = 0;
    int32_t Deleted = 0;
    std::vector<robust::PageImage> PagesAfterDelete;
    bool operator==(const RoundResult&) const = default;
};

RoundResult runRound(const KernelFilter* filter, const std::string& path, uint32_t seed) {
    RoundResult result;
    std::remove(path.c_str());
    result.Written = robust::writeMixedFile(filter, path, seed);
    result.Pages = robust::loadAllPages(filter, path);
    char text[64] = {};
    result.CommentSize = kernelReadComment(filter, path.c_str(), 1, 0, text, sizeof text - 1);
    result.Comment = text;
    uint16_t type = 0;
    result.TagResult =
        kernelReadTag(filter, path.c_str(), 3, 259, &type, &result.TagCount, nullptr, 0);
    result.Deleted = kernelDeletePage(filter, path.c_str(), int32_t(seed % 3) + 1);
    result.PagesAfterDelete = robust::loadAllPages(filter, path);
    return result;
}

TEST(Concurrency, ThreadsOnTheirOwnFilesGetWhatOneThreadGets) {
    KernelFilter* filter = robust::openFilter();
    ASSERT_NE(filter, nullptr);
    std::vector<std::string> paths;
    for (int t = 0; t < THREADS; ++t) paths.push_back(testfiles::uniquePath("concurrent", ".tif"));

    // The same work, one thread at a time.
    std::vector<std::vector<RoundResult>> expected(THREADS);
    std::thread([&] {
        for (int t = 0; t < THREADS; ++t)
            for (int round = 0; round < ROUNDS; ++round)
                expected[t].push_back(runRound(filter, paths[t], uint32_t(t * ROUNDS + round)));
    }).join();
    ASSERT_EQ(expected[0][0].Written, SUCCESS);
    ASSERT_EQ(expected[0][0].Pages.size(), 4u);
    ASSERT_EQ(expected[0][0].Deleted, SUCCESS);
    ASSERT_EQ(expected[0][0].PagesAfterDelete.size(), 3u);
    ASSERT_GT(expected[0][0].CommentSize, 0);

    std::vector<std::vector<RoundResult>> actual(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round)
                actual[t].push_back(runRound(filter, paths[t], uint32_t(t * ROUNDS + round)));
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < THREADS; ++t) {
        for (int round = 0; round < ROUNDS; ++round)
            EXPECT_TRUE(actual[t][round] == expected[t][round])
                << "thread " << t << ", round " << round;
        std::remove(paths[t].c_str());
    }
    kernelCloseFilter(filter);
}

}  // namespace
