// Tiles handed over a tile at a time (ROW_SPAN) against the plain way of
// assembling a whole row of tiles first: on random and damaged tiled pages of
// every reader that walks tiles, both give the same bitmap and result.
#include <random>

#include "decode_fixture.h"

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
    int32_t StopAt = 0;
};

int32_t countRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    auto* counter = reinterpret_cast<SpanCounter*>(userValue);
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
// over as spans or as whole rows of tiles.
int32_t readTiles(const TiledPage& page, bool spans, BitmapDescriptor* target,
                  SpanCounter* counter) {
    TiffDirectory d = page.Directory;
    d.DirFlags = spans ? d.DirFlags | DIR_TILE_SPANS : d.DirFlags & ~DIR_TILE_SPANS;
    OpenFile file(page.File.Data);
    const uint32_t rowBytes = storedRowBytes(d);
    const uintptr_t user = reinterpret_cast<uintptr_t>(counter);
    const ReadOptions& o = page.Options;
    return callStripReader(page.Kind, file.Handle, &d, target, countRows, user, rowBytes, o);
}

TEST(TileSpans, MatchWholeRowsOfTilesOnRandomAndDamagedPages) {
    ASSERT_NE(getThreadState(), nullptr);
    std::mt19937 random(20261223);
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

}  // namespace
}  // namespace decodetest
