// Setup the harnesses share: attaching the filter once, the memory file the
// input is written to, and the check that an input gave back every kernel block
// and closed every handle it opened.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace fuzz {

// The fuzzers link the filter's internal library, so the process attach a
// loader would deliver happens here, once.
inline bool attachOnce() {
    static const bool attached = DllMain(nullptr, 1, nullptr) != 0;
    return attached;
}

// An anonymous memory file the kernel opens by path. fill() replaces its
// contents with one input and aborts if that fails.
class MemoryFile {
  public:
    explicit MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        std::snprintf(path_, sizeof path_, "/proc/self/fd/%d", fd_);
    }

    void fill(const uint8_t* data, size_t size) const {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
        while (size > 0) {
            ssize_t n = write(fd_, data, size);
            if (n <= 0) std::abort();
            data += n;
            size -= size_t(n);
        }
    }

    int fd() const { return fd_; }
    const char* path() const { return path_; }

  private:
    int fd_;
    char path_[64];
};

// Counts the kernel's live blocks and open handles when made; check() aborts if
// either has changed since, naming the entry point that was exercised.
class KernelBalance {
  public:
    KernelBalance() : blocks_(kernelTestLiveBlocks()), handles_(kernelTestOpenHandles()) {}

    void check(const char* entry) const {
        if (kernelTestLiveBlocks() != blocks_) {
            std::fprintf(stderr, "%s leaked %d kernel blocks\n", entry,
                         kernelTestLiveBlocks() - blocks_);
            std::abort();
        }
        if (kernelTestOpenHandles() != handles_) {
            std::fprintf(stderr, "%s left %d handles open\n", entry,
                         kernelTestOpenHandles() - handles_);
            std::abort();
        }
    }

  private:
    int32_t blocks_;
    int32_t handles_;
};

}  // namespace fuzz
