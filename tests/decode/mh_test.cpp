// The modified Huffman reader (Compression 2): T.4 codes written out bit by
// bit, rows the filter's own encoder makes, streamed and whole strips, tiles,
// FillOrder 2, damaged rows and failing kernel calls.
#include <random>

#include "decode_fixture.h"
#include "fax/t4/t4_codes.h"
#include "filter/save/save.h"

namespace decodetest {
namespace {

// Rows given as strings of code bits, each padded to a byte boundary.
Bytes codedRows(const std::vector<std::string>& rows) {
    Bytes out;
    for (const std::string& row : rows) {
        uint32_t bit = 0;
        uint8_t byte = 0;
        for (char c : row) {
            if (c == ' ') continue;
            if (c == '1') byte |= uint8_t(0x80 >> bit);
            if (++bit == 8) {
                out.push_back(byte);
                bit = 0;
                byte = 0;
            }
        }
        if (bit) out.push_back(byte);
    }
    return out;
}

// A page of 1-bit rows: blocks of black, thin strokes and noise.
Bytes bilevelPage(uint32_t width, uint32_t height, uint32_t seed) {
    const uint32_t rowBytes = (width + 7) / 8;
    Bytes page(size_t(rowBytes) * height, 0);
    std::mt19937 random(seed);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            bool black = (y / 7 + x / 13) % 5 == 0 || x == y || (random() % 37) == 0;
            if (y % 50 == 3) black = true;  // a rule across the page
            if (black) page[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        if (width % 8) page[y * rowBytes + rowBytes - 1] &= uint8_t(0xFF << (8 - width % 8));
    }
    return page;
}

Bytes encodeRows(const Bytes& page, uint32_t width, uint32_t firstRow, uint32_t rows) {
    const uint32_t rowBytes = (width + 7) / 8;
    Bytes output(8 * rowBytes);
    MhEncoder encoder;
    encoder.Output = output.data();
    mhStartEncoder(&encoder, int32_t(width), false);
    Bytes out;
    for (uint32_t y = firstRow; y < firstRow + rows; ++y) {
        encoder.OutputLength = 0;
        mhEncodeRow(&encoder, page.data() + size_t(y) * rowBytes, rowBytes);
        out.insert(out.end(), output.begin(), output.begin() + encoder.OutputLength);
    }
    return out;
}

TiffDirectory mhDirectory(int32_t width, int32_t height, int32_t rowsPerStrip) {
    TiffDirectory d = makeDirectory(width, height, {1}, rowsPerStrip);
    d.Compression = 2;
    d.PhotometricInterpretation = 0;
    return d;
}

// Loads `page` stored as strips of `rowsPerStrip` rows (0: one strip).
Bytes loadPage(const Bytes& page, uint32_t width, uint32_t height, uint32_t rowsPerStrip,
               bool reversed = false) {
    StripFile file;
    const uint32_t perStrip = rowsPerStrip ? rowsPerStrip : height;
    for (uint32_t y = 0; y < height; y += perStrip) {
        Bytes strip = encodeRows(page, width, y, std::min(perStrip, height - y));
        if (reversed) reverseBits(strip.data(), uint32_t(strip.size()));
        file.add(strip);
    }
    TiffDirectory d = mhDirectory(int32_t(width), int32_t(height), int32_t(rowsPerStrip));
    if (reversed) d.FillOrder = 2;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(int32_t(width), int32_t(height), 1);
    Recorder recorder;
    EXPECT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
    EXPECT_FALSE(recorder.OutOfOrder);
    Bytes rows;
    for (uint32_t y = 0; y < height; ++y) {
        const Bytes row = recorder.row(bitmap, int32_t(y), (width + 7) / 8);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    return rows;
}

TEST(ModifiedHuffmanRows, WorkedCodes) {
    struct Case {
        const char* What;
        uint32_t Width;
        std::vector<std::string> Codes;
        Bytes Expected;  // the decoded rows, (Width + 7) / 8 bytes each
    };
    const std::string white0 = "00110101";
    const Case cases[] = {
        {"8 white", 8, {"10011"}, {0x00}},
        {"black first: white 0, black 8", 8, {white0 + "000101"}, {0xFF}},
        {"white 3, black 2, white 3", 8, {"1000 11 1000"}, {0x18}},
        {"extended make-up shared by black: 1792 + 8",
         1800,
         {white0 + "00000001000 000101"},
         Bytes(225, 0xFF)},
        {"make-ups add up: white 2560 + 2560 + 64 + 16",
         5200,
         {"000000011111 000000011111 11011 101010"},
         Bytes(650, 0x00)},
        {"make-up reaching the width, then its terminating 0; next row aligned",
         64,
         {"11011 " + white0, white0 + "0000001111 0000110111"},
         [] {
             Bytes b(8, 0x00);
             b.insert(b.end(), 8, 0xFF);
             return b;
         }()},
        {"rows start on the next byte",
         8,
         {"1000 11 1000", "10011", "0111 11 0111"},
         {0x18, 0x00, 0x30}},
    };
    for (const Case& c : cases) {
        const Bytes data = codedRows(c.Codes);
        StripFile file;
        file.add(data);
        const int32_t height = int32_t(c.Codes.size());
        TiffDirectory d = mhDirectory(int32_t(c.Width), height, 0);
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(int32_t(c.Width), height, 1);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS)
            << c.What;
        Bytes rows;
        for (int32_t y = 0; y < height; ++y) {
            const Bytes row = recorder.row(bitmap, y, (c.Width + 7) / 8);
            rows.insert(rows.end(), row.begin(), row.end());
        }
        EXPECT_EQ(rows, c.Expected) << c.What;
        ASSERT_EQ(recorder.Calls.size(), size_t(height)) << c.What;
        EXPECT_EQ(recorder.Calls.front().Flags & ROW_FIRST, ROW_FIRST) << c.What;
        EXPECT_EQ(recorder.Calls.back().Flags & ROW_LAST, ROW_LAST) << c.What;
    }
}

TEST(ModifiedHuffmanStrips, StreamedWholeStripsAndFillOrderAgree) {
    // 1213 pixels: rows of odd length; 700 rows stream well past one window.
    const uint32_t width = 1213, height = 700;
    const Bytes page = bilevelPage(width, height, 7);
    for (uint32_t rowsPerStrip : {0u, 1u, 64u}) {
        EXPECT_EQ(loadPage(page, width, height, rowsPerStrip), page) << rowsPerStrip;
        EXPECT_EQ(loadPage(page, width, height, rowsPerStrip, true), page) << rowsPerStrip;
    }
}

TEST(ModifiedHuffmanStrips, TilesAreAssembledIntoRows) {
    const uint32_t width = 40, height = 20, tileWidth = 16, tileLength = 8;
    const Bytes page = bilevelPage(width, height, 3);
    StripFile file;
    for (uint32_t ty = 0; ty < height; ty += tileLength) {
        for (uint32_t tx = 0; tx < width; tx += tileWidth) {
            Bytes tile(size_t(tileLength) * 2, 0);
            for (uint32_t y = 0; y < tileLength; ++y) {
                for (uint32_t x = 0; x < tileWidth; ++x) {
                    const uint32_t px = tx + x, py = ty + y;
                    if (px < width && py < height && (page[py * 5 + px / 8] & (0x80 >> (px % 8)))) {
                        tile[y * 2 + x / 8] |= uint8_t(0x80 >> (x % 8));
                    }
                }
            }
            file.add(encodeRows(tile, tileWidth, 0, tileLength));
        }
    }
    TiffDirectory d = mhDirectory(int32_t(width), int32_t(height), int32_t(tileLength));
    d.StripWidth = int32_t(tileWidth);
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(int32_t(width), int32_t(height), 1);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
    for (uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(recorder.row(bitmap, int32_t(y), 5),
                  Bytes(page.begin() + y * 5, page.begin() + y * 5 + 5))
            << y;
    }
}

TEST(ModifiedHuffmanStrips, DamagedRowsKeepTheirPlace) {
    // Strips of 8 rows of 16 pixels; the fifth row of the first strip holds
    // an EOL code, which compression 2 does not use.
    const uint32_t width = 16, height = 16;
    const Bytes page = bilevelPage(width, height, 11);
    Bytes first = encodeRows(page, width, 0, 4);
    const Bytes eol = codedRows({"000000000001"});
    first.insert(first.end(), eol.begin(), eol.end());
    const Bytes rest = encodeRows(page, width, 5, 3);
    first.insert(first.end(), rest.begin(), rest.end());

    for (bool streamed : {false, true}) {
        StripFile file;
        Bytes all = first;
        if (!streamed) {
            file.add(first);
            file.add(encodeRows(page, width, 8, 8));
        } else {
            const Bytes second = encodeRows(page, width, 8, 8);
            all.insert(all.end(), second.begin(), second.end());
            file.add(all);
        }
        TiffDirectory d = mhDirectory(int32_t(width), int32_t(height), streamed ? 0 : 8);
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(int32_t(width), int32_t(height), 1);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
        ASSERT_EQ(recorder.Calls.size(), size_t(height));
        EXPECT_EQ(recorder.Calls.back().Flags & ROW_LAST, ROW_LAST);
        for (uint32_t y = 0; y < height; ++y) {
            // Rows before the damage as coded; the damaged strip white from
            // there on; a streamed strip has nothing to resynchronise on.
            const bool intact = y < 4 || (!streamed && y >= 8);
            const Bytes expected =
                intact ? Bytes(page.begin() + y * 2, page.begin() + y * 2 + 2) : Bytes(2, 0);
            EXPECT_EQ(recorder.row(bitmap, int32_t(y), 2), expected) << streamed << " row " << y;
        }
    }
}

TEST(ModifiedHuffmanStrips, OverlongRunEndsItsRowAndDecodingGoesOn) {
    // Width 8: white 9 passes the row's end; the next row is read right
    // after that code, without realignment.
    const Bytes data = codedRows({"10100 00110101 000101"});
    StripFile file;
    file.add(data);
    TiffDirectory d = mhDirectory(8, 2, 0);
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(8, 2, 1);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
    EXPECT_EQ(recorder.row(bitmap, 0, 1), Bytes{0x00});
    EXPECT_EQ(recorder.row(bitmap, 1, 1), Bytes{0xFF});
    EXPECT_EQ(recorder.Calls.size(), 2u);
}

TEST(ModifiedHuffmanStrips, HostileCountsAndFailingKernelCalls) {
    const uint32_t width = 50, height = 12;
    const Bytes page = bilevelPage(width, height, 5);
    StripFile file;
    for (uint32_t y = 0; y < height; y += 4) file.add(encodeRows(page, width, y, 4));
    TiffDirectory d = mhDirectory(int32_t(width), int32_t(height), 4);
    attachStrips(&d, &file);
    failEachReaderStep(Reader::ModifiedHuffman, file.Data, &d,
                       makeBitmap(int32_t(width), int32_t(height), 1));

    // One strip streamed through several refills of its window, FillOrder 2:
    // a refill that fails ends the load (the window may be halved to fit).
    {
        const uint32_t wide = 2000, tall = 800;
        StripFile streamed;
        Bytes data = encodeRows(bilevelPage(wide, tall, 9), wide, 0, tall);
        ASSERT_GT(data.size(), 2 * MH_BUFFER_START);
        reverseBits(data.data(), uint32_t(data.size()));
        streamed.add(data);
        TiffDirectory one = mhDirectory(int32_t(wide), int32_t(tall), 0);
        one.FillOrder = 2;
        attachStrips(&one, &streamed);
        failEachReaderStep(Reader::ModifiedHuffman, streamed.Data, &one,
                           makeBitmap(int32_t(wide), int32_t(tall), 1), {ERROR_NO_MEMORY, SUCCESS});
    }

    // Rows coded wider than the bytes a row holds are cut at those bytes.
    {
        TiffDirectory narrow = d;
        narrow.BitsPerSample[0] = narrow.TotalBits = narrow.BitsPerPixel = 0;
        BitmapDescriptor target = makeBitmap(int32_t(width), int32_t(height), 1);
        Recorder recorder;
        EXPECT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &narrow, &target, &recorder),
                  SUCCESS);
    }

    // A byte count far beyond the file sizes nothing by it and reads what is there.
    file.Counts[2] = 0x7FFFFFF0u;
    BitmapDescriptor bitmap = makeBitmap(int32_t(width), int32_t(height), 1);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
    for (uint32_t y = 0; y < height; ++y) {
        EXPECT_EQ(recorder.row(bitmap, int32_t(y), 7),
                  Bytes(page.begin() + y * 7, page.begin() + y * 7 + 7));
    }
}

TEST(ModifiedHuffmanStrips, YccLabelledPageDeliversEachRowOnce) {
    // A hostile page: compression 2 with 24-bit YCbCr 2 x 2 (the parser takes
    // BitsPerSample after Compression in an unsorted directory). Every unit
    // row covers two page rows, so the rows come two at a time, in order.
    StripFile file;
    file.add(Bytes(64, 0x98));
    TiffDirectory d = makeDirectory(8, 4, {8, 8, 8}, 0);
    d.Compression = 2;
    d.PhotometricInterpretation = 6;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(8, 4, 24);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder), SUCCESS);
    EXPECT_FALSE(recorder.OutOfOrder);
    ASSERT_EQ(recorder.Calls.size(), 2u);
    EXPECT_EQ(recorder.Calls[0].FirstRow, 0);
    EXPECT_EQ(recorder.Calls[1].FirstRow, 2);
    EXPECT_EQ(recorder.Calls[1].RowCount, 2);
    EXPECT_EQ(recorder.Calls[1].Flags & ROW_LAST, ROW_LAST);
}

namespace reference {

bool bitAt(const Bytes& data, uint64_t pos) {
    return (data[pos / 8] >> (7 - pos % 8)) & 1;
}

// The entry of the code of `codes` that starts at bit `pos` and ends within
// the data, by trying every code; -1 when there is none.
int codeAt(const Bytes& data, uint64_t pos, const T4Code* codes) {
    for (int i = 0; i < T4_RUN_CODES; ++i) {
        if (pos + codes[i].Length > data.size() * 8) continue;
        uint32_t value = 0;
        for (uint32_t k = 0; k < codes[i].Length; ++k) value = value << 1 | bitAt(data, pos + k);
        if (value == codes[i].Value) return i;
    }
    return -1;
}

// Compression 2 rows of one strip, code by code and pixel by pixel: a row
// ends at its width (the next starts on a byte boundary) or at a run past it
// (the next starts right after); a row without a valid code keeps what
// decoded, and the strip is white from there on.
Bytes decodeStrip(const Bytes& data, uint32_t width, uint32_t rows) {
    const uint32_t rowBytes = (width + 7) / 8;
    Bytes out(size_t(rowBytes) * rows, 0);
    uint64_t pos = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* row = out.data() + size_t(y) * rowBytes;
        uint64_t column = 0;
        for (int colour = 0;; colour ^= 1) {
            uint64_t run = 0;
            int entry;
            do {
                entry = codeAt(data, pos, colour ? T4_BLACK_CODES : T4_WHITE_CODES);
                if (entry < 0) return out;
                pos += (colour ? T4_BLACK_CODES : T4_WHITE_CODES)[entry].Length;
                run += t4EntryRun(entry);
            } while (entry >= T4_FIRST_MAKEUP);
            if (column + run > width) break;
            for (uint64_t x = column; x < column + run && colour; ++x)
                row[x / 8] = uint8_t(row[x / 8] | (0x80 >> (x % 8)));
            column += run;
            if (column == width) {
                pos = (pos + 7) / 8 * 8;
                break;
            }
        }
    }
    return out;
}

}  // namespace reference

// Random strips: rows of runs that add up to the width, with long make-ups,
// runs of 0 and now and then a run past the width; some with bits flipped,
// some cut short, some with stray bits between rows.
Bytes randomStrip(std::mt19937& random, uint32_t width, uint32_t rows) {
    Bytes out;
    uint64_t size = 0;
    auto put = [&](T4Code code) {
        for (int k = code.Length - 1; k >= 0; --k, ++size) {
            if (size % 8 == 0) out.push_back(0);
            if ((code.Value >> k) & 1) out.back() = uint8_t(out.back() | (0x80 >> (size % 8)));
        }
    };
    auto putRun = [&](int colour, uint32_t run) {
        const T4Code* codes = colour ? T4_BLACK_CODES : T4_WHITE_CODES;
        for (; run >= T4_MAX_MAKEUP + 64; run -= T4_MAX_MAKEUP)
            put(codes[t4MakeupIndex(T4_MAX_MAKEUP)]);
        if (run >= 64) put(codes[t4MakeupIndex(run & ~63u)]);
        put(codes[run & 63]);
    };
    for (uint32_t y = 0; y < rows; ++y) {
        uint32_t column = 0;
        for (int colour = 0; column < width; colour ^= 1) {
            const uint32_t left = width - column;
            const uint32_t kind = random() % 20;
            uint32_t run = kind < 14 ? random() % 12 : kind < 18 ? random() % 200 : random() % 3000;
            if (kind == 19 && random() % 4 == 0) run = left + random() % 70;  // past the width
            if (run > left && kind != 19) run = left;
            putRun(colour, run);
            if (run > left) break;
            column += run;
        }
        if (random() % 10 == 0) put(T4Code{uint16_t(random() % 64), uint8_t(1 + random() % 6)});
        size = (size + 7) / 8 * 8;
    }
    switch (random() % 3) {
        case 1:
            for (size_t k = out.size() / 40 + 1; k > 0 && !out.empty(); --k)
                out[random() % out.size()] ^= uint8_t(1u << (random() % 8));
            break;
        case 2:
            out.resize(random() % (out.size() + 1));
            break;
    }
    return out;
}

// The reader (pair lookups, word-wide row writes, a streamed window) against
// the plain decoder, on random, damaged and cut strips, several strips a
// page and one strip streamed.
TEST(ModifiedHuffmanStrips, MatchThePlainDecoderOnRandomAndDamagedStrips) {
    std::mt19937 random(20261223);
    for (const uint32_t width : {1u, 5u, 64u, 100u, 1728u, 2480u, 5000u}) {
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(testing::Message() << "width " << width << " trial " << trial);
            const uint32_t rowsPerStrip = trial % 2 ? 0 : 1 + random() % 9;
            const uint32_t height = 1 + random() % 40;
            const uint32_t perStrip = rowsPerStrip ? rowsPerStrip : height;
            StripFile file;
            Bytes expected;
            for (uint32_t y = 0; y < height; y += perStrip) {
                const uint32_t rows = std::min(perStrip, height - y);
                const Bytes strip = randomStrip(random, width, rows);
                file.add(strip);
                const Bytes decoded = reference::decodeStrip(strip, width, rows);
                expected.insert(expected.end(), decoded.begin(), decoded.end());
            }
            TiffDirectory d = mhDirectory(int32_t(width), int32_t(height), int32_t(rowsPerStrip));
            attachStrips(&d, &file);
            BitmapDescriptor bitmap = makeBitmap(int32_t(width), int32_t(height), 1);
            Recorder recorder;
            ASSERT_EQ(runReader(Reader::ModifiedHuffman, file.Data, &d, &bitmap, &recorder),
                      SUCCESS);
            const uint32_t rowBytes = (width + 7) / 8;
            for (uint32_t y = 0; y < height; ++y) {
                ASSERT_EQ(recorder.row(bitmap, int32_t(y), rowBytes),
                          Bytes(expected.begin() + size_t(y) * rowBytes,
                                expected.begin() + size_t(y + 1) * rowBytes))
                    << "row " << y;
            }
        }
    }
}

}  // namespace
}  // namespace decodetest
