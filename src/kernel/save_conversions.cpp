// The save conversions a host puts into a SaveRequest: kernelSaveStart,
// kernelSaveRow and kernelSaveEnd turn the rows of a kernel bitmap of any depth
// into rows of the depth the filter writes, in these layouts:
//
//   1 to 8 bits   palette indices packed most significant bits first, shown by
//                 the palette in ConversionInfo (and the row descriptor's
//                 palette object): the bitmap's own palette when its indices
//                 fit, a grey ramp for grey bitmaps (SAVE_GRAY_LEVELS, or
//                 12 and 16-bit grey sources), black and white by a 50 %
//                 luminance threshold at 1 bit, otherwise a quantised palette
//   12 bits       grey, two samples in three bytes (sample 0 = b0 + 256 * (b1 &
//                 0x0F), sample 1 = (b1 >> 4) + 16 * b2)
//   16 bits       with SAVE_GRAY_LEVELS little-endian grey; otherwise the
//                 kernel's 5-5-5 colour: a little-endian word with red in
//                 bits 14-10, green in 9-5, blue in 4-0
//   24, 32 bits   with SAVE_TRUE_COLOR (CMYK and YCbCr pages) blue, green, red;
//                 otherwise red, green, blue; at 32 bits the fourth byte is the
//                 bitmap's own fourth byte, or 255 for bitmaps without one.
//                 SAVE_RGB_ORDER asks for red first, which non-true-colour rows
//                 always are.
//
// Grey levels of 16-bit grey bitmaps are taken from the bits up to HighBit
// (the whole sample when HighBit is unset or 15) whenever the depth changes;
// a 16-bit grey save of such a bitmap copies its samples as they are.
//
// kernelSaveStart sets SAVE_ROWS_AS_STORED in the save flags when every row
// it will deliver is the bitmap's row bytes unchanged, and clears it otherwise.
//
// The conversion's state lives in a kernel block whose address is kept in the
// two KernelWords of ConversionInfo. CallbackData1 and CallbackData2 are not
// used.
#include <cstring>

#include "kernel/bitmap_internal.h"
#include "kernel/quantiser.h"
#include "kernel/save_state.h"
#include "tiffilter/codes.h"
#include "tiffilter/kernel.h"

using namespace kernel_bitmap;
using namespace kernel_save;

namespace {

void setState(ConversionInfo* info, SaveState* state) {
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(state));
    info->KernelWords[0] = uint32_t(address);
    info->KernelWords[1] = uint32_t(address >> 32);
}

void fillGreyRamp(PaletteEntry* palette, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t v = uint8_t(entries == 1 ? 0 : (255u * i + (entries - 1) / 2) / (entries - 1));
        palette[i] = PaletteEntry{v, v, v, 0};
    }
}

// ---- Source pixels --------------------------------------------------------

struct Colour {
    uint8_t Red, Green, Blue, Alpha;
};

// Grey level (0 to 65535) of pixel x of a 12 or 16-bit grey source.
inline uint16_t greySampleAt(const SaveState* s, const uint8_t* in, int32_t x) {
    if (s->Source == SOURCE_GREY12) {
        uint32_t v = getPixel(in, x, 12);
        return uint16_t((v << 4) | (v >> 8));
    }
    uint32_t v = getPixel(in, x, 16);
    if (s->GreyBits < 16) {
        uint32_t top = (1u << s->GreyBits) - 1;
        if (v > top) v = top;
        v = uint32_t((uint64_t(v) * 65535 + top / 2) / top);
    }
    return uint16_t(v);
}

// Colour of source pixel x; alpha is 255 except for 32-bit sources.
inline Colour colourAt(const SaveState* s, const uint8_t* in, int32_t x) {
    switch (s->Source) {
        case SOURCE_INDEXED: {
            const PaletteEntry& e = s->SourcePalette[getPixel(in, x, s->SourceBits)];
            return Colour{e.Red, e.Green, e.Blue, 255};
        }
        case SOURCE_555: {
            uint32_t v = getPixel(in, x, 16);
            return Colour{expand5((v >> 10) & 31), expand5((v >> 5) & 31), expand5(v & 31), 255};
        }
        case SOURCE_COLOUR: {
            const uint8_t* q = in + int64_t(x) * (s->SourceBits / 8);
            uint8_t alpha = s->SourceBits == 32 ? q[3] : 255;
            return s->SourceBlueFirst ? Colour{q[2], q[1], q[0], alpha}
                                      : Colour{q[0], q[1], q[2], alpha};
        }
        default: {
            uint8_t level = level8(greySampleAt(s, in, x));
            return Colour{level, level, level, 255};
        }
    }
}

// Grey level (0 to 65535) of source pixel x.
inline uint16_t greyAt(const SaveState* s, const uint8_t* in, int32_t x) {
    if (s->Source == SOURCE_GREY12 || s->Source == SOURCE_GREY16) return greySampleAt(s, in, x);
    Colour c = colourAt(s, in, x);
    return greyOfColour(c.Red, c.Green, c.Blue);
}

uint32_t pack555(const Colour& c) {
    return (uint32_t(c.Red >> 3) << 10) | (uint32_t(c.Green >> 3) << 5) | (c.Blue >> 3);
}

// ---- Target rows ----------------------------------------------------------

// Clears the bits of the last byte past the row's last pixel.
void clearTail(uint8_t* out, uint64_t bytes, int32_t width, int32_t bits) {
    uint32_t used = uint32_t((uint64_t(width) * uint32_t(bits)) % 8);
    if (bytes > 0 && used != 0) out[bytes - 1] &= uint8_t(0xFF00u >> used);
}

void putColour(uint8_t* q, const Colour& c, bool blueFirst, bool four) {
    q[0] = blueFirst ? c.Blue : c.Red;
    q[1] = c.Green;
    q[2] = blueFirst ? c.Red : c.Blue;
    if (four) q[3] = c.Alpha;
}

// Indexed sources: every index goes through IndexValue (or the palette for
// colour targets).
void convertIndexed(const SaveState* s, const uint8_t* in, uint8_t* out, uint64_t bytes,
                    bool blueFirst) {
    const int32_t width = s->Width, bits = s->TargetBits, sourceBits = s->SourceBits;
    if (s->Mode == MODE_COLOUR) {
        const bool four = bits == 32;
        const int32_t step = bits / 8;
        for (int32_t x = 0; x < width; ++x) {
            const PaletteEntry& e = s->SourcePalette[getPixel(in, x, sourceBits)];
            putColour(out + int64_t(x) * step, Colour{e.Red, e.Green, e.Blue, 255}, blueFirst,
                      four);
        }
        return;
    }
    if (bits <= 8 && sourceBits == bits && (s->IndexIdentity || s->HasByteMap)) {
        if (s->IndexIdentity) {
            std::memcpy(out, in, size_t(bytes));
        } else {
            for (uint64_t i = 0; i < bytes; ++i) out[i] = s->ByteMap[in[i]];
        }
        clearTail(out, bytes, width, bits);
        return;
    }
    if (bits == 8) {
        for (int32_t x = 0; x < width; ++x)
            out[x] = uint8_t(s->IndexValue[getPixel(in, x, sourceBits)]);
        return;
    }
    if (bits == 16) {
        for (int32_t x = 0; x < width; ++x) {
            uint32_t v = s->IndexValue[getPixel(in, x, sourceBits)];
            out[2 * int64_t(x)] = uint8_t(v);
            out[2 * int64_t(x) + 1] = uint8_t(v >> 8);
        }
        return;
    }
    std::memset(out, 0, size_t(bytes));
    for (int32_t x = 0; x < width; ++x)
        setPixel(out, x, bits, s->IndexValue[getPixel(in, x, sourceBits)]);
}

// 24 and 32-bit colour to 24 or 32 bits: a copy when the layouts match,
// otherwise the bytes moved into place.
void convertColourRow(const SaveState* s, const uint8_t* in, uint8_t* out, uint64_t bytes,
                      bool blueFirst) {
    const int32_t width = s->Width;
    const bool swap = s->SourceBlueFirst != blueFirst;
    const bool fourIn = s->SourceBits == 32, fourOut = s->TargetBits == 32;
    if (!swap && fourIn == fourOut) {
        std::memcpy(out, in, size_t(bytes));
        return;
    }
    const int32_t stepIn = fourIn ? 4 : 3, stepOut = fourOut ? 4 : 3;
    const int32_t first = swap ? 2 : 0, last = swap ? 0 : 2;
    for (int32_t x = 0; x < width; ++x, in += stepIn, out += stepOut) {
        uint8_t a = in[first], b = in[1], c = in[last];
        out[0] = a;
        out[1] = b;
        out[2] = c;
        if (fourOut) out[3] = fourIn ? in[3] : 255;
    }
}

// Every other pair, pixel by pixel from the source's grey or colour.
void convertPixels(SaveState* s, const uint8_t* in, uint8_t* out, uint64_t bytes, bool blueFirst) {
    const int32_t width = s->Width, bits = s->TargetBits;
    switch (s->Mode) {
        case MODE_GREY_INDEX: {
            if (bits == 8) {
                for (int32_t x = 0; x < width; ++x)
                    out[x] = uint8_t((uint32_t(greyAt(s, in, x)) * s->RampTop + 32767) / 65535);
                return;
            }
            std::memset(out, 0, size_t(bytes));
            for (int32_t x = 0; x < width; ++x)
                setPixel(out, x, bits, (uint32_t(greyAt(s, in, x)) * s->RampTop + 32767) / 65535);
            return;
        }
        case MODE_QUANTISE: {
            std::memset(out, 0, size_t(bytes));
            for (int32_t x = 0; x < width; ++x) {
                Colour c = colourAt(s, in, x);
                setPixel(out, x, bits,
                         kernel_quantise::quantiserMap(&s->Quant, c.Red, c.Green, c.Blue));
            }
            return;
        }
        case MODE_GREY12:
            std::memset(out, 0, size_t(bytes));
            for (int32_t x = 0; x < width; ++x)
                setPixel(out, x, 12, (uint32_t(greyAt(s, in, x)) * 4095 + 32767) / 65535);
            return;
        case MODE_GREY16:
            for (int32_t x = 0; x < width; ++x) setPixel(out, x, 16, greyAt(s, in, x));
            return;
        case MODE_555:
            for (int32_t x = 0; x < width; ++x) setPixel(out, x, 16, pack555(colourAt(s, in, x)));
            return;
        default: {
            const bool four = bits == 32;
            const int32_t step = bits / 8;
            for (int32_t x = 0; x < width; ++x)
                putColour(out + int64_t(x) * step, colourAt(s, in, x), blueFirst, four);
            return;
        }
    }
}

// Target value of one index of an indexed source, by the plan's mode.
uint32_t indexValue(SaveState* s, uint32_t index) {
    const PaletteEntry& e = s->SourcePalette[index];
    uint32_t grey = greyOfColour(e.Red, e.Green, e.Blue);
    switch (s->Mode) {
        case MODE_REMAP:
            return s->Remap[index];
        case MODE_GREY_INDEX:
            return (grey * s->RampTop + 32767) / 65535;
        case MODE_QUANTISE:
            return kernel_quantise::quantiserMap(&s->Quant, e.Red, e.Green, e.Blue);
        case MODE_GREY12:
            return (grey * 4095 + 32767) / 65535;
        case MODE_GREY16:
            return grey;
        case MODE_555:
            return pack555(Colour{e.Red, e.Green, e.Blue, 255});
        default:
            return 0;
    }
}

// Fills the index tables of an indexed source once its plan is made.
void buildIndexTables(SaveState* s) {
    const int32_t bits = s->TargetBits;
    const uint32_t mask = bits < 32 ? (1u << bits) - 1 : 0xFFFFFFFFu;
    const uint32_t indices = 1u << s->SourceBits;
    s->IndexIdentity = s->Mode != MODE_COLOUR && bits <= 8;
    for (uint32_t i = 0; i < 256; ++i) {
        s->IndexValue[i] = s->Mode == MODE_COLOUR ? 0 : indexValue(s, i) & mask;
        if (i < indices && s->IndexValue[i] != i) s->IndexIdentity = false;
    }
    s->HasByteMap = s->Mode != MODE_COLOUR && s->SourceBits == bits &&
                    (bits == 1 || bits == 2 || bits == 4 || bits == 8);
    if (!s->HasByteMap) return;
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t mapped = 0;
        for (int32_t shift = 8 - bits; shift >= 0; shift -= bits)
            mapped |= s->IndexValue[(byte >> shift) & mask] << shift;
        s->ByteMap[byte] = uint8_t(mapped);
    }
}

// Converts one source row into `bytes` bytes of the target layout.
void convertRow(SaveState* s, const uint8_t* in, uint8_t* out, uint64_t bytes, bool blueFirst) {
    if (s->Mode == MODE_COPY) {
        std::memcpy(out, in, size_t(bytes));
    } else if (s->Source == SOURCE_INDEXED) {
        convertIndexed(s, in, out, bytes, blueFirst);
    } else if (s->Source == SOURCE_COLOUR && s->Mode == MODE_COLOUR) {
        convertColourRow(s, in, out, bytes, blueFirst);
    } else {
        convertPixels(s, in, out, bytes, blueFirst);
    }
}

// Palette of the source bitmap; a rising grey ramp when it has none.
void readSourcePalette(SaveState* s, const BitmapDescriptor* bitmap) {
    int32_t count = 0;
    const PaletteEntry* entries = kernelPaletteEntries(bitmap->Palette, &count);
    if (entries && count > 0) {
        s->SourceColors = count > 256 ? 256 : count;
        std::memcpy(s->SourcePalette, entries, size_t(s->SourceColors) * sizeof(PaletteEntry));
        return;
    }
    s->SourceColors = 1 << s->SourceBits;
    fillGreyRamp(s->SourcePalette, uint32_t(s->SourceColors));
}

bool blueFirstFor(uint32_t saveFlags) {
    return (saveFlags & SAVE_TRUE_COLOR) != 0;
}

// Chooses how a source of up to 8 bits reaches a target of up to 8 bits, and
// the palette: fills `palette` and returns its entry count, or a negative code.
int32_t planIndexed(SaveState* s, const BitmapDescriptor* bitmap, PaletteEntry* palette) {
    int32_t target = s->TargetBits;
    int32_t entries = 1 << target;
    int32_t maxUsed = 0;
    uint32_t used[256] = {};
    if (s->SourceBits > target) {
        for (int32_t y = 0; y < s->Height; ++y) {
            const uint8_t* row = kernelBitmapRow(bitmap, y);
            for (int32_t x = 0; x < s->Width; ++x) {
                uint32_t index = getPixel(row, x, s->SourceBits);
                if (used[index] < UINT32_MAX) ++used[index];
                if (int32_t(index) > maxUsed) maxUsed = int32_t(index);
            }
        }
    }
    if (s->SourceBits <= target || maxUsed < entries) {
        s->Mode = MODE_REMAP;
        for (int32_t i = 0; i < 256; ++i) s->Remap[i] = uint8_t(i);
        int32_t count = s->SourceColors < entries ? s->SourceColors : entries;
        std::memcpy(palette, s->SourcePalette, size_t(count) * sizeof(PaletteEntry));
        return count;
    }
    if (target == 1) {
        s->Mode = MODE_GREY_INDEX;
        s->RampTop = 1;
        fillGreyRamp(palette, 2);
        return 2;
    }
    int32_t result = kernel_quantise::quantiserInit(&s->Quant, entries);
    if (result != SUCCESS) return result;
    s->HasQuantiser = true;
    for (int32_t i = 0; i <= maxUsed; ++i) {
        PaletteEntry e = i < s->SourceColors ? s->SourcePalette[i] : PaletteEntry{0, 0, 0, 0};
        kernel_quantise::quantiserAdd(&s->Quant, e.Red, e.Green, e.Blue, used[i]);
    }
    kernel_quantise::quantiserBuild(&s->Quant);
    for (int32_t i = 0; i <= maxUsed; ++i) {
        PaletteEntry e = i < s->SourceColors ? s->SourcePalette[i] : PaletteEntry{0, 0, 0, 0};
        s->Remap[i] = kernel_quantise::quantiserMap(&s->Quant, e.Red, e.Green, e.Blue);
    }
    s->Mode = MODE_REMAP;
    std::memcpy(palette, s->Quant.Palette, size_t(s->Quant.PaletteCount) * sizeof(PaletteEntry));
    return s->Quant.PaletteCount;
}

// Quantises a colour source: one pass over the whole bitmap for the histogram.
int32_t planQuantised(SaveState* s, const BitmapDescriptor* bitmap, PaletteEntry* palette) {
    int32_t result = kernel_quantise::quantiserInit(&s->Quant, 1 << s->TargetBits);
    if (result != SUCCESS) return result;
    s->HasQuantiser = true;
    for (int32_t y = 0; y < s->Height; ++y) {
        const uint8_t* row = kernelBitmapRow(bitmap, y);
        for (int32_t x = 0; x < s->Width; ++x) {
            Colour c = colourAt(s, row, x);
            kernel_quantise::quantiserAdd(&s->Quant, c.Red, c.Green, c.Blue, 1);
        }
    }
    kernel_quantise::quantiserBuild(&s->Quant);
    s->Mode = MODE_QUANTISE;
    std::memcpy(palette, s->Quant.Palette, size_t(s->Quant.PaletteCount) * sizeof(PaletteEntry));
    return s->Quant.PaletteCount;
}

int32_t sourceKind(const BitmapDescriptor* bitmap) {
    int32_t bits = bitmap->BitsPerPixel;
    if (bits <= 8) return SOURCE_INDEXED;
    if (bits == 12) return SOURCE_GREY12;
    if (bits == 16) return bitmap->ColorOrder == 2 ? SOURCE_GREY16 : SOURCE_555;
    return SOURCE_COLOUR;
}

// Picks the target mode and, for targets of up to 8 bits, the palette.
// Returns the palette's entry count (0 for deeper targets) or a negative code.
int32_t plan(SaveState* s, const BitmapDescriptor* bitmap, uint32_t saveFlags,
             PaletteEntry* palette) {
    bool greyLevels = (saveFlags & SAVE_GRAY_LEVELS) != 0;
    int32_t target = s->TargetBits;
    if (target <= 8) {
        if (s->Source == SOURCE_INDEXED && !greyLevels) return planIndexed(s, bitmap, palette);
        if (target == 1 || greyLevels || s->Source == SOURCE_GREY12 || s->Source == SOURCE_GREY16) {
            s->Mode = MODE_GREY_INDEX;
            s->RampTop = (1u << target) - 1;
            fillGreyRamp(palette, s->RampTop + 1);
            return int32_t(s->RampTop + 1);
        }
        return planQuantised(s, bitmap, palette);
    }
    if (target == 12) {
        s->Mode = s->Source == SOURCE_GREY12 ? MODE_COPY : MODE_GREY12;
    } else if (target == 16) {
        if (greyLevels)
            s->Mode = s->Source == SOURCE_GREY16 ? MODE_COPY : MODE_GREY16;
        else
            s->Mode = s->Source == SOURCE_555 ? MODE_COPY : MODE_555;
    } else {
        s->Mode = MODE_COLOUR;
    }
    return 0;
}

// Whether every converted row is the source row's bytes unchanged.
bool deliversAsStored(const SaveState* s, uint32_t saveFlags) {
    if (s->Mode == MODE_COPY) return true;
    if (s->Source == SOURCE_COLOUR && s->Mode == MODE_COLOUR)
        return s->SourceBits == s->TargetBits && s->SourceBlueFirst == blueFirstFor(saveFlags);
    // Identical indices: a copy whose last byte keeps bits past the last
    // pixel only when the row ends on a byte.
    return s->Source == SOURCE_INDEXED && s->Mode != MODE_COLOUR && s->IndexIdentity &&
           s->SourceBits == s->TargetBits && uint64_t(s->Width) * uint32_t(s->TargetBits) % 8 == 0;
}

void releaseState(SaveState* s) {
    if (!s) return;
    if (s->HasQuantiser) kernel_quantise::quantiserFree(&s->Quant);
    kernelFree(s);
}

}  // namespace

extern "C" {

int32_t kernelSaveStart(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                        int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                        int32_t /*one*/, uintptr_t /*callbackData1*/, uintptr_t /*callbackData2*/,
                        ConversionInfo* info) {
    // Every output starts empty, so kernelSaveEnd is safe whatever happens.
    if (rowBuffer) *rowBuffer = nullptr;
    if (info) std::memset(info, 0, sizeof *info);
    if (rowDescriptor) std::memset(rowDescriptor, 0, sizeof *rowDescriptor);
    if (!bitmap || !rowDescriptor || !rowBuffer || !info) return ERROR_INVALID_PARAMETER;
    if (!validDepth(bitsPerPixel) || !validDepth(bitmap->BitsPerPixel)) return ERROR_BITS_PER_PIXEL;
    if (!isAllocated(bitmap) || bitmap->Width < 0 || bitmap->Height < 0 ||
        bitmap->BytesPerLine < packedRowBytes(bitmap->Width, bitmap->BitsPerPixel) ||
        uint64_t(bitmap->BytesPerLine) * uint64_t(bitmap->Height) > blockSize(bitmap))
        return ERROR_INVALID_PARAMETER;
    uint32_t flags = saveFlags ? *saveFlags : 0;

    int32_t result = kernelInitBitmap(rowDescriptor, bitmap->Width, bitmap->Height, bitsPerPixel);
    if (result != SUCCESS) return result;
    rowDescriptor->ViewTransform = bitmap->ViewTransform;
    rowDescriptor->XResolution = bitmap->XResolution;
    rowDescriptor->YResolution = bitmap->YResolution;

    auto* s = static_cast<SaveState*>(kernelAlloc(sizeof(SaveState)));
    if (!s) return ERROR_NO_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->Source = sourceKind(bitmap);
    s->SourceBits = bitmap->BitsPerPixel;
    s->TargetBits = bitsPerPixel;
    s->Width = bitmap->Width;
    s->Height = bitmap->Height;
    s->SourceBlueFirst = bitmap->ColorOrder != 0;
    s->GreyBits = bitmap->HighBit >= 0 && bitmap->HighBit < 15 ? bitmap->HighBit + 1 : 16;
    if (s->Source == SOURCE_INDEXED) readSourcePalette(s, bitmap);

    PaletteEntry palette[256] = {};
    int32_t colors = plan(s, bitmap, flags, palette);
    if (colors < 0) {
        releaseState(s);
        return colors;
    }
    if (s->Source == SOURCE_INDEXED) buildIndexTables(s);
    if (s->Mode == MODE_COPY && s->Source == SOURCE_GREY16) {
        rowDescriptor->LowBit = bitmap->LowBit;
        rowDescriptor->HighBit = bitmap->HighBit;
    }

    uintptr_t paletteObject = 0;
    if (colors > 0) {
        paletteObject = kernelCreatePalette(palette, colors);
        if (!paletteObject) {
            releaseState(s);
            return ERROR_NO_MEMORY;
        }
    }
    auto* buffer = static_cast<uint8_t*>(kernelAlloc(rowDescriptor->BytesPerLine));
    if (!buffer) {
        kernelFreePalette(paletteObject);
        releaseState(s);
        return ERROR_NO_MEMORY;
    }
    std::memset(buffer, 0, rowDescriptor->BytesPerLine);

    if (bitsPerPixel <= 8)
        rowDescriptor->ColorOrder = 1;
    else if (bitsPerPixel == 12 || (bitsPerPixel == 16 && (flags & SAVE_GRAY_LEVELS)))
        rowDescriptor->ColorOrder = 2;
    else if (bitsPerPixel == 16)
        rowDescriptor->ColorOrder = 1;
    else
        rowDescriptor->ColorOrder = blueFirstFor(flags) ? 1 : 0;
    rowDescriptor->Palette = paletteObject;
    rowDescriptor->Colors = colors;
    std::memcpy(info->Palette, palette, sizeof palette);
    setState(info, s);
    *rowBuffer = buffer;
    if (saveFlags) {
        *saveFlags &= ~SAVE_ROWS_AS_STORED;
        if (deliversAsStored(s, flags)) *saveFlags |= SAVE_ROWS_AS_STORED;
    }
    return SUCCESS;
}

int32_t kernelSaveRow(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor, uint8_t* rowBuffer,
                      int32_t row, int32_t /*one*/, uint32_t saveFlags, uintptr_t /*callbackData1*/,
                      uintptr_t /*callbackData2*/, ConversionInfo* info) {
    if (!bitmap || !rowDescriptor || !rowBuffer || !info) return ERROR_INVALID_PARAMETER;
    SaveState* s = stateOf(info);
    if (!s || row < 0 || row >= s->Height) return ERROR_INVALID_PARAMETER;
    const uint8_t* in = kernelBitmapRow(bitmap, row);
    if (!in || bitmap->Width != s->Width || bitmap->BitsPerPixel != s->SourceBits)
        return ERROR_INVALID_PARAMETER;
    uint64_t bytes = packedRowBytes(s->Width, s->TargetBits);
    convertRow(s, in, rowBuffer, bytes, blueFirstFor(saveFlags));
    return SUCCESS;
}

int32_t kernelSaveEnd(BitmapDescriptor* /*bitmap*/, BitmapDescriptor* rowDescriptor,
                      uint32_t* /*saveFlags*/, uint8_t** rowBuffer, ConversionInfo* info) {
    if (rowBuffer && *rowBuffer) {
        kernelFree(*rowBuffer);
        *rowBuffer = nullptr;
    }
    if (rowDescriptor && rowDescriptor->Palette) {
        kernelFreePalette(rowDescriptor->Palette);
        rowDescriptor->Palette = 0;
    }
    if (info) {
        releaseState(stateOf(info));
        setState(info, nullptr);
    }
    return SUCCESS;
}

}  // extern "C"
