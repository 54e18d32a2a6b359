// Tiles handed over a tile at a time (ROW_SPAN) against the plain way of
// assembling a whole row of tiles first: on random and damaged tiled pages of
// every reader that walks tiles, both give the same bitmap and result.
#include <random>

#include "decode_fixture.h"
#include "tiffilter/kernel_test.h"

namespace decodetest {
namespace {

struct KernelBitmap {
    BitmapDescriptor Bitmap;
    KernelBitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
        std::memset(&Bitmap, 0, sizeof Bitmap);
        kernelInitBitmap(&Bitmap, width, height, bitsPerPixel);
        EXPECT_EQ(kernelAllocBitmap(&Bitmap, 1), SUCCESS);
        kernelAccessBitmap(&Bitmap);
    }
    ~KernelBitmap() {
        kernelReleaseBitmap(&Bitmap);
        kernelFreeBitmap(&Bitmap);
    }
    // Every byte set to `value`.
    void fill(uint8_t value) {
        const Bytes bytes(size_t(Bitmap.BytesPerLine) * size_t(Bitmap.Height), value);
        if (!bytes.empty()) kernelPutRows(&Bitmap, bytes.data(), 0, uint32_t(bytes.size()));
    }
    Bytes pixels() const {
        Bytes out(size_t(Bitmap.BytesPerLine) * size_t(Bitmap.Height));
        if (!out.empty()) {
            EXPECT_EQ(kernelGetRows(&Bitmap, out.data(), 0, uint32_t(out.size())), SUCCESS);
        }
        return out;
    }
};

// Counts the calls of each kind on their way to collectRows; answers 0 on
// call StopAt (when not 0).
struct SpanCounter {
    int32_t Spans = 0;
    int32_t Plain = 0;
    int32_t Lent = 0;  // rows of tiles lent (ROW_TARGET), not counted as calls
    int32_t StopAt = 0;
};

int32_t countRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    auto* counter = reinterpret_cast<SpanCounter*>(userValue);
    if (flags & ROW_TARGET) {
        ++counter->Lent;
        return collectRows(contextValue, bitmap, rows, flags, firstRow, rowCount, userValue);
    }
    ++(flags & ROW_SPAN ? counter->Spans : counter->Plain);
    if (counter->StopAt && counter->Spans + counter->Plain == counter->StopAt) return 0;
    return collectRows(contextValue, bitmap, rows, flags, firstRow, rowCount, userValue);
}

struct TiledPage {
    Reader Kind;
    StripFile File;
    TiffDirectory Directory;
    ReadOptions Options;
    int32_t Depth;  // of the bitmap
};

uint32_t storedRowBytes(const TiffDirectory& d) {
    if (d.PhotometricInterpretation != 6) return unitRowBytes(d);
    const uint32_t h = uint32_t(d.YCbCrSubsamplingH), v = uint32_t(d.YCbCrSubsamplingV);
    return (uint32_t(d.StripWidth) + h - 1) / h * (h * v + 2);
}

// A random tiled page: reader, depth (or YCbCr), tile and page sizes, and
// damage to its tiles, its tile list and its file.
TiledPage randomTiledPage(std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const std::vector<int32_t> depths[] = {{1}, {4}, {8}, {16}, {8, 8, 8}, {8, 8, 8, 8}};
    TiledPage page;
    page.Kind = std::vector<Reader>{Reader::Uncompressed, Reader::PackBits, Reader::Lzw}[pick(3)];
    const bool ycc = page.Kind != Reader::PackBits && pick(5) == 0;
    const std::vector<int32_t>& bits = ycc ? depths[4] : depths[pick(6)];
    const int32_t tileWidth = 16 * (1 + int32_t(pick(4)));
    const int32_t tileLength = 1 + int32_t(pick(20));
    const int32_t width = tileWidth + 1 + int32_t(pick(300));
    const int32_t height = 1 + int32_t(pick(70));
    page.Directory = makeDirectory(width, height, bits, tileLength);
    TiffDirectory& d = page.Directory;
    d.StripWidth = tileWidth;
    d.Compression = page.Kind == Reader::Lzw ? 5 : page.Kind == Reader::PackBits ? 32773 : 1;
    if (ycc) {
        makeYcc(&d);
        d.YCbCrSubsamplingH = int32_t(1u << pick(3));
        d.YCbCrSubsamplingV = int32_t(1u << pick(2));
        if (tileLength % d.YCbCrSubsamplingV) d.RowsPerStrip = tileLength * d.YCbCrSubsamplingV;
    }
    if (page.Kind == Reader::Lzw && pick(3) == 0 && !ycc && bits[0] >= 8) d.Predictor = 2;
    const uint32_t rowBytes = storedRowBytes(d);
    const uint32_t units = uint32_t(d.RowsPerStrip) / uint32_t(ycc ? d.YCbCrSubsamplingV : 1);
    const uint32_t tiles = uint32_t((height + d.RowsPerStrip - 1) / d.RowsPerStrip) *
                           uint32_t((width + tileWidth - 1) / tileWidth);
    for (uint32_t i = 0; i < tiles; ++i) {
        page.File.add(
            randomCodedBlock(page.Kind, size_t(rowBytes) * units, rowBytes, i + 1, random));
    }
    damageStripFile(&page.File, random);
    attachStrips(&d, &page.File);
    if (pick(6) == 0) d.FillOrder = 2;
    page.Depth = d.BitsPerPixel == 16 ? 8 : d.BitsPerPixel;
    if (page.Kind == Reader::Uncompressed && pick(4) == 0) {
        page.Options.Clipped = true;
        const int32_t top = int32_t(pick(uint32_t(height)));
        page.Options.Rectangle = {0, top, width, top + 1 + int32_t(pick(uint32_t(height)))};
    }
    page.Options.BigEndian = pick(3) == 0;
    return page;
}

// Runs the page's reader into `target` through countRows, with tiles handed
// over as spans or as whole rows of tiles, and with bitmap rows lent or not.
int32_t readTiles(const TiledPage& page, bool spans, BitmapDescriptor* target, SpanCounter* counter,
                  bool lending = false) {
    TiffDirectory d = page.Directory;
    d.DirFlags = spans ? d.DirFlags | DIR_TILE_SPANS : d.DirFlags & ~DIR_TILE_SPANS;
    d.DirFlags = lending ? d.DirFlags | DIR_ROW_TARGETS : d.DirFlags & ~DIR_ROW_TARGETS;
    OpenFile file(page.File.Data);
    const uint32_t rowBytes = storedRowBytes(d);
    const uintptr_t user = reinterpret_cast<uintptr_t>(counter);
    const ReadOptions& o = page.Options;
    return callStripReader(page.Kind, file.Handle, &d, target, countRows, user, rowBytes, o);
}

TEST(TileSpans, MatchWholeRowsOfTilesOnRandomAndDamagedPages) {
    ASSERT_NE(getThreadState(), nullptr);
    std::mt19937 random(20261223);
    int32_t lentTiles = 0;
    for (int i = 0; i < 500; ++i) {
        const TiledPage page = randomTiledPage(random);
        const TiffDirectory& d = page.Directory;
        SCOPED_TRACE(testing::Message()
                     << "page " << i << ": reader " << int(page.Kind) << " " << d.ImageWidth << "x"
                     << d.ImageLength << " tiles " << d.StripWidth << "x" << d.RowsPerStrip
                     << " bits " << d.BitsPerPixel << " photometric " << d.PhotometricInterpretation
                     << " clip " << page.Options.Clipped);
        KernelBitmap theirs(d.ImageWidth, d.ImageLength, page.Depth);
        KernelBitmap ours(d.ImageWidth, d.ImageLength, page.Depth);
        SpanCounter theirCalls, ourCalls;
        const int32_t expected = readTiles(page, false, &theirs.Bitmap, &theirCalls);
        ASSERT_EQ(readTiles(page, true, &ours.Bitmap, &ourCalls), expected);
        EXPECT_EQ(theirCalls.Spans, 0);
        EXPECT_EQ(ourCalls.Plain, 0);
        EXPECT_EQ(ours.Bitmap.Flags, theirs.Bitmap.Flags);
        const Bytes ourPixels = ours.pixels(), theirPixels = theirs.pixels();
        // Rows of tiles written into lent rows (LZW pages whose rows need no
        // conversion) give what spans give.
        // Every byte of a lent row is written, what no tile covers cleared.
        KernelBitmap lent(d.ImageWidth, d.ImageLength, page.Depth);
        lent.fill(0xA5);
        SpanCounter lentCalls;
        ASSERT_EQ(readTiles(page, true, &lent.Bitmap, &lentCalls, true), expected);
        lentTiles += lentCalls.Lent > 0;
        EXPECT_EQ(lent.Bitmap.Flags, theirs.Bitmap.Flags);
        if (expected == SUCCESS && lentCalls.Lent > 0) {
            ASSERT_EQ(lent.pixels(), ourPixels);
        }
        const size_t line = ours.Bitmap.BytesPerLine;
        for (int32_t y = 0; y < d.ImageLength; ++y) {
            const auto row = ourPixels.begin() + ptrdiff_t(y * line);
            // Rows a clip leaves out (whole unit rows of YCbCr) stay clear, as
            // with strips; whole rows of tiles hand on there what the buffer
            // held from the tiles above.
            const ClipRectangle& clip = page.Options.Rectangle;
            const int32_t v = d.PhotometricInterpretation == 6 ? d.YCbCrSubsamplingV : 1;
            const int32_t unit = y - y % v;
            if (page.Options.Clipped && (unit + v - 1 < clip.Top || unit >= clip.Bottom)) {
                EXPECT_TRUE(std::all_of(row, row + ptrdiff_t(line), [](uint8_t b) { return !b; }))
                    << "row " << y;
                continue;
            }
            ASSERT_TRUE(
                std::equal(row, row + ptrdiff_t(line), theirPixels.begin() + ptrdiff_t(y * line)))
                << "row " << y;
        }
    }
    EXPECT_GT(lentTiles, 50);
}

TEST(TileSpans, ACallbackStopsTheLoadAtASpan) {
    StripFile file;
    for (int t = 0; t < 6; ++t) file.add(lzwEncode(pattern(32 * 8, uint32_t(t))));
    TiffDirectory d = makeDirectory(80, 16, {8}, 8);
    d.Compression = 5;
    d.StripWidth = 32;
    attachStrips(&d, &file);
    TiledPage page{Reader::Lzw, file, d, {}, 8};
    page.Directory.StripOffsets = page.File.Offsets.data();
    page.Directory.StripByteCounts = page.File.Counts.data();
    KernelBitmap whole(80, 16, 8);
    SpanCounter all;
    ASSERT_EQ(readTiles(page, true, &whole.Bitmap, &all), SUCCESS);
    EXPECT_EQ(all.Spans, 3 * 2);  // a decoded tile goes over in one call
    // So does a tile whose predictor is undone.
    page.Directory.Predictor = 2;
    SpanCounter predicted;
    ASSERT_EQ(readTiles(page, true, &whole.Bitmap, &predicted), SUCCESS);
    EXPECT_EQ(predicted.Spans, 3 * 2);
    page.Directory.Predictor = 1;
    KernelBitmap cut(80, 16, 8);
    SpanCounter stopping;
    stopping.StopAt = 4;
    EXPECT_EQ(readTiles(page, true, &cut.Bitmap, &stopping), 0);
    EXPECT_EQ(stopping.Spans, 4);
}

// Rows of tiles written into lent rows against whole rows of tiles handed
// over, on a predicted RGB page whose last tile column and row stick out:
// wherever a read fails or comes up short, both end with the same result
// and the same bitmap (a row of tiles not complete is never handed over).
TEST(TileSpans, LentRowsOfTilesWhereReadsFail) {
    ASSERT_NE(getThreadState(), nullptr);
    const int32_t width = 90, height = 50, tile = 32;
    TiledPage page;
    page.Kind = Reader::Lzw;
    page.Directory = makeDirectory(width, height, {8, 8, 8}, tile);
    page.Directory.StripWidth = tile;
    page.Directory.Compression = 5;
    page.Directory.Predictor = 2;
    for (int t = 0; t < 2 * 3; ++t) page.File.add(lzwEncode(pattern(tile * 3 * tile, uint32_t(t))));
    attachStrips(&page.Directory, &page.File);
    page.Depth = 24;
    {
        KernelBitmap theirs(width, height, 24), ours(width, height, 24);
        SpanCounter theirCalls, ourCalls;
        ASSERT_EQ(readTiles(page, false, &theirs.Bitmap, &theirCalls), SUCCESS);
        ASSERT_EQ(readTiles(page, true, &ours.Bitmap, &ourCalls, true), SUCCESS);
        EXPECT_EQ(ourCalls.Lent, 2);
        EXPECT_EQ(ours.pixels(), theirs.pixels());
    }
    // A callback that stops at a row of tiles stops the load there (the
    // lent rows it was handed stay written).
    for (int32_t stopAt : {1, 2}) {
        KernelBitmap bitmap(width, height, 24);
        SpanCounter stopping;
        stopping.StopAt = stopAt;
        EXPECT_EQ(readTiles(page, true, &bitmap.Bitmap, &stopping, true), 0);
        EXPECT_EQ(stopping.Lent, stopAt);
    }
    kernelTestReset();
    {
        KernelBitmap ours(width, height, 24);
        SpanCounter calls;
        ASSERT_EQ(readTiles(page, true, &ours.Bitmap, &calls, true), SUCCESS);
    }
    const int32_t reads = kernelTestOperationCount(KERNEL_FAULT_READ);
    ASSERT_GE(reads, 6);
    for (int32_t shortBy : {0, 1}) {
        for (int32_t nth = 1; nth <= reads; ++nth) {
            SCOPED_TRACE("read " + std::to_string(nth) + " short by " + std::to_string(shortBy));
            KernelBitmap theirs(width, height, 24), ours(width, height, 24);
            SpanCounter theirCalls, ourCalls;
            kernelTestReset();
            kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
            const int32_t expected = readTiles(page, false, &theirs.Bitmap, &theirCalls);
            kernelTestReset();
            kernelTestFailNth(KERNEL_FAULT_READ, nth, shortBy);
            EXPECT_EQ(readTiles(page, true, &ours.Bitmap, &ourCalls, true), expected);
            kernelTestReset();
            EXPECT_EQ(ours.pixels(), theirs.pixels());
        }
    }
}

}  // namespace
}  // namespace decodetest
