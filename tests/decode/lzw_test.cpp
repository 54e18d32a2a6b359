// LZW: the decoder on standard and old-style streams, damaged and hostile
// streams, the predictor for every sample layout, and the reader over
// several strips, one streamed strip, tiles, planes and failures.
#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>

#include "../support/peer_tools.h"
#include "../support/tiff_builder.h"
#include "../support/tiff_reader.h"
#include "decode_fixture.h"
#include "lzw_reference.h"

namespace decodetest {
namespace {

// A stream held whole in memory, as a strip read at once, and the directory
// that reads it: the stream and its zeroed slack are a block of exactly that
// size, so that the sanitizers see any read past the slack.
struct HeldStream {
    std::unique_ptr<uint8_t[]> Window;
    TiffDirectory Directory;
    explicit HeldStream(const Bytes& stream, int32_t fillOrder = 1)
        : Window(new uint8_t[stream.size() + LZW_INPUT_SLACK]()) {
        std::copy(stream.begin(), stream.end(), Window.get());
        std::memset(&Directory, 0, sizeof Directory);
        Directory.FillOrder = fillOrder;
        Directory.ReadBuffer = Window.get();
        Directory.ReadCount = Directory.ReadFill = int32_t(stream.size());
    }
};

// Decodes `count` bytes of a stream held whole in memory, in calls of
// `piece` bytes.
Bytes decodeStream(const Bytes& stream, size_t count, size_t piece = 0, int32_t fillOrder = 1) {
    HeldStream held(stream, fillOrder);
    TiffDirectory& d = held.Directory;
    LzwDecoder* decoder = nullptr;
    EXPECT_EQ(resetLzwDecoder(&d, &decoder), SUCCESS);
    Bytes out(count, 0xEE);
    if (!decoder) return out;
    if (piece == 0) piece = count;
    for (size_t at = 0; at < count; at += piece) {
        lzwDecode(&d, out.data() + at, uint32_t(std::min(piece, count - at)), decoder);
    }
    kernelFree(decoder);
    return out;
}

TEST(LzwDecoder, StandardAndOldStyleStreamsDecodeToTheirData) {
    Bytes random(30000);
    uint32_t state = 7;
    for (auto& byte : random) byte = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        // "aaaa..." makes the code being defined arrive (code == nextCode).
        {"repeated byte", Bytes(50, 'a')},
        {"pattern with table resets", pattern(60000)},
        {"incompressible", random},
        {"single byte", {42}},
    };
    LzwStyle oldStyle;
    oldStyle.MsbFirst = false;
    oldStyle.EarlyChange = false;
    LzwStyle noLeadingClear;
    noLeadingClear.LeadingClear = false;
    LzwStyle noClearAtAll;  // 12-bit codes on a full table
    noClearAtAll.ClearAt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes standard = lzwEncode(c.data);
        EXPECT_EQ(decodeStream(standard, c.data.size()), c.data);
        // Decoded a few bytes at a time, strings run on across the calls.
        EXPECT_EQ(decodeStream(standard, c.data.size(), 7), c.data);
        const Bytes old = lzwEncode(c.data, oldStyle);
        ASSERT_GE(old.size(), 2u);
        EXPECT_EQ(old[0], 0);
        EXPECT_EQ(old[1] & 1, 1);
        EXPECT_EQ(decodeStream(old, c.data.size()), c.data);
        EXPECT_EQ(decodeStream(lzwEncode(c.data, noLeadingClear), c.data.size()), c.data);
        EXPECT_EQ(decodeStream(lzwEncode(c.data, noClearAtAll), c.data.size()), c.data);
    }
}

TEST(LzwDecoder, OldStyleWidthsSwitchWithoutEarlyChange) {
    // 600 distinct pairs fill the table past 512 entries: an old-style stream
    // read with the early switch (or the reverse) would go wrong at 511.
    Bytes data;
    for (int i = 0; i < 1200; ++i) data.push_back(uint8_t((i * 37) ^ (i >> 3)));
    LzwStyle oldStyle;
    oldStyle.MsbFirst = false;
    oldStyle.EarlyChange = false;
    EXPECT_EQ(decodeStream(lzwEncode(data, oldStyle), data.size()), data);
    LzwStyle lateMsb;  // most significant bit first without the early switch
    lateMsb.EarlyChange = false;
    EXPECT_NE(decodeStream(lzwEncode(data, lateMsb), data.size()), data);
}

TEST(LzwDecoder, DataThatEndsEarlyRepeatsTheLastStringsFirstByte) {
    // The last string is "xy": the fill byte is 'x'.
    Bytes data = pattern(300);
    data.push_back('x');
    data.push_back('y');
    data.push_back('x');
    data.push_back('y');
    for (bool endCode : {true, false}) {
        LzwStyle style;
        style.EndCode = endCode;
        const Bytes out = decodeStream(lzwEncode(data, style), data.size() + 20);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
        EXPECT_EQ(Bytes(out.begin() + long(data.size()), out.end()), Bytes(20, 'x'));
    }
}

TEST(LzwDecoder, CodesBeyondTheTableFallBackOnThePreviousString) {
    // Clear, then 300 (no entry yet: its low byte, 44), 258 and 259 (the
    // entries being made), 400 (beyond the table), 261 after a code that names
    // no string, a literal and an entry built on it.
    BitWriter writer(true);
    for (uint32_t code : {256u, 300u, 258u, 259u, 400u, 261u, 65u, 262u, 257u}) writer.put(code, 9);
    const Bytes out = decodeStream(writer.take(), 14);
    EXPECT_EQ(out, Bytes({44, 44, 44, 44, 44, 44, 44, 44, 65, 44, 65, 44, 44, 44}));
}

TEST(LzwDecoder, HostileStreamsStayInsideTheirTables) {
    // Random bits: codes past the table, entries built on codes that name no
    // string, full tables. Whatever comes out, exactly the bytes asked for
    // come out, and the same each time.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        Bytes stream(2000 + seed * 50);
        uint32_t state = seed;
        for (auto& byte : stream) byte = uint8_t((state = state * 1103515245u + 12345u) >> 23);
        if (seed % 2) stream[0] = 0x80;  // a Clear first: a standard stream
        const Bytes first = decodeStream(stream, 100000, 997);
        EXPECT_EQ(first, decodeStream(stream, 100000, 997));
    }
    // A constant byte without Clear codes: strings grow to the longest a full
    // table holds (3839 bytes) and then repeat, in calls that cut them.
    LzwStyle noClear;
    noClear.ClearAt = 0;
    const Bytes constant(20000000, 'q');
    const Bytes stream = lzwEncode(constant, noClear);
    EXPECT_EQ(decodeStream(stream, constant.size(), 65536), constant);
    EXPECT_EQ(decodeStream(stream, constant.size(), 3001), constant);
}

TEST(LzwDecoder, CopiedAndWalkedStringsAgree) {
    // A string already written in the same call is copied; one from an
    // earlier call is walked through the table. Decoding in one call and in
    // calls of a few bytes must both give the data back.
    Bytes picture(60000);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t((i % 300) / 7 + (i / 5000));
    const Bytes stream = lzwEncode(picture);
    EXPECT_EQ(decodeStream(stream, picture.size()), picture);
    for (size_t piece : {size_t(1), size_t(3), size_t(250)})
        EXPECT_EQ(decodeStream(stream, picture.size(), piece), picture) << piece;
}

// How the calls of decodeBothWays lie in memory.
enum class Layout {
    Apart,  // each call into a buffer of its own
    // Each call right after the one before in one buffer, kept as written;
    // now and then a gap before a call, or every byte written so far
    // overwritten (as a reader converting a block in place does) and the
    // buffer kept afresh.
    Consecutive,
};

// Decodes `stream` as one strip with `*decoder` (reset first, allocated when
// null) in calls of the given sizes, and the reference with the same calls;
// both outputs, concatenated.
std::pair<Bytes, Bytes> decodeStripBothWays(LzwDecoder** decoder, const Bytes& stream,
                                            const std::vector<size_t>& pieces,
                                            Layout layout = Layout::Apart, uint32_t seed = 1) {
    HeldStream held(stream);
    TiffDirectory& d = held.Directory;
    EXPECT_EQ(resetLzwDecoder(&d, decoder), SUCCESS);
    ReferenceLzw reference(stream);
    size_t total = 0;
    for (size_t piece : pieces) total += piece + 8;
    Bytes area(total, 0xEE);
    size_t at = 0;
    uint32_t state = seed;
    auto next = [&]() { return (state = state * 1664525u + 1013904223u) >> 8; };
    if (*decoder && layout == Layout::Consecutive) keepLzwOutput(*decoder, true);
    Bytes ours, theirs;
    for (size_t piece : pieces) {
        Bytes own(piece, 0xEE);
        uint8_t* destination = own.data();
        if (layout == Layout::Consecutive) {
            const uint32_t kind = next() % 16;
            if (kind == 0) at += 1 + next() % 7;
            if (kind == 1 && *decoder) {
                keepLzwOutput(*decoder, false);
                for (size_t i = 0; i < at; ++i) area[i] = uint8_t(~area[i]);
                keepLzwOutput(*decoder, true);
            }
            destination = area.data() + at;
            at += piece;
        }
        if (*decoder) lzwDecode(&d, destination, uint32_t(piece), *decoder);
        ours.insert(ours.end(), destination, destination + piece);
        const Bytes expected = reference.decode(piece);
        theirs.insert(theirs.end(), expected.begin(), expected.end());
    }
    if (*decoder) keepLzwOutput(*decoder, false);
    return {ours, theirs};
}

std::pair<Bytes, Bytes> decodeBothWays(const Bytes& stream, const std::vector<size_t>& pieces,
                                       Layout layout = Layout::Apart, uint32_t seed = 1) {
    LzwDecoder* decoder = nullptr;
    auto both = decodeStripBothWays(&decoder, stream, pieces, layout, seed);
    kernelFree(decoder);
    return both;
}

TEST(LzwDecoder, AgreesWithTheWalkingReferenceOnValidAndDamagedStreams) {
    uint32_t state = 99;
    auto next = [&]() { return (state = state * 1664525u + 1013904223u) >> 8; };
    Bytes noise(40000), flat(200000);
    for (auto& byte : noise) byte = uint8_t(next());
    for (size_t i = 0; i < flat.size(); ++i) flat[i] = uint8_t((i / 9000) * 40 + (i % 3000 == 0));
    LzwStyle oldStyle;
    oldStyle.MsbFirst = false;
    oldStyle.EarlyChange = false;
    LzwStyle noClear;
    noClear.ClearAt = 0;
    LzwStyle lateClear = oldStyle;  // 12-bit codes on a full table, then Clear
    lateClear.ClearAt = 4096;
    lateClear.CodesWhenFull = 300;
    LzwStyle noLeadingClear;
    noLeadingClear.LeadingClear = false;
    std::vector<Bytes> streams;
    for (const Bytes* data : {&noise, &flat}) {
        for (const LzwStyle* style : {&oldStyle, &noClear, &lateClear, &noLeadingClear}) {
            streams.push_back(lzwEncode(*data, *style));
        }
        streams.push_back(lzwEncode(*data));
    }
    // Damaged: flipped bits, a cut, random bytes spliced in, random streams.
    const size_t valid = streams.size();
    for (size_t i = 0; i < valid; ++i) {
        Bytes flipped = streams[i];
        for (int k = 0; k < 12; ++k) flipped[next() % flipped.size()] ^= uint8_t(1 << (next() % 8));
        streams.push_back(flipped);
        streams.push_back(
            Bytes(streams[i].begin(), streams[i].begin() + long(streams[i].size() / 3)));
        Bytes spliced = streams[i];
        for (size_t at = 500; at < 900 && at < spliced.size(); ++at) spliced[at] = uint8_t(next());
        streams.push_back(spliced);
    }
    for (uint8_t lead : {0x80, 0x00}) {
        Bytes random(30000);
        for (auto& byte : random) byte = uint8_t(next());
        random[0] = lead;
        random[1] |= 1;
        streams.push_back(random);
    }
    for (size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        // One call for everything, then calls of random sizes that cut strings
        // and mix the ways calls are decoded.
        std::vector<size_t> whole = {300000}, pieces;
        for (size_t total = 0; total < 300000;) {
            // Mostly small calls (decoded through the history), some large.
            const uint32_t kind = next() % 8;
            pieces.push_back(1 + next() % (kind == 0 ? 50000 : kind < 4 ? 20 : 6000));
            total += pieces.back();
        }
        for (const auto& calls : {whole, pieces}) {
            const auto [ours, theirs] = decodeBothWays(streams[i], calls);
            ASSERT_EQ(ours, theirs);
        }
        // The same calls one after another in memory, taking strings from
        // earlier calls where they stand.
        const auto [ours, theirs] = decodeBothWays(streams[i], pieces, Layout::Consecutive, 7);
        ASSERT_EQ(ours, theirs);
    }
}

// A stream written code by code with the reader's widths: known codes, the
// code being defined, codes beyond it, and Clears followed by a literal, a
// code that is no literal, EOI, another Clear or the end of the data, at
// every table size up to a full table that goes on taking 12-bit codes.
Bytes codeStream(std::mt19937& random, bool msbFirst, size_t codes, uint32_t clearEvery) {
    BitWriter writer(msbFirst);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const int32_t offset = msbFirst ? 2 : 1;
    int32_t next = 258;
    uint32_t width = 9;
    bool first = true;
    auto put = [&](uint32_t code) {
        writer.put(code, width);
        if (code == 256) {
            next = 258;
            width = 9;
            first = true;
            return;
        }
        if (first) {
            first = false;
            return;
        }
        if (next < 4096) ++next;
        if (next > int32_t(1u << width) - offset && width < 12) ++width;
    };
    put(256);
    for (size_t i = 0; i < codes; ++i) {
        const uint32_t kind = pick(clearEvery);
        if (kind == 0) {
            put(256);
            const uint32_t after = pick(8);
            if (after == 0) return writer.take();  // the data ends after the Clear
            if (after == 1) put(257);              // EOI
            if (after == 2) put(256);              // Clear again
            if (after == 3) put(258 + pick(254));  // no literal
            if (after >= 4) put(pick(256));        // the usual literal
        } else if (kind == 1 && !first) {
            put(uint32_t(next));  // the code being defined
        } else if (kind == 2 && pick(20) == 0) {
            put(uint32_t(next) + 1 + pick(3));  // beyond the table
        } else {
            put(pick(2) || next == 258 ? pick(256) : 258 + pick(uint32_t(next - 258)));
        }
    }
    put(257);
    return writer.take();
}

TEST(LzwDecoder, ClearsAtEveryPositionAndFullTablesAgreeWithTheReference) {
    std::mt19937 random(7);
    for (int i = 0; i < 120; ++i) {
        SCOPED_TRACE(i);
        const bool msbFirst = i % 2 == 0;
        // Clears every few codes, every few hundred, or past a full table.
        const uint32_t clearEvery = i % 3 == 0 ? 6 : i % 3 == 1 ? 400 : 12000;
        const Bytes stream = codeStream(random, msbFirst, 2000 + random() % 9000, clearEvery);
        std::vector<size_t> whole = {60000}, pieces;
        for (size_t total = 0; total < 60000; total += pieces.back())
            pieces.push_back(1 + random() % (random() % 4 == 0 ? 8000 : 40));
        for (const auto& calls : {whole, pieces}) {
            const auto [ours, theirs] = decodeBothWays(stream, calls);
            ASSERT_EQ(ours, theirs);
        }
        const auto [ours, theirs] =
            decodeBothWays(stream, pieces, Layout::Consecutive, uint32_t(i));
        ASSERT_EQ(ours, theirs);
    }
}

// Decodes `stream` (held whole) as `total` units of `unit` bytes with
// lzwDecodeUnits in blocks of random unit counts, as the reader does (the
// unit a block stopped in taken as it stands, the next block right after
// it), one after another in one buffer kept as written or each block apart;
// the reference is called once per unit. Every block must stop at the unit
// whose call stops first, and every unit up to it must be the reference's.
void expectUnitsAgree(const Bytes& stream, uint32_t unit, uint32_t total, bool kept,
                      std::mt19937& random) {
    HeldStream held(stream);
    TiffDirectory& d = held.Directory;
    LzwDecoder* decoder = nullptr;
    ASSERT_EQ(resetLzwDecoder(&d, &decoder), SUCCESS);
    ReferenceLzw reference(stream);
    Bytes area(size_t(total) * unit, 0xEE);
    if (kept) keepLzwOutput(decoder, true);
    for (uint32_t at = 0; at < total && !testing::Test::HasFailure();) {
        const uint32_t most = std::min<uint32_t>(total - at, random() % 2 ? 5 : 200);
        const uint32_t units = 1 + uint32_t(random() % most);
        Bytes apart(size_t(units) * unit, 0xEE);
        uint8_t* destination = kept ? area.data() + size_t(at) * unit : apart.data();
        const uint32_t stopped = lzwDecodeUnits(&d, destination, units, unit, decoder);
        std::vector<Bytes> expected;
        while (expected.size() < units) {
            expected.push_back(reference.decode(unit));
            if (reference.stopped()) break;
        }
        const uint32_t stops = reference.stopped() ? uint32_t(expected.size()) - 1 : units;
        ASSERT_EQ(stopped, stops) << "block of " << units << " from unit " << at;
        for (size_t k = 0; k < expected.size(); ++k) {
            ASSERT_TRUE(std::equal(expected[k].begin(), expected[k].end(), destination + k * unit))
                << "unit " << at + k;
        }
        at += uint32_t(expected.size());
    }
    keepLzwOutput(decoder, false);
    kernelFree(decoder);
}

TEST(LzwDecoder, UnitsDecodeAsOneCallEachUpToTheFirstThatStops) {
    // Streams that stop early again and again: end codes in mid-stream
    // after which decoding goes on, Clears at every position, data ending
    // after a Clear, flipped bits, cuts, random bytes; units of one byte to
    // more than the longest string.
    std::mt19937 random(11);
    std::vector<Bytes> streams;
    for (int i = 0; i < 12; ++i) {
        streams.push_back(codeStream(random, i % 2 == 0, 300 + random() % 3000, i % 3 ? 8 : 300));
    }
    const Bytes data = pattern(40000, 3);
    const Bytes front(data.begin(), data.begin() + 15000), back(data.begin() + 15000, data.end());
    Bytes twoStreams = lzwEncode(front);
    const Bytes second = lzwEncode(back);
    twoStreams.insert(twoStreams.end(), second.begin(), second.end());
    streams.push_back(twoStreams);
    Bytes flipped = lzwEncode(data);
    for (int k = 0; k < 6; ++k) flipped[random() % flipped.size()] ^= uint8_t(1 << (random() % 8));
    streams.push_back(flipped);
    Bytes cut = lzwEncode(data);
    cut.resize(cut.size() / 2);
    streams.push_back(cut);
    LzwStyle noClear;
    noClear.ClearAt = 0;
    streams.push_back(lzwEncode(Bytes(30000, 'q'), noClear));
    Bytes noise(8000);
    for (auto& byte : noise) byte = uint8_t(random());
    noise[0] = 0x80;
    streams.push_back(noise);
    for (size_t i = 0; i < streams.size(); ++i) {
        for (uint32_t unit : {1u, 3u, 7u, 64u, 500u, 5000u}) {
            for (bool kept : {true, false}) {
                SCOPED_TRACE("stream " + std::to_string(i) + " unit " + std::to_string(unit) +
                             (kept ? " kept" : " apart"));
                expectUnitsAgree(streams[i], unit, uint32_t(60000 / unit + 3), kept, random);
                if (testing::Test::HasFailure()) return;
            }
        }
    }
}

// A stream read through a small window that the decoder refills from a
// file, as a streamed strip is; the thread's state is restored afterwards.
struct RefilledStream {
    OpenFile File;
    Bytes Window;
    TiffDirectory Directory;
    LzwDecoder* Decoder = nullptr;
    ThreadState Saved;

    RefilledStream(const Bytes& stream, uint32_t window)
        : File(stream), Window(window + LZW_INPUT_SLACK, 0) {
        ThreadState* thread = getThreadState();
        Saved = *thread;
        std::memset(&Directory, 0, sizeof Directory);
        Directory.FillOrder = 1;
        const uint32_t first = std::min<uint32_t>(window, uint32_t(stream.size()));
        std::memcpy(Window.data(), stream.data(), first);
        EXPECT_EQ(kernelSeekFile(File.Handle, int32_t(first), KERNEL_SEEK_SET), int32_t(first));
        Directory.ReadBuffer = Window.data();
        Directory.ReadCount = Directory.ReadFill = int32_t(first);
        Directory.ReadLeft = int32_t(stream.size() - first);
        thread->FileHandle = File.Handle;
        thread->Buffer = Window.data();
        thread->BufferSize = window;
        EXPECT_EQ(resetLzwDecoder(&Directory, &Decoder), SUCCESS);
        keepLzwOutput(Decoder, true);
    }
    ~RefilledStream() {
        kernelFree(Decoder);
        *getThreadState() = Saved;
    }
};

TEST(LzwDecoder, UnitsEndAtTheUnitWhoseReadFails) {
    // Long strings in short units: the code decoded after a refill fails
    // reaches into later units, which must not count. Every refill fails or
    // comes up short in turn; blocks of units end where calls of one unit
    // each, one after another, end.
    ASSERT_NE(getThreadState(), nullptr);
    Bytes data;
    for (int i = 0; i < 300; ++i) {
        const Bytes piece = pattern(40, uint32_t(i % 7));
        data.insert(data.end(), piece.begin(), piece.end());
    }
    const Bytes stream = lzwEncode(data);
    const uint32_t window = 64;
    int32_t refills = 0;
    {
        RefilledStream s(stream, window);
        kernelTestReset();
        Bytes out(data.size());
        lzwDecode(&s.Directory, out.data(), uint32_t(out.size()), s.Decoder);
        ASSERT_EQ(out, data);
        refills = kernelTestOperationCount(KERNEL_FAULT_READ);
        kernelTestReset();
    }
    ASSERT_GT(refills, 20);
    for (uint32_t unit : {5u, 13u}) {
        const uint32_t total = uint32_t(data.size() / unit) + 4;
        for (uint32_t block : {3u, 50u}) {
            for (int32_t shortBy : {0, 1}) {
                for (int32_t nth = 1; nth <= refills; ++nth) {
                    SCOPED_TRACE("unit " + std::to_string(unit) + " block " +
                                 std::to_string(block) + " refill " + std::to_string(nth) +
                                 " short by " + std::to_string(shortBy));
                    Bytes theirs(size_t(total) * unit, 0xEE), ours(theirs.size(), 0xEE);
                    uint32_t theirFailure = total, ourFailure = total;
                    {
                        RefilledStream s(stream, window);
                        kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
                        for (uint32_t u = 0; u < total; ++u) {
                            lzwDecode(&s.Directory, theirs.data() + size_t(u) * unit, unit,
                                      s.Decoder);
                            if (s.Directory.ReadFailure != 0) {
                                theirFailure = u;
                                break;
                            }
                        }
                        kernelTestReset();
                    }
                    {
                        RefilledStream s(stream, window);
                        kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
                        for (uint32_t at = 0; at < total;) {
                            const uint32_t units = std::min(block, total - at);
                            const uint32_t stopped =
                                lzwDecodeUnits(&s.Directory, ours.data() + size_t(at) * unit, units,
                                               unit, s.Decoder);
                            if (s.Directory.ReadFailure != 0) {
                                ourFailure = at + stopped;
                                break;
                            }
                            at += std::min(units, stopped + 1);
                        }
                        kernelTestReset();
                    }
                    ASSERT_EQ(ourFailure, theirFailure);
                    if (shortBy == 0) {
                        ASSERT_LT(theirFailure, total);
                    }
                    const size_t whole = size_t(theirFailure) * unit;
                    ASSERT_TRUE(
                        std::equal(ours.begin(), ours.begin() + long(whole), theirs.begin()));
                }
            }
        }
    }
}

TEST(LzwDecoder, EveryEndOfTheDataAndCallsAroundTheRoomMarginAgree) {
    // The common codes go in stretches that end at the last code the data
    // holds, four codes to a window load and the next window loaded ahead:
    // the data cut at every byte near its end ends a stretch at every code
    // of a group. Calls around the room margin (below it every code checks
    // its room) and of a few bytes end decoding at every code of a group too.
    std::mt19937 random(11);
    Bytes noise(20000);
    for (auto& byte : noise) byte = uint8_t(random() >> (random() % 2 ? 24 : 29));
    LzwStyle oldStyle;
    oldStyle.MsbFirst = false;
    oldStyle.EarlyChange = false;
    const Bytes streams[] = {
        lzwEncode(noise),
        lzwEncode(noise, oldStyle),
        lzwEncode(pattern(20000, 5)),
        codeStream(random, true, 3000, 400),
        codeStream(random, false, 3000, 12000),
    };
    const size_t margin = LZW_STACK_BYTES + 16;
    for (size_t i = 0; i < std::size(streams); ++i) {
        SCOPED_TRACE(i);
        const Bytes& stream = streams[i];
        for (size_t cut = 0; cut < 40; ++cut) {
            SCOPED_TRACE(cut);
            const Bytes shorter(stream.begin(), stream.end() - long(cut));
            const auto [ours, theirs] = decodeBothWays(shorter, {30000});
            ASSERT_EQ(ours, theirs);
        }
        std::vector<size_t> sizes;
        for (size_t size = 1; size <= 9; ++size) sizes.push_back(size);
        for (size_t size = margin - 17; size <= margin + 17; ++size) sizes.push_back(size);
        for (size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::vector<size_t> pieces((30000 + size - 1) / size, size);
            for (Layout layout : {Layout::Apart, Layout::Consecutive}) {
                const auto [ours, theirs] = decodeBothWays(stream, pieces, layout, uint32_t(size));
                ASSERT_EQ(ours, theirs);
            }
        }
    }
}

TEST(LzwDecoder, StripAfterStripOneDecoderAgreesWithTheReference) {
    // One decoder reset for strip after strip, as a reader keeps it: strips
    // small and large decoded whole right after the reset, in pieces apart
    // and in rows one after another, on valid and damaged streams.
    std::mt19937 random(20261223);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    LzwDecoder* decoder = nullptr;
    for (int strip = 0; strip < 300; ++strip) {
        SCOPED_TRACE(strip);
        const size_t bytes = 1 + pick(pick(4) == 0 ? 200000 : 40000);
        Bytes data = pick(2) ? pattern(bytes, uint32_t(strip)) : Bytes(bytes, uint8_t(strip));
        if (pick(3) == 0) {
            for (auto& byte : data) byte = uint8_t(random() >> (pick(2) ? 24 : 29));
        }
        Bytes stream = lzwEncode(data);
        if (pick(4) == 0) stream[pick(uint32_t(stream.size()))] ^= uint8_t(1 << pick(8));
        if (pick(6) == 0) stream.resize(pick(uint32_t(stream.size())) + 1);
        const size_t count = pick(5) == 0 ? bytes + pick(100) : bytes;
        std::vector<size_t> pieces;
        const uint32_t kind = pick(3);
        if (kind == 0) {
            pieces = {count};
        } else {
            const size_t row = 1 + pick(pick(2) ? 40 : 5000);
            for (size_t done = 0; done < count; done += row)
                pieces.push_back(std::min(row, count - done));
        }
        const Layout layout = kind == 2 ? Layout::Consecutive : Layout::Apart;
        const auto [ours, theirs] = decodeStripBothWays(&decoder, stream, pieces, layout, strip);
        ASSERT_EQ(ours, theirs);
    }
    kernelFree(decoder);
}

// Data whose LZW strings are long in some stretches and short in others:
// runs of one byte (which the encoder sends as codes naming the entry being
// defined, one after another), a short pattern repeated, copies of earlier
// stretches, and noise, in sections that favour long or short strings.
Bytes mixedStrings(std::mt19937& random, size_t bytes) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    Bytes data;
    bool longSection = pick(2) == 0;
    while (data.size() < bytes) {
        if (pick(12) == 0) longSection = !longSection;
        const uint32_t kind = longSection ? pick(10) : 9 - pick(4);
        if (kind < 4) {
            const uint32_t run = pick(3);
            data.insert(data.end(),
                        1 + pick(run == 0   ? 40
                                 : run == 1 ? 3000
                                            : 20000),
                        uint8_t(random()));
        } else if (kind < 6) {
            Bytes unit(1 + pick(20));
            for (auto& byte : unit) byte = uint8_t(random() >> (pick(2) ? 24 : 29));
            for (size_t n = 100 + pick(4000); n > 0; --n) data.push_back(unit[n % unit.size()]);
        } else if (kind < 8 && !data.empty()) {
            const size_t from = pick(uint32_t(data.size()));
            const size_t n = std::min<size_t>(10 + pick(500), data.size() - from);
            for (size_t i = 0; i < n; ++i) data.push_back(data[from + i]);
        } else {
            for (size_t n = 10 + pick(3000); n > 0; --n) data.push_back(uint8_t(random()));
        }
    }
    data.resize(bytes);
    return data;
}

TEST(LzwDecoder, TablesOfLongStringsAgreeWithTheReference) {
    // Small calls of long strings take a loop of their own, chosen from the
    // call before, so one decoder goes strip after strip (as a reader keeps
    // it) over tables that switch kind, also within a strip and at restarts:
    // Clears anywhere (inside runs of codes naming the entry being defined
    // too), full tables taking 12-bit codes, old-style streams, damaged and
    // cut streams, decoded whole, in calls of every size (strings longer than
    // the room left) apart and one after another in memory.
    std::mt19937 random(20261224);
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    LzwDecoder* decoder = nullptr;
    size_t stripsAfterLong = 0, stripsAfterShort = 0;
    for (int strip = 0; strip < 240; ++strip) {
        SCOPED_TRACE(strip);
        const size_t bytes = 1 + pick(pick(4) == 0 ? 150000 : 30000);
        const Bytes data = mixedStrings(random, bytes);
        LzwStyle style;
        style.MsbFirst = pick(3) != 0;
        style.EarlyChange = style.MsbFirst;
        const uint32_t clears = pick(4);
        style.ClearAt = clears == 0 ? 259 + int32_t(pick(400)) : clears == 1 ? 0 : 4094;
        if (clears == 3) {
            style.ClearAt = 4096;
            style.CodesWhenFull = int32_t(pick(2000));
        }
        Bytes stream = lzwEncode(data, style);
        if (pick(5) == 0) {
            for (int k = 1 + int(pick(6)); k > 0; --k)
                stream[pick(uint32_t(stream.size()))] ^= uint8_t(1 << pick(8));
        }
        if (pick(8) == 0) stream.resize(pick(uint32_t(stream.size())) + 1);
        const size_t count = pick(6) == 0 ? bytes + pick(5000) : bytes;
        std::vector<size_t> pieces;
        const uint32_t calls = pick(3);
        if (calls == 0) {
            pieces = {count};
        } else {
            for (size_t done = 0; done < count; done += pieces.back())
                pieces.push_back(std::min<size_t>(1 + pick(pick(2) ? 64 : 5000), count - done));
        }
        if (decoder) (decoder->longStrings ? stripsAfterLong : stripsAfterShort) += 1;
        const Layout layout = calls == 2 ? Layout::Consecutive : Layout::Apart;
        const auto [ours, theirs] = decodeStripBothWays(&decoder, stream, pieces, layout, strip);
        ASSERT_EQ(ours, theirs);
    }
    kernelFree(decoder);
    // Both loops had strips to start.
    EXPECT_GT(stripsAfterLong, 20u);
    EXPECT_GT(stripsAfterShort, 20u);
}

TEST(LzwDecoder, FullOldStyleTablesKeepTwelveBitCodesAsAPeerReadsThem) {
    PEER_REQUIRE("tiffcp");
    // compress(1)-style streams: Clear first, codes packed from the least
    // significant bit, 12-bit codes sent on a full table (300 of them, and
    // 900) before the Clear, then EOI; the control stream sends the Clear as
    // soon as the table is full.
    uint32_t state = 5;
    const int32_t width = 200, height = 300;
    Bytes pixels(size_t(width) * height);
    for (auto& byte : pixels) byte = uint8_t(((state = state * 1103515245u + 12345u) >> 16) & 15);
    for (int32_t codesWhenFull : {0, 300, 900}) {
        SCOPED_TRACE(codesWhenFull);
        LzwStyle style;
        style.MsbFirst = false;
        style.EarlyChange = false;
        style.ClearAt = 4096;
        style.CodesWhenFull = codesWhenFull;
        const Bytes stream = lzwEncode(pixels, style);
        ASSERT_EQ(stream[0], 0);
        ASSERT_EQ(stream[1] & 1, 1);
        tiffbuild::TiffFile input;
        input.Pages.push_back(tiffbuild::imagePage(uint32_t(width), uint32_t(height), {8}, 1, {}));
        input.Pages[0].set(tiffbuild::shortEntry(259, {5}));
        input.Pages[0].Strips = {stream};
        peer::TempDir dir;
        const std::string in = dir.path("in.tif"), out = dir.path("out.tif");
        ASSERT_TRUE(peer::writeFile(in, tiffbuild::build(input)));
        const peer::RunResult run = peer::runTool("tiffcp", {"-c", "none", in, out});
        ASSERT_TRUE(run.ok()) << run.Err;
        tiffread::TiffFile copied;
        ASSERT_TRUE(tiffread::parseTiff(peer::readFile(out), &copied));
        ASSERT_FALSE(copied.Pages.empty());
        ASSERT_EQ(copied.value(copied.Pages[0], 259), 1u);
        ASSERT_EQ(copied.stripData(copied.Pages[0]), pixels);
        EXPECT_EQ(decodeStream(stream, pixels.size()), pixels);
        EXPECT_EQ(decodeStream(stream, pixels.size(), size_t(width)), pixels);
    }
}

// ---- Predictor --------------------------------------------------------------

TEST(LzwPredictor, EachSampleLayoutAddsToTheSameSampleOfThePixelBefore) {
    struct Case {
        const char* name;
        std::vector<int32_t> bits;
        int32_t width;
        bool bigEndian;
        bool planar;
        Bytes in;
        Bytes expected;
    };
    const Case cases[] = {
        {"8-bit grey", {8}, 3, false, false, {10, 5, 251}, {10, 15, 10}},
        {"8-bit grey and alpha", {8, 8}, 3, false, false, {1, 2, 1, 1, 255, 3}, {1, 2, 2, 3, 1, 6}},
        {"8-bit RGB", {8, 8, 8}, 2, false, false, {1, 2, 3, 1, 1, 255}, {1, 2, 3, 2, 3, 2}},
        {"8-bit CMYK",
         {8, 8, 8, 8},
         2,
         false,
         false,
         {1, 2, 3, 4, 1, 1, 1, 1},
         {1, 2, 3, 4, 2, 3, 4, 5}},
        {"8-bit RGB and two extra",
         {8, 8, 8, 8, 8},
         2,
         false,
         false,
         {1, 2, 3, 4, 5, 1, 1, 1, 1, 1},
         {1, 2, 3, 4, 5, 2, 3, 4, 5, 6}},
        // The carry of the low byte reaches the high byte, in the file's order.
        {"16-bit grey little-endian",
         {16},
         2,
         false,
         false,
         {0xFF, 0x00, 0x01, 0x00},
         {0xFF, 0x00, 0x00, 0x01}},
        {"16-bit grey big-endian",
         {16},
         2,
         true,
         false,
         {0x00, 0xFF, 0x00, 0x01},
         {0x00, 0xFF, 0x01, 0x00}},
        {"16-bit grey and alpha",
         {16, 16},
         2,
         false,
         false,
         {1, 0, 2, 0, 1, 0, 0xFF, 0xFF},
         {1, 0, 2, 0, 2, 0, 1, 0}},
        {"16-bit RGB big-endian",
         {16, 16, 16},
         2,
         true,
         false,
         {0, 1, 0, 2, 0, 3, 0, 1, 0, 1, 0xFF, 0xFF},
         {0, 1, 0, 2, 0, 3, 0, 2, 0, 3, 0, 2}},
        {"16-bit RGBA",
         {16, 16, 16, 16},
         2,
         false,
         false,
         {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0},
         {1, 0, 1, 0, 1, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}},
        // Each 5-bit field wraps on its own: 31 + 1 is 0, with no carry.
        {"5-5-5", {5, 5, 5}, 2, false, false, {0x1F, 0x04, 0xE1, 0x7F}, {0x1F, 0x04, 0xE0, 0x03}},
        {"8-bit plane of RGB", {8, 8, 8}, 3, false, true, {10, 5, 251}, {10, 15, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffDirectory d = makeDirectory(c.width, 1, c.bits, 1);
        if (c.bits == std::vector<int32_t>{5, 5, 5}) d.TotalBits = 16;
        d.PlanarConfiguration = c.planar ? 2 : 1;
        BitmapDescriptor bitmap = makeBitmap(c.width, 1, c.planar ? 8 : d.TotalBits);
        StripGeometry geometry;
        ASSERT_EQ(computeStripGeometry(&d, &bitmap, uint32_t(c.in.size()), &geometry), SUCCESS);
        Bytes out(c.in.size(), 0xEE);
        ASSERT_TRUE(undoPredictorRow(&d, &geometry, c.bigEndian, c.in.data(), out.data(),
                                     uint32_t(c.in.size())));
        EXPECT_EQ(out, c.expected);
    }
    // 4-bit samples have no predictor rule: the row stays as decoded.
    TiffDirectory d = makeDirectory(4, 1, {4}, 1);
    BitmapDescriptor bitmap = makeBitmap(4, 1, 4);
    StripGeometry geometry;
    ASSERT_EQ(computeStripGeometry(&d, &bitmap, 2, &geometry), SUCCESS);
    const Bytes in = {0x12, 0x34};
    Bytes out(2, 0xEE);
    EXPECT_FALSE(undoPredictorRow(&d, &geometry, false, in.data(), out.data(), 2));
}

TEST(LzwPredictor, WideRowsEqualThePlainSumInPlaceOrNot) {
    // Rows long enough for the block sums, of every length around the block
    // sizes, against the byte-by-byte sum; undone into a second buffer and in
    // place, with byte shuffles where the processor has them and without.
    using Undo = void (*)(int32_t, const uint8_t*, uint8_t*);
    const std::pair<int, Undo> layouts[] = {
        {1, undoPredictor8}, {3, undoPredictor24}, {4, undoPredictor32}, {5, undoPredictor40}};
    uint32_t state = 3;
    for (const bool shuffles : {true, false})
        for (const auto& [n, undo] : layouts) {
            allowPredictorShuffles(shuffles);
            for (int32_t pixels = 1; pixels < 120; ++pixels) {
                SCOPED_TRACE(testing::Message()
                             << n << " bytes, " << pixels << " pixels, shuffles " << shuffles);
                Bytes row(size_t(pixels * n) + 1, 0x5A);  // one byte beyond stays
                for (size_t i = 0; i + 1 < row.size(); ++i) {
                    row[i] = uint8_t((state = state * 1103515245u + 12345u) >> 16);
                }
                Bytes expected = row;
                for (size_t i = size_t(n); i + 1 < row.size(); ++i) {
                    expected[i] = uint8_t(expected[i - size_t(n)] + row[i]);
                }
                Bytes out(row.size(), 0x5A);
                undo(pixels, row.data(), out.data());
                EXPECT_EQ(out, expected);
                Bytes inPlace = row;
                undo(pixels, inPlace.data(), inPlace.data());
                EXPECT_EQ(inPlace, expected);
            }
        }
    allowPredictorShuffles(true);
}

// ---- The reader ---------------------------------------------------------------

// Forward horizontal differencing of one row, as writers apply Predictor 2.
Bytes predict(const Bytes& row, size_t samplesPerPixel, size_t bytesPerSample, bool bigEndian) {
    Bytes out = row;
    const size_t stride = samplesPerPixel * bytesPerSample;
    for (size_t i = row.size(); i-- > stride;) {
        if (bytesPerSample == 1) {
            out[i] = uint8_t(row[i] - row[i - stride]);
        } else if ((i % 2) == 1) {
            const size_t at = i - 1;
            auto value = [&](size_t p) {
                return bigEndian ? uint32_t(row[p] << 8 | row[p + 1])
                                 : uint32_t(row[p + 1] << 8 | row[p]);
            };
            const uint32_t delta = (value(at) - value(at - stride)) & 0xFFFF;
            out[at + (bigEndian ? 0 : 1)] = uint8_t(delta >> 8);
            out[at + (bigEndian ? 1 : 0)] = uint8_t(delta);
        }
    }
    return out;
}

struct PageCase {
    const char* name;
    std::vector<int32_t> bits;
    int32_t extraBits;
    bool bigEndian;
    int32_t bitmapBits;
    int32_t predictor;
};

// What the caller gets for a stored pixel row of the case's layout.
Bytes delivered(const PageCase& c, const Bytes& stored) {
    Bytes out;
    const size_t bytesPerSample = size_t(c.bits[0] / 8);
    const size_t samples = c.bits.size();
    const size_t kept = samples - size_t(c.extraBits / c.bits[0]);
    for (size_t at = 0; at + samples * bytesPerSample <= stored.size();
         at += samples * bytesPerSample) {
        for (size_t s = 0; s < kept; ++s) {
            const uint8_t* sample = stored.data() + at + s * bytesPerSample;
            if (bytesPerSample == 1) {
                out.push_back(sample[0]);
            } else if (c.bitmapBits == 16) {  // 16-bit grey, little-endian
                out.push_back(c.bigEndian ? sample[1] : sample[0]);
                out.push_back(c.bigEndian ? sample[0] : sample[1]);
            } else {  // reduced to the high byte
                out.push_back(c.bigEndian ? sample[0] : sample[1]);
            }
        }
    }
    return out;
}

TEST(LzwStrips, SeveralStripsOfEverySampleLayout) {
    const PageCase cases[] = {
        {"8-bit grey", {8}, 0, false, 8, 1},
        {"8-bit grey, predictor", {8}, 0, false, 8, 2},
        {"8-bit RGB, predictor", {8, 8, 8}, 0, false, 24, 2},
        {"8-bit grey and alpha, predictor", {8, 8}, 8, false, 8, 2},
        {"16-bit grey big-endian, predictor", {16}, 0, true, 16, 2},
        {"16-bit grey little-endian", {16}, 0, false, 16, 1},
        {"48-bit RGB big-endian, predictor", {16, 16, 16}, 0, true, 24, 2},
        {"48-bit RGB little-endian", {16, 16, 16}, 0, false, 24, 1},
    };
    const int32_t width = 7, height = 5, rowsPerStrip = 2;
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TiffDirectory d = makeDirectory(width, height, c.bits, rowsPerStrip);
        d.Compression = 5;
        d.Predictor = c.predictor;
        d.ExtraBits = c.extraBits;
        d.BitsPerPixel = d.TotalBits - c.extraBits;
        if (c.bits.size() == 3) d.PhotometricInterpretation = 2;
        const size_t rowBytes = unitRowBytes(d);
        const size_t bytesPerSample = size_t(c.bits[0] / 8);
        std::vector<Bytes> rows;
        StripFile file;
        for (int32_t y = 0; y < height; y += rowsPerStrip) {
            Bytes strip;
            for (int32_t r = y; r < std::min(height, y + rowsPerStrip); ++r) {
                rows.push_back(pattern(rowBytes, uint32_t(r + 1)));
                const Bytes stored = c.predictor == 2 ? predict(rows.back(), c.bits.size(),
                                                                bytesPerSample, c.bigEndian)
                                                      : rows.back();
                strip.insert(strip.end(), stored.begin(), stored.end());
            }
            file.add(lzwEncode(strip));
        }
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(width, height, c.bitmapBits);
        Recorder recorder;
        ReadOptions options;
        options.BigEndian = c.bigEndian;
        ASSERT_EQ(runReader(Reader::Lzw, file.Data, &d, &bitmap, &recorder, options), SUCCESS);
        ASSERT_EQ(recorder.Calls.size(), size_t(height));
        for (int32_t y = 0; y < height; ++y) {
            const Bytes expected = delivered(c, rows[size_t(y)]);
            EXPECT_EQ(recorder.row(bitmap, y, expected.size()), expected) << "row " << y;
        }
    }
}

// A single-strip page of `data`, `rowBytes` per row.
struct SingleStrip {
    StripFile File;
    TiffDirectory Directory;
};

SingleStrip singleStrip(const Bytes& data, int32_t width, int32_t height, int32_t rowsPerStrip,
                        const LzwStyle& style = {}) {
    SingleStrip page;
    page.File.add(lzwEncode(data, style));
    page.Directory = makeDirectory(width, height, {8}, rowsPerStrip);
    page.Directory.Compression = 5;
    attachStrips(&page.Directory, &page.File);
    return page;
}

TEST(LzwStrips, OneStripIsStreamedWhateverItsByteCount) {
    struct Case {
        const char* name;
        int32_t width, height, rowsPerStrip;
        uint32_t declaredCount;  // 0: the true count
        bool random;
    };
    const Case cases[] = {
        // Strings of a constant 3-pixel-wide page run across row boundaries.
        {"strings across rows", 3, 400, 400, 0, false},
        // More than the 61440-byte window: the input is refilled.
        {"refilled window", 300, 700, 0, 0, true},
        {"byte count too small", 300, 700, 700, 1, true},
        // RowsPerStrip below the height with one strip: decoding runs on.
        {"rows per strip below the height", 50, 40, 8, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(size_t(c.width) * size_t(c.height), 9);
        uint32_t state = 3;
        if (c.random) {
            for (auto& byte : data) byte = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
        } else if (c.width > 3) {
            data = pattern(data.size());
        }
        SingleStrip page = singleStrip(data, c.width, c.height, c.rowsPerStrip);
        if (c.random) {
            ASSERT_GT(page.File.Counts[0], LZW_BUFFER_START);
        }
        if (c.declaredCount) page.File.Counts[0] = c.declaredCount;
        BitmapDescriptor bitmap = makeBitmap(c.width, c.height, 8);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Lzw, page.File.Data, &page.Directory, &bitmap, &recorder),
                  SUCCESS);
        EXPECT_EQ(recorder.Calls.size(), size_t(c.height));
        for (int32_t y = 0; y < c.height; ++y) {
            const Bytes expected(data.begin() + long(y) * c.width,
                                 data.begin() + long(y + 1) * c.width);
            ASSERT_EQ(recorder.row(bitmap, y, size_t(c.width)), expected) << "row " << y;
        }
    }
}

TEST(LzwStrips, OldStyleAndBitReversedStreamsGiveTheSamePixels) {
    const Bytes data = pattern(40 * 30);
    LzwStyle oldStyle;
    oldStyle.MsbFirst = false;
    oldStyle.EarlyChange = false;
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        SingleStrip page = singleStrip(data, 40, 30, 30, variant == 0 ? oldStyle : LzwStyle{});
        if (variant == 1) {
            // FillOrder 2: the compressed bytes are stored bit-reversed.
            page.Directory.FillOrder = 2;
            reverseBits(page.File.Data.data() + 8, uint32_t(page.File.Data.size() - 8));
        }
        BitmapDescriptor bitmap = makeBitmap(40, 30, 8);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Lzw, page.File.Data, &page.Directory, &bitmap, &recorder),
                  SUCCESS);
        for (int32_t y = 0; y < 30; ++y) {
            EXPECT_EQ(recorder.row(bitmap, y, 40),
                      Bytes(data.begin() + y * 40, data.begin() + y * 40 + 40));
        }
    }
}

TEST(LzwStrips, StripsThatEndEarlyOrAreMissing) {
    // Three strips of 4 rows; the second is cut in half and the list holds
    // only two of them.
    const int32_t width = 16, height = 12;
    StripFile file;
    std::vector<Bytes> strips;
    for (int32_t s = 0; s < 3; ++s) {
        strips.push_back(pattern(size_t(width) * 4, uint32_t(s + 5)));
        Bytes stream = lzwEncode(strips.back());
        if (s == 1) stream.resize(stream.size() / 2);
        file.add(stream);
    }
    file.Offsets.pop_back();
    file.Counts.pop_back();
    TiffDirectory d = makeDirectory(width, height, {8}, 4);
    d.Compression = 5;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(width, height, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Lzw, file.Data, &d, &bitmap, &recorder), SUCCESS);
    ASSERT_EQ(recorder.Calls.size(), size_t(height));
    const Bytes image = [&] {
        Bytes all;
        for (int32_t y = 0; y < height; ++y) {
            const Bytes row = recorder.row(bitmap, y, size_t(width));
            all.insert(all.end(), row.begin(), row.end());
        }
        return all;
    }();
    const size_t stripBytes = size_t(width) * 4;
    EXPECT_TRUE(std::equal(strips[0].begin(), strips[0].end(), image.begin()));
    // The cut strip: what decoded, then one fill byte to the strip's end.
    const auto second = image.begin() + long(stripBytes);
    const auto mismatch = std::mismatch(strips[1].begin(), strips[1].end(), second).second;
    ASSERT_NE(mismatch, second);
    ASSERT_NE(mismatch, second + long(stripBytes));
    EXPECT_EQ(std::count(mismatch, second + long(stripBytes), *mismatch),
              second + long(stripBytes) - mismatch);
    // The strip the list does not hold: zeros.
    EXPECT_EQ(Bytes(image.begin() + long(2 * stripBytes), image.end()), Bytes(stripBytes, 0));
}

TEST(LzwStrips, ByteCountsBeyondTheFileAreCutToIt) {
    // A count of almost 2 GiB would size the input window if it were trusted;
    // cut to the file, every strip is read whole.
    StripFile file;
    std::vector<Bytes> strips;
    for (int32_t s = 0; s < 3; ++s) {
        strips.push_back(pattern(64, uint32_t(s + 1)));
        file.add(lzwEncode(strips.back()));
    }
    TiffDirectory d = makeDirectory(16, 12, {8}, 4);
    d.Compression = 5;
    attachStrips(&d, &file);
    file.Counts[0] = 0x7FFFFFF0u;
    file.Counts[2] = 0xFFFFFFF0u;
    BitmapDescriptor bitmap = makeBitmap(16, 12, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Lzw, file.Data, &d, &bitmap, &recorder), SUCCESS);
    for (int32_t y = 0; y < 12; ++y) {
        const Bytes& strip = strips[size_t(y / 4)];
        EXPECT_EQ(recorder.row(bitmap, y, 16),
                  Bytes(strip.begin() + (y % 4) * 16, strip.begin() + (y % 4) * 16 + 16));
    }
}

TEST(LzwStrips, TilesAndSubsampledYcc) {
    // 10 x 6 grey in 8 x 4 tiles.
    {
        StripFile file;
        for (int32_t ty = 0; ty < 6; ty += 4) {
            for (int32_t tx = 0; tx < 10; tx += 8) {
                Bytes tile;
                for (int32_t y = ty; y < ty + 4; ++y) {
                    for (int32_t x = tx; x < tx + 8; ++x) tile.push_back(uint8_t(y * 16 + x));
                }
                file.add(lzwEncode(tile));
            }
        }
        TiffDirectory d = makeDirectory(10, 6, {8}, 4);
        d.Compression = 5;
        d.StripWidth = 8;
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(10, 6, 8);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Lzw, file.Data, &d, &bitmap, &recorder), SUCCESS);
        ASSERT_EQ(recorder.Calls.size(), 2u);
        for (int32_t y = 0; y < 6; ++y) {
            Bytes expected;
            for (int32_t x = 0; x < 10; ++x) expected.push_back(uint8_t(y * 16 + x));
            EXPECT_EQ(recorder.row(bitmap, y, 10), expected) << y;
        }
    }
    // 4 x 4 YCbCr at 2 x 2 in one strip: every unit row gives two rows.
    {
        Bytes units;
        for (int32_t u = 0; u < 4; ++u) {
            for (int32_t y = 0; y < 4; ++y) units.push_back(uint8_t(10 * u + y));
            units.push_back(128);
            units.push_back(128);
        }
        StripFile file;
        file.add(lzwEncode(units));
        TiffDirectory d = makeDirectory(4, 4, {8, 8, 8}, 4);
        d.Compression = 5;
        makeYcc(&d);
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(4, 4, 24);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Lzw, file.Data, &d, &bitmap, &recorder), SUCCESS);
        ASSERT_EQ(recorder.Calls.size(), 2u);
        EXPECT_EQ(recorder.Calls[1].FirstRow, 2);
        EXPECT_EQ(recorder.Calls[1].RowCount, 2);
        // Unit 2 (the first of the second unit row) holds luma 20..23.
        EXPECT_NEAR(recorder.row(bitmap, 3, 12)[3], 23, 1);
    }
}

TEST(LzwStrips, FailingAllocationsAndReadsReleaseEverything) {
    StripFile several;
    for (int32_t s = 0; s < 3; ++s) several.add(lzwEncode(pattern(80, uint32_t(s))));
    TiffDirectory severalPage = makeDirectory(20, 12, {8}, 4);
    severalPage.Compression = 5;
    severalPage.Predictor = 2;
    attachStrips(&severalPage, &several);
    SingleStrip single = singleStrip(pattern(20 * 12), 20, 12, 12);
    for (TiffDirectory* d : {&severalPage, &single.Directory}) {
        const bool streamed = d == &single.Directory;
        const Bytes& data = streamed ? single.File.Data : several.Data;
        // A streamed strip's window is tried again at half the size.
        failEachReaderStep(Reader::Lzw, data, d, makeBitmap(20, 12, 8),
                           streamed ? std::vector<int32_t>{ERROR_NO_MEMORY, SUCCESS}
                                    : std::vector<int32_t>{ERROR_NO_MEMORY});
    }
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);  // the 61440-byte window
    BitmapDescriptor bitmap = makeBitmap(20, 12, 8);
    Recorder recorder;
    EXPECT_EQ(runReader(Reader::Lzw, single.File.Data, &single.Directory, &bitmap, &recorder),
              SUCCESS);
    kernelTestReset();
    const Bytes pixels = pattern(20 * 12);
    EXPECT_EQ(recorder.row(bitmap, 11, 20), Bytes(pixels.end() - 20, pixels.end()));
}

TEST(LzwStrips, AThreadWithoutItsStateGetsNoMemory) {
    // On a fresh thread the first allocation is the thread's state block.
    SingleStrip page = singleStrip(pattern(20 * 12), 20, 12, 12);
    int32_t result = 0;
    size_t calls = 1;
    std::thread worker([&] {
        BitmapDescriptor bitmap = makeBitmap(20, 12, 8);
        Recorder recorder;
        OpenFile file(page.File.Data);
        kernelTestReset();
        kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
        result = readLzwStrips(file.Handle, 0xC0FFEE, &bitmap, recordRows, &page.Directory, 20,
                               page.File.Counts[0], reinterpret_cast<uintptr_t>(&recorder), false,
                               false);
        kernelTestReset();
        calls = recorder.Calls.size();
    });
    worker.join();
    EXPECT_EQ(result, ERROR_NO_MEMORY);
    EXPECT_EQ(calls, 0u);
}

// ---- A peer's streams ------------------------------------------------------------

// Reads the strip table and the fields the reader needs from a little-endian
// file with one directory (what tiffcp writes from a little-endian input).
bool readPeerPage(const Bytes& file, TiffDirectory* d, std::vector<uint32_t>* offsets,
                  std::vector<uint32_t>* counts) {
    tiffread::TiffFile parsed;
    if (!tiffread::parseTiff(file, &parsed) || parsed.BigEndian || parsed.Pages.empty())
        return false;
    const tiffread::Page& page = parsed.Pages.front();
    for (const tiffread::Entry& entry : page.Entries) {
        const std::vector<uint32_t> v = parsed.values(entry);
        if (v.empty()) continue;
        if (entry.Tag == 273) *offsets = v;
        if (entry.Tag == 279) *counts = v;
        if (entry.Tag == 278) d->RowsPerStrip = int32_t(v[0]);
        if (entry.Tag == 259) d->Compression = v[0];
        if (entry.Tag == 317) d->Predictor = int32_t(v[0]);
    }
    offsets->push_back(0);
    counts->push_back(0);
    d->StripOffsets = offsets->data();
    d->StripByteCounts = counts->data();
    d->StripCount = int32_t(offsets->size() - 1);
    d->FileSize = uint32_t(file.size());
    return d->Compression == 5;
}

TEST(LzwStrips, StreamsOfAPeerWriterDecodeToTheirPixels) {
    PEER_REQUIRE("tiffcp");
    struct Case {
        const char* name;
        std::vector<uint16_t> bits;
        const char* scheme;
        const char* rowsPerStrip;
        int32_t bitmapBits;
    };
    const Case cases[] = {
        {"grey, several strips", {8}, "lzw", "16", 8},
        {"grey, one strip", {8}, "lzw", "1000", 8},
        {"RGB with predictor", {8, 8, 8}, "lzw:2", "10", 24},
        {"16-bit grey with predictor", {16}, "lzw:2", "20", 16},
    };
    const int32_t width = 123, height = 91;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t rowBytes = size_t(width) * c.bits.size() * c.bits[0] / 8;
        Bytes pixels = pattern(rowBytes * height, 11);
        tiffbuild::TiffFile input;
        input.Pages.push_back(tiffbuild::imagePage(uint32_t(width), uint32_t(height), c.bits,
                                                   c.bits.size() == 3 ? 2 : 1, pixels));
        peer::TempDir dir;
        const std::string in = dir.path("in.tif"), out = dir.path("out.tif");
        ASSERT_TRUE(peer::writeFile(in, tiffbuild::build(input)));
        const peer::RunResult run =
            peer::runTool("tiffcp", {"-c", c.scheme, "-r", c.rowsPerStrip, in, out});
        ASSERT_TRUE(run.ok()) << run.Err;
        const Bytes file = peer::readFile(out);
        std::vector<int32_t> bits(c.bits.begin(), c.bits.end());
        TiffDirectory d = makeDirectory(width, height, bits, 0);
        if (c.bits.size() == 3) d.PhotometricInterpretation = 2;
        std::vector<uint32_t> offsets, counts;
        ASSERT_TRUE(readPeerPage(file, &d, &offsets, &counts));
        BitmapDescriptor bitmap = makeBitmap(width, height, c.bitmapBits);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Lzw, file, &d, &bitmap, &recorder), SUCCESS);
        for (int32_t y = 0; y < height; ++y) {
            ASSERT_EQ(recorder.row(bitmap, y, rowBytes),
                      Bytes(pixels.begin() + long(rowBytes) * y,
                            pixels.begin() + long(rowBytes) * (y + 1)))
                << "row " << y;
        }
    }
}

}  // namespace
}  // namespace decodetest
