// Median-cut colour quantisation over a 5-bit-per-component histogram, with an
// exact path for bitmaps that already have few enough colours.
#include "kernel/quantiser.h"

#include <cstring>

#include "tiffilter/codes.h"

namespace kernel_quantise {

namespace {

constexpr int32_t SIDE = 1 << CELL_BITS;

uint32_t packColour(uint8_t r, uint8_t g, uint8_t b) {
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

// The top 5 bits of each component, red highest: (255, 128, 7) gives 31, 16, 0, so cell 31 * 1024
// + 16 * 32 + 0 = 32256.
int32_t cellOf(uint8_t r, uint8_t g, uint8_t b) {
    constexpr int32_t shift = 8 - CELL_BITS;
    return ((r >> shift) << (2 * CELL_BITS)) | ((g >> shift) << CELL_BITS) | (b >> shift);
}

// Takes components already reduced to 0-31. The layout must match cellOf, which fills the cells
// that the box loops read through this.
int32_t cellIndex(int32_t r, int32_t g, int32_t b) {
    return (r << (2 * CELL_BITS)) | (g << CELL_BITS) | b;
}

// The shift keeps the product's top 9 bits, so a slot is below 512. EXACT_SLOTS and the shift must
// change together.
uint32_t slotOf(uint32_t colour) {
    return (colour * 2654435761u) >> 23;
}  // 9 bits

// Exact colour's index, or -1.
int32_t findExact(const Quantiser* q, uint32_t colour) {
    // Linear probing ends because at most 256 of the 512 slots are taken. Entries are not removed,
    // so a free slot proves the colour absent.
    for (uint32_t slot = slotOf(colour);; slot = (slot + 1) % EXACT_SLOTS) {
        int32_t index = q->ExactSlots[slot];
        if (index < 0) return -1;
        if (q->Exact[index] == colour) return index;
    }
}

void addExact(Quantiser* q, uint32_t colour) {
    uint32_t slot = slotOf(colour);
    for (;; slot = (slot + 1) % EXACT_SLOTS) {
        int32_t index = q->ExactSlots[slot];
        if (index < 0) break;
        if (q->Exact[index] == colour) return;
    }
    // Tested only after the search, so a repeat of a known colour does not overflow a full list.
    // With a limit of 2, red, blue, red still fits; a green then sets the flag.
    if (q->ExactCount >= q->Limit) {
        q->ExactOverflow = true;
        return;
    }
    q->Exact[q->ExactCount] = colour;
    q->ExactSlots[slot] = int16_t(q->ExactCount);
    ++q->ExactCount;
}

// A box of histogram cells, bounds inclusive, per component (0 red, 1 green,
// 2 blue), and the pixels it holds.
struct Box {
    int32_t Low[3];
    int32_t High[3];
    uint64_t Pixels;
};

// Shrinks a box to the cells that hold pixels and counts them.
void shrinkBox(const Quantiser* q, Box* box) {
    // Start values lie outside the grid so that the first occupied cell replaces both bounds on
    // each axis.
    int32_t low[3] = {SIDE, SIDE, SIDE}, high[3] = {-1, -1, -1};
    uint64_t pixels = 0;
    for (int32_t r = box->Low[0]; r <= box->High[0]; ++r)
        for (int32_t g = box->Low[1]; g <= box->High[1]; ++g)
            for (int32_t b = box->Low[2]; b <= box->High[2]; ++b) {
                uint32_t count = q->Counts[cellIndex(r, g, b)];
                if (!count) continue;
                pixels += count;
                int32_t c[3] = {r, g, b};
                for (int32_t k = 0; k < 3; ++k) {
                    if (c[k] < low[k]) low[k] = c[k];
                    if (c[k] > high[k]) high[k] = c[k];
                }
            }
    box->Pixels = pixels;
    // An empty box keeps its old bounds rather than taking the inverted start values.
    if (!pixels) return;
    for (int32_t k = 0; k < 3; ++k) {
        box->Low[k] = low[k];
        box->High[k] = high[k];
    }
}

int32_t longestAxis(const Box& box) {
    int32_t axis = 0;
    // The strict comparison gives ties to the earlier component, red before green before blue,
    // which keeps the result repeatable.
    for (int32_t k = 1; k < 3; ++k)
        if (box.High[k] - box.Low[k] > box.High[axis] - box.Low[axis]) axis = k;
    return axis;
}

// Pixels of the slice `value` of a box along `axis`.
uint64_t slicePixels(const Quantiser* q, const Box& box, int32_t axis, int32_t value) {
    int32_t low[3], high[3];
    for (int32_t k = 0; k < 3; ++k) {
        low[k] = box.Low[k];
        high[k] = box.High[k];
    }
    low[axis] = high[axis] = value;
    uint64_t pixels = 0;
    for (int32_t r = low[0]; r <= high[0]; ++r)
        for (int32_t g = low[1]; g <= high[1]; ++g)
            for (int32_t b = low[2]; b <= high[2]; ++b) pixels += q->Counts[cellIndex(r, g, b)];
    return pixels;
}

// Splits `box` along its longest side where half its pixels lie on each side;
// both halves keep at least one slice.
void splitBox(const Quantiser* q, Box* box, Box* other) {
    int32_t axis = longestAxis(*box);
    uint64_t half = box->Pixels / 2, seen = 0;
    int32_t cut = box->Low[axis];
    // Stopping short of High leaves the other half a slice. Slices of 5, 1 and 4 pixels are cut
    // after the first (5 >= half of 10); 1, 1 and 8 never reach 5, so the cut falls after the
    // second. The box must be longer than one slice, which medianCut checks. As it is already
    // shrunk, its end slices hold pixels and neither half is empty.
    for (int32_t v = box->Low[axis]; v < box->High[axis]; ++v) {
        seen += slicePixels(q, *box, axis, v);
        cut = v;
        if (seen >= half) break;
    }
    *other = *box;
    box->High[axis] = cut;
    other->Low[axis] = cut + 1;
    // Each half may now have empty margins, and its Pixels is still the whole box's count or
    // stale, so both are measured again before medianCut scores them.
    shrinkBox(q, box);
    shrinkBox(q, other);
}

void boxColour(const Quantiser* q, const Box& box, PaletteEntry* entry) {
    uint64_t sums[3] = {0, 0, 0}, pixels = 0;
    for (int32_t r = box.Low[0]; r <= box.High[0]; ++r)
        for (int32_t g = box.Low[1]; g <= box.High[1]; ++g)
            for (int32_t b = box.Low[2]; b <= box.High[2]; ++b) {
                int32_t cell = cellIndex(r, g, b);
                pixels += q->Counts[cell];
                for (int32_t k = 0; k < 3; ++k) sums[k] += q->Sums[3 * cell + k];
            }
    std::memset(entry, 0, sizeof *entry);
    if (!pixels) return;
    // Adding half the divisor rounds to nearest: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4.
    entry->Red = uint8_t((sums[0] + pixels / 2) / pixels);
    entry->Green = uint8_t((sums[1] + pixels / 2) / pixels);
    entry->Blue = uint8_t((sums[2] + pixels / 2) / pixels);
}

void medianCut(Quantiser* q) {
    Box boxes[256];
    int32_t count = 1;
    boxes[0] = Box{{0, 0, 0}, {SIDE - 1, SIDE - 1, SIDE - 1}, 0};
    shrinkBox(q, &boxes[0]);
    // With nothing added, one black entry is still made, so quantiserMap has an index to return.
    if (boxes[0].Pixels == 0) {
        q->PaletteCount = 1;
        std::memset(&q->Palette[0], 0, sizeof q->Palette[0]);
        return;
    }
    while (count < q->Limit) {
        // Split the box with the most pixels times its longest side.
        int32_t best = -1;
        uint64_t bestScore = 0;
        for (int32_t i = 0; i < count; ++i) {
            int32_t axis = longestAxis(boxes[i]);
            uint64_t side = uint64_t(boxes[i].High[axis] - boxes[i].Low[axis]);
            // 300 pixels over a side of 10 score 3000 and are split before 1000 pixels over a side
            // of 2, which score 2000.
            uint64_t score = boxes[i].Pixels * side;
            if (side > 0 && score > bestScore) {
                best = i;
                bestScore = score;
            }
        }
        // When each box is down to a single cell, no score exceeds 0 and the palette ends up
        // smaller than Limit.
        if (best < 0) break;
        splitBox(q, &boxes[best], &boxes[count]);
        ++count;
    }
    q->PaletteCount = count;
    for (int32_t i = 0; i < count; ++i) boxColour(q, boxes[i], &q->Palette[i]);
}

}  // namespace

int32_t quantiserInit(Quantiser* q, int32_t limit) {
    std::memset(q, 0, sizeof *q);
    // The upper clamp also guards medianCut's 256 boxes and the Palette array.
    q->Limit = limit < 1 ? 1 : (limit > 256 ? 256 : limit);
    // Bytes of 0xFF make each int16_t slot -1, the sign of a free slot.
    std::memset(q->ExactSlots, 0xFF, sizeof q->ExactSlots);
    uint64_t bytes =
        uint64_t(CELL_COUNT) * (sizeof(uint32_t) + 3 * sizeof(uint64_t) + sizeof(uint16_t));
    auto* block = static_cast<uint8_t*>(kernelAlloc(uint32_t(bytes)));
    if (!block) return ERROR_NO_MEMORY;
    // The three tables share one block, ordered from widest element to narrowest so that each
    // stays aligned. Sums is the block's start and so the pointer quantiserFree releases.
    q->Sums = reinterpret_cast<uint64_t*>(block);
    q->Counts = reinterpret_cast<uint32_t*>(block + CELL_COUNT * 3 * sizeof(uint64_t));
    q->Inverse =
        reinterpret_cast<uint16_t*>(block + CELL_COUNT * (3 * sizeof(uint64_t) + sizeof(uint32_t)));
    std::memset(q->Sums, 0, CELL_COUNT * 3 * sizeof(uint64_t));
    std::memset(q->Counts, 0, CELL_COUNT * sizeof(uint32_t));
    std::memset(q->Inverse, 0xFF, CELL_COUNT * sizeof(uint16_t));
    return SUCCESS;
}

// Add the pixels before quantiserBuild: the palette and the indices cached in Inverse are not
// refreshed by later additions. The histogram is filled even while the exact list still fits, so
// median cut has the earlier pixels too if the list overflows.
void quantiserAdd(Quantiser* q, uint8_t red, uint8_t green, uint8_t blue, uint32_t weight) {
    if (!weight) return;
    if (!q->ExactOverflow) addExact(q, packColour(red, green, blue));
    int32_t cell = cellOf(red, green, blue);
    // Counts saturate rather than wrap on pages of more than 4 G pixels.
    uint32_t count = q->Counts[cell];
    // Comparing against UINT32_MAX - weight tests for overflow without performing the sum that
    // would wrap.
    q->Counts[cell] = count > UINT32_MAX - weight ? UINT32_MAX : count + weight;
    q->Sums[3 * cell] += uint64_t(red) * weight;
    q->Sums[3 * cell + 1] += uint64_t(green) * weight;
    q->Sums[3 * cell + 2] += uint64_t(blue) * weight;
}

void quantiserBuild(Quantiser* q) {
    q->UseExact = !q->ExactOverflow && q->ExactCount > 0;
    if (!q->UseExact) {
        medianCut(q);
        return;
    }
    q->PaletteCount = q->ExactCount;
    // Entry i keeps its position in Exact, so the index findExact returns is also the palette
    // index.
    for (int32_t i = 0; i < q->ExactCount; ++i) {
        q->Palette[i].Red = uint8_t(q->Exact[i] >> 16);
        q->Palette[i].Green = uint8_t(q->Exact[i] >> 8);
        q->Palette[i].Blue = uint8_t(q->Exact[i]);
        q->Palette[i].Reserved = 0;
    }
}

// Needs quantiserBuild first. An exact palette still falls through to the nearest-entry search for
// a colour that was never added.
uint8_t quantiserMap(Quantiser* q, uint8_t red, uint8_t green, uint8_t blue) {
    if (q->UseExact) {
        int32_t index = findExact(q, packColour(red, green, blue));
        if (index >= 0) return uint8_t(index);
    }
    int32_t cell = cellOf(red, green, blue);
    // One answer serves the whole cell, so later colours in it skip the search. Indices stop at
    // 255 and cannot be mistaken for 0xFFFF.
    if (q->Inverse[cell] != 0xFFFF) return uint8_t(q->Inverse[cell]);
    // Compare against the cell's mean colour when it holds pixels, else the
    // colour asked for.
    int32_t c[3] = {red, green, blue};
    uint32_t count = q->Counts[cell];
    // Using the mean makes a filled cell's answer independent of which of its colours is asked
    // first; in an empty cell the first colour asked decides for the rest.
    if (count)
        for (int32_t k = 0; k < 3; ++k) c[k] = int32_t((q->Sums[3 * cell + k] + count / 2) / count);
    int32_t best = 0;
    int64_t bestDistance = INT64_MAX;
    for (int32_t i = 0; i < q->PaletteCount; ++i) {
        int64_t dr = c[0] - q->Palette[i].Red, dg = c[1] - q->Palette[i].Green,
                db = c[2] - q->Palette[i].Blue;
        int64_t distance = dr * dr + dg * dg + db * db;
        // Strictly less, so equally near entries resolve to the lowest index.
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    q->Inverse[cell] = uint16_t(best);
    return uint8_t(best);
}

void quantiserFree(Quantiser* q) {
    // Releases Counts and Inverse too, as they lie in the same block. Clearing the pointers lets a
    // second call pass null, which kernelFree ignores; the same holds after a failed
    // quantiserInit.
    kernelFree(q->Sums);
    q->Sums = nullptr;
    q->Counts = nullptr;
    q->Inverse = nullptr;
}

}  // namespace kernel_quantise
