// Feeds arbitrary bytes to fltGetTag: the size question, then the values of
// a few tags of the first and a later page, into a buffer as large as the
// answer asks for. After each input every kernel block must be back and
// every handle closed.
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint16_t TAGS[] = {256, 258, 270, 273, 282, 320, 34665, 700};

uint32_t valueSize(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::attachOnce()) std::abort();
    static const fuzz::MemoryFile memory("tag_fuzzer");
    memory.fill(data, size);

    const fuzz::KernelBalance balance;
    for (int32_t page : {1, 3}) {
        for (uint16_t tag : TAGS) {
            uint16_t type = 0;
            uint32_t count = 0;
            TagRequest request{};
            request.FileName = memory.path();
            request.Tag = tag;
            request.TypeOut = &type;
            request.CountOut = &count;
            request.Options.PageNumber = page;
            request.Format = FORMAT_TIFF;
            if (fltGetTag(&request) != SUCCESS) continue;
            // Only values the file can hold are read, so only those need room.
            const uint64_t bytes = uint64_t(count) * valueSize(type);
            if (bytes > size) continue;
            std::vector<uint8_t> values(size_t(bytes) + 1);
            request.Data = values.data();
            fltGetTag(&request);
        }
    }
    balance.check("fltGetTag");
    return 0;
}
