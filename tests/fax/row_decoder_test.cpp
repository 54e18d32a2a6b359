// The row decoders against the straightforward decoders they replaced (kept
// here as the reference): on random code streams, valid, damaged and
// truncated, both must leave the same changes, status and read position.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fax/codec/codec_tables.h"
#include "fax/codec/row_coding.h"
#include "fax_fixture.h"

using namespace fax;

namespace {

namespace reference {

// Run codes matched one by one against the T.4 code list, one mode lookup
// per mode code and a switch over the modes.
void addChange(uint32_t* changes, uint32_t& count, uint32_t position) {
    if (count > 0 && changes[count - 1] == position)
        --count;
    else
        changes[count++] = position;
}

// The run code at the front of the input, found in the T.4 code list: its
// index there, or -1.
int matchCode(BitReader& in, int black) {
    in.need();
    const T4Code* codes = black ? T4_BLACK_CODES : T4_WHITE_CODES;
    for (int i = 0; i < T4_RUN_CODES; ++i)
        if (in.peek(codes[i].Length) == codes[i].Value) return i;
    return -1;
}

template <int Black>
bool readRun(BitReader& in, uint32_t limit, uint32_t& run) {
    run = 0;
    for (;;) {
        const int code = matchCode(in, Black);
        if (code < 0) return false;
        in.consume((Black ? T4_BLACK_CODES : T4_WHITE_CODES)[code].Length);
        run += t4EntryRun(code);
        if (code < T4_FIRST_MAKEUP) return true;
        if (run > limit) return false;
    }
}

template <int Black>
bool nextRun(BitReader& in, uint32_t width, DecodedRow& row, RowStatus& status) {
    uint32_t run;
    if (!readRun<Black>(in, width, run)) {
        status = ROW_DAMAGED;
        return false;
    }
    if (run >= width - row.Position) {
        row.Position = width;
        return false;
    }
    row.Position += run;
    addChange(row.Changes, row.Count, row.Position);
    return true;
}

RowStatus decodeRow1D(BitReader& in, uint32_t width, DecodedRow& row) {
    RowStatus status = ROW_COMPLETE;
    while (nextRun<0>(in, width, row, status) && nextRun<1>(in, width, row, status)) {
    }
    if (status == ROW_COMPLETE && in.remaining() < 0) status = ROW_DAMAGED;
    return status;
}

RowStatus decodeRow2D(BitReader& in, uint32_t width, const uint32_t* ref, uint32_t refCount,
                      DecodedRow& row) {
    const CodecTables& t = codecTables();
    uint32_t a0 = 0;
    uint32_t bi = 0;
    int colour = 0;
    while (a0 < width) {
        row.Position = a0;
        in.need();
        const ModeEntry m = t.Modes[in.peek(MODE_LOOKUP_BITS)];
        if (m.Mode >= T4_MODE_EXTENSION) {
            if (a0 == 0 && row.Count == 0 && in.peek(24) == 0x001001 && in.remaining() >= 24)
                return ROW_NONE;
            return ROW_DAMAGED;
        }
        in.consume(m.Length);
        switch (m.Mode) {
            case T4_MODE_PASS:
                a0 = ref[bi + 1];
                bi = settleB1(ref, refCount, bi + 2, a0, width);
                break;
            case T4_MODE_HORIZONTAL: {
                uint32_t r1, r2;
                const bool read = colour ? readRun<1>(in, width, r1) && readRun<0>(in, width, r2)
                                         : readRun<0>(in, width, r1) && readRun<1>(in, width, r2);
                if (!read) return ROW_DAMAGED;
                const uint32_t a1 = r1 >= width - a0 ? width : a0 + r1;
                const uint32_t a2 = r2 >= width - a1 ? width : a1 + r2;
                if (a1 < width) addChange(row.Changes, row.Count, a1);
                if (a2 < width) addChange(row.Changes, row.Count, a2);
                a0 = a2;
                bi = settleB1(ref, refCount, bi, a0, width);
                break;
            }
            default: {
                static constexpr int8_t offsets[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
                const int64_t a1 = int64_t(ref[bi]) + offsets[m.Mode];
                if (a1 < int64_t(a0) || a1 > int64_t(width)) return ROW_DAMAGED;
                a0 = uint32_t(a1);
                if (a0 >= width) break;
                addChange(row.Changes, row.Count, a0);
                colour ^= 1;
                bi = bi > 0 && ref[bi - 1] > a0 ? bi - 1 : bi + 1;
                bi = settleB1(ref, refCount, bi, a0, width);
                break;
            }
        }
    }
    row.Position = width;
    return in.remaining() < 0 ? ROW_DAMAGED : ROW_COMPLETE;
}

}  // namespace reference

// A change list laid out as the codec allocates it: a guard slot in front.
struct List {
    std::vector<uint32_t> Store;
    uint32_t Count = 0;
    explicit List(uint32_t width) : Store(changeListSize(width) + 1, 0xDEADBEEF) {}
    uint32_t* data() { return Store.data() + 1; }
};

// Random 2-D and 1-D codes around a reference row: mostly bursts of V0 (the
// row repeats its reference), the other vertical modes, passes and
// horizontal runs (some overlong, some of the wrong colour), now and then
// stray bits or an end-of-facsimile-block.
faxtest::BitString randomStream(std::mt19937& random, uint32_t width, int rows) {
    faxtest::BitString bits;
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int r = 0; r < rows; ++r) {
        bits.bits(pick(2) ? "1" : "0");  // which decoder the row goes to
        const uint32_t codes = 1 + pick(3 * width / 8 + 4);
        for (uint32_t c = 0; c < codes; ++c) {
            const uint32_t kind = pick(100);
            if (kind < 45) {
                for (uint32_t k = 1 + pick(40); k > 0; --k) bits.bits("1");
            } else if (kind < 70) {
                bits.code(T4_MODE_CODES[T4_MODE_VR1 + pick(6)]);
            } else if (kind < 78) {
                bits.code(T4_MODE_CODES[T4_MODE_PASS]);
            } else if (kind < 92) {
                bits.code(T4_MODE_CODES[T4_MODE_HORIZONTAL]);
                const int colour = int(pick(2));
                bits.run(colour, pick(8) ? pick(64) : pick(width + 3000));
                bits.run(1 - colour, pick(8) ? pick(64) : pick(width + 3000));
            } else if (kind < 96) {
                bits.run(int(pick(2)), pick(200));  // 1-D runs
            } else if (kind < 99) {
                for (uint32_t k = pick(16); k > 0; --k) bits.bits(pick(2) ? "1" : "0");
            } else {
                bits.eol().eol();
            }
        }
    }
    return bits;
}

// The same read position and the same bits ahead (when the window was
// refilled may differ).
bool sameReader(BitReader a, BitReader b) {
    a.need();
    b.need();
    return a.remaining() == b.remaining() && a.peek(32) == b.peek(32);
}

// One-dimensional rows as writers code them: white and black runs in turn,
// mostly short enough for a white and a black code to be taken in one
// lookup, with runs of 0, make-up runs, runs that end a row exactly at its
// width or overrun it, and rows cut short.
faxtest::BitString randomRows1D(std::mt19937& random, uint32_t width, int rows) {
    faxtest::BitString bits;
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    for (int r = 0; r < rows; ++r) {
        bits.bits("1");  // one-dimensional row
        uint32_t position = 0;
        for (int colour = 0;; colour ^= 1) {
            const uint32_t kind = pick(100);
            uint32_t run = kind < 10   ? 0
                           : kind < 70 ? 1 + pick(12)
                           : kind < 88 ? pick(64)
                           : kind < 96 ? 64 + pick(400)
                                       : pick(width + 100);
            // Some rows end exactly at the width.
            if (pick(8) == 0 && position < width) run = width - position;
            bits.run(colour, run);
            position += run;
            if (position >= width || pick(300) == 0) break;
        }
    }
    return bits;
}

// Decodes rows of `data` with both decoders, each row's tag bit choosing 1-D
// (1) or 2-D (0), and requires the same results row by row.
void expectSameRows(const std::vector<uint8_t>& data, uint32_t width) {
    BitReader oursIn(data.data(), uint32_t(data.size()));
    BitReader theirsIn = oursIn;
    List refList(width), ours(width), theirs(width);
    sealChanges(refList.data(), 0, width);
    for (int r = 0; r < 40 && oursIn.remaining() > 0; ++r) {
        oursIn.need();
        const bool twoD = oursIn.peek(1) == 0;
        oursIn.consume(1);
        theirsIn.need();
        theirsIn.consume(1);
        DecodedRow ourRow{ours.data()}, theirRow{theirs.data()};
        const RowStatus ourStatus =
            twoD ? decodeRow2D(oursIn, width, refList.data(), refList.Count, ourRow)
                 : decodeRow1D(oursIn, width, ourRow);
        const RowStatus theirStatus =
            twoD ? reference::decodeRow2D(theirsIn, width, refList.data(), refList.Count, theirRow)
                 : reference::decodeRow1D(theirsIn, width, theirRow);
        ASSERT_EQ(ourStatus, theirStatus) << "row " << r;
        ASSERT_EQ(ourRow.Count, theirRow.Count) << "row " << r;
        ASSERT_EQ(ourRow.Position, theirRow.Position) << "row " << r;
        ASSERT_TRUE(std::equal(ourRow.Changes, ourRow.Changes + ourRow.Count, theirRow.Changes))
            << "row " << r;
        ASSERT_TRUE(sameReader(oursIn, theirsIn)) << "row " << r;
        if (ourStatus == ROW_NONE) break;
        // The decoded row is the next reference, as in faxDecode.
        if (ourStatus == ROW_DAMAGED) closeDamagedRow(ourRow);
        std::copy(ourRow.Changes, ourRow.Changes + ourRow.Count, refList.data());
        refList.Count = ourRow.Count;
        sealChanges(refList.data(), refList.Count, width);
    }
}

// Flipped bits in some streams, cut short in others.
void damage(std::mt19937& random, int trial, std::vector<uint8_t>& data) {
    if (trial % 3 == 1)
        for (size_t k = data.size() / 50 + 1; k > 0; --k)
            data[random() % data.size()] ^= uint8_t(1u << (random() % 8));
    if (trial % 3 == 2) data.resize(random() % (data.size() + 1));
}

}  // namespace

// Both kinds of stream on rows of several widths: intact, with flipped bits
// and cut short.
TEST(FaxRowDecoders, MatchTheReferenceOnRandomAndDamagedStreams) {
    using Generator = faxtest::BitString (*)(std::mt19937&, uint32_t, int);
    const struct {
        const char* Name;
        Generator Make;
        int Trials;
    } kinds[] = {{"1-D and 2-D codes", randomStream, 12}, {"1-D rows", randomRows1D, 30}};
    std::mt19937 random(20261223);
    for (const auto& kind : kinds) {
        for (const uint32_t width : {1u, 2u, 9u, 13u, 64u, 100u, 1728u, 2480u, 5000u}) {
            for (int trial = 0; trial < kind.Trials; ++trial) {
                SCOPED_TRACE(std::string(kind.Name) + ", width " + std::to_string(width) +
                             " trial " + std::to_string(trial));
                std::vector<uint8_t> data = kind.Make(random, width, 30).Bytes;
                damage(random, trial, data);
                expectSameRows(data, width);
            }
        }
    }
}
