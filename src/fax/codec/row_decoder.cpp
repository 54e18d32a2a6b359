// Decoding of one row of T.4 one-dimensional or T.4/T.6 two-dimensional
// coding into a changing-element list: one table lookup per code, runs never
// expanded into pixels.
#include "fax/codec/codec_tables.h"
#include "fax/codec/row_coding.h"
#include "fax/t4/t4_codes.h"

namespace fax {

namespace {

// Adds a change at `position` (never left of the last one). A change at the
// same place as the last cancels it: the colour flips twice there.
inline void addChange(DecodedRow& row, uint32_t position) {
    if (row.Count > 0 && row.Changes[row.Count - 1] == position)
        --row.Count;
    else
        row.Changes[row.Count++] = position;
}

// Reads the codes of one run (make-up codes, then a terminating code).
// False on a bit pattern that is no code of that colour, or on make-up codes
// that add up beyond `limit`.
inline bool readRun(BitReader& in, const CodecTables& t, int colour, uint32_t limit,
                    uint32_t& run) {
    run = 0;
    for (;;) {
        in.need();
        const RunEntry e =
            colour ? t.Black[in.peek(BLACK_LOOKUP_BITS)] : t.White[in.peek(WHITE_LOOKUP_BITS)];
        if (e.Kind == CODE_INVALID) return false;
        in.consume(e.Length);
        run += e.Run;
        if (e.Kind == CODE_TERMINATING) return true;
        if (run > limit) return false;
    }
}

// Moves the reference index to b1: the first change right of a0 whose colour
// is the opposite of a0's (the index parity carries the colour), or a sentinel.
inline uint32_t settle(const uint32_t* ref, uint32_t refCount, uint32_t bi, uint32_t a0,
                       uint32_t width) {
    while (ref[bi] <= a0 && ref[bi] < width) bi += 2;
    if (bi > refCount + 1) bi -= 2;
    return bi;
}

}  // namespace

RowStatus decodeRow1D(BitReader& in, uint32_t width, DecodedRow& row) {
    const CodecTables& t = codecTables();
    row.Count = 0;
    row.Position = 0;
    int colour = 0;
    for (;;) {
        uint32_t run;
        if (!readRun(in, t, colour, width, run)) return ROW_DAMAGED;
        // An overlong run ends the row at its width.
        if (run >= width - row.Position) {
            row.Position = width;
            break;
        }
        row.Position += run;
        addChange(row, row.Position);
        colour ^= 1;
    }
    return in.remaining() < 0 ? ROW_DAMAGED : ROW_COMPLETE;
}

RowStatus decodeRow2D(BitReader& in, uint32_t width, const uint32_t* ref, uint32_t refCount,
                      DecodedRow& row) {
    const CodecTables& t = codecTables();
    row.Count = 0;
    row.Position = 0;
    uint32_t a0 = 0;
    uint32_t bi = 0;
    int colour = 0;
    while (a0 < width) {
        row.Position = a0;
        in.need();
        const ModeEntry m = t.Modes[in.peek(MODE_LOOKUP_BITS)];
        if (m.Mode >= T4_MODE_EXTENSION) {
            // End of facsimile block (two EOLs) where a row would start.
            if (a0 == 0 && row.Count == 0 && in.peek(24) == 0x001001 && in.remaining() >= 24)
                return ROW_NONE;
            return ROW_DAMAGED;
        }
        in.consume(m.Length);
        switch (m.Mode) {
            case T4_MODE_PASS: {
                const uint32_t b2 = ref[bi + 1];
                a0 = b2;
                bi = settle(ref, refCount, bi + 2, a0, width);
                break;
            }
            case T4_MODE_HORIZONTAL: {
                uint32_t r1, r2;
                if (!readRun(in, t, colour, width, r1) || !readRun(in, t, colour ^ 1, width, r2))
                    return ROW_DAMAGED;
                const uint32_t a1 = r1 >= width - a0 ? width : a0 + r1;
                const uint32_t a2 = r2 >= width - a1 ? width : a1 + r2;
                if (a1 < width) addChange(row, a1);
                if (a2 < width) addChange(row, a2);
                a0 = a2;
                bi = settle(ref, refCount, bi, a0, width);
                break;
            }
            default: {
                // Vertical modes: a1 lies within three pixels of b1.
                static constexpr int8_t offsets[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                const int64_t a1 = int64_t(ref[bi]) + offsets[m.Mode];
                if (a1 < int64_t(a0) || a1 > int64_t(width)) return ROW_DAMAGED;
                a0 = uint32_t(a1);
                if (a0 >= width) break;
                addChange(row, a0);
                colour ^= 1;
                bi = bi > 0 && ref[bi - 1] > a0 ? bi - 1 : bi + 1;
                bi = settle(ref, refCount, bi, a0, width);
                break;
            }
        }
    }
    row.Position = width;
    return in.remaining() < 0 ? ROW_DAMAGED : ROW_COMPLETE;
}

void closeDamagedRow(DecodedRow& row) {
    if (row.Count % 2 == 1) addChange(row, row.Position);
}

}  // namespace fax
