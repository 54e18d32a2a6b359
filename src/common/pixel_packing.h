// Pixels of a packed row at every depth a bitmap has, as the kernel stores
// them: the kernel's bitmap services and the filter's orientation turn read
// and write single pixels through these. Self-contained.
#pragma once

#include <cstdint>

namespace pixel_packing {

// Pixel i of a packed row. Depths 1 to 8 are packed most significant bits
// first and may straddle a byte; 12 bits keep two samples in three bytes
// (sample 0 = b0 + 256 * (b1 & 0x0F), sample 1 = (b1 >> 4) + 16 * b2); 16, 24
// and 32 bits are whole bytes, read here as one little-endian number.
inline uint32_t getPixel(const uint8_t* row, int64_t i, int32_t bits) {
    if (bits < 8) {
        uint64_t bit = uint64_t(i) * uint32_t(bits);
        const uint8_t* p = row + bit / 8;
        uint32_t offset = uint32_t(bit % 8);
        uint32_t window = uint32_t(p[0]) << 8;
        if (offset + uint32_t(bits) > 8) window |= p[1];
        return (window >> (16 - offset - uint32_t(bits))) & ((1u << bits) - 1);
    }
    switch (bits) {
        case 8:
            return row[i];
        case 12: {
            const uint8_t* p = row + (i / 2) * 3;
            if (i % 2 == 0) return p[0] | (uint32_t(p[1] & 0x0F) << 8);
            return (p[1] >> 4) | (uint32_t(p[2]) << 4);
        }
        case 16:
            return row[2 * i] | (uint32_t(row[2 * i + 1]) << 8);
        case 24: {
            const uint8_t* p = row + 3 * i;
            return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
        }
        default: {
            const uint8_t* p = row + 4 * i;
            return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        }
    }
}

inline void setPixel(uint8_t* row, int64_t i, int32_t bits, uint32_t value) {
    if (bits < 8) {
        uint64_t bit = uint64_t(i) * uint32_t(bits);
        uint8_t* p = row + bit / 8;
        uint32_t shift = 16 - uint32_t(bit % 8) - uint32_t(bits);
        uint32_t mask = ((1u << bits) - 1) << shift;
        uint32_t v = (value << shift) & mask;
        p[0] = uint8_t((p[0] & ~(mask >> 8)) | (v >> 8));
        if (mask & 0xFF) p[1] = uint8_t((p[1] & ~mask) | v);
        return;
    }
    switch (bits) {
        case 8:
            row[i] = uint8_t(value);
            return;
        case 12: {
            uint8_t* p = row + (i / 2) * 3;
            if (i % 2 == 0) {
                p[0] = uint8_t(value);
                p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
            } else {
                p[1] = uint8_t((p[1] & 0x0F) | ((value & 0x0F) << 4));
                p[2] = uint8_t(value >> 4);
            }
            return;
        }
        case 16:
            row[2 * i] = uint8_t(value);
            row[2 * i + 1] = uint8_t(value >> 8);
            return;
        case 24: {
            uint8_t* p = row + 3 * i;
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
            p[2] = uint8_t(value >> 16);
            return;
        }
        default: {
            uint8_t* p = row + 4 * i;
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
            p[2] = uint8_t(value >> 16);
            p[3] = uint8_t(value >> 24);
            return;
        }
    }
}

}  // namespace pixel_packing
