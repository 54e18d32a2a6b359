// PackBits: the row decoder's runs and hostile counts, and the reader's strip
// positioning, byte-level steps and bit order.
#include "decode_fixture.h"

namespace decodetest {
namespace {

// Decodes rows of `rowBytes` from `stream` through a real read-ahead window.
struct RowDecoder {
    explicit RowDecoder(const Bytes& stream) : file(stream) {
        buffer.resize(PACKBITS_READ_AHEAD);
        reader = {file.Handle, static_cast<uint32_t>(stream.size()), 'I'};
        input = {&reader, buffer.data(), 0, 0, false, false, 0};
    }
    // The row must be written whole and nothing past it: the bytes after it
    // stay as they were.
    Bytes next(uint32_t rowBytes, uint32_t* consumed = nullptr) {
        Bytes row(rowBytes + GUARD, 0xEE);
        const uint32_t used = decodePackBitsRow(row.data(), rowBytes, &input);
        if (consumed) *consumed = used;
        for (uint32_t i = rowBytes; i < row.size(); ++i) {
            if (row[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i - rowBytes << " past a row of " << rowBytes;
                break;
            }
        }
        row.resize(rowBytes);
        return row;
    }
    static constexpr uint32_t GUARD = 160;
    OpenFile file;
    FileReader reader;
    Bytes buffer;
    PackBitsInput input;
};

TEST(PackBitsRow, RunsRepeatsAndNoOperations) {
    struct Case {
        const char* name;
        Bytes stream;
        uint32_t rowBytes;
        Bytes expected;
        uint32_t consumed;
    };
    Bytes literal128 = {127};
    for (int i = 0; i < 128; ++i) literal128.push_back(uint8_t(i));
    Bytes counting(128);
    for (int i = 0; i < 128; ++i) counting[size_t(i)] = uint8_t(i);
    const Case cases[] = {
        {"128 is no operation", {128, 0, 7}, 1, {7}, 3},
        {"129 repeats 128 times", {129, 9}, 128, Bytes(128, 9), 2},
        {"255 repeats twice", {255, 4, 0, 5}, 3, {4, 4, 5}, 4},
        {"127 copies 128 literals", literal128, 128, counting, 129},
        // A literal run longer than the row: its bytes are consumed anyway.
        {"literal cut at the row end", {3, 1, 2, 3, 4}, 2, {1, 2}, 5},
        {"repeat cut at the row end", {250, 6}, 4, {6, 6, 6, 6}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowDecoder decoder(c.stream);
        uint32_t consumed = 0;
        EXPECT_EQ(decoder.next(c.rowBytes, &consumed), c.expected);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(PackBitsRow, RunsDoNotSpillIntoTheNextRow) {
    // A repeat of 6 for a 4-byte row, then the next row's own header.
    RowDecoder decoder({251, 6, 1, 1, 2});
    EXPECT_EQ(decoder.next(4), Bytes({6, 6, 6, 6}));
    EXPECT_EQ(decoder.next(2), Bytes({1, 2}));
}

TEST(PackBitsRow, RunsCrossTheReadAheadWindow) {
    // A literal run that starts 2 bytes before the end of the window.
    Bytes stream;
    while (stream.size() < PACKBITS_READ_AHEAD - 2) stream.insert(stream.end(), {255, 1});
    stream.push_back(9);  // literal of 10 bytes, 9 of them past the window
    for (int i = 0; i < 10; ++i) stream.push_back(uint8_t(0x40 + i));
    RowDecoder decoder(stream);
    const uint32_t repeats = uint32_t(stream.size() - 11) / 2;
    EXPECT_EQ(decoder.next(repeats * 2), Bytes(repeats * 2, 1));
    Bytes expected;
    for (int i = 0; i < 10; ++i) expected.push_back(uint8_t(0x40 + i));
    EXPECT_EQ(decoder.next(10), expected);
}

TEST(PackBitsRow, InputThatEndsEarlyLeavesZeros) {
    struct Case {
        Bytes stream;
        Bytes expected;
    };
    // A literal promising more bytes than the file holds, a repeat without
    // its byte, an empty file.
    const Case cases[] = {{{5, 1, 2}, {1, 2, 0, 0}}, {{200}, {0, 0, 0, 0}}, {{}, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        RowDecoder decoder(c.stream);
        EXPECT_EQ(decoder.next(4), c.expected);
        EXPECT_EQ(decoder.next(4), Bytes(4, 0));
    }
}

// The row decoder's rules, byte by byte over a stream in memory: runs cut at
// the row's end (a literal's bytes consumed anyway), zeros once the stream
// ends. Returns the row and advances `at`.
Bytes referencePackBitsRow(const Bytes& stream, size_t* at, uint32_t rowBytes) {
    Bytes row;
    while (row.size() < rowBytes && *at < stream.size()) {
        const uint32_t header = stream[(*at)++];
        if (header == 128) continue;
        if (header > 128) {
            if (*at >= stream.size()) break;
            const uint8_t value = stream[(*at)++];
            for (uint32_t n = 0; n < 257 - header && row.size() < rowBytes; ++n)
                row.push_back(value);
            continue;
        }
        for (uint32_t n = 0; n <= header && *at < stream.size(); ++n, ++*at) {
            if (row.size() < rowBytes) row.push_back(stream[*at]);
        }
    }
    row.resize(rowBytes, 0);
    return row;
}

// Streams for the comparison with the reference, each past the read-ahead
// window's end and half of them cut off inside a run.
enum class Stream {
    Mixed,        // runs of every kind and length at random
    PackedRows,   // rows of few values packed as writers pack them
    OtherRows,    // the same for rows of another length: runs cross row ends
    DamagedRows,  // packed rows with random bytes written over them
    Noise,        // random bytes
};

Bytes referenceStream(Stream kind, uint32_t rowBytes, uint32_t (*next)()) {
    Bytes stream;
    const size_t size = PACKBITS_READ_AHEAD + 3000 + next() % 2000;
    const uint32_t packedRowBytes = kind == Stream::OtherRows ? 1 + next() % 400 : rowBytes;
    while (stream.size() < size) {
        if (kind == Stream::Mixed) {
            const uint32_t pick = next() % 3;
            if (pick == 0) {
                stream.push_back(uint8_t(129 + next() % 127));
                stream.push_back(uint8_t(next()));
            } else if (pick == 1) {
                const uint32_t literal = next() % 128;
                stream.push_back(uint8_t(literal));
                for (uint32_t i = 0; i <= literal; ++i) stream.push_back(uint8_t(next()));
            } else {
                stream.push_back(uint8_t(next() % 2 ? 128 : 255));
            }
        } else if (kind == Stream::Noise) {
            stream.push_back(uint8_t(next()));
        } else {
            Bytes rows(size_t(packedRowBytes) * (1 + 20000 / packedRowBytes));
            const uint32_t values = 2 + next() % 6;
            uint8_t value = 0;
            for (auto& byte : rows) {
                if (next() % 4 == 0) value = uint8_t(next() % values);
                byte = value;
            }
            const Bytes packed = packBitsRows(rows, packedRowBytes);
            stream.insert(stream.end(), packed.begin(), packed.end());
        }
    }
    if (kind == Stream::DamagedRows) {
        for (size_t i = 0; i < stream.size(); i += 1 + next() % 64) stream[i] = uint8_t(next());
    }
    if (next() % 2) stream.resize(stream.size() - 1 - next() % 100);
    return stream;
}

TEST(PackBitsRow, RowsEqualTheByteByByteReference) {
    static uint32_t state;
    state = 41;
    auto next = []() { return (state = state * 1664525u + 1013904223u) >> 8; };
    const Stream kinds[] = {Stream::Mixed, Stream::PackedRows, Stream::OtherRows,
                            Stream::DamagedRows, Stream::Noise};
    // Rows shorter and longer than the pieces runs are stored in, and than
    // the longest run.
    const uint32_t sizes[] = {1, 7, 31, 32, 33, 47, 127, 128, 129, 300, 310, 5000};
    for (Stream kind : kinds) {
        for (uint32_t rowBytes : sizes) {
            SCOPED_TRACE(testing::Message() << "stream " << int(kind) << ", rows of " << rowBytes);
            const Bytes stream = referenceStream(kind, rowBytes, next);
            RowDecoder decoder(stream);
            size_t at = 0;
            for (int row = 0; at < stream.size() || row < 3; ++row) {
                const size_t before = at;
                const Bytes expected = referencePackBitsRow(stream, &at, rowBytes);
                uint32_t consumed = 0;
                ASSERT_EQ(decoder.next(rowBytes, &consumed), expected) << "row " << row;
                ASSERT_EQ(consumed, at - before) << "row " << row;
            }
        }
    }
}

// Every header byte (literals, repeats, no operation) at every distance
// from the end of rows short enough for the decoding loops' fixed stores
// and longer than the longest run.
TEST(PackBitsRow, EveryHeaderAtEveryPlaceOfARowEqualsTheReference) {
    std::mt19937 random(11);
    for (uint32_t rowBytes : {40u, 200u}) {
        SCOPED_TRACE(testing::Message() << "rows of " << rowBytes);
        Bytes stream;
        for (const Bytes& row : rowsWithEveryHeader(rowBytes, random))
            stream.insert(stream.end(), row.begin(), row.end());
        RowDecoder decoder(stream);
        size_t at = 0;
        for (uint32_t row = 0; at < stream.size(); ++row) {
            const size_t before = at;
            const Bytes expected = referencePackBitsRow(stream, &at, rowBytes);
            uint32_t consumed = 0;
            ASSERT_EQ(decoder.next(rowBytes, &consumed), expected)
                << "header " << row / rowBytes << ", lead " << row % rowBytes;
            ASSERT_EQ(consumed, at - before) << "row " << row;
        }
    }
}

// Reads an 8-bit grey PackBits page of two-row strips into the recorder.
void readGreyStrips(StripFile* file, BitmapDescriptor* bitmap, Recorder* recorder) {
    TiffDirectory d = makeDirectory(bitmap->Width, bitmap->Height, {8}, 2);
    d.Compression = 32773;
    attachStrips(&d, file);
    ASSERT_EQ(runReader(Reader::PackBits, file->Data, &d, bitmap, recorder), SUCCESS);
}

TEST(PackBitsStrips, EveryStripIsDecodedFromItsOwnStart) {
    // Each strip ends with a padding byte (a literal header without bytes
    // would eat the next row's header if decoding ran on).
    const int32_t width = 6, height = 4;
    StripFile file;
    for (int32_t y = 0; y < height; y += 2) {
        Bytes rows;
        for (int32_t i = 0; i < 2 * width; ++i) rows.push_back(uint8_t(y * 20 + i));
        Bytes strip = packBitsRows(rows, width);
        strip.push_back(0);
        file.add(strip);
    }
    BitmapDescriptor bitmap = makeBitmap(width, height, 8);
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(readGreyStrips(&file, &bitmap, &recorder));
    for (int32_t y = 0; y < height; ++y) {
        Bytes expected;
        for (int32_t x = 0; x < width; ++x)
            expected.push_back(uint8_t((y - y % 2) * 20 + (y % 2) * width + x));
        EXPECT_EQ(recorder.row(bitmap, y, size_t(width)), expected) << y;
    }
}

TEST(PackBitsStrips, StripsOutOfFileOrderComeFromTheirOwnOffsets) {
    // Strips stored last first, one of them twice over and one past the
    // window's end: a strip that starts inside the read-ahead window is taken
    // from there, any other from the file.
    const int32_t width = 300, height = 8;
    std::vector<Bytes> strips;
    for (int32_t s = 0; s < height / 2; ++s) {
        strips.push_back(packBitsRows(pattern(uint32_t(2 * width), uint32_t(s + 1)), width));
    }
    StripFile file;
    for (int32_t s = height / 2 - 1; s >= 0; --s) file.add(strips[size_t(s)]);
    file.Data.resize(file.Data.size() + PACKBITS_READ_AHEAD, 0x80);  // no-operations
    file.add(strips[0]);
    std::vector<uint32_t> offsets = {file.Offsets[4], file.Offsets[2], file.Offsets[2],
                                     file.Offsets[0]};
    std::vector<uint32_t> counts = {file.Counts[4], file.Counts[2], file.Counts[2], file.Counts[0]};
    file.Offsets = offsets;
    file.Counts = counts;
    BitmapDescriptor bitmap = makeBitmap(width, height, 8);
    Recorder recorder;
    ASSERT_NO_FATAL_FAILURE(readGreyStrips(&file, &bitmap, &recorder));
    const int32_t order[] = {0, 1, 1, 3};
    for (int32_t y = 0; y < height; ++y) {
        const Bytes rows = pattern(uint32_t(2 * width), uint32_t(order[y / 2] + 1));
        const Bytes expected(rows.begin() + (y % 2) * width, rows.begin() + (y % 2 + 1) * width);
        EXPECT_EQ(recorder.row(bitmap, y, size_t(width)), expected) << y;
    }
}

TEST(PackBitsStrips, ByteStepsAndBitOrderMatchTheUncompressedReader) {
    struct Case {
        const char* name;
        std::vector<int32_t> bits;
        bool bigEndian;
        int32_t fillOrder;
        int32_t bitmapBits;
        Bytes stored;  // the decoded row as stored
        Bytes expected;
    };
    const Case cases[] = {
        {"16-bit big-endian",
         {16},
         true,
         1,
         16,
         {0x12, 0x34, 0x56, 0x78},
         {0x34, 0x12, 0x78, 0x56}},
        {"48-bit big-endian",
         {16, 16, 16},
         true,
         1,
         24,
         {0xA1, 1, 0xA2, 2, 0xA3, 3},
         {0xA1, 0xA2, 0xA3}},
        {"48-bit little-endian",
         {16, 16, 16},
         false,
         1,
         24,
         {1, 0xA1, 2, 0xA2, 3, 0xA3},
         {0xA1, 0xA2, 0xA3}},
        // FillOrder 2: the compressed bytes are stored bit-reversed.
        {"fill order 2", {8}, false, 2, 8, {0x01, 0x01, 0x01, 0x80}, {0x01, 0x01, 0x01, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t bytesPerPixel = int32_t(c.bits.size()) * c.bits[0] / 8;
        const int32_t width = int32_t(c.stored.size()) / bytesPerPixel;
        Bytes packed = packBits(c.stored);
        if (c.fillOrder == 2) reverseBits(packed.data(), uint32_t(packed.size()));
        StripFile file;
        file.add(packed);
        TiffDirectory d = makeDirectory(width, 1, c.bits, 1);
        d.Compression = 32773;
        d.FillOrder = c.fillOrder;
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(width, 1, c.bitmapBits);
        Recorder recorder;
        ReadOptions options;
        options.BigEndian = c.bigEndian;
        ASSERT_EQ(runReader(Reader::PackBits, file.Data, &d, &bitmap, &recorder, options), SUCCESS);
        EXPECT_EQ(recorder.row(bitmap, 0, c.expected.size()), c.expected);
    }
}

TEST(PackBitsStrips, TilesAndMissingStrips) {
    // 6 x 3 in 4 x 2 tiles, the tile list cut after three of the four tiles:
    // the last tile decodes on from where the third ended, which is the third
    // tile's second row (only its first lies inside the bitmap).
    const int32_t width = 6, height = 3;
    StripFile file;
    for (int32_t ty = 0; ty < height; ty += 2) {
        for (int32_t tx = 0; tx < width; tx += 4) {
            Bytes rows;
            for (int32_t y = ty; y < ty + 2; ++y) {
                for (int32_t x = tx; x < tx + 4; ++x) rows.push_back(uint8_t(y * 10 + x + 1));
            }
            file.add(packBitsRows(rows, 4));
        }
    }
    file.Offsets.pop_back();
    file.Counts.pop_back();
    TiffDirectory d = makeDirectory(width, height, {8}, 2);
    d.Compression = 32773;
    d.StripWidth = 4;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(width, height, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::PackBits, file.Data, &d, &bitmap, &recorder), SUCCESS);
    ASSERT_EQ(recorder.Calls.size(), 2u);
    for (int32_t y = 0; y < 3; ++y) {
        const Bytes row = recorder.row(bitmap, y, size_t(width));
        for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(row[size_t(x)], uint8_t(y * 10 + x + 1));
        for (int32_t x = 4; x < 6; ++x) {
            EXPECT_EQ(row[size_t(x)], y < 2 ? uint8_t(y * 10 + x + 1) : uint8_t(30 + x - 4 + 1))
                << x << "," << y;
        }
    }
}

TEST(PackBitsStrips, FailingAllocationsAndReadsReleaseEverything) {
    StripFile file;
    for (int32_t s = 0; s < 3; ++s) file.add(packBitsRows(pattern(40, uint32_t(s)), 10));
    TiffDirectory d = makeDirectory(10, 12, {8}, 4);
    d.Compression = 32773;
    attachStrips(&d, &file);
    failEachReaderStep(Reader::PackBits, file.Data, &d, makeBitmap(10, 12, 8));
}

}  // namespace
}  // namespace decodetest
