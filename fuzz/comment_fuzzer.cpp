// Feeds arbitrary bytes to fltComment: every class of comment (a text tag,
// EXIF rationals, shorts and bytes, the focal-plane conversion, GPS fields),
// with a buffer, with a short buffer and without one; the input's last byte
// picks three of them. After each input every
// kernel block must be back and every handle closed.
#include <cstdlib>
#include <initializer_list>

#include "fuzz_support.h"

namespace {

// One type of each reading class and directory, and the focal-plane pair.
constexpr uint32_t TYPES[] = {0, 3, 21, 24, 30, 34, 37, 162, 167, 168, 169, 41, 43, 49};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::attachOnce()) std::abort();
    static const fuzz::MemoryFile memory("comment_fuzzer");
    memory.fill(data, size);

    const fuzz::KernelBalance balance;
    uint8_t buffer[64];
    // Three types an input, picked by its last byte, so each input runs fast.
    constexpr uint32_t TYPE_COUNT = sizeof TYPES / sizeof TYPES[0];
    const uint32_t first = size ? data[size - 1] : 0;
    for (uint32_t pick = 0; pick < 3; ++pick) {
        const uint32_t type = TYPES[(first + pick * 5) % TYPE_COUNT];
        for (uint32_t room : {uint32_t(sizeof buffer), 5u, 0u}) {
            CommentRequest request{};
            request.FileName = memory.path();
            request.CommentType = type;
            request.Buffer = room ? buffer : nullptr;
            request.BufferSize = room;
            request.Options.PageNumber = type % 3 == 0 ? 2 : 1;
            request.Format = FORMAT_EXIF;
            const int32_t result = fltComment(&request);
            // A size that the file cannot back is never answered.
            if (result > 0 && size_t(result) > size + 8) std::abort();
        }
    }
    balance.check("fltComment");
    return 0;
}
