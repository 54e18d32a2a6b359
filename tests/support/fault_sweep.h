// Proves the error paths of an operation with the kernel's fault controls: the
// operation runs once without faults to count its kernel operations of a kind,
// then once per operation with that one failing (or, for reads and writes with
// shortBy > 0, coming up that many bytes short). Every run must give back every
// kernel block and close every file it opened; `check` judges each answer.
//
// Include it as "../support/fault_sweep.h" from a tests/NAME/ folder.
//
//   faults::failEachInTurn(KERNEL_FAULT_ALLOC, [&] { return load(path); },
//                          {ERROR_NO_MEMORY});
//   faults::failEachInTurn(KERNEL_FAULT_READ, operation,
//                          [&](int32_t nth, int32_t result) { EXPECT_NE(result, SUCCESS); });
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace faults {

// Judges the answer of the run whose `nth` operation failed.
using Check = std::function<void(int32_t nth, int32_t result)>;

struct How {
    // 0: the operation fails; > 0: a read or write comes up this many bytes short.
    int32_t ShortBy = 0;
    // The operation may make no kernel operation of the kind at all.
    bool MayNotOccur = false;
};

// The sweep described above. The clean run must answer SUCCESS, count at least
// one operation (unless MayNotOccur) and leave nothing behind. Returns the count.
int32_t failEachInTurn(int32_t kind, const std::function<int32_t()>& operation, const Check& check,
                       How how = {});
// Whether `result` is SUCCESS or a code of the result table (codes.h).
// Every failure code of the filter's result table.
extern const int32_t ERROR_CODES[18];

bool isResultCode(int32_t result);

// The same, each answer being one of `allowed`.
int32_t failEachInTurn(int32_t kind, const std::function<int32_t()>& operation,
                       const std::vector<int32_t>& allowed, How how = {});

}  // namespace faults
