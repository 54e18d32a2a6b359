// Horizontal differencing of TIFF 6.0 Predictor 2: each sample becomes its
// difference from the same sample of the pixel to its left, modulo 2^8 or
// 2^16, so smooth rows turn into runs of small values that LZW codes well.
#include <cstring>

#include "filter/save/save.h"

bool predictorApplies(int32_t bitsPerPixel) {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

void differenceRow(uint8_t* row, uint32_t bytes, uint32_t stride, bool wide) {
    if (!wide) {
        // From the right end, so every difference is taken from an original.
        for (uint32_t i = bytes; i-- > stride;) row[i] = uint8_t(row[i] - row[i - stride]);
        return;
    }
    const uint32_t samples = bytes / 2;
    for (uint32_t i = samples; i-- > stride;) {
        uint16_t value;
        uint16_t left;
        std::memcpy(&value, row + 2 * i, 2);
        std::memcpy(&left, row + 2 * (i - stride), 2);
        value = uint16_t(value - left);
        std::memcpy(row + 2 * i, &value, 2);
    }
}
