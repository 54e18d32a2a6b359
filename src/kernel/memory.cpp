// Heap services. Every block is counted so tests can prove nothing leaks, and
// carries its size in a header in front of it, so the live bytes and their
// high-water mark are known too.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/test_controls.h"
#include "tiffilter/kernel.h"

namespace {

// Keeps the caller's block at the allocator's 16-byte alignment.
constexpr size_t HEADER = 16;

void* caller(void* raw, uint32_t size) {
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    kernelCountBytes(int64_t(size));
    return static_cast<uint8_t*>(raw) + HEADER;
}

constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
constexpr size_t HUGE_ADVICE_FLOOR = size_t(4) << 20;

// A large block (a bitmap's pixels) is faulted in by whoever first writes
// it. In 4 KiB pages that costs more than writing the pixels themselves, and
// threads loading at once queue on the process's page tables; so the block's
// 2 MiB-aligned interior is offered huge pages. Only advice: nothing changes
// if the system declines.
void adviseHugePages(void* raw, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!raw || bytes < HUGE_ADVICE_FLOOR) return;
    const uintptr_t begin = (uintptr_t(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (uintptr_t(raw) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)raw;
    (void)bytes;
#endif
}

// Memory for a block of `bytes`, header included. A large block starts on a
// 2 MiB boundary: glibc maps such blocks afresh at an address only 4 KiB
// aligned, which left up to 2 MiB at the front of every bitmap in 4 KiB
// pages (~600 extra faults, a third of faulting a 36 MB bitmap).
void* takeMemory(size_t bytes) {
    if (bytes < HUGE_ADVICE_FLOOR) return std::malloc(bytes);
    void* memory = nullptr;
    if (posix_memalign(&memory, HUGE_PAGE, bytes) != 0) return nullptr;
    adviseHugePages(memory, bytes);
    return memory;
}

void* raw(void* block) {
    return static_cast<uint8_t*>(block) - HEADER;
}

uint32_t sizeOf(void* block) {
    uint32_t size;
    std::memcpy(&size, raw(block), sizeof size);
    return size;
}

}  // namespace

extern "C" {

void* kernelAlloc(uint32_t size) {
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* block = caller(takeMemory(size_t(size) + HEADER), size);
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelAllocZeroed(uint32_t count, uint32_t size) {
    uint64_t bytes = uint64_t(count) * size;
    if (bytes > UINT32_MAX) return nullptr;
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* memory = std::calloc(size_t(bytes) + HEADER, 1);
    adviseHugePages(memory, size_t(bytes) + HEADER);
    void* block = caller(memory, uint32_t(bytes));
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelRealloc(void* block, uint32_t size) {
    if (!block) return kernelAlloc(size);
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    uint32_t old = sizeOf(block);
    void* grown = std::realloc(raw(block), size_t(size) + HEADER);
    if (!grown) return nullptr;
    adviseHugePages(grown, size_t(size) + HEADER);
    kernelCountBytes(-int64_t(old));
    return caller(grown, size);
}

void kernelFree(void* block) {
    if (!block) return;
    kernelCountBlock(-1);
    kernelCountBytes(-int64_t(sizeOf(block)));
    std::free(raw(block));
}

}  // extern "C"
