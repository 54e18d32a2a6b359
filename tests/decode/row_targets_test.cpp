// Rows written straight into lent bitmap rows (ROW_TARGET) against the plain
// way of handing every row over from the reader's own buffers: on random and
// damaged strip pages of every reader that lends, both give the same bitmap,
// the same rows in the same order and the same result; where reads fail or
// the callback stops, every row is either the row the page holds, handed
// over, or never written (a lent row not handed over is cleared).
#include <random>

#include "decode_fixture.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_test.h"

namespace decodetest {
namespace {

constexpr uint8_t UNWRITTEN = 0xA5;

// A kernel bitmap whose rows start as UNWRITTEN, with the row callback of a
// host: lends rows (unless Decline), stores what is handed over, and records
// which rows were and in what calls.
struct LendingStore {
    BitmapDescriptor Bitmap;
    bool Decline = false;
    int32_t StopAtRow = -1;  // answers 0 to the call that hands this row over
    int32_t Lent = 0;        // ROW_TARGET calls granted
    std::vector<bool> Delivered;
    std::vector<Delivery> Calls;
    bool OutOfOrder = false;

    LendingStore(int32_t width, int32_t height, int32_t bitsPerPixel) {
        std::memset(&Bitmap, 0, sizeof Bitmap);
        kernelInitBitmap(&Bitmap, width, height, bitsPerPixel);
        EXPECT_EQ(kernelAllocBitmap(&Bitmap, 1), SUCCESS);
        kernelAccessBitmap(&Bitmap);
        reset();
    }
    // Every row unwritten again, nothing lent or handed over.
    void reset() {
        Bytes marks(size_t(Bitmap.BytesPerLine) * size_t(Bitmap.Height), UNWRITTEN);
        kernelPutRows(&Bitmap, marks.data(), 0, uint32_t(marks.size()));
        Delivered.assign(size_t(Bitmap.Height), false);
        Calls.clear();
        Lent = 0;
        OutOfOrder = false;
    }
    ~LendingStore() {
        kernelReleaseBitmap(&Bitmap);
        kernelFreeBitmap(&Bitmap);
    }
    Bytes pixels() const {
        Bytes out(size_t(Bitmap.BytesPerLine) * size_t(Bitmap.Height));
        EXPECT_EQ(kernelGetRows(&Bitmap, out.data(), 0, uint32_t(out.size())), SUCCESS);
        return out;
    }
    // The calls as one per row (see Recorder::rowByRow).
    std::vector<Delivery> rowByRow() const {
        Recorder recorder;
        recorder.Calls = Calls;
        return recorder.rowByRow();
    }
};

int32_t storeLending(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                     int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    auto* store = reinterpret_cast<LendingStore*>(userValue);
    EXPECT_EQ(bitmap, &store->Bitmap);
    if (flags & ROW_TARGET) {
        EXPECT_EQ(flags & (ROW_FIRST | ROW_LAST), 0u);
        if (store->Decline) return 1;
        const int32_t lent =
            kernelLendRows(bitmap, firstRow, rowCount, reinterpret_cast<RowTarget*>(rows));
        store->Lent += lent;
        return lent;
    }
    if (!store->Calls.empty()) {
        const Delivery& last = store->Calls.back();
        if (firstRow < last.FirstRow + last.RowCount) store->OutOfOrder = true;
    }
    store->Calls.push_back({flags, firstRow, rowCount});
    const uint64_t bytes = uint64_t(rowCount) * bitmap->BytesPerLine;
    if (kernelPutRows(bitmap, rows, firstRow, uint32_t(bytes)) != 1) return 0;
    for (int32_t r = firstRow; r < firstRow + rowCount; ++r) store->Delivered[size_t(r)] = true;
    if (store->StopAtRow >= firstRow && store->StopAtRow < firstRow + rowCount) return 0;
    return 1;
}

// Sets the runs and takes of one-strip LZW pages for lent rows while it
// lives (bytes; 0 keeps the reader's own choice).
struct StreamBlocks {
    StreamBlocks(uint32_t run, uint32_t take) { setLzwStreamBlocks(run, take); }
    ~StreamBlocks() { setLzwStreamBlocks(0, 0); }
};

// `rows` bilevel rows of `width` pixels coded with modified Huffman codes
// (each row from a byte boundary): blank, strokes and noise, mixed.
Bytes mhRows(uint32_t width, uint32_t rows, std::mt19937& random) {
    const uint32_t rowBytes = (width + 7) / 8;
    Bytes output(8 * rowBytes + 8);
    MhEncoder encoder;
    encoder.Output = output.data();
    mhStartEncoder(&encoder, int32_t(width), false);
    Bytes out;
    Bytes row(rowBytes);
    for (uint32_t y = 0; y < rows; ++y) {
        const uint32_t kind = random() % 3;
        for (uint32_t x = 0; x < rowBytes; ++x) {
            row[x] = kind == 0   ? 0
                     : kind == 1 ? uint8_t((x + y) % 7 < 2 ? 0xF0 : 0)
                                 : uint8_t(random());
        }
        encoder.OutputLength = 0;
        mhEncodeRow(&encoder, row.data(), rowBytes);
        out.insert(out.end(), output.begin(), output.begin() + encoder.OutputLength);
    }
    return out;
}

// A strip of modified Huffman rows, by chance cut short, with a bit flipped
// or a stray byte more.
Bytes randomMhBlock(uint32_t width, uint32_t rows, std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    Bytes block = mhRows(width, rows, random);
    if (pick(6) == 0) block.resize(pick(uint32_t(block.size()) + 1));
    if (pick(6) == 0 && !block.empty())
        block[pick(uint32_t(block.size()))] ^= uint8_t(1 << pick(8));
    if (pick(10) == 0) block.push_back(0x5A);
    return block;
}

struct StripPage {
    Reader Kind;
    StripFile File;
    TiffDirectory Directory;
    ReadOptions Options;
    int32_t Depth;  // of the bitmap
};

// A random strip page: reader, depth, page and strip sizes (one strip for
// the whole page now and then, also under a smaller RowsPerStrip), and
// damage to its strips, its strip list and its file.
StripPage randomStripPage(std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const std::vector<int32_t> depths[] = {{1}, {4}, {8}, {16}, {8, 8, 8}, {8, 8, 8, 8}, {2}};
    StripPage page;
    page.Kind = std::vector<Reader>{Reader::Uncompressed, Reader::PackBits, Reader::Lzw,
                                    Reader::ModifiedHuffman}[pick(4)];
    const bool mh = page.Kind == Reader::ModifiedHuffman;
    const std::vector<int32_t>& bits = mh ? depths[0] : depths[pick(7)];
    const int32_t width = 1 + int32_t(pick(pick(4) == 0 ? 3000 : 300));
    const int32_t height = 1 + int32_t(pick(70));
    const int32_t rowsPerStrip = pick(4) == 0 ? height + int32_t(pick(3)) : 1 + int32_t(pick(20));
    page.Directory = makeDirectory(width, height, bits, rowsPerStrip);
    TiffDirectory& d = page.Directory;
    d.Compression = page.Kind == Reader::Lzw        ? 5
                    : page.Kind == Reader::PackBits ? 32773
                    : mh                            ? 2
                                                    : 1;
    if (page.Kind == Reader::Lzw && pick(3) == 0 && bits[0] >= 8) d.Predictor = 2;
    if (mh) d.PhotometricInterpretation = pick(2);
    const uint32_t rowBytes = unitRowBytes(d);
    // Now and then one strip holds every row although RowsPerStrip is
    // smaller: its rows are read on from block to block.
    const bool oneStrip = pick(5) == 0;
    const uint32_t strips = oneStrip ? 1 : uint32_t((height + rowsPerStrip - 1) / rowsPerStrip);
    for (uint32_t i = 0; i < strips; ++i) {
        const uint32_t rows =
            oneStrip ? uint32_t(height)
                     : std::min<uint32_t>(uint32_t(rowsPerStrip),
                                          uint32_t(height) - i * uint32_t(rowsPerStrip));
        page.File.add(
            mh ? randomMhBlock(uint32_t(width), rows, random)
               : randomCodedBlock(page.Kind, size_t(rowBytes) * rows, rowBytes, i + 1, random));
    }
    damageStripFile(&page.File, random);
    attachStrips(&d, &page.File);
    if (pick(6) == 0) d.FillOrder = 2;
    page.Depth = d.BitsPerPixel;
    if (d.BitsPerPixel == 2) page.Depth = 4;  // rows that grow: nothing is lent
    if (page.Kind == Reader::Uncompressed && pick(8) == 0) {
        page.Options.Clipped = true;
        const int32_t top = int32_t(pick(uint32_t(height)));
        page.Options.Rectangle = {0, top, width, top + 1 + int32_t(pick(uint32_t(height)))};
    }
    page.Options.BigEndian = pick(3) == 0;
    page.Options.ClampSigned = pick(8) == 0;
    if (pick(10) == 0 && bits.size() == 3) d.PhotometricInterpretation = 8;  // CIELab
    return page;
}

// Runs the page's reader into the store, lending rows or not.
int32_t readStrips(const StripPage& page, bool lending, LendingStore* store) {
    TiffDirectory d = page.Directory;
    d.DirFlags = lending ? d.DirFlags | DIR_ROW_TARGETS : d.DirFlags & ~DIR_ROW_TARGETS;
    OpenFile file(page.File.Data);
    const uint32_t rowBytes = unitRowBytes(d);
    const uintptr_t user = reinterpret_cast<uintptr_t>(store);
    const ReadOptions& o = page.Options;
    BitmapDescriptor* target = &store->Bitmap;
    return callStripReader(page.Kind, file.Handle, &d, target, storeLending, user, rowBytes, o);
}

std::string describe(const StripPage& page) {
    const TiffDirectory& d = page.Directory;
    return testing::PrintToString(int(page.Kind)) + " " + std::to_string(d.ImageWidth) + "x" +
           std::to_string(d.ImageLength) + " rows/strip " + std::to_string(d.RowsPerStrip) +
           " strips " + std::to_string(d.StripCount) + " bits " + std::to_string(d.BitsPerPixel) +
           " predictor " + std::to_string(d.Predictor) + " fill " + std::to_string(d.FillOrder) +
           " clip " + std::to_string(page.Options.Clipped);
}

// Every row of `store` is the row of `reference` and was handed over, or was
// not handed over and is still unwritten or cleared.
void expectDeliveredOrClear(const LendingStore& store, const Bytes& reference) {
    const Bytes pixels = store.pixels();
    const size_t line = store.Bitmap.BytesPerLine;
    for (size_t y = 0; y < store.Delivered.size(); ++y) {
        const auto row = pixels.begin() + ptrdiff_t(y * line);
        if (store.Delivered[y]) {
            ASSERT_TRUE(
                std::equal(row, row + ptrdiff_t(line), reference.begin() + ptrdiff_t(y * line)))
                << "row " << y;
        } else {
            const bool unwritten =
                std::all_of(row, row + ptrdiff_t(line), [](uint8_t b) { return b == UNWRITTEN; });
            const bool clear =
                std::all_of(row, row + ptrdiff_t(line), [](uint8_t b) { return !b; });
            ASSERT_TRUE(unwritten || clear) << "row " << y;
        }
    }
}

// Reads the page with and without lending, also with a callback that
// declines every lending and one that stops the load at a random row: the
// same results, rows handed over, row flags and pixels (rows not handed over
// after a failure unwritten or cleared). Returns whether rows were lent.
bool expectLendingChangesNothing(const StripPage& page, std::mt19937& random) {
    const TiffDirectory& d = page.Directory;
    LendingStore theirs(d.ImageWidth, d.ImageLength, page.Depth);
    LendingStore ours(d.ImageWidth, d.ImageLength, page.Depth);
    const int32_t expected = readStrips(page, false, &theirs);
    EXPECT_EQ(readStrips(page, true, &ours), expected);
    EXPECT_EQ(theirs.Lent, 0);
    EXPECT_FALSE(ours.OutOfOrder);
    EXPECT_EQ(ours.Bitmap.Flags, theirs.Bitmap.Flags);
    EXPECT_EQ(ours.Delivered, theirs.Delivered);
    const std::vector<Delivery> ourRows = ours.rowByRow(), theirRows = theirs.rowByRow();
    EXPECT_EQ(ourRows.size(), theirRows.size());
    for (size_t r = 0; r < ourRows.size(); ++r) {
        EXPECT_EQ(ourRows[r].FirstRow, theirRows[r].FirstRow);
        EXPECT_EQ(ourRows[r].Flags, theirRows[r].Flags) << "row " << r;
    }
    const Bytes theirPixels = theirs.pixels();
    if (expected == SUCCESS) {
        const Bytes ourPixels = ours.pixels();
        const auto diff = std::mismatch(ourPixels.begin(), ourPixels.end(), theirPixels.begin());
        EXPECT_TRUE(diff.first == ourPixels.end())
            << "first difference at byte " << (diff.first - ourPixels.begin()) << " of "
            << ourPixels.size() << " (row "
            << (diff.first - ourPixels.begin()) / ours.Bitmap.BytesPerLine << ")";
    } else {
        expectDeliveredOrClear(ours, theirPixels);
    }
    // A callback that declines every lending gets what it gets without.
    LendingStore declining(d.ImageWidth, d.ImageLength, page.Depth);
    declining.Decline = true;
    EXPECT_EQ(readStrips(page, true, &declining), expected);
    EXPECT_EQ(declining.pixels(), theirPixels);
    // A callback that stops the load at a row.
    LendingStore stopping(d.ImageWidth, d.ImageLength, page.Depth);
    stopping.StopAtRow = int32_t(random() % uint32_t(d.ImageLength));
    LendingStore stoppingPlain(d.ImageWidth, d.ImageLength, page.Depth);
    stoppingPlain.StopAtRow = stopping.StopAtRow;
    EXPECT_EQ(readStrips(page, true, &stopping), readStrips(page, false, &stoppingPlain));
    expectDeliveredOrClear(stopping, theirPixels);
    return ours.Lent > 0;
}

TEST(RowTargets, MatchRowsHandedOverOnRandomAndDamagedPages) {
    ASSERT_NE(getThreadState(), nullptr);
    std::mt19937 random(20261224);
    int32_t lentPages = 0;
    for (int i = 0; i < 600; ++i) {
        const StripPage page = randomStripPage(random);
        SCOPED_TRACE("page " + std::to_string(i) + ": " + describe(page));
        const TiffDirectory& d = page.Directory;
        // One-strip pages start their runs over every few rows, and take a
        // part of them now and then.
        const uint32_t rowBytes = unitRowBytes(d);
        const uint32_t run = random() % 3 ? rowBytes * (1 + uint32_t(random() % 6)) : 0;
        const StreamBlocks blocks(run + uint32_t(random() % (rowBytes + 1)),
                                  rowBytes * (1 + uint32_t(random() % 4)));
        lentPages += expectLendingChangesNothing(page, random);
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(lentPages, 200);
}

TEST(RowTargets, OneLzwStripReadOnAcrossBlocksConvertedInPlace) {
    // One strip of 24 rows under RowsPerStrip 5: the rows of each block are
    // lent and converted in place once the block is read (16-bit samples
    // swapped, signed ones clamped), while the strings of later blocks reach
    // back into the rows before, which repeat. Padded rows (width 70) are
    // not one after another in memory.
    ASSERT_NE(getThreadState(), nullptr);
    struct Case {
        int32_t Width, Bits;
        bool BigEndian, ClampSigned;
    };
    for (const Case& c : {Case{64, 16, true, false}, Case{64, 8, false, true},
                          Case{70, 8, false, true}, Case{64, 8, false, false}}) {
        SCOPED_TRACE(std::to_string(c.Width) + " " + std::to_string(c.Bits));
        StripPage page;
        page.Kind = Reader::Lzw;
        page.Directory = makeDirectory(c.Width, 24, {c.Bits}, 5);
        page.Directory.Compression = 5;
        const size_t rowBytes = unitRowBytes(page.Directory);
        const Bytes row = pattern(rowBytes * 3, 11);
        Bytes data;
        for (int32_t y = 0; y < 24; ++y) {
            data.insert(data.end(), row.begin() + long(y % 3) * 7,
                        row.begin() + long(y % 3) * 7 + long(rowBytes));
            for (size_t i = data.size() - rowBytes; i < data.size(); i += 5) data[i] |= 0x80;
        }
        page.File.add(lzwEncode(data));
        attachStrips(&page.Directory, &page.File);
        page.Depth = c.Bits;
        page.Options.BigEndian = c.BigEndian;
        page.Options.ClampSigned = c.ClampSigned;
        LendingStore theirs(c.Width, 24, c.Bits), ours(c.Width, 24, c.Bits);
        ASSERT_EQ(readStrips(page, false, &theirs), SUCCESS);
        ASSERT_EQ(readStrips(page, true, &ours), SUCCESS);
        EXPECT_EQ(ours.Lent, 5);  // one lending a block
        ASSERT_EQ(ours.pixels(), theirs.pixels());
    }
}

// One-strip pages whose lent rows go through runs (predictor, padded rows)
// under runs and takes of every size, or are decoded straight into the lent
// rows (neither), against the rows handed over without lending: strings that
// reach back across the start of a run, tables that fill and stay full, an
// end code in mid-stream after which decoding goes on, a flipped bit and
// data cut short.
TEST(RowTargets, OneLzwStripInRunsOfEverySize) {
    ASSERT_NE(getThreadState(), nullptr);
    struct Layout {
        int32_t Width;
        std::vector<int32_t> Bits;
        int32_t Predictor;
    };
    const Layout layouts[] = {{64, {8}, 2},       {70, {8}, 1},      {70, {8}, 2},
                              {33, {8, 8, 8}, 2}, {21, {16}, 2},     {40, {8, 8, 8, 8}, 2},
                              {64, {8}, 1},       {11, {8, 8, 8}, 1}};
    const int32_t height = 30;
    // Run and take in rows (0: the reader's own choice).
    const std::pair<uint32_t, uint32_t> blocks[] = {{1, 1}, {2, 1}, {3, 2},   {4, 4},
                                                    {5, 3}, {7, 9}, {30, 30}, {0, 0}};
    for (const Layout& layout : layouts) {
        TiffDirectory d = makeDirectory(layout.Width, height, layout.Bits, height);
        d.Compression = 5;
        d.Predictor = layout.Predictor;
        const size_t rowBytes = unitRowBytes(d);
        // Rows that repeat each other at an offset, with noise in between.
        Bytes data;
        const Bytes source = pattern(rowBytes * 4, 5);
        for (int32_t y = 0; y < height; ++y) {
            const auto from = source.begin() + long(y % 4) * 5;
            data.insert(data.end(), from, from + long(rowBytes));
            for (size_t i = data.size() - rowBytes; i < data.size(); i += 9) data[i] ^= uint8_t(y);
        }
        const size_t half = data.size() / 2;
        const Bytes front(data.begin(), data.begin() + long(half));
        const Bytes back(data.begin() + long(half), data.end());
        Bytes twoStreams = lzwEncode(front);
        const Bytes second = lzwEncode(back);
        twoStreams.insert(twoStreams.end(), second.begin(), second.end());
        Bytes flipped = lzwEncode(data);
        flipped[flipped.size() / 3] ^= 0x10;
        Bytes cut = lzwEncode(data);
        cut.resize(cut.size() / 2);
        const std::pair<const char*, Bytes> streams[] = {
            {"clears", lzwEncode(data)},
            {"never cleared", lzwEncode(data, LzwStyle{true, true, 0, 0, true, true})},
            {"two streams", twoStreams},
            {"flipped", flipped},
            {"cut", cut}};
        for (const auto& [name, stream] : streams) {
            for (int32_t rowsPerStrip : {height, 7}) {
                StripPage page;
                page.Kind = Reader::Lzw;
                page.Directory = d;
                page.Directory.RowsPerStrip = rowsPerStrip;
                page.File.add(stream);
                attachStrips(&page.Directory, &page.File);
                page.Depth = page.Directory.BitsPerPixel;
                LendingStore theirs(layout.Width, height, page.Depth);
                const int32_t expected = readStrips(page, false, &theirs);
                for (const auto& [run, take] : blocks) {
                    SCOPED_TRACE(describe(page) + " " + name + " run " + std::to_string(run) +
                                 " take " + std::to_string(take));
                    const StreamBlocks sizes(uint32_t(run * rowBytes), uint32_t(take * rowBytes));
                    LendingStore ours(layout.Width, height, page.Depth);
                    ASSERT_EQ(readStrips(page, true, &ours), expected);
                    EXPECT_GT(ours.Lent, 0);
                    EXPECT_EQ(ours.Delivered, theirs.Delivered);
                    ASSERT_EQ(ours.pixels(), theirs.pixels());
                }
            }
        }
    }
}

// A one-strip page of noise, read through several refills of the window:
// wherever a read fails or comes up short, lent rows taken from runs (with
// the predictor) or decoded straight into the bitmap (without) end the load
// as the rows handed over without lending do, with the same rows.
void expectLzwStripReadsFailAlike(int32_t predictor) {
    const int32_t width = 250, height = 200;
    StripPage page;
    page.Kind = Reader::Lzw;
    page.Directory = makeDirectory(width, height, {8, 8, 8}, height);
    page.Directory.Compression = 5;
    page.Directory.Predictor = predictor;
    std::mt19937 random(7);
    Bytes data(size_t(width) * 3 * size_t(height));
    for (uint8_t& b : data) b = uint8_t(random() % 8 ? random() : 0);
    page.File.add(lzwEncode(data));
    ASSERT_GT(page.File.Data.size(), 2 * LZW_BUFFER_START);
    attachStrips(&page.Directory, &page.File);
    page.Depth = 24;
    const uint32_t rowBytes = unitRowBytes(page.Directory);
    const StreamBlocks sizes(rowBytes * 13, rowBytes * 5);
    LendingStore theirs(width, height, page.Depth), ours(width, height, page.Depth);
    kernelTestReset();
    ASSERT_EQ(readStrips(page, true, &ours), SUCCESS);
    const int32_t reads = kernelTestOperationCount(KERNEL_FAULT_READ);
    kernelTestReset();
    ASSERT_GT(reads, 2);
    for (int32_t shortBy : {0, 1}) {
        for (int32_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE("read " + std::to_string(nth) + " short by " + std::to_string(shortBy));
            theirs.reset();
            ours.reset();
            kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
            const int32_t expected = readStrips(page, false, &theirs);
            kernelTestReset();
            kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
            ASSERT_EQ(readStrips(page, true, &ours), expected);
            kernelTestReset();
            // A refill that comes up short ends the strip's data there.
            if (shortBy == 0) {
                EXPECT_EQ(expected, ERROR_FILE_READ);
            }
            EXPECT_EQ(ours.Delivered, theirs.Delivered);
            expectDeliveredOrClear(ours, theirs.pixels());
        }
    }
}

TEST(RowTargets, OneLzwStripInRunsWhereReadsFail) {
    ASSERT_NE(getThreadState(), nullptr);
    for (int32_t predictor : {2, 1}) {
        SCOPED_TRACE("predictor " + std::to_string(predictor));
        expectLzwStripReadsFailAlike(predictor);
    }
}

// A PackBits page of many small strips whose bytes run past the read window
// one to three times, from a random start, so that window ends fall at every
// place of a row and of a run: each strip packed row by row from random,
// patterned or empty rows, some damaged (cut, running on into the next),
// some strips without an offset (decoding runs on) or swapped with the next.
StripPage largePackBitsPage(std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const std::vector<int32_t> depths[] = {{1}, {8}, {8, 8, 8}};
    const std::vector<int32_t>& bits = depths[pick(3)];
    const int32_t width = bits.size() == 3 ? 11 + int32_t(pick(700))
                          : bits[0] == 1   ? 8 + int32_t(pick(4000))
                                           : 1 + int32_t(pick(2000));
    const int32_t rowsPerStrip = 1 + int32_t(pick(12));
    StripPage page;
    page.Kind = Reader::PackBits;
    page.Directory = makeDirectory(width, 1, bits, rowsPerStrip);
    const uint32_t rowBytes = unitRowBytes(page.Directory);
    page.File.Data.resize(8 + pick(300));
    const size_t size = PACKBITS_READ_AHEAD * (1 + pick(3)) + pick(PACKBITS_READ_AHEAD);
    uint32_t strips = 0;
    while (page.File.Data.size() < size) {
        page.File.add(randomCodedBlock(Reader::PackBits, size_t(rowBytes) * uint32_t(rowsPerStrip),
                                       rowBytes, ++strips, random));
    }
    for (uint32_t i = 0; i + 1 < strips; ++i) {
        if (pick(40) == 0) page.File.Offsets[i] = 0;
        if (pick(40) == 0) {
            std::swap(page.File.Offsets[i], page.File.Offsets[i + 1]);
            std::swap(page.File.Counts[i], page.File.Counts[i + 1]);
        }
    }
    damageStripFile(&page.File, random);
    page.Directory = makeDirectory(width, int32_t(strips) * rowsPerStrip, bits, rowsPerStrip);
    TiffDirectory& d = page.Directory;
    d.Compression = 32773;
    attachStrips(&d, &page.File);
    if (pick(6) == 0) d.FillOrder = 2;
    page.Depth = d.BitsPerPixel;
    return page;
}

// Two strips are decoded at a time where both lie in the window; the rows
// handed over are those of strips decoded one after another (what the page
// gives without lending), also where reads fail or come up short.
TEST(RowTargets, PackBitsStripsPastTheWindowMatchRowsHandedOver) {
    ASSERT_NE(getThreadState(), nullptr);
    std::mt19937 random(20261223);
    for (int i = 0; i < 40; ++i) {
        const StripPage page = largePackBitsPage(random);
        SCOPED_TRACE("page " + std::to_string(i) + ": " + describe(page));
        EXPECT_TRUE(expectLendingChangesNothing(page, random));
        if (testing::Test::HasFailure()) return;
        if (i % 4 != 0) continue;
        const TiffDirectory& d = page.Directory;
        LendingStore theirs(d.ImageWidth, d.ImageLength, page.Depth);
        LendingStore ours(d.ImageWidth, d.ImageLength, page.Depth);
        // Each read of the page failing or coming up short in turn.
        kernelTestReset();
        readStrips(page, false, &theirs);
        const int32_t reads = kernelTestOperationCount(KERNEL_FAULT_READ);
        for (int32_t nth = 1; nth <= reads; ++nth) {
            for (int32_t shortBy : {0, 1, 700}) {
                SCOPED_TRACE("read " + std::to_string(nth) + " short by " +
                             std::to_string(shortBy));
                theirs.reset();
                ours.reset();
                kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
                const int32_t plain = readStrips(page, false, &theirs);
                kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
                ASSERT_EQ(readStrips(page, true, &ours), plain);
                EXPECT_EQ(ours.Delivered, theirs.Delivered);
                expectDeliveredOrClear(ours, theirs.pixels());
            }
        }
        kernelTestReset();
    }
}

// Strips of a few rows in which every header starts at every place of a
// row, decoded two at a time, give the rows of strips decoded one after
// another.
TEST(RowTargets, PackBitsStripsWithEveryHeaderAtEveryPlaceMatchRowsHandedOver) {
    ASSERT_NE(getThreadState(), nullptr);
    std::mt19937 random(5);
    for (int32_t width : {40, 200}) {
        SCOPED_TRACE("rows of " + std::to_string(width));
        const std::vector<Bytes> rows = rowsWithEveryHeader(uint32_t(width), random);
        const int32_t rowsPerStrip = 3;
        StripPage page;
        page.Kind = Reader::PackBits;
        page.File.Data.resize(8);
        for (size_t r = 0; r < rows.size(); r += rowsPerStrip) {
            Bytes strip;
            for (size_t i = r; i < std::min(rows.size(), r + rowsPerStrip); ++i)
                strip.insert(strip.end(), rows[i].begin(), rows[i].end());
            page.File.add(strip);
        }
        page.Directory = makeDirectory(width, int32_t(rows.size()), {8}, rowsPerStrip);
        page.Directory.Compression = 32773;
        attachStrips(&page.Directory, &page.File);
        page.Depth = 8;
        EXPECT_TRUE(expectLendingChangesNothing(page, random));
    }
}

// Pages of each reader whose rows are lent: stored rows as long as bitmap
// rows and padded ones, several strips and one.
std::vector<StripPage> lendingPages() {
    std::vector<StripPage> pages;
    for (Reader kind : {Reader::Uncompressed, Reader::PackBits, Reader::Lzw}) {
        for (int32_t width : {64, 70}) {
            for (int32_t rowsPerStrip : {5, 24}) {
                for (int32_t predictor : {1, 2}) {
                    if (predictor == 2 && kind != Reader::Lzw) continue;
                    StripPage page;
                    page.Kind = kind;
                    page.Directory = makeDirectory(width, 24, {8}, rowsPerStrip);
                    TiffDirectory& d = page.Directory;
                    d.Compression = kind == Reader::Lzw ? 5 : kind == Reader::PackBits ? 32773 : 1;
                    d.Predictor = predictor;
                    for (int32_t s = 0; s < 24 / rowsPerStrip + (24 % rowsPerStrip != 0); ++s) {
                        const int32_t rows = std::min(rowsPerStrip, 24 - s * rowsPerStrip);
                        Bytes strip = pattern(size_t(width) * size_t(rows), uint32_t(s + 7));
                        if (kind == Reader::Lzw) strip = lzwEncode(strip);
                        if (kind == Reader::PackBits) strip = packBitsRows(strip, size_t(width));
                        page.File.add(strip);
                    }
                    attachStrips(&d, &page.File);
                    page.Depth = 8;
                    pages.push_back(std::move(page));
                }
            }
        }
    }
    // Bilevel modified Huffman rows of 8 bytes and of 9 (whose last word
    // reaches past the 12 bytes of a bitmap row), in strips and streamed.
    std::mt19937 random(7);
    for (int32_t width : {64, 70}) {
        for (int32_t rowsPerStrip : {5, 24}) {
            StripPage page;
            page.Kind = Reader::ModifiedHuffman;
            page.Directory = makeDirectory(width, 24, {1}, rowsPerStrip);
            page.Directory.Compression = 2;
            page.Directory.PhotometricInterpretation = 0;
            for (int32_t s = 0; s < 24 / rowsPerStrip + (24 % rowsPerStrip != 0); ++s) {
                const int32_t rows = std::min(rowsPerStrip, 24 - s * rowsPerStrip);
                page.File.add(mhRows(uint32_t(width), uint32_t(rows), random));
            }
            attachStrips(&page.Directory, &page.File);
            page.Depth = 1;
            pages.push_back(std::move(page));
        }
    }
    return pages;
}

// Failed and short reads end the load with a read failure; rows handed over
// before are the page's, the others never written or cleared.
TEST(RowTargets, FailedReadsLeaveNoPartOfALentRow) {
    ASSERT_NE(getThreadState(), nullptr);
    for (const StripPage& page : lendingPages()) {
        SCOPED_TRACE(describe(page));
        const TiffDirectory& d = page.Directory;
        LendingStore whole(d.ImageWidth, d.ImageLength, page.Depth);
        ASSERT_EQ(readStrips(page, true, &whole), SUCCESS);
        ASSERT_GT(whole.Lent, 0);
        const Bytes reference = whole.pixels();
        LendingStore store(d.ImageWidth, d.ImageLength, page.Depth);
        auto operation = [&]() {
            store.reset();
            return readStrips(page, true, &store);
        };
        for (int32_t shortBy : {0, 1}) {
            faults::How how;
            how.ShortBy = shortBy;
            faults::failEachInTurn(
                KERNEL_FAULT_READ, operation,
                [&](int32_t nth, int32_t result) {
                    EXPECT_EQ(result, ERROR_FILE_READ) << "read " << nth;
                    expectDeliveredOrClear(store, reference);
                },
                how);
        }
        // The LZW reader takes a smaller window where a large one cannot be had.
        faults::failEachInTurn(KERNEL_FAULT_ALLOC, operation, [&](int32_t nth, int32_t result) {
            EXPECT_TRUE(result == ERROR_NO_MEMORY || result == SUCCESS) << "allocation " << nth;
            expectDeliveredOrClear(store, reference);
        });
    }
}

}  // namespace
}  // namespace decodetest
