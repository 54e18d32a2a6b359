// Feeds arbitrary bytes to fltInfo: header check, directory walk, page count.
// The input lives in an anonymous memory file that the kernel opens by path;
// after each input every kernel block must be back and every handle closed.
#include <cstdlib>

#include "fuzz_support.h"

namespace {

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
    if (!fuzz::attachOnce()) std::abort();
    static const fuzz::MemoryFile memory("info_fuzzer");
    memory.fill(data, size);

    const fuzz::KernelBalance balance;
    int32_t file = kernelOpenFile(memory.path(), KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) std::abort();
    describe(file, 1);
    describe(file, 2);
    kernelCloseFile(file);
    balance.check("fltInfo");
    return 0;
}
