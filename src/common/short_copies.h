// Copies and fills of at most a few hundred bytes whose length varies from
// call to call (PackBits runs): overlapping fixed-size pieces, which stay
// plain moves where a general copy of a variable length may become a slow
// string instruction. Exact: nothing outside the `n` bytes is touched.
#pragma once

#include <cstdint>
#include <cstring>

inline void copyShort(uint8_t* out, const uint8_t* from, uint32_t n) {
    if (n >= 16) {
        for (uint32_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, from + i, 16);
        std::memcpy(out + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(out, from, 8);
        std::memcpy(out + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, from, 4);
        std::memcpy(out + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        // 1 to 3 bytes: the first, the middle and the last, some twice.
        out[0] = from[0];
        out[n / 2] = from[n / 2];
        out[n - 1] = from[n - 1];
    }
}

inline void fillShort(uint8_t* out, uint8_t value, uint32_t n) {
    const uint64_t word = value * 0x0101010101010101ull;
    if (n >= 16) {
        for (uint32_t i = 0; i + 16 < n; i += 16) {
            std::memcpy(out + i, &word, 8);
            std::memcpy(out + i + 8, &word, 8);
        }
        std::memcpy(out + n - 16, &word, 8);
        std::memcpy(out + n - 8, &word, 8);
    } else if (n >= 8) {
        std::memcpy(out, &word, 8);
        std::memcpy(out + n - 8, &word, 8);
    } else if (n >= 4) {
        std::memcpy(out, &word, 4);
        std::memcpy(out + n - 4, &word, 4);
    } else if (n > 0) {
        out[0] = value;
        out[n / 2] = value;
        out[n - 1] = value;
    }
}
