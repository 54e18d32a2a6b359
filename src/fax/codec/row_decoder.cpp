// Decoding of one row of T.4 one-dimensional or T.4/T.6 two-dimensional
// coding into a changing-element list: one table lookup per code, runs never
// expanded into pixels.
#include <cstring>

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
// on make-up codes that add up beyond `limit`. Most runs are a lone
// terminating code: that case takes one lookup and one test. The window must
// hold BLACK_LOOKUP_BITS bits on entry. `TopUp`: the window is topped up
// beside the first lookup, and holds more than 43 bits on return; otherwise
// only make-up codes top it up, and the first code takes up to 13 bits of
// what the window held.
template <int Black, bool TopUp = true>
inline bool readRun(BitReader& in, const CodecTables& t, uint32_t limit, uint32_t& run) {
    RunEntry e = Black ? t.Black[in.peek(BLACK_LOOKUP_BITS)] : t.White[in.peek(WHITE_LOOKUP_BITS)];
    if (TopUp) in.refill();
    // An invalid entry has length 0: consuming it changes nothing.
    in.consume(e.Length);
    run = e.Run;
    if (__builtin_expect(e.Kind == CODE_TERMINATING, 1)) return true;
    for (;;) {
        if (e.Kind == CODE_INVALID) return false;
        if (run > limit) return false;
        e = Black ? t.Black[in.peek(BLACK_LOOKUP_BITS)] : t.White[in.peek(WHITE_LOOKUP_BITS)];
        in.refill();
        in.consume(e.Length);
        run += e.Run;
        if (e.Kind == CODE_TERMINATING) return true;
    }
}

// One run of a one-dimensional row; false when the row has ended (damaged,
// or the run reached the width).
template <int Black>
inline bool nextRun(LocalState& s, const CodecTables& t, uint32_t width, RowStatus& status) {
    uint32_t run;
    if (!readRun<Black, false>(s.In, t, width, run)) {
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

namespace {

// A white and a black terminating code in one lookup, unless the two runs
// reach the width (the row then ends within them and is read run by run).
// Pairs with a run of 0 are not in the table: those runs may cancel the last
// change, which the run-by-run path handles. `TopUp`: the window is topped up
// beside the lookup; pairs take it in turns, as one top-up lasts for two
// pairs.
template <bool TopUp>
inline bool takePair(LocalState& s, const CodecTables& t, uint32_t width) {
    const uint32_t pair = t.Pairs[s.In.peek(PAIR_LOOKUP_BITS)];
    if (TopUp) s.In.refill();
    const uint32_t white = pair & ((1u << PAIR_RUN_BITS) - 1);
    const uint32_t black = (pair >> PAIR_RUN_BITS) & ((1u << PAIR_RUN_BITS) - 1);
    if (pair == 0 || white + black >= width - s.Position) return false;
    s.In.consume(int(pair >> PAIR_LENGTH_SHIFT));
    s.Changes[s.Count] = s.Position + white;
    s.Position += white + black;
    s.Changes[s.Count + 1] = s.Position;
    s.Count += 2;
    return true;
}

}  // namespace

RowStatus decodeRow1D(BitReader& reader, uint32_t width, DecodedRow& row) {
    const CodecTables& t = codecTables();
    LocalState s(reader, row);
    RowStatus status = ROW_COMPLETE;
    // The window holds at least 13 bits at every lookup: more than 56 after
    // the top-up beside a first pair's lookup, of which two pairs take at most
    // 26, or a pair and then a white and a black run read one by one at most
    // 33 (a make-up code tops the window up beside the next lookup, so only a
    // run's first code and its terminating code count).
    s.In.need();
    for (;;) {
        if (takePair<true>(s, t, width) && takePair<false>(s, t, width)) continue;
        if (!nextRun<0>(s, t, width, status) || !nextRun<1>(s, t, width, status)) break;
    }
    if (status == ROW_COMPLETE && s.In.remaining() < 0) status = ROW_DAMAGED;
    return s.finish(status);
}

RowStatus decodeRow2D(BitReader& reader, uint32_t width, const uint32_t* ref, uint32_t refCount,
                      DecodedRow& row) {
    const CodecTables& t = codecTables();
    BitReader in = reader;
    uint32_t* const changes = row.Changes;
    uint32_t count = 0;
    uint32_t a0 = 0;
    uint32_t bi = 0;
    uint32_t colour = 0;
    RowStatus status = ROW_COMPLETE;
    for (;;) {
        in.need();
        // A run of n one bits is n V0 codes. While a0 sits on a reference
        // change, each puts a1 on the next one: the row repeats the reference
        // there, so those changes are copied at once, eight at a time (the
        // lists have room for the overrun).
        if (int64_t(in.Bits) < 0 && bi < refCount &&
            (ref[bi] > a0 || (ref[bi] == a0 && count == 0))) {
            uint32_t n = uint32_t(__builtin_clzll(~in.Bits | 1));
            if (n > uint32_t(in.Count)) n = uint32_t(in.Count);
            if (n > refCount - bi) n = refCount - bi;
            const uint32_t* from = ref + bi;
            uint32_t* to = changes + count;
            for (uint32_t i = 0; i < n; i += 8) std::memcpy(to + i, from + i, 8 * sizeof(uint32_t));
            in.consume(int(n));
            count += n;
            bi += n;
            a0 = ref[bi - 1];
            colour ^= n & 1;
            continue;
        }
        const ModeEntry& m = t.Modes[in.peek(MODE_LOOKUP_BITS)];
        const uint32_t mode = m.Mode;
        if (__builtin_expect(mode - T4_MODE_V0 <= uint32_t(T4_MODE_VL3 - T4_MODE_V0), 1)) {
            in.consume(m.Length);
            // Vertical modes (most codes): a1 lies within three pixels of b1.
            // No branch hangs on which of the seven it is.
            const int64_t a1 = int64_t(ref[bi]) + m.Offset;
            if (a1 < int64_t(a0) || a1 > int64_t(width)) {
                status = ROW_DAMAGED;
                break;
            }
            const uint32_t previous = a0;
            a0 = uint32_t(a1);
            if (a0 >= width) break;
            // The last change is never right of the old a0, so only a1 = a0
            // (a run of 0, which cancels a change there) needs the list.
            if (__builtin_expect(a1 == int64_t(previous), 0))
                addChange(changes, count, a0);
            else
                changes[count++] = a0;
            colour ^= 1;
            // b1 moves right of a0, to the next change of a0's opposite colour;
            // a0 is below the sentinels (all `width`), which stop the walk.
            const bool back = (bi != 0) & (ref[int64_t(bi) - 1] > a0);
            bi = back ? bi - 1 : bi + 1;
            while (ref[bi] <= a0) bi += 2;
            if (bi > refCount + 1) bi -= 2;
            continue;
        }
        if (mode >= T4_MODE_EXTENSION) {
            // End of facsimile block (two EOLs) where a row would start.
            const bool eofb =
                a0 == 0 && count == 0 && in.peek(24) == 0x001001 && in.remaining() >= 24;
            status = eofb ? ROW_NONE : ROW_DAMAGED;
            break;
        }
        in.consume(m.Length);
        if (mode == T4_MODE_PASS) {
            a0 = ref[bi + 1];
            bi = settleB1(ref, refCount, bi + 2, a0, width);
        } else {
            uint32_t r1, r2;
            const bool read = colour ? readRun<1>(in, t, width, r1) && readRun<0>(in, t, width, r2)
                                     : readRun<0>(in, t, width, r1) && readRun<1>(in, t, width, r2);
            if (!read) {
                status = ROW_DAMAGED;
                break;
            }
            const uint32_t a1 = r1 >= width - a0 ? width : a0 + r1;
            const uint32_t a2 = r2 >= width - a1 ? width : a1 + r2;
            if (a1 < width) addChange(changes, count, a1);
            if (a2 < width) addChange(changes, count, a2);
            a0 = a2;
            bi = settleB1(ref, refCount, bi, a0, width);
        }
        if (a0 >= width) break;
    }
    if (status == ROW_COMPLETE) {
        a0 = width;
        if (in.remaining() < 0) status = ROW_DAMAGED;
    }
    reader = in;
    row.Count = count;
    row.Position = a0;
    return status;
}

void closeDamagedRow(DecodedRow& row) {
    if (row.Count % 2 == 1) addChange(row.Changes, row.Count, row.Position);
}

}  // namespace fax
