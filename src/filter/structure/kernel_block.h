// Ownership of one kernelAlloc block: freed with kernelFree when its holder
// goes out of scope, unless release() handed it on. The library is built
// without exceptions; a failed allocation leaves the holder empty.
#pragma once

#include <cstdint>

#include "tiffilter/kernel_services.h"

template <typename T>
class KernelBlock {
  public:
    KernelBlock() = default;
    explicit KernelBlock(uint32_t bytes) : block_(static_cast<T*>(kernelAlloc(bytes))) {}
    ~KernelBlock() {
        if (block_) kernelFree(block_);
    }
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;

    // Frees what the holder has and takes a new block; false when none is made.
    bool allocate(uint32_t bytes) {
        if (block_) kernelFree(block_);
        block_ = static_cast<T*>(kernelAlloc(bytes));
        return block_ != nullptr;
    }
    T* get() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }
    // Hands the block to the caller, who frees it from now on.
    T* release() {
        T* block = block_;
        block_ = nullptr;
        return block;
    }

  private:
    T* block_ = nullptr;
};
