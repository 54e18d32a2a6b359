/*
 * Numbers the operations of each fault kind so that a chosen one can be made to fail, and keeps
 * running totals of blocks, handles and bytes. The kernelFaultHit and kernelCount functions feed
 * the counters; the extern "C" functions arm, read and reset them. All state is global atomics, so
 * the numbering and totals span threads.
 */
#include "kernel/test_controls.h"

#include <atomic>

#include "tiffilter/kernel.h"

namespace {

struct FaultArm {
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> failAt{0};
    std::atomic<int32_t> shortBy{0};
};

FaultArm gArms[KERNEL_FAULT_KINDS];
std::atomic<int32_t> gLiveBlocks{0};
std::atomic<int32_t> gOpenHandles{0};
std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

bool validKind(int32_t kind) {
    return kind >= 0 && kind < KERNEL_FAULT_KINDS;
}

}  // namespace

bool kernelFaultHit(int32_t kind, int32_t* shortBy) {
    FaultArm& arm = gArms[kind];
    int32_t n = arm.count.fetch_add(1, std::memory_order_relaxed) + 1;
    int32_t failAt = arm.failAt.load(std::memory_order_relaxed);
    // Equality makes an arm fire once: with failAt 3, operations 1 and 2 pass, 3 fails, 4 onwards
    // pass.
    if (failAt == 0 || n != failAt) return false;
    if (shortBy) *shortBy = arm.shortBy.load(std::memory_order_relaxed);
    return true;
}

void kernelCountBlock(int32_t delta) {
    gLiveBlocks.fetch_add(delta, std::memory_order_relaxed);
}
void kernelCountHandle(int32_t delta) {
    gOpenHandles.fetch_add(delta, std::memory_order_relaxed);
}

void kernelCountBytes(int64_t delta) {
    int64_t live = gLiveBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends once live is stored or another thread has
    // stored at least as much.
    while (live > peak &&
           !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

extern "C" {

void kernelTestFailNth(int32_t kind, int32_t nth, int32_t shortBy) {
    if (!validKind(kind)) return;
    FaultArm& arm = gArms[kind];
    arm.shortBy.store(shortBy);
    // Restarting the count makes nth relative to this call.
    arm.count.store(0);
    arm.failAt.store(nth < 0 ? 0 : nth);
}

void kernelTestReset(void) {
    for (FaultArm& arm : gArms) {
        arm.failAt.store(0);
        arm.shortBy.store(0);
        arm.count.store(0);
    }
}

int32_t kernelTestOperationCount(int32_t kind) {
    return validKind(kind) ? gArms[kind].count.load() : 0;
}

int32_t kernelTestLiveBlocks(void) {
    return gLiveBlocks.load();
}
int32_t kernelTestOpenHandles(void) {
    return gOpenHandles.load();
}

int64_t kernelTestLiveBytes(void) {
    return gLiveBytes.load();
}
int64_t kernelTestPeakBytes(void) {
    return gPeakBytes.load();
}
void kernelTestRestartPeakBytes(void) {
    // Restarts from the bytes still live, not zero, so the peak never begins below what is held.
    gPeakBytes.store(gLiveBytes.load());
}

}  // extern "C"
