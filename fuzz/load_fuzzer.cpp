// Feeds arbitrary bytes to fltLoad through the kernel's host API. The whole
// input is the file; its last byte also picks the page, the orientation mode
// (plain, keep view, keep signed samples) and a clip rectangle, so every
// compression the file declares is decoded in every mode with and without
// clip. Pages whose bitmap would exceed the pixel budget are only described.
// After each input every kernel block must be back and every handle closed.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

constexpr uint32_t MODES[] = {0, FOPT_KEEP_VIEW, FOPT_KEEP_VIEW | FOPT_KEEP_SIGNED,
                              FOPT_KEEP_SIGNED};

// Clip rectangles: inside small pages, across their edges, empty, and beyond.
struct Clip {
    int32_t Left, Top, Width, Height;
};
constexpr Clip CLIPS[] = {{0, 0, 1, 1},   {1, 3, 2, 40}, {3, 0, 64, 2},      {0, 5, 7, 0},
                          {-1, -1, 4, 4}, {9, 9, 3, 3},  {0, 0, 4096, 4096}, {200, 0, 10, 10}};

void load(const KernelFilter* filter, const char* path, const KernelLoadOptions& options) {
    ImageInfo page{};
    if (!fuzz::pageWithinBudget(filter, path, options.PageNumber, options.OptionFlags, &page))
        return;
    BitmapDescriptor bitmap{};
    ImageInfo info{};
    if (kernelLoadPage(filter, path, &options, &bitmap, &info) == SUCCESS) kernelFreeImage(&bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KernelFilter* filter = fuzz::hostFilter();
    if (!filter) std::abort();
    if (size < 1) return 0;
    static const fuzz::MemoryFile memory("load_fuzzer");
    memory.fill(data, size);
    const char* path = memory.path();
    const uint8_t choice = data[size - 1];

    // The first load gives the thread its state block; count from there.
    static const bool warmed = [&] {
        load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0, 0});
        return true;
    }();
    (void)warmed;
    const fuzz::KernelBalance balance;

    KernelLoadOptions options{};
    options.PageNumber = 1 + ((choice >> 3) & 3);
    options.OptionFlags = MODES[choice & 3];
    if (choice & 4) {
        const Clip& clip = CLIPS[choice >> 5];
        options.ClipEnabled = 1;
        options.ClipLeft = clip.Left;
        options.ClipTop = clip.Top;
        options.ClipWidth = clip.Width;
        options.ClipHeight = clip.Height;
    }
    load(filter, path, options);
    // The first page plainly too, so every input reaches a decoder.
    if (options.PageNumber != 1 || options.OptionFlags || options.ClipEnabled)
        load(filter, path, KernelLoadOptions{1, 0, 0, 0, 0, 0, 0, 0});
    balance.check("fltLoad");
    return 0;
}
