// The codec's kernel blocks: taken one by one, all released when the call ends.
#pragma once

#include <cstdint>

#include "tiffilter/kernel.h"

namespace fax {

struct KernelBlocks {
    static constexpr int SLOTS = 5;
    void* Items[SLOTS] = {};
    ~KernelBlocks() {
        for (void* block : Items) kernelFree(block);
    }
    // A block of `size` bytes in slot `slot`; null when it cannot be had.
    template <typename T>
    T* take(int slot, uint64_t size) {
        Items[slot] = size > UINT32_MAX ? nullptr : kernelAlloc(uint32_t(size));
        return static_cast<T*>(Items[slot]);
    }
};

}  // namespace fax
