// Feeds arbitrary bytes to fltLoad through the kernel's host API: the input is
// written to a memory file, described and loaded as the first and a later page,
// plain, in keep-view mode with signed samples kept, and with a clip rectangle.
// Pages whose bitmap would exceed MAX_FUZZ_BITMAP are only described.
// After each input every kernel block must be back and every handle closed.
#include <cstdlib>

#include "fuzz_support.h"
#include "kernel/filter_loader.h"

namespace {

// The entry points are handed to the host API directly instead of through
// dlopen.
const KernelFilter* hostFilter() {
    static KernelFilter filter{nullptr, DllMain, fltInfo, fltLoad, fltSave};
    return fuzz::attachOnce() ? &filter : nullptr;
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
    static const fuzz::MemoryFile memory("load_fuzzer");
    memory.fill(data, size);
    const char* path = memory.path();

    // The first load gives the thread its state block; count from there.
    static const bool warmed = [&] {
        load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0});
        return true;
    }();
    (void)warmed;
    const fuzz::KernelBalance balance;

    load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0});
    load(filter, path, KernelLoadOptions{2, FOPT_KEEP_VIEW | FOPT_KEEP_SIGNED, 0, 0, 0, 0, 0});
    load(filter, path, KernelLoadOptions{1, FOPT_KEEP_VIEW, 1, 3, 2, 40, 17});
    balance.check("fltLoad");
    return 0;
}
