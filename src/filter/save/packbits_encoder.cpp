// PackBits (TIFF Compression 32773) encoding of one row.
#include <cstring>

#include "filter/save/save.h"

void packBitsEncodeRow(uint8_t** cursor, const uint8_t* row, uint32_t length) {
    uint8_t* out = *cursor;
    uint32_t at = 0;
    while (at < length) {
        uint32_t remaining = length - at;
        const uint8_t* p = row + at;
        if (remaining >= 3 && p[0] == p[1] && p[1] == p[2]) {
            // Replicate run of three to 128 equal bytes.
            uint32_t n = 3;
            while (n < 128 && n < remaining && p[n] == p[0]) ++n;
            *out++ = uint8_t(1 - int32_t(n));
            *out++ = p[0];
            at += n;
            continue;
        }
        // Literal run: pairs stay inside it, three equal bytes end it.
        uint8_t* header = out++;
        *out++ = p[0];
        uint32_t n = 1;
        while (n < remaining && n < 128) {
            if (remaining - n == 1) {
                *out++ = p[n++];
            } else if (p[n] == p[n + 1]) {
                if (n + 2 < remaining && p[n + 2] == p[n]) break;
                *out++ = p[n++];
                if (n < 128) *out++ = p[n++];
            } else {
                *out++ = p[n++];
            }
        }
        *header = uint8_t(n - 1);
        at += n;
    }
    *cursor = out;
}
