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
inline void addChange(uint32_t* changes, uint32_t& count, uint32_t position) {
    if (count > 0 && changes[count - 1] == position)
        --count;
    else
        changes[count++] = position;
}

// The row decoders work on local copies of the reader and the row, so the
// compiler keeps them in registers (stores to the change list could otherwise
// alias them), and write them back when the row ends.
struct LocalState {
    BitReader& Source;
    DecodedRow& Row;
    BitReader In;
    uint32_t* Changes;
    uint32_t Count = 0;
    uint32_t Position = 0;
    LocalState(BitReader& source, DecodedRow& row)
        : Source(source), Row(row), In(source), Changes(row.Changes) {}
    RowStatus finish(RowStatus status) {
        Source = In;
        Row.Count = Count;
        Row.Position = Position;
        return status;
    }
};

// Reads the codes of one run of colour `Black` (make-up codes, then a
// terminating code). False on a bit pattern that is no code of that colour, or
// on make-up codes that add up beyond `limit`.
template <int Black>
inline bool readRun(BitReader& in, const CodecTables& t, uint32_t limit, uint32_t& run) {
    run = 0;
    for (;;) {
        in.need();
        const RunEntry e =
            Black ? t.Black[in.peek(BLACK_LOOKUP_BITS)] : t.White[in.peek(WHITE_LOOKUP_BITS)];
        if (e.Kind == CODE_INVALID) return false;
        in.consume(e.Length);
        run += e.Run;
        if (e.Kind == CODE_TERMINATING) return true;
        if (run > limit) return false;
    }
}

// One run of a one-dimensional row; false when the row has ended (damaged,
// or the run reached the width).
template <int Black>
inline bool nextRun(LocalState& s, const CodecTables& t, uint32_t width, RowStatus& status) {
    uint32_t run;
    if (!readRun<Black>(s.In, t, width, run)) {
        status = ROW_DAMAGED;
        return false;
    }
    // An overlong run ends the row at its width.
    if (run >= width - s.Position) {
        s.Position = width;
        return false;
    }
    s.Position += run;
    addChange(s.Changes, s.Count, s.Position);
    return true;
}

}  // namespace

RowStatus decodeRow1D(BitReader& reader, uint32_t width, DecodedRow& row) {
    const CodecTables& t = codecTables();
    LocalState s(reader, row);
    RowStatus status = ROW_COMPLETE;
    while (nextRun<0>(s, t, width, status) && nextRun<1>(s, t, width, status)) {
    }
    if (status == ROW_COMPLETE && s.In.remaining() < 0) status = ROW_DAMAGED;
    return s.finish(status);
}

RowStatus decodeRow2D(BitReader& reader, uint32_t width, const uint32_t* ref, uint32_t refCount,
                      DecodedRow& row) {
    const CodecTables& t = codecTables();
    LocalState s(reader, row);
    BitReader& in = s.In;
    uint32_t a0 = 0;
    uint32_t bi = 0;
    int colour = 0;
    while (a0 < width) {
        s.Position = a0;
        in.need();
        const ModeEntry m = t.Modes[in.peek(MODE_LOOKUP_BITS)];
        if (m.Mode >= T4_MODE_EXTENSION) {
            // End of facsimile block (two EOLs) where a row would start.
            if (a0 == 0 && s.Count == 0 && in.peek(24) == 0x001001 && in.remaining() >= 24)
                return s.finish(ROW_NONE);
            return s.finish(ROW_DAMAGED);
        }
        in.consume(m.Length);
        switch (m.Mode) {
            case T4_MODE_PASS: {
                a0 = ref[bi + 1];
                bi = settleB1(ref, refCount, bi + 2, a0, width);
                break;
            }
            case T4_MODE_HORIZONTAL: {
                uint32_t r1, r2;
                const bool read =
                    colour ? readRun<1>(in, t, width, r1) && readRun<0>(in, t, width, r2)
                           : readRun<0>(in, t, width, r1) && readRun<1>(in, t, width, r2);
                if (!read) return s.finish(ROW_DAMAGED);
                const uint32_t a1 = r1 >= width - a0 ? width : a0 + r1;
                const uint32_t a2 = r2 >= width - a1 ? width : a1 + r2;
                if (a1 < width) addChange(s.Changes, s.Count, a1);
                if (a2 < width) addChange(s.Changes, s.Count, a2);
                a0 = a2;
                bi = settleB1(ref, refCount, bi, a0, width);
                break;
            }
            default: {
                // Vertical modes: a1 lies within three pixels of b1.
                static constexpr int8_t offsets[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                const int64_t a1 = int64_t(ref[bi]) + offsets[m.Mode];
                if (a1 < int64_t(a0) || a1 > int64_t(width)) return s.finish(ROW_DAMAGED);
                a0 = uint32_t(a1);
                if (a0 >= width) break;
                addChange(s.Changes, s.Count, a0);
                colour ^= 1;
                bi = bi > 0 && ref[bi - 1] > a0 ? bi - 1 : bi + 1;
                bi = settleB1(ref, refCount, bi, a0, width);
                break;
            }
        }
    }
    s.Position = width;
    return s.finish(in.remaining() < 0 ? ROW_DAMAGED : ROW_COMPLETE);
}

void closeDamagedRow(DecodedRow& row) {
    if (row.Count % 2 == 1) addChange(row.Changes, row.Count, row.Position);
}

}  // namespace fax
