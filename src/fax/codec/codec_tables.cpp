// Builds the codec's lookup tables from the T.4 code tables.
#include "fax/codec/codec_tables.h"

#include "fax/t4/t4_codes.h"

namespace fax {

namespace {

// Every index whose top `code.Length` bits of `bits` are the code gets `entry`.
template <typename Entry>
void spread(Entry* table, int bits, T4Code code, Entry entry) {
    // The bits after the code can take any value, so an entry is repeated 2^free times;
    // code.Length must not exceed `bits`.
    const int free = bits - code.Length;
    const uint32_t first = uint32_t(code.Value) << free;
    for (uint32_t i = 0; i < (1u << free); ++i) table[first + i] = entry;
}

void buildRuns(RunEntry* table, int bits, const T4Code* codes) {
    // spread() writes only indexes that begin with a code, so the rest must already read as
    // invalid.
    for (int i = 0; i < (1 << bits); ++i) table[i] = RunEntry{0, 0, CODE_INVALID};
    for (int i = 0; i < T4_RUN_CODES; ++i) {
        RunEntry entry{uint16_t(t4EntryRun(i)), codes[i].Length,
                       uint8_t(i < T4_FIRST_MAKEUP ? CODE_TERMINATING : CODE_MAKEUP)};
        spread(table, bits, codes[i], entry);
    }
}

// Fills only the indexes that begin a fitting pair; the others keep the 0 that buildCodecTables()
// starts from.
void buildPairs(uint16_t* pairs) {
    for (int w = 1; w < T4_FIRST_MAKEUP; ++w) {
        for (int b = 1; b < T4_FIRST_MAKEUP; ++b) {
            const T4Code white = T4_WHITE_CODES[w], black = T4_BLACK_CODES[b];
            const int length = white.Length + black.Length;
            // Longer pairs stay 0; the limit of 13 also keeps the length within its four bits.
            if (length > PAIR_LOOKUP_BITS) continue;
            // White comes first in the input, so it takes the upper bits: white 2 (0111) and black
            // 3 (10) make 011110, length 6, which fills 128 entries with 24770.
            const T4Code pair{uint16_t(uint32_t(white.Value) << black.Length | black.Value),
                              uint8_t(length)};
            spread(pairs, PAIR_LOOKUP_BITS, pair,
                   uint16_t(length << PAIR_LENGTH_SHIFT | b << PAIR_RUN_BITS | w));
        }
    }
}

}  // namespace

CodecTables buildCodecTables() {
    CodecTables t{};
    buildPairs(t.Pairs);
    buildRuns(t.White, WHITE_LOOKUP_BITS, T4_WHITE_CODES);
    buildRuns(t.Black, BLACK_LOOKUP_BITS, T4_BLACK_CODES);
    for (int i = 0; i < (1 << MODE_LOOKUP_BITS); ++i) t.Modes[i] = ModeEntry{T4_MODE_COUNT, 0, 0};
    // Indexed by mode number, so the order must match T4_MODE_CODES.
    static constexpr int8_t offsets[T4_MODE_COUNT] = {0, 0, 0, 1, 2, 3, -1, -2, -3, 0};
    for (int m = 0; m < T4_MODE_COUNT; ++m)
        spread(t.Modes, MODE_LOOKUP_BITS, T4_MODE_CODES[m],
               ModeEntry{uint8_t(m), T4_MODE_CODES[m].Length, offsets[m]});
    for (int b = 0; b < 256; ++b) {
        uint8_t r = 0;
        // Bit k moves to bit 7 - k: 0x06 becomes 0x60.
        for (int k = 0; k < 8; ++k)
            if (b & (1 << k)) r = uint8_t(r | (0x80 >> k));
        t.Reversed[b] = r;
    }
    return t;
}

}  // namespace fax
