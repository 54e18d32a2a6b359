// The save conversion's rows against a plain per-pixel reference: every
// source layout the kernel stores, every target depth and the flags that
// change the layout, on random pixels (padding bytes, indices past the
// palette and grey samples above HighBit included). The reference follows
// the plan the conversion chose (read from its state) and converts one pixel
// at a time through one record holding every form of the pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kernel/save_state.h"
#include "kernel_test_util.h"

namespace {

using namespace kernel_save;

// Grey is held on a scale of 0 to 65535 and the colours on one of 0 to 255. referenceDecode fills
// the forms its source can give, and referenceRow then picks the one the mode needs, so any source
// can meet any target without a routine per pair.
struct RefPixel {
    uint16_t Grey;
    uint8_t Red, Green, Blue, Alpha, Index;
};

RefPixel referenceDecode(const SaveState* s, const uint8_t* in, int32_t x) {
    // Alpha starts at 255, the value a 32-bit target must receive when the source has no alpha
    // byte. Index stays 0 for sources without indices.
    RefPixel p{0, 0, 0, 0, 255, 0};
    switch (s->Source) {
        case SOURCE_INDEXED: {
            uint32_t index = kt::refGet(in, x, s->SourceBits);
            p.Index = uint8_t(index);
            // An index past the palette decodes to black, but p.Index keeps the raw value because
            // MODE_REMAP looks up by index, not by colour. With 100 entries, index 150 gives
            // colour 0, 0, 0 and Index 150.
            PaletteEntry e = int32_t(index) < s->SourceColors ? s->SourcePalette[index]
                                                              : PaletteEntry{0, 0, 0, 0};
            p.Red = e.Red;
            p.Green = e.Green;
            p.Blue = e.Blue;
            p.Grey = greyOfColour(e.Red, e.Green, e.Blue);
            break;
        }
        case SOURCE_GREY12: {
            uint32_t v = kt::refGet(in, x, 12);
            // Repeating the top four bits at the bottom stretches 12 bits over the full 16-bit
            // range: 0x123 becomes 0x1231 and 0xFFF becomes 0xFFFF, where a plain shift would stop
            // at 0xFFF0.
            p.Grey = uint16_t((v << 4) | (v >> 8));
            p.Red = p.Green = p.Blue = level8(p.Grey);
            break;
        }
        case SOURCE_GREY16: {
            uint32_t v = kt::refGet(in, x, 16);
            // With fewer than 16 level bits, samples above the top level are clamped first and
            // then scaled with rounding. For GreyBits 12, top is 4095: sample 511 becomes 8178,
            // and a random 0x5000 is clamped to 4095 and becomes 65535.
            if (s->GreyBits < 16) {
                uint32_t top = (1u << s->GreyBits) - 1;
                v = v > top ? top : v;
                v = uint32_t((uint64_t(v) * 65535 + top / 2) / top);
            }
            p.Grey = uint16_t(v);
            p.Red = p.Green = p.Blue = level8(p.Grey);
            break;
        }
        case SOURCE_555: {
            // Red sits in bits 10 to 14, green in 5 to 9 and blue in 0 to 4. Bit 15 is masked
            // away, so its random value in the source must not affect the result.
            uint32_t v = kt::refGet(in, x, 16);
            p.Red = expand5((v >> 10) & 31);
            p.Green = expand5((v >> 5) & 31);
            p.Blue = expand5(v & 31);
            p.Grey = greyOfColour(p.Red, p.Green, p.Blue);
            break;
        }
        default: {
            // The remaining sources have whole bytes per pixel, so the step is 3 or 4 bytes. Green
            // is in the middle for both orders; red and blue swap places. The fourth byte replaces
            // the default Alpha at 32 bits.
            const uint8_t* q = in + int64_t(x) * (s->SourceBits / 8);
            p.Red = s->SourceBlueFirst ? q[2] : q[0];
            p.Green = q[1];
            p.Blue = s->SourceBlueFirst ? q[0] : q[2];
            if (s->SourceBits == 32) p.Alpha = q[3];
            p.Grey = greyOfColour(p.Red, p.Green, p.Blue);
        }
    }
    return p;
}

// The quantiser's answer for a colour, read from its tables once every row
// has been converted: the exact colour's entry, else the cell's entry.
uint32_t quantisedIndex(const kernel_quantise::Quantiser& q, const RefPixel& p) {
    // The packed form, red in the high byte, has to match how the entries of Exact are packed. A
    // colour's position in Exact is its palette index, which is why the loop returns i itself.
    uint32_t packed = (uint32_t(p.Red) << 16) | (uint32_t(p.Green) << 8) | p.Blue;
    if (q.UseExact)
        for (int32_t i = 0; i < q.ExactCount; ++i)
            if (q.Exact[i] == packed) return uint32_t(i);
    // A cell is named by the top CELL_BITS bits of each component, red highest. Colours that
    // differ just in the dropped low bits share a cell and so get the same index.
    constexpr int32_t shift = 8 - kernel_quantise::CELL_BITS;
    int32_t cell = ((p.Red >> shift) << (2 * kernel_quantise::CELL_BITS)) |
                   ((p.Green >> shift) << kernel_quantise::CELL_BITS) | (p.Blue >> shift);
    return q.Inverse[cell];
}

std::vector<uint8_t> referenceRow(const SaveState* s, const uint8_t* in, uint64_t bytes,
                                  bool blueFirst) {
    // The row starts as zeros, so in the converting modes the unused bits after the last pixel are
    // expected to be 0. A 1-bit row of width 7 has one such bit in its single byte.
    std::vector<uint8_t> out(bytes, 0);
    // A copied row keeps the source's bytes whole, including random bits after the last pixel in
    // the final byte. Going pixel by pixel would expect zeros there and disagree.
    if (s->Mode == MODE_COPY) {
        std::memcpy(out.data(), in, bytes);
        return out;
    }
    const int32_t bits = s->TargetBits;
    for (int32_t x = 0; x < s->Width; ++x) {
        const RefPixel p = referenceDecode(s, in, x);
        // Shifting a 32-bit value by 32 is undefined in C++, so that depth gets its own mask. For
        // palette targets the mask keeps an index within its own pixel's bits.
        const uint32_t mask = bits < 32 ? (1u << bits) - 1 : 0xFFFFFFFFu;
        switch (s->Mode) {
            case MODE_REMAP:
                kt::refSet(out.data(), x, bits, s->Remap[p.Index] & mask);
                break;
            case MODE_GREY_INDEX:
                // Adding 32767, half of 65535, rounds to the nearest ramp step. With RampTop 15,
                // grey 32768 gives (491520 + 32767) / 65535 = 8.
                kt::refSet(out.data(), x, bits, (uint32_t(p.Grey) * s->RampTop + 32767) / 65535);
                break;
            case MODE_QUANTISE:
                kt::refSet(out.data(), x, bits, quantisedIndex(s->Quant, p) & mask);
                break;
            case MODE_GREY12:
                // The same rounding undoes the widening of a 12-bit source: 0x123 was decoded as
                // 0x1231, which is 4657, and comes back as 291, again 0x123.
                kt::refSet(out.data(), x, 12, (uint32_t(p.Grey) * 4095 + 32767) / 65535);
                break;
            case MODE_GREY16:
                kt::refSet(out.data(), x, 16, p.Grey);
                break;
            case MODE_555:
                // Components are cut to their top five bits, not rounded: 255 becomes 31 and 7
                // becomes 0. Bit 15 stays 0.
                kt::refSet(
                    out.data(), x, 16,
                    (uint32_t(p.Red >> 3) << 10) | (uint32_t(p.Green >> 3) << 5) | (p.Blue >> 3));
                break;
            default: {
                // Byte order comes from the caller's blueFirst, taken from the save flags, and is
                // independent of the order in which the source stored its colours.
                uint8_t* q = out.data() + int64_t(x) * (bits / 8);
                q[0] = blueFirst ? p.Blue : p.Red;
                q[1] = p.Green;
                q[2] = blueFirst ? p.Red : p.Blue;
                if (bits == 32) q[3] = p.Alpha;
            }
        }
    }
    return out;
}

// A source layout: depth, colour order, palette entries (-1: none), HighBit, and how many distinct
// values the pixels take (0: any).
struct Source {
    // Order 0 is red first, 1 is blue first and 2 is grey.
    int32_t Bits, Order, Colors, HighBit, Distinct;
};

// Some palettes are shorter than their depth allows, so random indices run past them: 3 bits with
// 5 entries leaves indices 5 to 7 without a colour. The rows with 5 to 7 distinct values keep the
// colour count small enough for a small palette to hold them all.
const Source SOURCES[] = {
    {1, 1, -1, -1, 0},  {1, 1, 2, -1, 0},   {2, 1, 4, -1, 0},   {3, 1, 5, -1, 0},
    {4, 1, 16, -1, 0},  {4, 1, -1, -1, 0},  {5, 1, 32, -1, 0},  {6, 1, 40, -1, 0},
    {7, 1, 128, -1, 0}, {8, 1, 256, -1, 0}, {8, 1, 100, -1, 0}, {8, 2, -1, -1, 0},
    {8, 1, 256, -1, 6}, {12, 2, -1, -1, 0}, {16, 2, -1, -1, 0}, {16, 2, -1, 11, 0},
    {16, 1, -1, -1, 0}, {16, 1, -1, -1, 5}, {24, 0, -1, -1, 0}, {24, 1, -1, -1, 0},
    {24, 0, -1, -1, 7}, {32, 0, -1, -1, 0}, {32, 1, -1, -1, 0},
};

// SAVE_ROWS_AS_STORED on entry: the start step must clear it where rows change.
const uint32_t FLAG_SETS[] = {0,
                              SAVE_GRAY_LEVELS,
                              SAVE_TRUE_COLOR,
                              SAVE_RGB_ORDER,
                              SAVE_TRUE_COLOR | SAVE_GRAY_LEVELS,
                              SAVE_ROWS_AS_STORED};

// Random bitmap of the source layout; every byte of every row (padding too)
// is random, or one of `Distinct` values per pixel.
void makeSource(BitmapDescriptor* bitmap, const Source& source, int32_t width, int32_t height,
                std::mt19937& random) {
    // ASSERT_EQ can be used only in a function returning void, so the bitmap is handed back
    // through the pointer.
    ASSERT_EQ(kernelNewImage(bitmap, width, height, source.Bits), SUCCESS);
    bitmap->ColorOrder = source.Order;
    bitmap->HighBit = source.HighBit;
    if (source.Colors >= 0) {
        std::vector<PaletteEntry> palette(size_t(source.Colors));
        for (PaletteEntry& e : palette)
            e = PaletteEntry{uint8_t(random()), uint8_t(random()), uint8_t(random()), 0};
        bitmap->Palette = kernelCreatePalette(palette.data(), source.Colors);
        bitmap->Colors = source.Colors;
    }
    const int32_t pixelBytes = source.Bits >= 8 ? source.Bits / 8 : 1;
    std::vector<uint8_t> values(size_t(source.Distinct) * size_t(pixelBytes));
    for (uint8_t& v : values) v = uint8_t(random());
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(bitmap, y);
        // The whole line is filled first, so the padding stays random even where the pixels are
        // overwritten below with one of the few values.
        for (uint32_t i = 0; i < bitmap->BytesPerLine; ++i) row[i] = uint8_t(random());
        // Leaving here when Distinct is 0 also keeps the remainder below from dividing by zero and
        // from indexing an empty vector.
        if (source.Distinct == 0 || source.Bits < 8) continue;
        for (int32_t x = 0; x < width; ++x)
            std::memcpy(row + x * pixelBytes,
                        &values[size_t(random() % uint32_t(source.Distinct)) * size_t(pixelBytes)],
                        size_t(pixelBytes));
    }
}

// Rows the start step calls unchanged (SAVE_ROWS_AS_STORED) are also the
// source row's bytes.
TEST(KernelSaveConversionReference, EveryDepthPairMatchesThePerPixelReference) {
    // The fixed seed makes a failing combination repeat. One generator serves all the loops, so
    // adding or reordering cases changes the pixels of those after them.
    std::mt19937 random(20261223);
    int32_t asStored = 0;
    for (const Source& source : SOURCES)
        for (int32_t target : kt::kDepths)
            for (uint32_t flags : FLAG_SETS)
                for (int32_t width : {1, 7, 29}) {
                    SCOPED_TRACE(testing::Message()
                                 << source.Bits << " bits (order " << source.Order << ", "
                                 << source.Colors << " colours, distinct " << source.Distinct
                                 << ") -> " << target << ", flags 0x" << std::hex << flags
                                 << std::dec << ", width " << width);
                    BitmapDescriptor bitmap;
                    makeSource(&bitmap, source, width, 5, random);
                    kt::BitmapGuard guard{&bitmap};
                    BitmapDescriptor rowDescriptor;
                    uint8_t* buffer = nullptr;
                    ConversionInfo info;
                    // The start step gets a copy because it may change the flags. The row calls,
                    // the reference and the end call must use the changed value, not the requested
                    // one.
                    uint32_t saveFlags = flags;
                    ASSERT_EQ(kernelSaveStart(&bitmap, &rowDescriptor, target, &saveFlags, &buffer,
                                              1, 0, 0, &info),
                              SUCCESS);
                    // Just the bytes that hold pixels are compared, not the line's alignment
                    // padding: width 7 at 12 bits is 84 bits, so 11 bytes.
                    const uint64_t bytes = (uint64_t(width) * uint32_t(target) + 7) / 8;
                    std::vector<std::vector<uint8_t>> rows;
                    for (int32_t y = 0; y < bitmap.Height; ++y) {
                        // The fill makes a byte the conversion forgot to write show up as 0xA5
                        // instead of as a leftover from the row before.
                        std::memset(buffer, 0xA5, rowDescriptor.BytesPerLine);
                        ASSERT_EQ(kernelSaveRow(&bitmap, &rowDescriptor, buffer, y, 1, saveFlags, 0,
                                                0, &info),
                                  1);
                        // The next call reuses the buffer, so the row is copied out now.
                        rows.emplace_back(buffer, buffer + bytes);
                    }
                    // The state is read after the last row, when the quantiser's tables are
                    // complete, and before kernelSaveEnd ends the conversion.
                    const SaveState* state = stateOf(&info);
                    for (int32_t y = 0; y < bitmap.Height; ++y)
                        ASSERT_EQ(rows[size_t(y)],
                                  referenceRow(state, kernelBitmapRow(&bitmap, y), bytes,
                                               (saveFlags & SAVE_TRUE_COLOR) != 0))
                            << "row " << y << ", mode " << state->Mode;
                    // This compares against the bitmap directly, so it holds the flag to its
                    // promise whatever mode the state reports.
                    if (saveFlags & SAVE_ROWS_AS_STORED) {
                        ++asStored;
                        for (int32_t y = 0; y < bitmap.Height; ++y) {
                            const uint8_t* in = kernelBitmapRow(&bitmap, y);
                            ASSERT_EQ(rows[size_t(y)], std::vector<uint8_t>(in, in + bytes))
                                << "row " << y << " delivered as stored";
                        }
                    }
                    kernelSaveEnd(&bitmap, &rowDescriptor, &saveFlags, &buffer, &info);
                }
    // Without this count the check of unchanged rows could pass by never running.
    EXPECT_GT(asStored, 0);
}

}  // namespace
