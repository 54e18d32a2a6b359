// Row encoders of the save side: PackBits runs, YCbCr 4:2:2 units and the LZW
// code stream.
#include <fcntl.h>

#include <functional>

#include "../support/fault_sweep.h"
#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "lzw_reference_encoder.h"
#include "packbits_reference.h"
#include "save_support.h"

using savetest::Bytes;

namespace {

// Encodes into the room the caller gives (the worst case's size) followed by
// guard bytes, which must stay as they were: the encoder may store scratch
// past the encoded row, but only inside that room.
Bytes packBits(const Bytes& row) {
    const size_t room = row.size() + (row.size() + 127) / 128;
    Bytes out(room + 64, 0xAA);
    uint8_t* cursor = out.data();
    packBitsEncodeRow(&cursor, row.data(), uint32_t(row.size()));
    const size_t used = size_t(cursor - out.data());
    EXPECT_LE(used, room);
    for (size_t i = room; i < out.size(); ++i) {
        if (out[i] != 0xAA) ADD_FAILURE() << "byte " << i << " past the room of " << room;
    }
    out.resize(used);
    return out;
}

Bytes repeat(uint8_t value, size_t n) {
    return Bytes(n, value);
}

TEST(PackBits, RowsEqualThePlainReferenceEncoder) {
    // Rows of few values make runs, pairs and triples at every position,
    // across the 128-byte limits and at the row's end; rows of many values
    // make long literals, in long rows too (their literals are copied in
    // whole 16-byte pieces while much of the row is left).
    uint32_t state = 17;
    for (int trial = 0; trial < 600; ++trial) {
        Bytes row(size_t(trial % 50 == 0 ? 2000 : trial % 5 == 0 ? 1000 + trial * 7 : trial % 300));
        const uint32_t values = trial < 400 ? 1 + uint32_t(trial % 4) : 2 + uint32_t(trial % 255);
        for (auto& byte : row) {
            state = state * 1664525u + 1013904223u;
            byte = uint8_t((state >> 24) % values);
        }
        if (trial % 7 == 0) std::fill(row.begin(), row.begin() + long(row.size() / 2), 9);
        ASSERT_EQ(packBits(row), savetest::referencePackBits(row)) << trial;
    }
}

TEST(PackBits, RunsAcrossWordsAndRowEndsEqualTheReference) {
    // Stretches of equal bytes whose lengths sit around the 64-byte words
    // the encoder marks and the 128-byte limit, in rows of lengths around
    // those and around the row ends where literals are copied exactly.
    const uint32_t lengths[] = {1,    2,    3,    4,    63,   64,   65,   66,   127,
                                128,  129,  130,  191,  192,  193,  800,  900,  1023,
                                1024, 1025, 1040, 1800, 2047, 2048, 2049, 2080, 4000};
    const uint32_t stretches[] = {1,  2,  3,  4,  5,   15,  16,  17,  31,  33,  62,
                                  63, 64, 65, 66, 127, 128, 129, 130, 131, 200, 257};
    uint32_t state = 5;
    auto next = [&]() { return (state = state * 1664525u + 1013904223u) >> 8; };
    for (uint32_t length : lengths) {
        for (int trial = 0; trial < 40; ++trial) {
            Bytes row;
            uint8_t value = 0;
            while (row.size() < length) {
                // Mostly a new value for each stretch; sometimes the same
                // one, so that stretches merge.
                if (next() % 5) value = uint8_t(value + 1 + next() % 3);
                const uint32_t n = trial % 4 == 0 ? 1 + next() % 3 : stretches[next() % 22];
                row.insert(row.end(), std::min<size_t>(n, length - row.size()), value);
            }
            ASSERT_EQ(packBits(row), savetest::referencePackBits(row))
                << "length " << length << ", trial " << trial;
        }
        // A short literal, then one value to the row's end: the fewest
        // bytes after a literal that the encoder may store past.
        for (uint32_t literal = 1; literal <= 3 && literal < length; ++literal) {
            Bytes row(length, 7);
            for (uint32_t i = 0; i < literal; ++i) row[i] = uint8_t(100 + i);
            ASSERT_EQ(packBits(row), savetest::referencePackBits(row))
                << "length " << length << ", literal " << literal;
        }
    }
}

TEST(PackBits, RowsThatFillTheRoomEqualTheReference) {
    // Rows of every length up to 400 that take the whole room (distinct
    // bytes: literals of 128 behind their headers) or nearly (short
    // literals between repeats of three, as bilevel text rows make), where
    // the room is too small for the literals' fixed pieces near its end.
    for (uint32_t length = 1; length <= 400; ++length) {
        Bytes noise(length), text(length);
        for (uint32_t i = 0; i < length; ++i) {
            noise[i] = uint8_t(i * 7 + i / 256);
            text[i] = i % 5 < 3 ? 0 : uint8_t(1 + i % 7);
        }
        ASSERT_EQ(packBits(noise), savetest::referencePackBits(noise)) << length;
        ASSERT_EQ(packBits(text), savetest::referencePackBits(text)) << length;
    }
}

TEST(PackBits, RunsAndLiterals) {
    Bytes distinct130;
    for (int i = 0; i < 130; ++i) distinct130.push_back(uint8_t(i));
    Bytes expected130{0x7F};
    expected130.insert(expected130.end(), distinct130.begin(), distinct130.begin() + 128);
    expected130.insert(expected130.end(), {0x01, 128, 129});

    struct Case {
        const char* Name;
        Bytes Row;
        Bytes Encoded;
    } cases[] = {
        {"five equal", {7, 7, 7, 7, 7}, {0xFC, 7}},
        {"pair stays literal", {1, 1, 2}, {0x02, 1, 1, 2}},
        {"literal then run", {1, 2, 2, 2}, {0x00, 1, 0xFE, 2}},
        {"300 equal", repeat(9, 300), {0x81, 9, 0x81, 9, 0xD5, 9}},
        {"130 distinct", distinct130, expected130},
        {"single byte", {42}, {0x00, 42}},
        {"empty", {}, {}},
        {"pair at end of literal", {1, 2, 3, 3}, {0x03, 1, 2, 3, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(packBits(c.Row), c.Encoded) << c.Name;
}

// A literal run of 127 bytes followed by a pair: only the first byte of the
// pair joins the run, which then holds 128.
TEST(PackBits, LiteralRunStopsAt128BeforeAPair) {
    Bytes row;
    for (int i = 0; i < 127; ++i) row.push_back(uint8_t(i % 2 ? i : 200 + i % 50));
    row.push_back(5);
    row.push_back(5);
    row.push_back(6);
    Bytes out = packBits(row);
    ASSERT_GE(out.size(), 130u);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(out[128], 5);
    EXPECT_EQ(out[129], 0x01);  // the second 5 and the 6
    EXPECT_EQ(out.size(), 1u + 128 + 1 + 2);
}

TEST(YCbCr, WorkedUnits) {
    // Blue, green, red per pixel.
    uint8_t white[8] = {255, 255, 255, 255, 255, 255, 0, 0};
    convertRowToYCbCr(white, 2);
    EXPECT_EQ(Bytes(white, white + 4), (Bytes{254, 254, 128, 128}));

    uint8_t red[8] = {0, 0, 255, 0, 0, 255, 0, 0};
    convertRowToYCbCr(red, 2);
    EXPECT_EQ(Bytes(red, red + 4), (Bytes{76, 76, 86, 254}));

    // Three pixels: a pair, then the odd pixel alone with its own chroma.
    uint8_t three[12] = {255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0};
    convertRowToYCbCr(three, 3);
    EXPECT_EQ(Bytes(three, three + 8), (Bytes{254, 254, 128, 128, 76, 0, 86, 255}));
}

// ---- LZW --------------------------------------------------------------------

struct LzwRun {
    Bytes Stream;
    uint32_t ByteCount = 0;
};

// Encodes the rows as one strip through a buffer of `capacity` bytes into the
// file `name`; with `kept`, in the encoder state *kept (made when null), left
// for the next strip. Answers the first failure, or SUCCESS.
int32_t encodeLzwInto(const std::string& name, const std::vector<Bytes>& rows, uint32_t capacity,
                      LzwEncoderState** kept = nullptr,
                      const std::function<void(const LzwEncoderState&)>& afterRow = {}) {
    int32_t file = kernelOpenFile(name.c_str(),
                                  KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC,
                                  KERNEL_S_IWRITE);
    if (file < 0) return ERROR_FILE_CREATE;
    TiffDirectory record{};
    Bytes buffer(capacity);
    record.ReadBuffer = buffer.data();
    record.ReadFill = int32_t(capacity);
    ThreadState* thread = getThreadState();
    thread->FileHandle = file;
    thread->ByteCount = 0;
    LzwEncoderState* own = nullptr;
    LzwEncoderState** place = kept ? kept : &own;
    int32_t result = lzwStartStrip(&record, place);
    for (size_t i = 0; result == SUCCESS && i < rows.size(); ++i) {
        result = LZWEncode(&record, rows[i].data(), uint32_t(rows[i].size()), *place);
        if (afterRow) afterRow(**place);
    }
    if (result == SUCCESS) result = lzwFinishStrip(&record, *place);
    if (!kept) kernelFree(own);
    kernelCloseFile(file);
    return result;
}

LzwRun encodeLzw(const std::vector<Bytes>& rows, uint32_t capacity,
                 LzwEncoderState** kept = nullptr,
                 const std::function<void(const LzwEncoderState&)>& afterRow = {}) {
    savetest::Scratch scratch;
    std::string name = scratch.path("strip.bin");
    EXPECT_EQ(encodeLzwInto(name, rows, capacity, kept, afterRow), SUCCESS);
    LzwRun run;
    run.ByteCount = getThreadState()->ByteCount;
    run.Stream = savetest::readFile(name);
    return run;
}

// A TIFF LZW decoder (codes most significant bit first, width growing one
// code early) that also records the table size at every Clear code.
struct Decoded {
    Bytes Data;
    bool Ok = true;
    bool Ended = false;
    std::vector<std::pair<int, int>> Clears;  // (next code, width) when Clear was read
};

Decoded decodeLzw(const Bytes& stream) {
    Decoded d;
    std::vector<Bytes> table(4096);
    for (int i = 0; i < 256; ++i) table[i] = Bytes{uint8_t(i)};
    int width = 9;
    int next = 258;
    int previous = -1;
    uint64_t bit = 0;
    while (bit + width <= stream.size() * 8) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit)
            code = code << 1 | ((stream[bit / 8] >> (7 - bit % 8)) & 1);
        if (code == 256) {
            d.Clears.push_back({next, width});
            width = 9;
            next = 258;
            previous = -1;
            continue;
        }
        if (code == 257) {
            d.Ended = true;
            break;
        }
        if (previous < 0) {
            if (code > 255) return d.Ok = false, d;
            d.Data.push_back(uint8_t(code));
            previous = code;
            continue;
        }
        Bytes entry;
        if (code < next) {
            entry = table[code];
        } else if (code == next) {
            entry = table[previous];
            entry.push_back(table[previous][0]);
        } else {
            d.Ok = false;
            return d;
        }
        if (next < 4096) {
            table[next] = table[previous];
            table[next].push_back(entry[0]);
            next++;
        }
        if (next >= (1 << width) - 1 && width < 12) width++;
        d.Data.insert(d.Data.end(), entry.begin(), entry.end());
        previous = code;
    }
    return d;
}

std::vector<Bytes> rowsOf(const Bytes& data, size_t rowLength) {
    std::vector<Bytes> rows;
    for (size_t at = 0; at < data.size(); at += rowLength)
        rows.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + rowLength));
    return rows;
}

Bytes noise(size_t n, uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 23);
    }
    return out;
}

TEST(Lzw, OneByteRowGivesClearByteEnd) {
    LzwRun run = encodeLzw({Bytes{0x41}}, LZW_BUFFER_SIZE);
    EXPECT_EQ(run.Stream, (Bytes{0x80, 0x10, 0x60, 0x20}));
    EXPECT_EQ(run.ByteCount, 4u);
}

TEST(Lzw, NoBytesGiveEndOfInformationAlone) {
    LzwRun run = encodeLzw({Bytes{}, Bytes{}}, LZW_BUFFER_SIZE);
    EXPECT_EQ(run.Stream, (Bytes{0x80, 0x80}));  // 257 in 9 bits, no Clear
    EXPECT_EQ(run.ByteCount, 2u);
}

// Noise fills the table: after code 4093 the encoder sends Clear at 12 bits.
// The stream decodes back across rows, table resets and buffer flushes.
TEST(Lzw, FullTableResetsAtTwelveBitsAndDecodes) {
    Bytes input = noise(60000, 7);
    LzwRun run = encodeLzw(rowsOf(input, 600), LZW_BUFFER_SIZE);
    Decoded d = decodeLzw(run.Stream);
    ASSERT_TRUE(d.Ok);
    EXPECT_TRUE(d.Ended);
    EXPECT_EQ(d.Data, input);
    EXPECT_EQ(run.ByteCount, run.Stream.size());
    ASSERT_GE(d.Clears.size(), 2u);
    EXPECT_EQ(d.Clears[0], std::make_pair(258, 9));
    // The decoder's table lags the encoder's by one entry.
    EXPECT_EQ(d.Clears[1], std::make_pair(4093, 12));
}

// Data that compresses well and then badly: the ratio drops at a check point
// and the table restarts long before it is full.
TEST(Lzw, FallingRatioResetsTheTable) {
    Bytes input(10000, 0);
    Bytes cycle = noise(100, 3);
    for (int i = 0; i < 300; ++i) input.insert(input.end(), cycle.begin(), cycle.end());
    LzwRun run = encodeLzw(rowsOf(input, 1000), LZW_BUFFER_SIZE);
    Decoded d = decodeLzw(run.Stream);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Data, input);
    bool earlyReset = false;
    for (size_t i = 1; i < d.Clears.size(); ++i) earlyReset |= d.Clears[i].first < 4093;
    EXPECT_TRUE(earlyReset);
}

// Long matches that follow jumps: repeated patterns of 1 to 7 bytes in runs
// of random lengths, broken by single changed bytes and noise.
Bytes periodicRuns(size_t size, uint32_t seed) {
    Bytes out;
    const Bytes draws = noise(4000, seed);
    for (size_t i = 0; out.size() < size; ++i) {
        const size_t period = 1 + draws[i % draws.size()] % 7;
        const size_t run = draws[(i + 1) % draws.size()] * 9 + 1;
        const Bytes unit = noise(period, uint32_t(i % 13));
        for (size_t j = 0; j < run; ++j) out.push_back(unit[j % period]);
        if (i % 5 == 0) out.push_back(draws[(i + 2) % draws.size()]);
        if (i % 17 == 0) {
            const Bytes burst = noise(draws[i % draws.size()], uint32_t(i));
            out.insert(out.end(), burst.begin(), burst.end());
        }
    }
    return out;
}

// The input in rows of each length, encoded through the smallest and the
// usual buffer, gives the plain reference encoder's stream.
void expectReferenceStreams(const Bytes& input, std::initializer_list<size_t> rowLengths) {
    for (size_t rowBytes : rowLengths) {
        SCOPED_TRACE(rowBytes);
        const auto rows = rowsOf(input, rowBytes);
        const Bytes expected = savetest::referenceLzwEncode(rows);
        for (uint32_t capacity : {1920u, LZW_BUFFER_SIZE}) {
            const LzwRun run = encodeLzw(rows, capacity);
            ASSERT_EQ(run.Stream, expected) << capacity;
            EXPECT_EQ(run.ByteCount, expected.size());
        }
    }
}

TEST(Lzw, StreamsEqualThePlainReferenceEncoder) {
    Bytes flat(300000, 7);
    for (size_t i = 0; i < flat.size(); i += 20000) flat[i] = uint8_t(i / 20000);
    Bytes gradient(200000);
    for (size_t i = 0; i < gradient.size(); ++i)
        gradient[i] = uint8_t(i / 3 % 256 + noise(1, uint32_t(i))[0] % 3);
    Bytes mixed = noise(50000, 5);
    mixed.insert(mixed.end(), flat.begin(), flat.begin() + 40000);
    const Bytes patterns = periodicRuns(400000, 9);
    const Bytes* inputs[] = {&flat, &gradient, &mixed, &patterns};
    for (const Bytes* input : inputs) {
        for (size_t rowBytes : {size_t(1), size_t(3), size_t(5), size_t(999), size_t(12000)}) {
            SCOPED_TRACE(rowBytes);
            const auto rows = rowsOf(*input, rowBytes);
            const Bytes expected = savetest::referenceLzwEncode(rows);
            for (uint32_t capacity : {1920u, LZW_BUFFER_SIZE}) {
                const LzwRun run = encodeLzw(rows, capacity);
                ASSERT_EQ(run.Stream, expected) << capacity;
                EXPECT_EQ(run.ByteCount, expected.size());
            }
        }
    }
}

// Jumps learnt under one table never apply under a later one, also when the
// table generations that tell them apart wrap around. Both strips hold one
// table each and the same flat pattern after some noise, under codes a few
// apart.
TEST(Lzw, JumpsOfEarlierTablesNeverApply) {
    Bytes flat;
    for (int i = 0; i < 30000; ++i) flat.push_back(uint8_t(40 + i % 3 * 50));
    Bytes one = noise(700, 5), two = noise(690, 4);
    one.insert(one.end(), flat.begin(), flat.end());
    two.insert(two.end(), flat.begin(), flat.end());
    const auto first = rowsOf(one, 3000), second = rowsOf(two, 3000);
    const Bytes expected = savetest::referenceLzwEncode(second);
    LzwEncoderState* state = nullptr;
    encodeLzw(first, LZW_BUFFER_SIZE, &state);
    // The second strip's table wraps the generations back to the first's.
    state->JumpGeneration = LZW_JUMP_GENERATIONS - 1;
    EXPECT_EQ(encodeLzw(second, LZW_BUFFER_SIZE, &state).Stream, expected);
    kernelFree(state);
}

// Every pair of byte values in turn: tables of new two-byte strings.
Bytes everyPair() {
    Bytes out;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            out.push_back(uint8_t(a));
            out.push_back(uint8_t(b));
        }
    }
    return out;
}

// A photo-like ramp with mild noise: strings of one to four bytes.
Bytes noisyRamp(size_t size, uint32_t seed) {
    Bytes out(size);
    const Bytes draws = noise(size, seed);
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(i / 7 % 256 + draws[i] % 4);
    return out;
}

// A table is built by the loop for short strings after a table of short
// strings (noise, ramps, new pairs) and by the loop for long strings after
// one of long strings (runs): the input alternates, so tables switch loops
// in the middle of rows, across rows of odd lengths and buffer flushes.
TEST(Lzw, TablesOfBothLoopsEqualThePlainReferenceEncoder) {
    Bytes input;
    for (uint32_t segment = 0; segment < 9; ++segment) {
        Bytes part = segment % 3 == 0   ? noise(30000 + segment * 1111, segment)
                     : segment % 3 == 1 ? periodicRuns(40000 + segment * 777, segment)
                     : segment == 2     ? everyPair()
                                        : noisyRamp(50000, segment);
        input.insert(input.end(), part.begin(), part.end());
    }
    // After noise, tables that compress well and then badly restart on
    // their falling ratio before they are full.
    for (uint32_t round = 0; round < 4; ++round) {
        const Bytes before = noise(20000, round);
        input.insert(input.end(), before.begin(), before.end());
        input.insert(input.end(), 12000 + round * 500, uint8_t(round));
        const Bytes ramp = noisyRamp(12000, round);
        input.insert(input.end(), ramp.begin(), ramp.end());
        const Bytes after = noise(20000, round + 10);
        input.insert(input.end(), after.begin(), after.end());
    }
    input.insert(input.end(), 30000, 0xFF);
    expectReferenceStreams(input, {1, 2, 7, 333, 4097, 65536});
    // Both loops were used: noise leaves the state in the loop for short
    // strings, runs in the other.
    LzwEncoderState* state = nullptr;
    encodeLzw(rowsOf(noise(40000, 1), 1000), LZW_BUFFER_SIZE, &state);
    EXPECT_TRUE(state->ShortStrings);
    encodeLzw(rowsOf(periodicRuns(400000, 2), 1000), LZW_BUFFER_SIZE, &state);
    EXPECT_FALSE(state->ShortStrings);
    kernelFree(state);
}

// Random rows of random lengths and contents of few or many values, each
// strip in a state left by the strip before (tables of either loop, pair
// generations wrapping around).
// Pseudo-random draws below n, the same on every run.
struct Draws {
    uint32_t Seed;
    uint32_t operator()(uint32_t n) {
        Seed = Seed * 1664525u + 1013904223u;
        return (Seed >> 8) % n;
    }
};

TEST(Lzw, RandomStripsEqualThePlainReferenceEncoder) {
    Draws draw{99};
    LzwEncoderState* state = nullptr;
    for (int strip = 0; strip < 40; ++strip) {
        SCOPED_TRACE(strip);
        std::vector<Bytes> rows(1 + draw(30));
        const uint32_t values = 1 + draw(strip % 2 ? 256 : 6);
        for (Bytes& row : rows) {
            row.resize(draw(5) == 0 ? 0 : draw(3000));
            for (auto& byte : row) byte = uint8_t(draw(values) * (256 / values));
        }
        if (strip == 20) state->PairGeneration = LZW_PAIR_GENERATIONS - 1;
        const LzwRun run = encodeLzw(rows, draw(2) ? 1920u : LZW_BUFFER_SIZE, &state);
        ASSERT_EQ(run.Stream, savetest::referenceLzwEncode(rows));
    }
    kernelFree(state);
}

// Runs of one byte value: every length from 1 to 300 and lengths around the
// 64-code pieces the run codes are kept in, each value from 0 to 255, runs
// broken by one other byte, runs that go on from an earlier run of the same
// value, long runs whose codes fill many pieces, then runs of every length
// from 1 to 200 that end inside those pieces.
Bytes runsOfEveryLength() {
    Bytes out;
    const Bytes draws = noise(4096, 21);
    auto run = [&](uint8_t value, size_t length) { out.insert(out.end(), length, value); };
    for (size_t length = 1; length <= 300; ++length) run(uint8_t(length % 3 * 100), length);
    for (size_t length : {63, 64, 65, 127, 128, 129, 191, 192, 193, 4031, 4032, 4033})
        for (int repeat = 0; repeat < 3; ++repeat) run(uint8_t(9 + repeat), length * (repeat + 1));
    for (int value = 0; value < 256; ++value) {
        run(uint8_t(value), 1 + draws[value] % 40);
        out.push_back(uint8_t(value ^ 0x80));  // one byte breaks the run
        run(uint8_t(value), 2 + draws[value + 256] % 90);
    }
    run(0, 150000);
    out.push_back(1);
    run(0, 150000);
    // Strings of every run length once the table holds much longer runs.
    for (int round = 0; round < 3; ++round) {
        run(0x42, 20000);
        for (size_t length = 1; length <= 200; ++length) {
            out.push_back(7);
            run(0x42, length);
        }
    }
    for (size_t i = 0; i < 3000; ++i) run(draws[i] & 3 ? 0 : 0xFF, 1 + draws[i + 1] % 12);
    return out;
}

// Runs of random values and lengths, mostly short: tables fill and restart
// inside runs.
Bytes randomRuns(size_t size, uint32_t seed, uint32_t values, uint32_t longest) {
    Bytes out;
    const Bytes draws = noise(size / 2 + 2, seed);
    for (size_t i = 0; out.size() < size; i += 2)
        out.insert(out.end(), 1 + draws[i % draws.size()] * longest / 256,
                   uint8_t(draws[(i + 1) % draws.size()] % values * (256 / values)));
    out.resize(size);
    return out;
}

// Tables of long strings keep runs apart, and after very long strings also
// first extensions and jumps, each chosen by the table before: the input
// moves between grey-like strings, runs and flat patterns so that tables of
// every kind start inside runs, rows and chunks of the buffer.
TEST(Lzw, RunsEqualThePlainReferenceEncoder) {
    Bytes input = runsOfEveryLength();
    for (uint32_t segment = 0; segment < 6; ++segment) {
        const Bytes part = segment % 3 == 0   ? noisyRamp(30000, segment)
                           : segment % 3 == 1 ? randomRuns(60000, segment, 256, 8)
                                              : periodicRuns(80000, segment);
        input.insert(input.end(), part.begin(), part.end());
        const Bytes runs = randomRuns(40000, segment + 40, 4, 200);
        input.insert(input.end(), runs.begin(), runs.end());
        for (int i = 0; i < 60000; ++i) input.push_back(uint8_t(segment * 9 + i % 3 * 50));
    }
    expectReferenceStreams(input, {1, 2, 3, 17, 64, 310, 65536});
    // Each kind of table was used.
    LzwEncoderState* state = nullptr;
    encodeLzw(rowsOf(randomRuns(200000, 4, 16, 3), 1000), LZW_BUFFER_SIZE, &state);
    EXPECT_FALSE(state->ShortStrings || state->RunStrings);
    encodeLzw(rowsOf(randomRuns(200000, 4, 16, 40), 1000), LZW_BUFFER_SIZE, &state);
    EXPECT_TRUE(state->RunStrings && !state->ChildStrings);
    Bytes flat;
    for (int i = 0; i < 400000; ++i) flat.push_back(uint8_t(i / 50000 * 7 + i % 3 * 50));
    encodeLzw(rowsOf(flat, 1000), LZW_BUFFER_SIZE, &state);
    EXPECT_TRUE(state->RunStrings && state->ChildStrings);
    kernelFree(state);
}

// Strips of random runs in one reused state: a strip may end inside a run
// and the next start with the same value; rows of random lengths end and
// start inside runs.
TEST(Lzw, RandomRunsEqualThePlainReferenceEncoder) {
    Draws draw{7};
    LzwEncoderState* state = nullptr;
    for (int strip = 0; strip < 40; ++strip) {
        SCOPED_TRACE(strip);
        const Bytes input =
            randomRuns(1 + draw(120000), uint32_t(strip), 1 + draw(strip % 2 ? 256 : 4),
                       1 + draw(strip % 3 ? 30 : 255));
        std::vector<Bytes> rows;
        for (size_t at = 0; at < input.size();) {
            const size_t length =
                std::min(input.size() - at, size_t(draw(4) ? draw(40) : draw(5000)));
            rows.emplace_back(input.begin() + at, input.begin() + at + length);
            at += length;
        }
        const LzwRun run = encodeLzw(rows, draw(2) ? 1920u : LZW_BUFFER_SIZE, &state);
        ASSERT_EQ(run.Stream, savetest::referenceLzwEncode(rows));
    }
    kernelFree(state);
}

// Text-like rows: white runs between short patterns of a few byte values,
// each pattern repeated on a few rows, and stretches where many two-byte
// strings, made one after another, are each followed by the same byte (the
// longer strings of consecutive prefix codes with one byte).
Bytes textRows(size_t rows, uint32_t seed) {
    Draws draw{seed};
    const uint8_t ink[] = {0x00, 0xFF, 0x0F, 0xF0, 0x3C, 0x81, 0x18};
    Bytes out, row(310);
    for (size_t y = 0; y < rows; ++y) {
        if (y % 4 == 0) {
            std::fill(row.begin(), row.end(), 0);
            for (size_t x = 30; x + 8 < row.size(); x += 4 + draw(40))
                for (uint32_t n = draw(8); n-- > 0;) row[x + n] = ink[draw(7)];
        }
        out.insert(out.end(), row.begin(), row.end());
        if (y % 50 == 49) {
            for (uint32_t a = 1; a < 40; ++a)
                for (uint32_t b = 0; b < 3; ++b) {
                    out.push_back(uint8_t(a));
                    out.push_back(uint8_t(100 + a + b));
                    out.push_back(0xFE);
                }
        }
    }
    return out;
}

// Tables of long strings keep their two-byte strings by their bytes under
// the table's generation, and tables that keep runs apart hash the longer
// strings from their prefix code by a shift. Grey-like and text-like strips,
// a few bytes of each damaged, in one reused state: tables of both kinds
// follow tables of the loop for short strings and of each other, the pair
// generations wrap, rows and buffers have random sizes.
TEST(Lzw, PairsAndHashedStringsOfLongStringTablesEqualTheReference) {
    Draws draw{31};
    LzwEncoderState* state = nullptr;
    int32_t greyRows = 0, runRows = 0;
    const auto kinds = [&](const LzwEncoderState& s) {
        greyRows += !s.ShortStrings && !s.RunStrings;
        runRows += s.RunStrings && !s.ChildStrings;
    };
    for (int strip = 0; strip < 30; ++strip) {
        SCOPED_TRACE(strip);
        Bytes input = strip % 3 == 0   ? noisyRamp(20000 + draw(60000), uint32_t(strip))
                      : strip % 3 == 1 ? textRows(100 + draw(400), uint32_t(strip))
                                       : noise(1000 + draw(20000), uint32_t(strip));
        if (strip % 5 == 4) {
            const Bytes text = textRows(200, uint32_t(strip) + 50);
            input.insert(input.begin() + draw(uint32_t(input.size())), text.begin(), text.end());
        }
        for (int i = 0; i < 20; ++i) input[draw(uint32_t(input.size()))] = uint8_t(draw(256));
        const auto rows = rowsOf(input, 1 + draw(draw(2) ? 400 : 5000));
        if (strip == 12) state->PairGeneration = LZW_PAIR_GENERATIONS - 1;
        const LzwRun run = encodeLzw(rows, draw(2) ? 1920u : LZW_BUFFER_SIZE, &state, kinds);
        ASSERT_EQ(run.Stream, savetest::referenceLzwEncode(rows));
    }
    EXPECT_GT(greyRows, 0);
    EXPECT_GT(runRows, 0);
    kernelFree(state);
}

// Tables of short strings over alphabets of 12 to 128 values: most pairs
// are known and many have several extensions, so the extensions after the
// first go into the hash, also onto taken slots (probing), and some strings
// grow to three bytes and more. Each alphabet comes after noise, so the loop
// for short strings builds its tables; rows of odd lengths end strings
// between calls.
TEST(Lzw, PairsWithManyExtensionsEqualThePlainReferenceEncoder) {
    uint32_t seed = 7;
    auto draw = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (uint32_t values : {12u, 24u, 40u, 64u, 128u}) {
        SCOPED_TRACE(values);
        Bytes input = noise(30000, values);
        for (int i = 0; i < 120000; ++i) input.push_back(uint8_t(draw(values) * 2 + 1));
        for (size_t rowBytes : {size_t(5), size_t(4001)}) {
            const auto rows = rowsOf(input, rowBytes);
            const LzwRun run = encodeLzw(rows, rowBytes == 5 ? 1920u : LZW_BUFFER_SIZE);
            ASSERT_EQ(run.Stream, savetest::referenceLzwEncode(rows));
        }
    }
}

// The loop for short strings clears the first-extension slots of codes
// before it makes them, when a call starts, the width grows or the table
// restarts, not at every entry: between calls, every code from the next one
// to the width's limit has none. Tables of short strings after noise that
// fill up, grow in width or restart on their falling ratio (a run, then a
// repeated cycle), in rows of several lengths.
TEST(Lzw, CodesNotMadeYetHaveNoExtensions) {
    Bytes input;
    for (uint32_t round = 0; round < 3; ++round) {
        const Bytes before = noise(9000, round);
        input.insert(input.end(), before.begin(), before.end());
        input.insert(input.end(), 10000, uint8_t(round));
        const Bytes cycle = noise(100, round + 3);
        for (int i = 0; i < 150; ++i) input.insert(input.end(), cycle.begin(), cycle.end());
        const Bytes ramp = noisyRamp(30000, round);
        input.insert(input.end(), ramp.begin(), ramp.end());
    }
    for (size_t rowBytes : {size_t(7), size_t(1000), size_t(12000)}) {
        SCOPED_TRACE(rowBytes);
        const auto rows = rowsOf(input, rowBytes);
        int32_t checked = 0, wrong = 0;
        const LzwRun run =
            encodeLzw(rows, LZW_BUFFER_SIZE, nullptr, [&](const LzwEncoderState& state) {
                if (!state.ShortStrings) return;
                const int32_t limit = std::min(state.LargestCode + 1, LZW_TABLE_LIMIT);
                for (int32_t code = state.NextCode; code < limit; ++code, ++checked)
                    wrong += state.FirstChildren[code] != LZW_EMPTY_SLOT;
            });
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(checked, 0);
        ASSERT_EQ(run.Stream, savetest::referenceLzwEncode(rows));
    }
}

// Photo-like strings in tables of short strings: a noisy ramp whose pairs
// are mostly known and often extended (strings of three bytes and more,
// extensions in the hash, taken slots), short runs of one byte ("aaa": a
// pair learnt and met again at once), noise that fills tables through every
// width, and a cycle that makes the ratio fall. Runs inside tables of short
// strings bring their input to the ratio check, which falls due in the noise
// after them.
Bytes shortStrings() {
    Bytes input;
    for (uint32_t round = 0; round < 6; ++round) {
        const Bytes before = noise(5000 + round * 37, round + 40);
        input.insert(input.end(), before.begin(), before.end());
        input.insert(input.end(), 7000 + round * 411, uint8_t(round * 40));
        const Bytes after = noise(6000 + round * 100, round + 50);
        input.insert(input.end(), after.begin(), after.end());
    }
    const Bytes draws = noise(200000, 2);
    for (uint32_t segment = 0; segment < 8; ++segment) {
        const Bytes ramp = noisyRamp(40000 + segment * 999, segment);
        for (size_t i = 0; i < ramp.size(); ++i) {
            input.push_back(ramp[i]);
            if (draws[i] % 61 == 0) input.insert(input.end(), 2 + draws[i + 1] % 5, ramp[i]);
        }
        const Bytes more = noise(9000 + segment * 500, segment + 20);
        input.insert(input.end(), more.begin(), more.end());
        if (segment % 3 == 1) {
            const Bytes cycle = noise(90, segment);
            for (int i = 0; i < 120; ++i) input.insert(input.end(), cycle.begin(), cycle.end());
        }
    }
    return input;
}

// The loop for short strings walks pairs in steps counted in codes and stops
// for longer strings, new widths, ratio checks, row ends and buffer flushes:
// after every row the table (input and output counts, next check point,
// best ratio, next code and width) is the reference encoder's, so an entry
// or a ratio check taken at another byte shows even where the stream would
// come out the same. Rows of one to five bytes leave the walk fewer than
// three bytes at a time.
TEST(Lzw, TablesAfterEveryRowEqualThePlainReferenceEncoder) {
    const Bytes input = shortStrings();
    for (size_t rowBytes :
         {size_t(1), size_t(2), size_t(3), size_t(5), size_t(333), size_t(4097), size_t(12000)}) {
        SCOPED_TRACE(rowBytes);
        const auto rows = rowsOf(input, rowBytes);
        std::vector<savetest::ReferenceLzwTable> expected;
        const Bytes stream = savetest::referenceLzwEncode(rows, &expected);
        for (uint32_t capacity : {1920u, LZW_BUFFER_SIZE}) {
            std::vector<savetest::ReferenceLzwTable> tables;
            bool shortTables = false;
            const LzwRun run = encodeLzw(rows, capacity, nullptr, [&](const LzwEncoderState& s) {
                shortTables |= s.ShortStrings;
                tables.push_back(
                    {s.InputCount, s.OutputCount, s.CheckPoint, s.Ratio, s.NextCode, s.CodeWidth});
            });
            ASSERT_EQ(run.Stream, stream) << capacity;
            EXPECT_TRUE(shortTables);
            ASSERT_EQ(tables.size(), expected.size());
            for (size_t row = 0; row < tables.size(); ++row)
                ASSERT_TRUE(tables[row] == expected[row]) << "row " << row << ", " << capacity;
        }
    }
}

// A write failing at any flush, in tables of either loop, is answered as
// such and leaves nothing behind.
TEST(Lzw, AFailedWriteIsAnswered) {
    Bytes input = noise(20000, 4);
    const Bytes runs = periodicRuns(60000, 5);
    input.insert(input.end(), runs.begin(), runs.end());
    const Bytes more = noise(20000, 6);
    input.insert(input.end(), more.begin(), more.end());
    const Bytes valueRuns = randomRuns(200000, 8, 8, 120);
    input.insert(input.end(), valueRuns.begin(), valueRuns.end());
    const auto rows = rowsOf(input, 999);
    savetest::Scratch scratch;
    const std::string name = scratch.path("strip.bin");
    for (int32_t shortBy : {0, 1}) {
        faults::How how;
        how.ShortBy = shortBy;
        const int32_t writes = faults::failEachInTurn(
            KERNEL_FAULT_WRITE, [&] { return encodeLzwInto(name, rows, 1920); }, {ERROR_FILE_WRITE},
            how);
        EXPECT_GT(writes, 20);
    }
}

TEST(Lzw, SmallestBufferGivesTheSameStream) {
    Bytes input = noise(30000, 11);
    input.insert(input.end(), 20000, 0x55);
    auto rows = rowsOf(input, 777);
    LzwRun large = encodeLzw(rows, LZW_BUFFER_SIZE);
    LzwRun small = encodeLzw(rows, 1920);
    EXPECT_EQ(small.Stream, large.Stream);
    EXPECT_EQ(small.ByteCount, large.ByteCount);
}

}  // namespace
