// Feeds arbitrary bytes to fltDeletePage, each time on a fresh copy of the
// input: a numbered page, then the last page. A deletion changes at most the
// four bytes of one link and never the file's length. After each input every
// kernel block must be back and every handle closed.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz_support.h"

namespace {

std::vector<uint8_t> contents(int fd, size_t size) {
    std::vector<uint8_t> bytes(size);
    if (pread(fd, bytes.data(), size, 0) != ssize_t(size)) std::abort();
    return bytes;
}

// The bytes that differ lie within one 4-byte field.
bool atMostOneLinkChanged(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
    if (before.size() != after.size()) return false;
    size_t first = before.size(), last = 0;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == after[i]) continue;
        if (first == before.size()) first = i;
        last = i;
    }
    return first == before.size() || last - first < 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::attachOnce()) std::abort();
    static const fuzz::MemoryFile memory("delete_fuzzer");
    const std::vector<uint8_t> input(data, data + size);

    const fuzz::KernelBalance balance;
    const int32_t page = size > 0 ? int32_t(data[size - 1] % 6) : 1;
    for (int32_t target : {page, -1}) {
        memory.fill(data, size);
        DeletePageRequest request{};
        request.FileName = memory.path();
        request.PageNumber = target;
        fltDeletePage(&request);
        if (!atMostOneLinkChanged(input, contents(memory.fd(), size))) std::abort();
    }
    balance.check("fltDeletePage");
    return 0;
}
