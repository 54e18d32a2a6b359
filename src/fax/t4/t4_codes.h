// The run-length and mode codes of ITU-T T.4 (used by T.6 too), as data:
// shared by the fax codec and the filter's Modified Huffman coder.
//
// Run codes: for each colour 104 entries. Entries 0 to 63 are the terminating
// codes of runs 0 to 63; entries 64 to 90 the make-up codes of runs 64 to 1728
// and entries 91 to 103 the extended make-up codes of runs 1792 to 2560 (the
// same for both colours). Entry i >= 64 stands for a run of (i - 63) * 64.
// A code's Value is its bits read as a base-2 number, Length its bit count;
// codes are sent most significant bit first.
#pragma once

#include <cstdint>

struct T4Code {
    uint16_t Value;
    uint8_t Length;
};

constexpr int T4_RUN_CODES = 104;
constexpr int T4_FIRST_MAKEUP = 64;
constexpr uint32_t T4_MAX_MAKEUP = 2560;  // longest run one make-up code covers

extern const T4Code T4_WHITE_CODES[T4_RUN_CODES];
extern const T4Code T4_BLACK_CODES[T4_RUN_CODES];

// End of line: eleven zeros and a one.
constexpr T4Code T4_EOL = {0x001, 12};

// Two-dimensional coding modes (T.4 4.2.1.3.2, T.6 2.2.4).
enum T4Mode : uint8_t {
    T4_MODE_PASS,
    T4_MODE_HORIZONTAL,
    T4_MODE_V0,
    T4_MODE_VR1,
    T4_MODE_VR2,
    T4_MODE_VR3,
    T4_MODE_VL1,
    T4_MODE_VL2,
    T4_MODE_VL3,
    T4_MODE_EXTENSION,  // 0000001xxx: uncompressed mode and other extensions
    T4_MODE_COUNT
};
extern const T4Code T4_MODE_CODES[T4_MODE_COUNT];

// Index of the code table entry of a terminating run (0 to 63) or of a make-up
// run (a multiple of 64 from 64 to 2560).
constexpr int t4TerminatingIndex(uint32_t run) {
    return int(run);
}
constexpr int t4MakeupIndex(uint32_t run) {
    return int(63 + run / 64);
}
// Run length an entry stands for.
constexpr uint32_t t4EntryRun(int index) {
    return index < T4_FIRST_MAKEUP ? uint32_t(index) : uint32_t(index - 63) * 64;
}
