// Separate planes (PlanarConfiguration 2) interleaved into rows of pixels.
#include "filter/pixels/pixels.h"

// Gathers one row from separate planes into a single row, taking sample x of each plane in turn.
// Samples of 1 bit are packed most significant bit first after the output is zeroed, because bits
// are only ever ORed in; three planes of width 3 fill 9 bits, so 2 bytes. Any other size than 1 or
// 8 leaves the output untouched.
void interleavePlanes(uint8_t* output, uint8_t* const* planeRows, int32_t planeCount, int32_t width,
                      int32_t bitsPerSample) {
    if (width <= 0 || planeCount <= 0) return;
    if (bitsPerSample == 1) {
        const int64_t outBytes = (static_cast<int64_t>(width) * planeCount + 7) / 8;
        for (int64_t i = 0; i < outBytes; ++i) output[i] = 0;
        int64_t bit = 0;
        for (int64_t x = 0; x < width; ++x) {
            const uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
            for (int32_t p = 0; p < planeCount; ++p, ++bit) {
                if (planeRows[p][x >> 3] & mask) output[bit >> 3] |= 0x80u >> (bit & 7);
            }
        }
    } else if (bitsPerSample == 8) {
        for (int64_t x = 0; x < width; ++x) {
            for (int32_t p = 0; p < planeCount; ++p) output[x * planeCount + p] = planeRows[p][x];
        }
    }
}
