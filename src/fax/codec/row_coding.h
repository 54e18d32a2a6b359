// Coding of single rows as changing-element lists: the positions, in
// increasing order, where the colour changes (the first one is where the first
// black run starts). A row of width W with n changes has n + 1 runs: white
// from 0, black, white, ... up to W. Lists are followed by four sentinels of
// value W, so a search for a changing element stops at the row's end.
#pragma once

#include <cstdint>

#include "fax/codec/bit_reader.h"

namespace fax {

constexpr uint32_t CHANGE_SENTINELS = 4;
// Entries after a list's end that block copies may read or write.
constexpr uint32_t CHANGE_SLACK = 8;

// Entries a list of a row of `width` pixels needs, sentinels and slack
// included.
constexpr uint64_t changeListSize(uint32_t width) {
    return uint64_t(width) + CHANGE_SENTINELS + CHANGE_SLACK + 1;
}

// A row being decoded.
struct DecodedRow {
    uint32_t* Changes;
    uint32_t Count = 0;     // changing elements found
    uint32_t Position = 0;  // pixels decoded
};

enum RowStatus { ROW_COMPLETE, ROW_DAMAGED, ROW_NONE };

// One-dimensional (modified Huffman) row: alternating white and black runs.
RowStatus decodeRow1D(BitReader& in, uint32_t width, DecodedRow& row);
// Two-dimensional row coded against the reference row's list (with sentinels).
// At the start of a Group 4 row, an end-of-facsimile-block gives ROW_NONE.
// The reference list needs one readable guard slot in front (index -1). Both
// lists are changeListSize() entries long, and the reference is strictly
// increasing below `width`, as every list the row decoders build is.
RowStatus decodeRow2D(BitReader& in, uint32_t width, const uint32_t* reference,
                      uint32_t referenceCount, DecodedRow& row);

// Finishes a damaged row: what was decoded stays, the rest of the row is white.
void closeDamagedRow(DecodedRow& row);

// The changing elements of a 1-bit row of (width + 7) / 8 bytes (most
// significant bit first, 1 black, or 0 black when `invert` is set; bits after
// the width are ignored), eight bytes at a time. Returns their count.
uint32_t findChanges(const uint8_t* row, uint32_t width, uint8_t invert, uint32_t* changes);

// Writes the `rowBytes` bytes of a 1-bit row (most significant bit first,
// 1 black, the colours swapped when `invert` is set) from a row's `count` changes:
// pixels from `width` on (cut at the row's bits) and changes there are 0.
void writeChangeRow(uint8_t* row, uint64_t rowBytes, const uint32_t* changes, uint32_t count,
                    uint64_t width, bool invert);

// Paints the black runs of a row of `width` pixels with `count` changes into a
// 1-bit row of `rowWidth` pixels, starting at pixel `offset`; cut at rowWidth.
void paintChanges(uint8_t* row, uint32_t rowWidth, uint32_t offset, const uint32_t* changes,
                  uint32_t count, uint32_t width);

// Moves a reference list index to b1 once a0 has moved: the first change right
// of a0 whose colour is the opposite of a0's (the index parity carries the
// colour), or a sentinel. The index stays within the first two sentinels.
inline uint32_t settleB1(const uint32_t* ref, uint32_t refCount, uint32_t bi, uint32_t a0,
                         uint32_t width) {
    while (ref[bi] <= a0 && ref[bi] < width) bi += 2;
    if (bi > refCount + 1) bi -= 2;
    return bi;
}

// Writes the sentinels after a list of `count` changes.
inline void sealChanges(uint32_t* changes, uint32_t count, uint32_t width) {
    for (uint32_t i = 0; i < CHANGE_SENTINELS; ++i) changes[count + i] = width;
}

}  // namespace fax
