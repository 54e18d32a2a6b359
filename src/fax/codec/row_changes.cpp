// Conversions between 1-bit rows and changing-element lists.
#include <cstring>

#include "fax/codec/row_coding.h"

namespace fax {

uint32_t findChanges(const uint8_t* row, uint32_t width, uint32_t* changes) {
    uint32_t count = 0;
    uint64_t flip = 0;  // all ones while inside a black run
    const uint32_t words = (width + 63) / 64;
    for (uint32_t k = 0; k < words; ++k) {
        uint64_t v;
        std::memcpy(&v, row + 8 * uint64_t(k), 8);
        v = __builtin_bswap64(v);
        uint64_t x = v ^ flip;
        while (x) {
            const int lead = __builtin_clzll(x);
            const uint32_t position = k * 64 + uint32_t(lead);
            if (position >= width) return count;
            changes[count++] = position;
            flip = ~flip;
            x = lead == 63 ? 0 : (v ^ flip) & (~0ull >> (lead + 1));
        }
    }
    return count;
}

namespace {

// Sets pixels [from, to) of an MSB-first row to 1.
void setSpan(uint8_t* row, uint32_t from, uint32_t to) {
    while (from < to && from % 8 != 0) {
        row[from / 8] |= uint8_t(0x80u >> (from % 8));
        ++from;
    }
    if (to - from >= 8) {
        std::memset(row + from / 8, 0xFF, (to - from) / 8);
        from += (to - from) / 8 * 8;
    }
    while (from < to) {
        row[from / 8] |= uint8_t(0x80u >> (from % 8));
        ++from;
    }
}

}  // namespace

void paintChanges(uint8_t* row, uint32_t rowWidth, uint32_t offset, const uint32_t* changes,
                  uint32_t count, uint32_t width) {
    for (uint32_t i = 0; i < count; i += 2) {
        const uint64_t from = uint64_t(offset) + changes[i];
        const uint64_t to = uint64_t(offset) + (i + 1 < count ? changes[i + 1] : width);
        if (from >= rowWidth) return;
        setSpan(row, uint32_t(from), uint32_t(to < rowWidth ? to : rowWidth));
    }
}

}  // namespace fax
