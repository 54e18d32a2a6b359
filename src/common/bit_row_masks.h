// Masks of 1-bit rows handled 64 pixels at a time: eight bytes of a row hold
// 64 pixels, the leftmost in the top bit of the first byte, loaded as one
// word in native order.
#pragma once

#include <cstdint>

// SUFFIX_MASKS.Masks[n] has the bits from pixel n (0 to 63) to the word's
// last pixel.
struct SuffixMasks {
    uint64_t Masks[64];
    constexpr SuffixMasks() : Masks() {
        for (int n = 0; n < 64; ++n) {
            const uint64_t bits = ~uint64_t(0) >> n;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            Masks[n] = __builtin_bswap64(bits);
#else
            Masks[n] = bits;
#endif
        }
    }
};
inline constexpr SuffixMasks SUFFIX_MASKS;
