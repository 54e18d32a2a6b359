// Setup the harnesses share: attaching the filter once, the memory file the
// input is written to, and the check that an input gave back every kernel block,
// closed every handle it opened and kept its buffers within the bound.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernel/filter_loader.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tiffilter/kernel_test.h"

namespace fuzz {

// The fuzzers link the filter's internal library, so the process attach a
// loader would deliver happens here, once.
inline bool attachOnce() {
    static const bool attached = DllMain(nullptr, 1, nullptr) != 0;
    return attached;
}

// The entry points handed to the host API directly instead of through dlopen,
// for the harnesses that drive the filter as a host does.
inline const KernelFilter* hostFilter() {
    static KernelFilter filter{nullptr, DllMain, fltInfo, fltLoad, fltSave};
    return attachOnce() ? &filter : nullptr;
}

// Largest bitmap a harness lets a fuzzed header ask the host for, in bytes: a
// host loading untrusted files sets such a limit itself, and larger pages only
// measure the machine's memory and slow every input down.
constexpr uint64_t MAX_FUZZ_BITMAP = 256u << 10;

// Whether page `page` of the file fits the budget: the page it describes (on
// success) is left in `info`.
inline bool pageWithinBudget(const KernelFilter* filter, const char* path, int32_t page,
                             uint32_t optionFlags, ImageInfo* info) {
    if (kernelDescribePage(filter, path, page, optionFlags, info) != SUCCESS) return false;
    if (info->Width <= 0 || info->Height <= 0 || info->BitsPerPixel <= 0) return false;
    const uint64_t rowBytes =
        (uint64_t(uint32_t(info->Width)) * uint32_t(info->BitsPerPixel) + 31) / 32 * 4;
    return rowBytes * uint64_t(uint32_t(info->Height)) <= MAX_FUZZ_BITMAP;
}

// A kernel bitmap of the given size and depth whose pixel bytes repeat
// `bytes` (zeros when empty); pages of up to 8 bits get a palette drawn from
// the bytes as well. False when the kernel cannot make it.
inline bool fillBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                       int32_t bitsPerPixel, const uint8_t* bytes, size_t size) {
    if (kernelNewImage(bitmap, width, height, bitsPerPixel) != SUCCESS) return false;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return size ? bytes[at++ % size] : 0; };
    if (bitsPerPixel <= 8) {
        PaletteEntry entries[256];
        const int32_t colours = 1 << bitsPerPixel;
        for (int32_t i = 0; i < colours; ++i) entries[i] = PaletteEntry{next(), next(), next(), 0};
        bitmap->Palette = kernelCreatePalette(entries, colours);
        bitmap->Colors = colours;
        if (!bitmap->Palette) {
            kernelFreeImage(bitmap);
            return false;
        }
    }
    kernelAccessBitmap(bitmap);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(bitmap, y);
        for (uint32_t x = 0; x < bitmap->BytesPerLine; ++x) row[x] = next();
    }
    kernelReleaseBitmap(bitmap);
    return true;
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

// Most bytes an input may have live at once beyond the whole-page bitmaps: any
// file of up to 1 MiB, any entry point. The bitmaps the harnesses make or let
// the host make are at most two of MAX_FUZZ_BITMAP at once.
constexpr int64_t MAX_FILTER_BUFFERS = 64 << 20;
constexpr int64_t MAX_FUZZ_BITMAPS = 2 * int64_t(MAX_FUZZ_BITMAP);

// Counts the kernel's live blocks and open handles when made and restarts its
// high-water mark of live bytes; check() aborts if either count has changed
// since or the mark rose above the bound, naming the entry point exercised.
class KernelBalance {
  public:
    KernelBalance()
        : blocks_(kernelTestLiveBlocks()),
          handles_(kernelTestOpenHandles()),
          bytes_(kernelTestLiveBytes()) {
        kernelTestRestartPeakBytes();
    }

    void check(const char* entry) const {
        const int64_t peak = kernelTestPeakBytes() - bytes_;
        if (peak > MAX_FILTER_BUFFERS + MAX_FUZZ_BITMAPS) {
            std::fprintf(stderr, "%s had %lld bytes live at once\n", entry,
                         static_cast<long long>(peak));
            std::abort();
        }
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
    int64_t bytes_;
};

}  // namespace fuzz
