// The kernel's memory and file services and the fault controls that the
// error-path tests of every other piece rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/sanitizers.h"
#include "../support/temp_files.h"
#include "tiffilter/kernel.h"

namespace {

constexpr int32_t READ_ONLY = KERNEL_O_BINARY;                   // 0x8000
constexpr int32_t READ_WRITE = KERNEL_O_BINARY | KERNEL_O_RDWR;  // 0x8002
constexpr int32_t CREATE = KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC;

class KernelServices : public ::testing::Test {
  protected:
    void SetUp() override {
        kernelTestReset();
        blocks_ = kernelTestLiveBlocks();
        handles_ = kernelTestOpenHandles();
    }
    void TearDown() override {
        kernelTestReset();
        for (const std::string& path : paths_) std::remove(path.c_str());
        EXPECT_EQ(kernelTestLiveBlocks(), blocks_);
        EXPECT_EQ(kernelTestOpenHandles(), handles_);
    }

    // A fresh path in the scratch directory, removed again by TearDown.
    std::string path(const char* name) {
        paths_.push_back(testfiles::uniquePath(std::string("kernel-") + name, ""));
        return paths_.back();
    }

    // A file holding bytes 0, 1, 2, ... (mod 256).
    std::string fileWithBytes(const char* name, size_t size) {
        std::string p = path(name);
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i & 0xFF);
        testfiles::writeFile(p, bytes);
        return p;
    }

    // What a read or seek of the kernel gives without a window: the same
    // call on a plain descriptor, with an armed fault applied as the kernel
    // applies it.
    static int32_t plainRead(int fd, uint8_t* into, uint32_t count, bool fail, int32_t shortBy) {
        if (fail) {
            count = shortBy > 0 && uint32_t(shortBy) < count ? count - uint32_t(shortBy) : 0;
            if (count == 0) return shortBy > 0 ? 0 : -1;
        }
        uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::read(fd, into + done, count - done);
            if (n < 0) return done ? int32_t(done) : -1;
            if (n == 0) break;
            done += uint32_t(n);
        }
        return int32_t(done);
    }
    static int32_t plainSeek(int fd, int32_t offset, int32_t origin, bool fail) {
        if (fail) return -1;
        const off_t at = ::lseek(fd, offset,
                                 origin == KERNEL_SEEK_CUR   ? SEEK_CUR
                                 : origin == KERNEL_SEEK_END ? SEEK_END
                                                             : SEEK_SET);
        return at < 0 || at > INT32_MAX ? -1 : int32_t(at);
    }

    // Writes `size` bytes drawn from `next` to `p`; returns them.
    template <typename Next>
    static std::vector<uint8_t> randomFile(const std::string& p, size_t size, Next& next) {
        std::vector<uint8_t> content(size);
        for (uint8_t& b : content) b = uint8_t(next());
        testfiles::writeFile(p, content);
        return content;
    }

    static long fileSize(const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? long(st.st_size) : -1;
    }

    int32_t blocks_ = 0;
    int32_t handles_ = 0;
    std::vector<std::string> paths_;
};

TEST_F(KernelServices, OpenFlagsAndModes) {
    struct Case {
        int32_t flags;
        int32_t mode;
        bool exists;
        bool opens;
        bool writes;
        long sizeAfterOpen;  // of a 10-byte file, or -1 when none is there
    };
    const Case cases[] = {
        {READ_ONLY, KERNEL_S_IREAD, true, true, false, 10},
        {READ_ONLY, KERNEL_S_IREAD, false, false, false, -1},
        {READ_WRITE, KERNEL_S_IWRITE, true, true, true, 10},
        {READ_WRITE, KERNEL_S_IWRITE, false, false, false, -1},  // never creates
        {CREATE, KERNEL_S_IWRITE, true, true, true, 0},          // truncates
        {CREATE, KERNEL_S_IWRITE, false, true, true, 0},         // creates
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index));
        std::string name = "open" + std::to_string(index++);
        std::string p = c.exists ? fileWithBytes(name.c_str(), 10) : path(name.c_str());
        int32_t file = kernelOpenFile(p.c_str(), c.flags, c.mode);
        EXPECT_EQ(file >= 0, c.opens);
        EXPECT_EQ(fileSize(p), c.sizeAfterOpen);
        if (file < 0) {
            EXPECT_EQ(kernelTestOpenHandles(), handles_);
            continue;
        }
        EXPECT_EQ(kernelTestOpenHandles(), handles_ + 1);
        const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(kernelWriteFile(file, data, 3) == 3, c.writes);
        if (c.writes) {
            uint8_t back[3] = {};
            ASSERT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_SET), 0);
            EXPECT_EQ(kernelReadFile(file, back, 3), 3);
            EXPECT_EQ(back[2], 0xCC);
        }
        kernelCloseFile(file);
        EXPECT_EQ(kernelTestOpenHandles(), handles_);
    }
    // A created file can be read and written again by its owner.
    struct stat st {};
    ASSERT_EQ(stat(paths_.back().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IRUSR | S_IWUSR), unsigned(S_IRUSR | S_IWUSR));
    EXPECT_LT(kernelOpenFile(nullptr, READ_ONLY, KERNEL_S_IREAD), 0);
}

TEST_F(KernelServices, SeekOriginsAndIdioms) {
    std::string p = fileWithBytes("seek", 100);
    int32_t file = kernelOpenFile(p.c_str(), READ_ONLY, KERNEL_S_IREAD);
    ASSERT_GE(file, 0);
    struct Case {
        int32_t offset;
        int32_t origin;
        int32_t position;  // -1: the seek fails
    };
    const Case steps[] = {
        {0, KERNEL_SEEK_END, 100},    // the length idiom
        {10, KERNEL_SEEK_SET, 10},    //
        {0, KERNEL_SEEK_CUR, 10},     // the position idiom
        {-4, KERNEL_SEEK_CUR, 6},     // negative relative seek
        {-10, KERNEL_SEEK_END, 90},   //
        {-91, KERNEL_SEEK_CUR, -1},   // before the start
        {-1, KERNEL_SEEK_SET, -1},    //
        {5, 3, -1},                   // no such origin
        {0, KERNEL_SEEK_CUR, 90},     // failed seeks left the position alone
        {200, KERNEL_SEEK_SET, 200},  // past the end is allowed
    };
    for (const Case& step : steps) {
        EXPECT_EQ(kernelSeekFile(file, step.offset, step.origin), step.position)
            << "offset " << step.offset << " origin " << step.origin;
    }
    uint8_t byte = 0;
    EXPECT_EQ(kernelReadFile(file, &byte, 1), 0);  // at 200: nothing left
    ASSERT_EQ(kernelSeekFile(file, 6, KERNEL_SEEK_SET), 6);
    uint8_t two[2] = {};
    EXPECT_EQ(kernelReadFile(file, two, 2), 2);
    EXPECT_EQ(two[0], 6);
    EXPECT_EQ(two[1], 7);
    EXPECT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_CUR), 8);
    kernelCloseFile(file);
}

TEST_F(KernelServices, AllocationsAreCountedAndZeroed) {
    void* a = kernelAlloc(16);
    auto* z = static_cast<uint8_t*>(kernelAllocZeroed(7, 9));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_ + 2);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(z[i], 0) << i;
    void* grown = kernelRealloc(a, 4096);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_ + 2);
    kernelFree(grown);
    kernelFree(z);
    kernelFree(nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_);
    // A count times size that does not fit 32 bits is refused, not wrapped.
    EXPECT_EQ(kernelAllocZeroed(0x10000, 0x10001), nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_);
}

// Live bytes follow every allocation, reallocation and release; the
// high-water mark keeps the most there were until it is restarted.
TEST_F(KernelServices, LiveBytesAndTheirHighWaterMark) {
    const int64_t base = kernelTestLiveBytes();
    kernelTestRestartPeakBytes();
    EXPECT_EQ(kernelTestPeakBytes(), base);
    void* a = kernelAlloc(1000);
    void* z = kernelAllocZeroed(10, 30);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(kernelTestLiveBytes(), base + 1300);
    void* grown = kernelRealloc(a, 5000);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(kernelTestLiveBytes(), base + 5300);
    void* shrunk = kernelRealloc(grown, 100);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(kernelTestLiveBytes(), base + 400);
    // A failed reallocation changes nothing.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelRealloc(shrunk, 1 << 20), nullptr);
    EXPECT_EQ(kernelTestLiveBytes(), base + 400);
    kernelFree(z);
    EXPECT_EQ(kernelTestPeakBytes(), base + 5300);
    kernelTestRestartPeakBytes();
    EXPECT_EQ(kernelTestPeakBytes(), base + 100);
    kernelFree(shrunk);
    EXPECT_EQ(kernelTestLiveBytes(), base);
    EXPECT_EQ(kernelTestPeakBytes(), base + 100);
}

// Blocks of 4 MiB and more (bitmaps) are taken at a 2 MiB boundary, so that
// huge pages cover them from their first bytes; smaller ones as before. Either
// kind is counted, fully usable, keeps its bytes through a reallocation
// across the boundary, and fails cleanly when a fault is injected or the
// system refuses it.
TEST_F(KernelServices, LargeBlocksStartOnAHugePageAndFailCleanly) {
    constexpr uint32_t MIB = 1u << 20;
    constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
    const int64_t bytes = kernelTestLiveBytes();
    // The 16-byte header counts towards the 4 MiB.
    for (uint32_t size : {4 * MIB - 17, 4 * MIB - 16, 36000000u}) {
        auto* block = static_cast<uint8_t*>(kernelAlloc(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(kernelTestLiveBlocks(), blocks_ + 1);
        EXPECT_EQ(kernelTestLiveBytes(), bytes + size);
        // In the first 4 KiB page of a huge page, away from that page's
        // start, so that rows read into it from small file offsets stay
        // clear of the string copy's slow case (see memory.cpp).
        if (size >= 4 * MIB - 16) {
            EXPECT_LT(uintptr_t(block) % HUGE_PAGE, 4096u) << size;
            EXPECT_GE(uintptr_t(block) % 4096, 128u) << size;
        }
        std::memset(block, 0xA5, size);
        block[size - 1] = 7;
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        EXPECT_EQ(kernelRealloc(block, size + 3 * MIB), nullptr);
        EXPECT_EQ(kernelTestLiveBytes(), bytes + size);
        auto* grown = static_cast<uint8_t*>(kernelRealloc(block, size + 3 * MIB));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(grown[0], 0xA5);
        EXPECT_EQ(grown[size - 1], 7);
        grown[size + 3 * MIB - 1] = 1;
        auto* shrunk = static_cast<uint8_t*>(kernelRealloc(grown, 1000));
        ASSERT_NE(shrunk, nullptr);
        EXPECT_EQ(shrunk[999], 0xA5);
        EXPECT_EQ(kernelTestLiveBytes(), bytes + 1000);
        kernelFree(shrunk);
    }
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelAlloc(8 * MIB), nullptr);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_);
    EXPECT_EQ(kernelTestLiveBytes(), bytes);
#ifndef UNDER_SANITIZER
    // With the address space capped 256 MiB above what the process uses, the
    // system refuses a 1 GiB block; the kernel reports it as null and counts
    // nothing. In a child, so the cap does not outlive the test.
    long usedKb = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmSize: %ld", &usedKb) == 1) break;
        std::fclose(f);
    }
    ASSERT_GT(usedKb, 0);
    const rlim_t limit = rlim_t(usedKb) * 1024 + 256u * MIB;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit cap {
            limit, limit
        };
        int status = setrlimit(RLIMIT_AS, &cap) == 0 ? 0 : 10;
        const int32_t live = kernelTestLiveBlocks();
        if (!status && kernelAlloc(1024 * MIB) != nullptr) status = 11;
        if (!status && (kernelTestLiveBlocks() != live || kernelTestLiveBytes() != bytes))
            status = 12;
        auto* small = static_cast<uint8_t*>(kernelAlloc(64));
        if (!status && !small) status = 13;
        if (!status) {
            small[63] = 9;
            if (kernelRealloc(small, 1024 * MIB) != nullptr) status = 14;
            if (small[63] != 9 || kernelTestLiveBytes() != bytes + 64) status = 15;
        }
        kernelFree(small);
        _exit(status);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(KernelServices, NthAllocationFailsOnceAndCountsGoOn) {
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 2, 0);
    void* first = kernelAlloc(8);
    void* second = kernelAllocZeroed(1, 8);
    void* third = kernelAlloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_ALLOC), 3);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks_ + 2);
    // A failed reallocation keeps the old block.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    EXPECT_EQ(kernelRealloc(first, 64), nullptr);
    kernelFree(first);
    kernelFree(third);
    // nth 0 disarms.
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 0, 0);
    for (int i = 0; i < 3; ++i) {
        void* block = kernelAlloc(4);
        EXPECT_NE(block, nullptr);
        kernelFree(block);
    }
}

TEST_F(KernelServices, ReadAndWriteFaults) {
    std::string p = fileWithBytes("faults", 64);
    int32_t file = kernelOpenFile(p.c_str(), READ_WRITE, KERNEL_S_IWRITE);
    ASSERT_GE(file, 0);
    uint8_t buffer[16] = {};
    struct Case {
        int32_t kind;
        int32_t shortBy;
        int32_t result;  // of moving 10 bytes
    };
    const Case cases[] = {
        {KERNEL_FAULT_READ, 3, 7},    // short by 3
        {KERNEL_FAULT_READ, 10, 0},   // short by all of it
        {KERNEL_FAULT_READ, 0, -1},   // fails outright
        {KERNEL_FAULT_WRITE, 4, 6},   //
        {KERNEL_FAULT_WRITE, 0, -1},  //
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " short by " + std::to_string(c.shortBy));
        ASSERT_EQ(kernelSeekFile(file, 20, KERNEL_SEEK_SET), 20);
        kernelTestFailNth(c.kind, 2, c.shortBy);
        bool reading = c.kind == KERNEL_FAULT_READ;
        auto move = [&] {
            return reading ? kernelReadFile(file, buffer, 10) : kernelWriteFile(file, buffer, 10);
        };
        EXPECT_EQ(move(), 10);  // the first one is not armed
        ASSERT_EQ(kernelSeekFile(file, 20, KERNEL_SEEK_SET), 20);
        EXPECT_EQ(move(), c.result);
        // The short operation moved exactly what it reported, from the start.
        int32_t moved = c.result > 0 ? c.result : 0;
        EXPECT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_CUR), 20 + moved);
        if (reading && moved > 0) {
            EXPECT_EQ(buffer[moved - 1], 20 + moved - 1);
        }
        EXPECT_EQ(move(), 10);  // only the nth fails
        EXPECT_EQ(kernelTestOperationCount(c.kind), 3);
    }
    kernelCloseFile(file);
    EXPECT_EQ(fileSize(p), 64);
}

TEST_F(KernelServices, SeekAndOpenFaults) {
    std::string p = fileWithBytes("seekfault", 32);
    kernelTestFailNth(KERNEL_FAULT_OPEN, 1, 0);
    EXPECT_LT(kernelOpenFile(p.c_str(), READ_ONLY, KERNEL_S_IREAD), 0);
    EXPECT_EQ(kernelTestOpenHandles(), handles_);
    int32_t file = kernelOpenFile(p.c_str(), READ_ONLY, KERNEL_S_IREAD);
    ASSERT_GE(file, 0);
    EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_OPEN), 2);

    kernelTestFailNth(KERNEL_FAULT_SEEK, 3, 0);
    EXPECT_EQ(kernelSeekFile(file, 4, KERNEL_SEEK_SET), 4);
    EXPECT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_END), 32);
    EXPECT_EQ(kernelSeekFile(file, 8, KERNEL_SEEK_SET), -1);
    EXPECT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_CUR), 32);  // unmoved
    EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_SEEK), 4);

    // A reset disarms every kind and restarts every counter.
    kernelTestFailNth(KERNEL_FAULT_SEEK, 1, 0);
    kernelTestFailNth(KERNEL_FAULT_READ, 1, 0);
    kernelTestReset();
    for (int32_t kind = 0; kind < KERNEL_FAULT_KINDS; ++kind) {
        EXPECT_EQ(kernelTestOperationCount(kind), 0) << kind;
    }
    EXPECT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_SET), 0);
    uint8_t byte = 0xFF;
    EXPECT_EQ(kernelReadFile(file, &byte, 1), 1);
    EXPECT_EQ(byte, 0);
    kernelCloseFile(file);
    // Controls given a kind that does not exist change nothing.
    kernelTestFailNth(KERNEL_FAULT_KINDS, 1, 0);
    kernelTestFailNth(-1, 1, 0);
    EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_KINDS), 0);
}

// A kernel handle reads ahead; a plain descriptor does not. The same random
// walk of reads and seeks (small and large
// reads, seeks inside and outside what was read ahead, before the start and
// past the end, armed faults) must give the same results, bytes and positions
// on both, and every call counts once for fault injection.
TEST_F(KernelServices, ReadAheadIsInvisibleToCallers) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::string p = path("readahead");
    const std::vector<uint8_t> content = randomFile(p, 300000, next);
    int32_t ahead = kernelOpenFile(p.c_str(), READ_ONLY, KERNEL_S_IREAD);
    const int plain = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ahead, 0);
    ASSERT_GE(plain, 0);
    const uint32_t sizes[] = {1, 2, 7, 12, 310, 4000, 16383, 16384, 70000};
    std::vector<uint8_t> a(70000), b(70000);
    for (int step = 0; step < 3000; ++step) {
        const uint32_t pick = next();
        const uint32_t fault = next() % 16;  // now and then the call fails or comes up short
        const int32_t shortBy = fault == 0 ? 0 : int32_t(fault % 5);
        const int32_t origin = int32_t(pick / 3 % 3);
        int32_t offset = int32_t(next() % 320000) - (origin == KERNEL_SEEK_SET ? 5000 : 160000);
        if (pick % 7 == 0) offset = int32_t(next() % 200) - 100;  // near where it stands
        SCOPED_TRACE(testing::Message() << "step " << step << " pick " << pick);
        int32_t results[2];
        if (pick % 3 == 0) {
            kernelTestFailNth(KERNEL_FAULT_SEEK, fault < 2 ? 1 : 0, 0);
            results[0] = kernelSeekFile(ahead, offset, origin);
            EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_SEEK), 1);
            results[1] = plainSeek(plain, offset, origin, fault < 2);
        } else {
            const uint32_t count = sizes[pick / 3 % std::size(sizes)];
            std::fill(a.begin(), a.end(), 0);
            std::fill(b.begin(), b.end(), 0);
            kernelTestFailNth(KERNEL_FAULT_READ, fault < 3 ? 1 : 0, shortBy);
            results[0] = kernelReadFile(ahead, a.data(), count);
            EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_READ), 1);
            results[1] = plainRead(plain, b.data(), count, fault < 3, shortBy);
        }
        kernelTestReset();
        ASSERT_EQ(results[0], results[1]);
        ASSERT_EQ(a, b);
        ASSERT_EQ(kernelSeekFile(ahead, 0, KERNEL_SEEK_CUR),
                  plainSeek(plain, 0, KERNEL_SEEK_CUR, false));
    }
    // Writing through a read-only handle fails and leaves its position alone.
    ASSERT_EQ(kernelSeekFile(ahead, 1000, KERNEL_SEEK_SET), 1000);
    ASSERT_EQ(kernelReadFile(ahead, a.data(), 10), 10);
    EXPECT_EQ(kernelWriteFile(ahead, a.data(), 10), -1);
    EXPECT_EQ(kernelSeekFile(ahead, 0, KERNEL_SEEK_CUR), 1010);
    ASSERT_EQ(kernelReadFile(ahead, a.data(), 4), 4);
    EXPECT_EQ(0, std::memcmp(a.data(), &content[1010], 4));
    kernelCloseFile(ahead);
    ::close(plain);
}

// A read-write handle reads ahead as well: every read after a write sees it,
// and writes land where the caller's position says, as on a plain descriptor
// working on a copy of the file.
TEST_F(KernelServices, ReadAheadOfReadWriteHandlesSeesEveryWrite) {
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    std::string p = path("readwrite");
    std::string copy = path("readwrite-copy");
    testfiles::writeFile(copy, randomFile(p, 200000, next));
    int32_t file = kernelOpenFile(p.c_str(), READ_WRITE, KERNEL_S_IWRITE);
    const int plain = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(plain, 0);
    const uint32_t sizes[] = {1, 2, 4, 12, 500, 16384, 40000};
    std::vector<uint8_t> a(40000), b(40000), data(40000);
    for (int step = 0; step < 3000; ++step) {
        const uint32_t pick = next();
        const uint32_t count = sizes[next() % std::size(sizes)];
        SCOPED_TRACE(testing::Message() << "step " << step << " pick " << pick);
        int32_t results[2];
        switch (pick % 4) {
            case 0: {
                const int32_t origin = int32_t(pick / 4 % 3);
                int32_t offset =
                    int32_t(next() % 210000) - (origin == KERNEL_SEEK_SET ? 0 : 100000);
                if (pick % 5 == 0) offset = int32_t(next() % 64) - 32;  // near where it stands
                results[0] = kernelSeekFile(file, offset, origin);
                results[1] = plainSeek(plain, offset, origin, false);
                break;
            }
            case 1:
                for (uint32_t i = 0; i < count; ++i) data[i] = uint8_t(next());
                results[0] = kernelWriteFile(file, data.data(), count);
                results[1] = int32_t(::write(plain, data.data(), count));
                break;
            default:
                std::fill(a.begin(), a.end(), 0);
                std::fill(b.begin(), b.end(), 0);
                results[0] = kernelReadFile(file, a.data(), count);
                results[1] = plainRead(plain, b.data(), count, false, 0);
                break;
        }
        ASSERT_EQ(results[0], results[1]);
        ASSERT_EQ(a, b);
        ASSERT_EQ(kernelSeekFile(file, 0, KERNEL_SEEK_CUR),
                  plainSeek(plain, 0, KERNEL_SEEK_CUR, false));
    }
    kernelCloseFile(file);
    ::close(plain);
    EXPECT_EQ(testfiles::readFile(p), testfiles::readFile(copy));
}

TEST_F(KernelServices, ServicesWorkFromManyThreadsAtOnce) {
    std::vector<std::string> files;
    for (int t = 0; t < 8; ++t) files.push_back(path(("thread" + std::to_string(t)).c_str()));
    std::vector<int> failures(files.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < files.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                int32_t file = kernelOpenFile(files[t].c_str(), CREATE, KERNEL_S_IWRITE);
                auto* block = static_cast<uint8_t*>(kernelAlloc(256));
                if (file < 0 || !block) {
                    ++failures[t];
                } else {
                    for (int i = 0; i < 256; ++i) block[i] = uint8_t(t + i);
                    failures[t] += kernelWriteFile(file, block, 256) != 256;
                    failures[t] += kernelSeekFile(file, -128, KERNEL_SEEK_END) != 128;
                    failures[t] += kernelReadFile(file, block, 128) != 128;
                    failures[t] += block[0] != uint8_t(t + 128);
                }
                kernelFree(block);
                kernelCloseFile(file);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t t = 0; t < files.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
