// Feeds arbitrary bytes to fltInfo: header check, directory walk, page count.
// The input lives in an anonymous memory file that the kernel opens by path;
// after each input every kernel block must be back and every handle closed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

bool attachOnce() {
    // The fuzzer links the filter's internal library, so the process attach a
    // loader would deliver happens here, once.
    static const bool attached = DllMain(nullptr, 1, nullptr) != 0;
    return attached;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

void describe(int32_t file, int32_t page) {
    ImageInfo info{};
    InfoCountOptions count{INFO_COUNT_PAGES};
    InfoRequest request{};
    request.File = file;
    request.Info = &info;
    request.Options.PageNumber = page;
    request.CountOptions = &count;
    if (kernelSeekFile(file, 0, KERNEL_SEEK_SET) != 0) std::abort();
    fltInfo(&request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!attachOnce()) std::abort();
    static int memory = memfd_create("info_fuzzer", MFD_CLOEXEC);
    if (memory < 0) std::abort();
    if (ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0) std::abort();
    if (!writeAll(memory, data, size)) std::abort();

    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memory);

    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();
    int32_t file = kernelOpenFile(path, KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) std::abort();
    describe(file, 1);
    describe(file, 2);
    kernelCloseFile(file);

    if (kernelTestLiveBlocks() != blocks) {
        std::fprintf(stderr, "fltInfo leaked %d kernel blocks\n", kernelTestLiveBlocks() - blocks);
        std::abort();
    }
    if (kernelTestOpenHandles() != handles) {
        std::fprintf(stderr, "fltInfo left %d handles open\n", kernelTestOpenHandles() - handles);
        std::abort();
    }
    return 0;
}
