// The uncompressed reader and the geometry every reader shares: strips, one
// strip, tiles with partial edge tiles, separate planes, row flags and order,
// clipping, the byte-level row steps, damaged strip lists and failures.
#include "decode_fixture.h"

namespace decodetest {
namespace {

// Pixel (x, y) of an 8-bit test page.
uint8_t sample(int32_t x, int32_t y) {
    return uint8_t(y * 16 + x + 1);
}

Bytes greyRows(int32_t width, int32_t firstRow, int32_t rows) {
    Bytes out;
    for (int32_t y = firstRow; y < firstRow + rows; ++y) {
        for (int32_t x = 0; x < width; ++x) out.push_back(sample(x, y));
    }
    return out;
}

// An 8-bit grey page of `height` rows stored in strips of `rowsPerStrip`.
StripFile greyStrips(int32_t width, int32_t height, int32_t rowsPerStrip) {
    StripFile file;
    for (int32_t y = 0; y < height; y += rowsPerStrip) {
        file.add(greyRows(width, y, std::min(rowsPerStrip, height - y)));
    }
    return file;
}

void expectGreyImage(const Recorder& recorder, const BitmapDescriptor& bitmap) {
    for (int32_t y = 0; y < bitmap.Height; ++y) {
        EXPECT_EQ(recorder.row(bitmap, y, size_t(bitmap.Width)), greyRows(bitmap.Width, y, 1))
            << "row " << y;
    }
}

TEST(StripGeometry, StripsDeliverEveryRowOnceWithFirstAndLastFlags) {
    struct Case {
        int32_t rowsPerStrip;  // as stored in the directory
        int32_t storedRows;    // rows per strip in the file
    };
    // Several strips with a short last one, one strip, RowsPerStrip absent.
    for (const Case c : {Case{3, 3}, Case{7, 7}, Case{0, 7}, Case{100, 7}}) {
        SCOPED_TRACE(c.rowsPerStrip);
        StripFile file = greyStrips(5, 7, c.storedRows);
        TiffDirectory d = makeDirectory(5, 7, {8}, c.rowsPerStrip);
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(5, 7, 8);
        Recorder recorder;
        ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
        const std::vector<Delivery> calls = recorder.rowByRow();
        ASSERT_EQ(calls.size(), 7u);
        for (int32_t i = 0; i < 7; ++i) {
            const Delivery& call = calls[size_t(i)];
            EXPECT_EQ(call.FirstRow, i);
            EXPECT_EQ(call.RowCount, 1);
            const uint32_t expected = ROW_BASE | (i == 0 ? ROW_FIRST : 0) | (i == 6 ? ROW_LAST : 0);
            EXPECT_EQ(call.Flags, expected);
        }
        expectGreyImage(recorder, bitmap);
    }
}

// Tiles of `tileWidth` x `tileLength` in row-major order, edge tiles padded
// with 0xAA as writers pad them.
StripFile greyTiles(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength) {
    StripFile file;
    for (int32_t ty = 0; ty < height; ty += tileLength) {
        for (int32_t tx = 0; tx < width; tx += tileWidth) {
            Bytes tile;
            for (int32_t y = ty; y < ty + tileLength; ++y) {
                for (int32_t x = tx; x < tx + tileWidth; ++x) {
                    tile.push_back(x < width && y < height ? sample(x, y) : 0xAA);
                }
            }
            file.add(tile);
        }
    }
    return file;
}

TEST(StripGeometry, TilesWithPartialEdgeTilesAreCutAtTheBitmap) {
    // 10 x 7 in 4 x 4 tiles: three tile columns (the last 2 pixels wide inside
    // the bitmap) and two tile rows (the last 3 rows high).
    StripFile file = greyTiles(10, 7, 4, 4);
    TiffDirectory d = makeDirectory(10, 7, {8}, 4);
    d.StripWidth = 4;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(10, 7, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
    ASSERT_EQ(recorder.Calls.size(), 2u);
    EXPECT_EQ(recorder.Calls[0].FirstRow, 0);
    EXPECT_EQ(recorder.Calls[0].RowCount, 4);
    EXPECT_EQ(recorder.Calls[0].Flags, ROW_BASE | ROW_FIRST);
    EXPECT_EQ(recorder.Calls[1].FirstRow, 4);
    EXPECT_EQ(recorder.Calls[1].RowCount, 3);
    EXPECT_EQ(recorder.Calls[1].Flags, ROW_BASE | ROW_LAST);
    expectGreyImage(recorder, bitmap);
    // The padding of the last tile column stops at the row's 4-byte alignment.
    EXPECT_EQ(recorder.row(bitmap, 0, 12)[10], 0xAA);
}

TEST(StripGeometry, TileColumnsPastTheBitmapRowAreNotWritten) {
    // A hostile tile width: 3-pixel tiles of a 24-bit page whose bitmap row
    // (BytesPerLine 16 for 5 pixels) ends inside the second tile column.
    const int32_t width = 5, tileWidth = 3;
    StripFile file;
    for (int32_t tx = 0; tx < width; tx += tileWidth) {
        Bytes tile;
        for (int32_t x = tx; x < tx + tileWidth; ++x) {
            for (int ch = 0; ch < 3; ++ch) tile.push_back(uint8_t(x * 3 + ch + 1));
        }
        file.add(tile);
    }
    TiffDirectory d = makeDirectory(width, 1, {8, 8, 8}, 1);
    d.PhotometricInterpretation = 2;
    d.StripWidth = tileWidth;
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(width, 1, 24);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
    Bytes expected;
    for (int32_t i = 0; i < 16; ++i) expected.push_back(uint8_t(i + 1));
    EXPECT_EQ(recorder.row(bitmap, 0, 16), expected);
}

TEST(StripGeometry, SeparatePlanesEndTheirLastShortStrip) {
    // Three planes of 5 rows in strips of 2 rows: every plane ends with a
    // 1-row strip and the next plane starts with the next strip.
    const int32_t width = 3, length = 5;
    StripFile file;
    for (int32_t plane = 0; plane < 3; ++plane) {
        for (int32_t y = 0; y < length; y += 2) {
            Bytes strip;
            for (int32_t r = y; r < std::min(y + 2, length); ++r) {
                for (int32_t x = 0; x < width; ++x)
                    strip.push_back(uint8_t(plane * 100 + r * 10 + x));
            }
            file.add(strip);
        }
    }
    TiffDirectory d = makeDirectory(width, length, {8, 8, 8}, 2);
    d.PlanarConfiguration = 2;
    d.PhotometricInterpretation = 2;
    attachStrips(&d, &file);
    BitmapDescriptor planes = makeBitmap(width, 3 * length, 8);
    for (Reader reader : {Reader::Uncompressed, Reader::PackBits, Reader::Lzw}) {
        SCOPED_TRACE(int(reader));
        StripFile stored;
        for (size_t i = 0; i + 1 < file.Offsets.size(); ++i) {
            Bytes strip(file.Data.begin() + file.Offsets[i],
                        file.Data.begin() + file.Offsets[i] + file.Counts[i]);
            stored.add(reader == Reader::PackBits ? packBitsRows(strip, width)
                       : reader == Reader::Lzw    ? lzwEncode(strip)
                                                  : strip);
        }
        TiffDirectory page = d;
        attachStrips(&page, &stored);
        Recorder recorder;
        ASSERT_EQ(runReader(reader, stored.Data, &page, &planes, &recorder), SUCCESS);
        EXPECT_FALSE(recorder.OutOfOrder);
        ASSERT_EQ(recorder.rowByRow().size(), 15u);
        for (int32_t plane = 0; plane < 3; ++plane) {
            for (int32_t r = 0; r < length; ++r) {
                const Bytes expected = {uint8_t(plane * 100 + r * 10),
                                        uint8_t(plane * 100 + r * 10 + 1),
                                        uint8_t(plane * 100 + r * 10 + 2)};
                EXPECT_EQ(recorder.row(planes, plane * length + r, 3), expected)
                    << "plane " << plane << " row " << r;
            }
        }
    }
}

TEST(StripGeometry, TiledPlanesPlaceColumnsAtTheSampleWidth) {
    // Two planes of a 6 x 2 page in 4 x 2 tiles: a plane row holds one byte
    // per pixel, so the second tile column starts at byte 4.
    StripFile file;
    for (int32_t plane = 0; plane < 2; ++plane) {
        for (int32_t tx = 0; tx < 6; tx += 4) {
            Bytes tile;
            for (int32_t y = 0; y < 2; ++y) {
                for (int32_t x = tx; x < tx + 4; ++x)
                    tile.push_back(uint8_t(plane * 100 + y * 10 + x));
            }
            file.add(tile);
        }
    }
    TiffDirectory d = makeDirectory(6, 2, {8, 8}, 2);
    d.PlanarConfiguration = 2;
    d.StripWidth = 4;
    attachStrips(&d, &file);
    BitmapDescriptor planes = makeBitmap(6, 4, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &planes, &recorder), SUCCESS);
    for (int32_t row = 0; row < 4; ++row) {
        Bytes expected;
        for (int32_t x = 0; x < 6; ++x)
            expected.push_back(uint8_t((row / 2) * 100 + (row % 2) * 10 + x));
        EXPECT_EQ(recorder.row(planes, row, 6), expected) << "row " << row;
    }
}

TEST(UncompressedStrips, ByteLevelStepsBringRowsToTheBitmapLayout) {
    struct Case {
        const char* name;
        std::vector<int32_t> bits;
        int32_t width;
        bool bigEndian;
        int32_t fillOrder;
        int32_t bitmapBits;
        Bytes stored;
        Bytes expected;
    };
    const Case cases[] = {
        // Two 12-bit samples 0x123, 0x456, then a lone third 0x789 at the end
        // of an odd-width row, laid out as the first sample of a pair.
        {"12-bit",
         {12},
         3,
         false,
         1,
         12,
         {0x12, 0x34, 0x56, 0x78, 0x90},
         {0x23, 0x61, 0x45, 0x89, 0x07}},
        {"48-bit little-endian",
         {16, 16, 16},
         1,
         false,
         1,
         24,
         {0x01, 0xA1, 0x02, 0xA2, 0x03, 0xA3},
         {0xA1, 0xA2, 0xA3}},
        {"48-bit big-endian",
         {16, 16, 16},
         1,
         true,
         1,
         24,
         {0xA1, 0x01, 0xA2, 0x02, 0xA3, 0x03},
         {0xA1, 0xA2, 0xA3}},
        {"64-bit big-endian",
         {16, 16, 16, 16},
         1,
         true,
         1,
         32,
         {0xA1, 1, 0xA2, 2, 0xA3, 3, 0xA4, 4},
         {0xA1, 0xA2, 0xA3, 0xA4}},
        {"16-bit big-endian",
         {16},
         2,
         true,
         1,
         16,
         {0x12, 0x34, 0x56, 0x78},
         {0x34, 0x12, 0x78, 0x56}},
        {"16-bit little-endian",
         {16},
         2,
         false,
         1,
         16,
         {0x12, 0x34, 0x56, 0x78},
         {0x12, 0x34, 0x56, 0x78}},
        // Grey with a 16-bit alpha sample: swapped, then the alpha is dropped.
        {"16-bit big-endian with alpha",
         {16, 16},
         2,
         true,
         1,
         16,
         {0x12, 0x34, 0xFF, 0xFF, 0x56, 0x78, 0xFF, 0xFF},
         {0x34, 0x12, 0x78, 0x56}},
        {"fill order 2", {1}, 16, false, 2, 1, {0x01, 0x80}, {0x80, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StripFile file;
        file.add(c.stored);
        TiffDirectory d = makeDirectory(c.width, 1, c.bits, 1);
        if (std::string(c.name).find("alpha") != std::string::npos) {
            d.ExtraBits = 16;
            d.BitsPerPixel = 16;
        }
        if (c.bits.size() == 4) d.BitsPerPixel = 64;
        d.FillOrder = c.fillOrder;
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(c.width, 1, c.bitmapBits);
        Recorder recorder;
        ReadOptions options;
        options.BigEndian = c.bigEndian;
        ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder, options),
                  SUCCESS);
        EXPECT_EQ(recorder.row(bitmap, 0, c.expected.size()), c.expected);
    }
}

TEST(UncompressedStrips, ClipDeliversOnlyTheRowsOfTheRectangle) {
    for (int32_t rowsPerStrip : {3, 7}) {  // several strips, one strip
        SCOPED_TRACE(rowsPerStrip);
        StripFile file = greyStrips(4, 7, rowsPerStrip);
        TiffDirectory d = makeDirectory(4, 7, {8}, rowsPerStrip);
        attachStrips(&d, &file);
        BitmapDescriptor bitmap = makeBitmap(4, 7, 8);
        Recorder recorder;
        ReadOptions options;
        options.Clipped = true;
        options.Rectangle = {1, 2, 3, 5};
        ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder, options),
                  SUCCESS);
        const std::vector<Delivery> calls = recorder.rowByRow();
        ASSERT_EQ(calls.size(), 3u);
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(calls[size_t(i)].FirstRow, 2 + i);
            EXPECT_EQ(recorder.row(bitmap, 2 + i, 4), greyRows(4, 2 + i, 1));
        }
        EXPECT_EQ(calls[0].Flags & ROW_FIRST, 0u);
    }
}

TEST(UncompressedStrips, StripsSharingTheirBytesConvertThemOnce) {
    // Premultiplied RGBA, both strips at the same offset: the second reads
    // the file's bytes, not the first strip's converted row.
    StripFile file;
    file.add({50, 50, 50, 128, 10, 20, 30, 64});
    file.Offsets.push_back(file.Offsets[0]);
    file.Counts.push_back(file.Counts[0]);
    TiffDirectory d = makeDirectory(2, 2, {8, 8, 8, 8}, 1);
    d.PhotometricInterpretation = 2;
    d.ExtraSampleKind = 1;  // associated alpha
    d.ExtraBits = 0;        // kept as the bitmap's fourth sample
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(2, 2, 32);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
    const Bytes straight = {99, 99, 99, 128, 39, 79, 119, 64};
    EXPECT_EQ(recorder.row(bitmap, 0, 8), straight);
    EXPECT_EQ(recorder.row(bitmap, 1, 8), straight);
}

TEST(UncompressedStrips, CallbackResultStopsTheReader) {
    StripFile file = greyStrips(4, 6, 2);
    TiffDirectory d = makeDirectory(4, 6, {8}, 2);
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(4, 6, 8);
    Recorder recorder;
    recorder.StopAfter = 1;
    EXPECT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), 0);
    EXPECT_EQ(recorder.Calls.size(), 1u);
}

TEST(UncompressedStrips, DamagedStripListsDeliverWhatTheFileHolds) {
    // The list holds 2 of the 3 strips the page needs, and the second runs
    // past the end of the file: its missing bytes keep the row buffer's bytes.
    StripFile file = greyStrips(4, 6, 2);
    file.Data.resize(file.Data.size() - 8 - 3);  // cut into the second strip
    file.Offsets.pop_back();
    file.Counts.pop_back();
    TiffDirectory d = makeDirectory(4, 6, {8}, 2);
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(4, 6, 8);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
    EXPECT_EQ(recorder.rowByRow().size(), 6u);
    EXPECT_EQ(recorder.row(bitmap, 2, 4), greyRows(4, 2, 1));
    // Row 3 got one byte; rows 4 and 5 got none.
    const Bytes stale = {sample(0, 3), sample(1, 2), sample(2, 2), sample(3, 2)};
    for (int32_t y = 3; y < 6; ++y) EXPECT_EQ(recorder.row(bitmap, y, 4), stale) << y;
}

TEST(UncompressedStrips, LayoutsThatCannotBeWalkedAreRefused) {
    StripFile file = greyStrips(4, 2, 2);
    BitmapDescriptor bitmap = makeBitmap(4, 2, 24);
    TiffDirectory ycc = makeDirectory(4, 2, {8, 8}, 2);
    ycc.PhotometricInterpretation = 6;  // YCbCr of 16 bits
    TiffDirectory tiles = makeDirectory(4, 2, {8, 8, 8}, 0);
    tiles.StripWidth = 2;  // tiles without a length
    for (TiffDirectory* d : {&ycc, &tiles}) {
        StripFile copy = file;
        attachStrips(d, &copy);
        Recorder recorder;
        const int32_t blocks = kernelTestLiveBlocks();
        EXPECT_EQ(runReader(Reader::Uncompressed, copy.Data, d, &bitmap, &recorder),
                  ERROR_FEATURE_NOT_SUPPORTED);
        EXPECT_TRUE(recorder.Calls.empty());
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    }
}

TEST(UncompressedStrips, SubsampledYccDeliversVerticalRowsPerUnit) {
    // 4 x 2 pixels at 2 x 2 subsampling: one unit row of two units. Grey
    // chroma (128) keeps every pixel at its luma level.
    StripFile file;
    file.add({10, 20, 30, 40, 128, 128, 50, 60, 70, 80, 128, 128});
    TiffDirectory d = makeDirectory(4, 2, {8, 8, 8}, 2);
    makeYcc(&d);
    attachStrips(&d, &file);
    BitmapDescriptor bitmap = makeBitmap(4, 2, 24);
    Recorder recorder;
    ASSERT_EQ(runReader(Reader::Uncompressed, file.Data, &d, &bitmap, &recorder), SUCCESS);
    ASSERT_EQ(recorder.Calls.size(), 1u);
    EXPECT_EQ(recorder.Calls[0].RowCount, 2);
    EXPECT_EQ(recorder.Calls[0].Flags, ROW_BASE | ROW_FIRST | ROW_LAST);
    const int32_t luma[2][4] = {{10, 20, 50, 60}, {30, 40, 70, 80}};
    for (int32_t y = 0; y < 2; ++y) {
        const Bytes row = recorder.row(bitmap, y, 12);
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_NEAR(row[size_t(x) * 3], luma[y][x], 1) << x << "," << y;
    }
}

TEST(UncompressedStrips, FailingAllocationsAndReadsReleaseEverything) {
    StripFile file = greyTiles(10, 7, 4, 4);
    TiffDirectory d = makeDirectory(10, 7, {8}, 4);
    d.StripWidth = 4;
    attachStrips(&d, &file);
    failEachReaderStep(Reader::Uncompressed, file.Data, &d, makeBitmap(10, 7, 8));
}

TEST(ReadWindow, PiecesMatchTheFileWhereverTheyLie) {
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    OpenFile file(data);
    const FileReader reader = {file.Handle, uint32_t(data.size()), 'I'};
    uint8_t bytes[16384];
    ReadWindow window = {};
    window.File = &reader;
    window.Position = -1;
    window.Capacity = sizeof bytes;
    window.Bytes = bytes;
    struct Case {
        uint32_t Offset;
        uint32_t Count;
        uint32_t Got;
    };
    // In order: the first fill, a piece inside it, one across its end, one
    // before its start, one too large for it, pieces cut by the file's end.
    const Case cases[] = {{0, 10, 10},       {5, 10, 10},          {16380, 10, 10},
                          {100, 3000, 3000}, {2000, 12000, 12000}, {39990, 20, 10},
                          {40000, 5, 0},     {39999, 1, 1},        {38000, 4096, 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Offset << "+" << c.Count);
        Bytes piece(c.Count, 0xEE);
        uint32_t got = 99;
        ASSERT_EQ(windowRead(&window, c.Offset, piece.data(), c.Count, &got), SUCCESS);
        ASSERT_EQ(got, c.Got);
        EXPECT_EQ(Bytes(piece.begin(), piece.begin() + got),
                  Bytes(data.begin() + c.Offset, data.begin() + c.Offset + got));
    }
    // A failing refill reports the file layer's code and keeps nothing stale.
    kernelTestReset();
    kernelTestFailNth(KERNEL_FAULT_READ, 1, 0);
    Bytes piece(8);
    uint32_t got = 99;
    EXPECT_EQ(windowRead(&window, 30000, piece.data(), 8, &got), ERROR_FILE_READ);
    EXPECT_EQ(got, 0u);
    kernelTestReset();
    ASSERT_EQ(windowRead(&window, 30000, piece.data(), 8, &got), SUCCESS);
    EXPECT_EQ(piece, Bytes(data.begin() + 30000, data.begin() + 30008));
}

}  // namespace
}  // namespace decodetest
