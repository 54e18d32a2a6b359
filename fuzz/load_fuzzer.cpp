// Feeds arbitrary bytes to fltLoad through the kernel's host API: the input is
// written to a memory file, described and loaded as the first and a later page,
// plain, in keep-view mode with signed samples kept, and with a clip rectangle.
// Pages whose bitmap would exceed MAX_FUZZ_BITMAP are only described.
// After each input every kernel block must be back and every handle closed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kernel/filter_loader.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

// The fuzzer links the filter's internal library, so the entry points are
// handed to the host API directly instead of through dlopen; the process attach
// a loader would deliver happens here, once.
const KernelFilter* hostFilter() {
    static KernelFilter filter{nullptr, DllMain, fltInfo, fltLoad, fltSave};
    static const bool attached = DllMain(nullptr, 1, nullptr) != 0;
    return attached ? &filter : nullptr;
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

// Largest bitmap the harness lets a fuzzed header ask the host for: a host
// loading untrusted files sets such a limit itself, and pages beyond it only
// measure the machine's memory.
constexpr uint64_t MAX_FUZZ_BITMAP = 32u << 20;

void load(const KernelFilter* filter, const char* path, const KernelLoadOptions& options) {
    ImageInfo page{};
    if (kernelDescribePage(filter, path, options.PageNumber, options.OptionFlags, &page) != SUCCESS)
        return;
    const uint64_t rowBytes =
        (uint64_t(uint32_t(page.Width)) * uint32_t(page.BitsPerPixel) + 31) / 32 * 4;
    if (page.Width <= 0 || page.Height <= 0 ||
        rowBytes * uint64_t(uint32_t(page.Height)) > MAX_FUZZ_BITMAP)
        return;
    BitmapDescriptor bitmap{};
    ImageInfo info{};
    if (kernelLoadPage(filter, path, &options, &bitmap, &info) == SUCCESS) kernelFreeImage(&bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KernelFilter* filter = hostFilter();
    if (!filter) std::abort();
    static int memory = memfd_create("load_fuzzer", MFD_CLOEXEC);
    if (memory < 0) std::abort();
    if (ftruncate(memory, 0) != 0 || lseek(memory, 0, SEEK_SET) != 0) std::abort();
    if (!writeAll(memory, data, size)) std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memory);

    // The first load gives the thread its state block; count from there.
    static const bool warmed = [&] {
        load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0});
        return true;
    }();
    (void)warmed;
    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();

    load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0});
    load(filter, path, KernelLoadOptions{2, FOPT_KEEP_VIEW | FOPT_KEEP_SIGNED, 0, 0, 0, 0, 0});
    load(filter, path, KernelLoadOptions{1, FOPT_KEEP_VIEW, 1, 3, 2, 40, 17});

    if (kernelTestLiveBlocks() != blocks) {
        std::fprintf(stderr, "fltLoad leaked %d kernel blocks\n", kernelTestLiveBlocks() - blocks);
        std::abort();
    }
    if (kernelTestOpenHandles() != handles) {
        std::fprintf(stderr, "fltLoad left %d handles open\n", kernelTestOpenHandles() - handles);
        std::abort();
    }
    return 0;
}
