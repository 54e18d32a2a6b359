// Heap services. Every block is counted so tests can prove nothing leaks.
#include <cstdlib>
#include <cstring>

#include "kernel/test_controls.h"
#include "tiffilter/kernel.h"

extern "C" {

void* kernelAlloc(uint32_t size) {
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* block = std::malloc(size ? size : 1);
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelAllocZeroed(uint32_t count, uint32_t size) {
    uint64_t bytes = uint64_t(count) * size;
    if (bytes > UINT32_MAX) return nullptr;
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    void* block = std::calloc(bytes ? bytes : 1, 1);
    if (block) kernelCountBlock(1);
    return block;
}

void* kernelRealloc(void* block, uint32_t size) {
    if (!block) return kernelAlloc(size);
    if (kernelFaultHit(KERNEL_FAULT_ALLOC, nullptr)) return nullptr;
    return std::realloc(block, size ? size : 1);
}

void kernelFree(void* block) {
    if (!block) return;
    kernelCountBlock(-1);
    std::free(block);
}

}  // extern "C"
