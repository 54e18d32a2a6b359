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

// Keeps the caller's block at the allocator's 16-byte alignment. It holds
// the block's size and how far the header stands from the start of the
// memory the allocator gave (0 but for large blocks).
constexpr size_t HEADER = 16;

struct Header {
    uint32_t Size;
    uint32_t Lead;
};

void* caller(void* memory, uint32_t lead, uint32_t size) {
    if (!memory) return nullptr;
    uint8_t* raw = static_cast<uint8_t*>(memory) + lead;
    const Header header{size, lead};
    std::memcpy(raw, &header, sizeof header);
    kernelCountBytes(int64_t(size));
    return raw + HEADER;
}

Header headerOf(void* block) {
    Header header;
    std::memcpy(&header, static_cast<uint8_t*>(block) - HEADER, sizeof header);
    return header;
}

// What the allocator gave for the block.
void* memoryOf(void* block) {
    return static_cast<uint8_t*>(block) - HEADER - headerOf(block).Lead;
}

constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
constexpr size_t LARGE_BLOCK = size_t(4) << 20;
// Where a large block starts in its first 4 KiB page. The processor's string
// copy, which the OS uses for read(), runs 3 times slower here when the
// target's offset in its page is 1 to 31 bytes past the source's (the two
// look alike to the processor's address check). Strips stored just past the
// 8-byte TIFF header and read straight into rows at a page's start (offset
// 16 or 32) met that on every strip. Mid-page, small file offsets and
// page-aligned ones are both far from it.
constexpr uint32_t LARGE_BLOCK_OFFSET = 2048;

// A large block (a bitmap's pixels) is faulted in by whoever first writes
// it. In 4 KiB pages that costs more than writing the pixels themselves, and
// threads loading at once queue on the process's page tables; so the block's
// 2 MiB-aligned interior is offered huge pages. Only advice: nothing changes
// if the system declines.
void adviseHugePages(void* raw, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (!raw || bytes < LARGE_BLOCK) return;
    const uintptr_t begin = (uintptr_t(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t end = (uintptr_t(raw) + bytes) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)raw;
    (void)bytes;
#endif
}

bool isLarge(uint32_t size) {
    return size_t(size) + HEADER >= LARGE_BLOCK;
}

// Memory for a block of `size` bytes and its header; *lead says where the
// header goes in it. A large block's memory starts on a 2 MiB boundary:
// glibc maps such blocks afresh at an address only 4 KiB aligned, which left
// up to 2 MiB at the front of every bitmap in 4 KiB pages (~600 extra
// faults, a third of faulting a 36 MB bitmap).
void* takeMemory(uint32_t size, uint32_t* lead) {
    *lead = 0;
    if (!isLarge(size)) return std::malloc(size_t(size) + HEADER);
    void* memory = nullptr;
    const size_t bytes = LARGE_BLOCK_OFFSET + size_t(size);
    if (posix_memalign(&memory, HUGE_PAGE, bytes) != 0) return nullptr;
    adviseHugePages(memory, bytes);
    *lead = LARGE_BLOCK_OFFSET - HEADER;
    return memory;
}

}  // namespace

extern "C" {

void* kernelAlloc(uint32_t size) {
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    uint32_t lead = 0;
    void* memory = takeMemory(size, &lead);
    void* block = caller(memory, lead, size);
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelAllocZeroed(uint32_t count, uint32_t size) {
    uint64_t bytes = uint64_t(count) * size;
    if (bytes > UINT32_MAX) return nullptr;
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* memory = std::calloc(size_t(bytes) + HEADER, 1);
    adviseHugePages(memory, size_t(bytes) + HEADER);
    void* block = caller(memory, 0, uint32_t(bytes));
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelRealloc(void* block, uint32_t size) {
    if (!block) return kernelAlloc(size);
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    const Header old = headerOf(block);
    if (old.Lead == 0 && !isLarge(size)) {
        void* grown = std::realloc(memoryOf(block), size_t(size) + HEADER);
        if (!grown) return nullptr;
        kernelCountBytes(-int64_t(old.Size));
        return caller(grown, 0, size);
    }
    // To or from a large block: its memory is placed as a new one's is.
    uint32_t lead = 0;
    void* memory = takeMemory(size, &lead);
    if (!memory) return nullptr;
    std::memcpy(static_cast<uint8_t*>(memory) + lead + HEADER, block,
                old.Size < size ? old.Size : size);
    kernelCountBytes(-int64_t(old.Size));
    std::free(memoryOf(block));
    return caller(memory, lead, size);
}

void kernelFree(void* block) {
    if (!block) return;
    kernelCountBlock(-1);
    kernelCountBytes(-int64_t(headerOf(block).Size));
    std::free(memoryOf(block));
}

}  // extern "C"
