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
// The conversion's state lives in a kernel block whose address is kept in the
// two KernelWords of ConversionInfo. CallbackData1 and CallbackData2 are not
// used.
#include <cstring>

#include "kernel/bitmap_internal.h"
#include "kernel/quantiser.h"
#include "tiffilter/codes.h"
#include "tiffilter/kernel.h"

using namespace kernel_bitmap;
using kernel_quantise::Quantiser;

namespace {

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

// One source pixel in every form a target may want.
struct Pixel {
    uint16_t Grey;  // 0 to 65535
    uint8_t Red, Green, Blue, Alpha;
    uint8_t Index;
    uint8_t Spare;
};

struct SaveState {
    int32_t Source;
    int32_t Mode;
    int32_t SourceBits;
    int32_t TargetBits;
    int32_t Width;
    int32_t Height;
    bool SourceBlueFirst;  // 24 and 32-bit sources
    int32_t GreyBits;      // significant bits of a 16-bit grey source
    PaletteEntry SourcePalette[256];
    int32_t SourceColors;
    uint8_t Remap[256];
    uint32_t RampTop;  // grey ramp: entries - 1
    bool HasQuantiser;
    Quantiser Quant;
    Pixel* Pixels;  // one row
};

SaveState* stateOf(const ConversionInfo* info) {
    uint64_t address = uint64_t(info->KernelWords[0]) | (uint64_t(info->KernelWords[1]) << 32);
    return reinterpret_cast<SaveState*>(uintptr_t(address));
}

void setState(ConversionInfo* info, SaveState* state) {
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(state));
    info->KernelWords[0] = uint32_t(address);
    info->KernelWords[1] = uint32_t(address >> 32);
}

uint16_t greyOfColour(uint8_t r, uint8_t g, uint8_t b) {
    return uint16_t(((299u * r + 587u * g + 114u * b) * 257u + 500u) / 1000u);
}

uint8_t level8(uint16_t grey) {
    return uint8_t((uint32_t(grey) + 128) / 257);
}

uint8_t expand5(uint32_t c) {
    return uint8_t((c << 3) | (c >> 2));
}

void fillGreyRamp(PaletteEntry* palette, uint32_t entries) {
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t v = uint8_t(entries == 1 ? 0 : (255u * i + (entries - 1) / 2) / (entries - 1));
        palette[i] = PaletteEntry{v, v, v, 0};
    }
}

// Reads row `row` of the source into state->Pixels.
void decodeRow(const SaveState* s, const uint8_t* in) {
    for (int32_t x = 0; x < s->Width; ++x) {
        Pixel& p = s->Pixels[x];
        p.Alpha = 255;
        p.Index = 0;
        switch (s->Source) {
            case SOURCE_INDEXED: {
                uint32_t index = getPixel(in, x, s->SourceBits);
                p.Index = uint8_t(index);
                PaletteEntry e = int32_t(index) < s->SourceColors ? s->SourcePalette[index]
                                                                  : PaletteEntry{0, 0, 0, 0};
                p.Red = e.Red;
                p.Green = e.Green;
                p.Blue = e.Blue;
                p.Grey = greyOfColour(e.Red, e.Green, e.Blue);
                break;
            }
            case SOURCE_GREY12: {
                uint32_t v = getPixel(in, x, 12);
                p.Grey = uint16_t((v << 4) | (v >> 8));
                p.Red = p.Green = p.Blue = level8(p.Grey);
                break;
            }
            case SOURCE_GREY16: {
                uint32_t v = getPixel(in, x, 16);
                if (s->GreyBits < 16) {
                    uint32_t top = (1u << s->GreyBits) - 1;
                    if (v > top) v = top;
                    v = uint32_t((uint64_t(v) * 65535 + top / 2) / top);
                }
                p.Grey = uint16_t(v);
                p.Red = p.Green = p.Blue = level8(p.Grey);
                break;
            }
            case SOURCE_555: {
                uint32_t v = getPixel(in, x, 16);
                p.Red = expand5((v >> 10) & 31);
                p.Green = expand5((v >> 5) & 31);
                p.Blue = expand5(v & 31);
                p.Grey = greyOfColour(p.Red, p.Green, p.Blue);
                break;
            }
            default: {
                const uint8_t* q = in + int64_t(x) * (s->SourceBits / 8);
                p.Red = s->SourceBlueFirst ? q[2] : q[0];
                p.Green = q[1];
                p.Blue = s->SourceBlueFirst ? q[0] : q[2];
                if (s->SourceBits == 32) p.Alpha = q[3];
                p.Grey = greyOfColour(p.Red, p.Green, p.Blue);
                break;
            }
        }
    }
}

// Writes state->Pixels as one target row of `bytes` bytes.
void encodeRow(SaveState* s, uint8_t* out, uint64_t bytes, bool blueFirst) {
    std::memset(out, 0, size_t(bytes));
    int32_t bits = s->TargetBits;
    for (int32_t x = 0; x < s->Width; ++x) {
        const Pixel& p = s->Pixels[x];
        switch (s->Mode) {
            case MODE_REMAP:
                setPixel(out, x, bits, s->Remap[p.Index]);
                break;
            case MODE_GREY_INDEX:
                setPixel(out, x, bits, (uint32_t(p.Grey) * s->RampTop + 32767) / 65535);
                break;
            case MODE_QUANTISE:
                setPixel(out, x, bits,
                         kernel_quantise::quantiserMap(&s->Quant, p.Red, p.Green, p.Blue));
                break;
            case MODE_GREY12:
                setPixel(out, x, 12, (uint32_t(p.Grey) * 4095 + 32767) / 65535);
                break;
            case MODE_GREY16:
                setPixel(out, x, 16, p.Grey);
                break;
            case MODE_555:
                setPixel(
                    out, x, 16,
                    (uint32_t(p.Red >> 3) << 10) | (uint32_t(p.Green >> 3) << 5) | (p.Blue >> 3));
                break;
            default: {
                uint8_t* q = out + int64_t(x) * (bits / 8);
                q[0] = blueFirst ? p.Blue : p.Red;
                q[1] = p.Green;
                q[2] = blueFirst ? p.Red : p.Blue;
                if (bits == 32) q[3] = p.Alpha;
                break;
            }
        }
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
        decodeRow(s, kernelBitmapRow(bitmap, y));
        for (int32_t x = 0; x < s->Width; ++x) {
            const Pixel& p = s->Pixels[x];
            kernel_quantise::quantiserAdd(&s->Quant, p.Red, p.Green, p.Blue, 1);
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

void releaseState(SaveState* s) {
    if (!s) return;
    if (s->HasQuantiser) kernel_quantise::quantiserFree(&s->Quant);
    kernelFree(s->Pixels);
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

    uint64_t pixelBytes = uint64_t(bitmap->Width) * sizeof(Pixel);
    if (pixelBytes > UINT32_MAX) return ERROR_NO_MEMORY;
    auto* s = static_cast<SaveState*>(kernelAlloc(sizeof(SaveState)));
    if (!s) return ERROR_NO_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->Pixels = static_cast<Pixel*>(kernelAlloc(uint32_t(pixelBytes)));
    if (!s->Pixels) {
        releaseState(s);
        return ERROR_NO_MEMORY;
    }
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
    if (s->Mode == MODE_COPY) {
        std::memcpy(rowBuffer, in, size_t(bytes));
        return SUCCESS;
    }
    decodeRow(s, in);
    encodeRow(s, rowBuffer, bytes, blueFirstFor(saveFlags));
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
