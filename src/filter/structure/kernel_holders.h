// Small owners for what the filter takes from the kernel: a memory block
// is given back and a file closed when its holder goes out of scope, on every
// return path. The library is built without exceptions; these only run at
// scope exit.
#pragma once

#include <cstdint>

#include "tiffilter/kernel_services.h"

// A block from kernelAlloc, freed with kernelFree (null is fine).
template <typename T>
class KernelBlock {
  public:
    KernelBlock() = default;
    explicit KernelBlock(T* block) : Block(block) {}
    ~KernelBlock() { kernelFree(Block); }
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;

    // Takes `count` values' worth of kernel memory; false when none is left.
    bool allocate(uint32_t count) {
        kernelFree(Block);
        Block = static_cast<T*>(kernelAlloc(uint32_t(sizeof(T)) * count));
        return Block != nullptr;
    }
    // Owns `block` from now on, giving back what was held before.
    void adopt(T* block) {
        kernelFree(Block);
        Block = block;
    }
    T* get() const { return Block; }
    T* operator->() const { return Block; }
    // Hands the block on to a caller that frees it.
    T* release() {
        T* block = Block;
        Block = nullptr;
        return block;
    }

  private:
    T* Block = nullptr;
};

// A file handle from kernelOpenFile, closed unless it is negative.
class KernelFile {
  public:
    KernelFile() = default;
    explicit KernelFile(int32_t file) : File(file) {}
    ~KernelFile() {
        if (File >= 0) kernelCloseFile(File);
    }
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    void adopt(int32_t file) {
        if (File >= 0) kernelCloseFile(File);
        File = file;
    }
    int32_t get() const { return File; }
    // Hands the file on to a caller that closes it.
    int32_t release() {
        const int32_t file = File;
        File = -1;
        return file;
    }

  private:
    int32_t File = -1;
};
