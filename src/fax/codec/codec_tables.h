// Lookup tables of the fax codec, built once from the T.4 code tables: code
// lookups for decoding (several bits per lookup) and the bit reversal that
// FillOrder 2 and least-significant-first output need.
#pragma once

#include <cstdint>

namespace fax {

// What a run-code lookup finds at the front of the input.
enum CodeKind : uint8_t {
    CODE_INVALID = 0,  // no code of that colour begins with these bits
    CODE_TERMINATING = 1,
    CODE_MAKEUP = 2,
};

struct RunEntry {
    uint16_t Run;
    uint8_t Length;  // bits of the code
    uint8_t Kind;    // CodeKind
};

struct ModeEntry {
    uint8_t Mode;    // T4Mode, or T4_MODE_COUNT when the bits begin no mode code
    uint8_t Length;  // bits of the code
    int8_t Offset;   // vertical modes: a1 - b1 (0 for the other modes)
};

constexpr int WHITE_LOOKUP_BITS = 12;  // longest white code, extended make-up included
constexpr int BLACK_LOOKUP_BITS = 13;  // longest black code
constexpr int MODE_LOOKUP_BITS = 7;    // longest mode code

// Pair lookups: a white terminating code followed by a black terminating
// code, both within the first PAIR_LOOKUP_BITS bits and neither of a run of 0. An entry holds the
// white run (bits 0-5), the black run (bits 6-11) and the two codes' length (bits 12-15); 0 when
// the bits begin no such pair.
constexpr int PAIR_LOOKUP_BITS = 13;
constexpr int PAIR_RUN_BITS = 6;
constexpr int PAIR_LENGTH_SHIFT = 2 * PAIR_RUN_BITS;

struct CodecTables {
    uint16_t Pairs[1 << PAIR_LOOKUP_BITS];
    RunEntry White[1 << WHITE_LOOKUP_BITS];
    RunEntry Black[1 << BLACK_LOOKUP_BITS];
    ModeEntry Modes[1 << MODE_LOOKUP_BITS];
    uint8_t Reversed[256];  // each byte with its bit order reversed
};

CodecTables buildCodecTables();

// The tables, built on first use (thread-safe). Inline: the row decoders ask
// for them once a row.
inline const CodecTables& codecTables() {
    static const CodecTables tables = buildCodecTables();
    return tables;
}

}  // namespace fax
