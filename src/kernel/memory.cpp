// Heap services. Every block is counted so tests can prove nothing leaks, and
// carries its size in a header in front of it, so the live bytes and their
// high-water mark are known too.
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
    void* block = caller(std::malloc(size_t(size) + HEADER), size);
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelAllocZeroed(uint32_t count, uint32_t size) {
    uint64_t bytes = uint64_t(count) * size;
    if (bytes > UINT32_MAX) return nullptr;
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* block = caller(std::calloc(size_t(bytes) + HEADER, 1), uint32_t(bytes));
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelRealloc(void* block, uint32_t size) {
    if (!block) return kernelAlloc(size);
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    uint32_t old = sizeOf(block);
    void* grown = std::realloc(raw(block), size_t(size) + HEADER);
    if (!grown) return nullptr;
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
