// Colour quantiser of the save conversions: reduces the colours of a bitmap to
// a palette of at most 256 entries. Deterministic: the same pixels, added in
// the same order, always give the same palette and the same mapping.
#pragma once

#include <cstdint>

#include "tiffilter/kernel.h"

namespace kernel_quantise {

constexpr int32_t CELL_BITS = 5;  // histogram cells: 5 bits per component
constexpr int32_t CELL_COUNT = 1 << (3 * CELL_BITS);
constexpr int32_t EXACT_SLOTS = 512;

struct Quantiser {
    int32_t Limit;  // palette entries wanted, 1 to 256
    // Exact colours seen, in order of first appearance, while there are at
    // most Limit of them; ExactOverflow once there are more.
    uint32_t Exact[256];
    int16_t ExactSlots[EXACT_SLOTS];
    int32_t ExactCount;
    bool ExactOverflow;
    // Histogram: pixel count and component sums of every cell.
    uint32_t* Counts;
    uint64_t* Sums;     // three per cell: red, green, blue
    uint16_t* Inverse;  // palette index per cell, 0xFFFF until first asked
    PaletteEntry Palette[256];
    int32_t PaletteCount;
    bool UseExact;
};

// Prepares an empty quantiser; ERROR_NO_MEMORY when its tables cannot be had.
int32_t quantiserInit(Quantiser* q, int32_t limit);
// Counts `weight` pixels of one colour.
void quantiserAdd(Quantiser* q, uint8_t red, uint8_t green, uint8_t blue, uint32_t weight);
// Makes the palette: the exact colours when they fit, else median cut over
// the histogram (each entry the mean of its box's pixels).
void quantiserBuild(Quantiser* q);
// Palette index for a colour: its own entry when the palette is exact, else
// the entry nearest its histogram cell.
uint8_t quantiserMap(Quantiser* q, uint8_t red, uint8_t green, uint8_t blue);
void quantiserFree(Quantiser* q);

}  // namespace kernel_quantise
