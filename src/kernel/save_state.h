// The state of one save conversion (kernelSaveStart to kernelSaveEnd): the
// plan chosen for the bitmap and target depth, and the tables the row
// conversion works from. Its address lives in the two KernelWords of the
// ConversionInfo; tests read it to check rows against a per-pixel reference.
#pragma once

#include <cstdint>

#include "kernel/quantiser.h"
#include "tiffilter/kernel.h"

namespace kernel_save {

enum SourceKind { SOURCE_INDEXED, SOURCE_GREY12, SOURCE_GREY16, SOURCE_555, SOURCE_COLOUR };

enum TargetMode {
    MODE_COPY,        // same layout: the row's bytes as stored
    MODE_REMAP,       // palette source: index through Remap
    MODE_GREY_INDEX,  // grey level to an index of a grey ramp
    MODE_QUANTISE,    // colour to an index of the quantised palette
    MODE_GREY12,
    MODE_GREY16,
    MODE_555,
    MODE_COLOUR  // 24 or 32 bits
};

struct SaveState {
    int32_t Source;
    int32_t Mode;
    int32_t SourceBits;
    int32_t TargetBits;
    int32_t Width;
    int32_t Height;
    bool SourceBlueFirst;             // 24 and 32-bit sources
    int32_t GreyBits;                 // significant bits of a 16-bit grey source
    PaletteEntry SourcePalette[256];  // entries past SourceColors stay black
    int32_t SourceColors;
    uint8_t Remap[256];
    uint32_t RampTop;  // grey ramp: entries - 1
    bool HasQuantiser;
    kernel_quantise::Quantiser Quant;
    // Indexed sources: the target value of every index (any mode but
    // MODE_COLOUR), and for same-depth targets of 1, 2, 4 or 8 bits the target
    // byte of every source byte. IndexIdentity: every index maps to itself.
    uint32_t IndexValue[256];
    uint8_t ByteMap[256];
    bool HasByteMap;
    bool IndexIdentity;
};

inline SaveState* stateOf(const ConversionInfo* info) {
    uint64_t address = uint64_t(info->KernelWords[0]) | (uint64_t(info->KernelWords[1]) << 32);
    return reinterpret_cast<SaveState*>(uintptr_t(address));
}

// Grey level (0 to 65535) of a colour, by the usual luminance weights.
inline uint16_t greyOfColour(uint8_t r, uint8_t g, uint8_t b) {
    return uint16_t(((299u * r + 587u * g + 114u * b) * 257u + 500u) / 1000u);
}

inline uint8_t level8(uint16_t grey) {
    return uint8_t((uint32_t(grey) + 128) / 257);
}

inline uint8_t expand5(uint32_t c) {
    return uint8_t((c << 3) | (c >> 2));
}

}  // namespace kernel_save
