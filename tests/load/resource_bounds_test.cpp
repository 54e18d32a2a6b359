// What fltLoad allocates and walks for small files that declare large pages:
// tile grids and strip tables bounded by the page, and a turned page held
// once. The kernel's high-water mark of live bytes measures each load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../support/fault_sweep.h"
#include "load_fixtures.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tiffilter/kernel_test.h"

namespace {

using loadtest::Bytes;
using loadtest::TempFile;
using namespace tiffbuild;

constexpr int64_t KIB = 1 << 10;
constexpr int64_t MIB = 1 << 20;

// Rows as delivered, kept only when `Keep` is set; every call is counted.
struct Rows {
    bool Keep = false;
    int64_t Delivered = 0;
    std::vector<Bytes> Kept;
};

int32_t takeRows(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t, int32_t firstRow,
                 int32_t rowCount, uintptr_t user) {
    Rows* r = reinterpret_cast<Rows*>(user);
    r->Delivered += rowCount;
    for (int32_t k = 0; r->Keep && k < rowCount; ++k) {
        const size_t at = size_t(firstRow) + size_t(k);
        if (r->Kept.size() <= at) r->Kept.resize(at + 1);
        const uint8_t* row = rows + size_t(k) * bitmap->BytesPerLine;
        r->Kept[at].assign(row, row + bitmap->BytesPerLine);
    }
    return 1;
}

struct Measured {
    int32_t Result = 0;
    int64_t Peak = 0;  // bytes beyond those live before the load
};

// Loads page 1 into rows of the given shape and measures the kernel's peak.
Measured load(const std::string& path, int32_t width, int32_t height, int32_t bits, Rows* rows) {
    BitmapDescriptor bitmap;
    kernelInitBitmap(&bitmap, width, height, bits);
    LoadRequest request = {};
    request.FileName = path.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = takeRows;
    request.UserValue = reinterpret_cast<uintptr_t>(rows);
    request.Options.PageNumber = 1;
    const int64_t before = kernelTestLiveBytes();
    kernelTestRestartPeakBytes();
    Measured m;
    m.Result = fltLoad(&request);
    m.Peak = kernelTestPeakBytes() - before;
    if (bitmap.Palette) kernelFreePalette(bitmap.Palette);
    return m;
}

// An 8-bit grey page of `width` x `height` without strip entries.
Page greyPage(uint32_t width, uint32_t height, uint16_t compression) {
    Page page;
    page.add(longEntry(256, {width}));
    page.add(longEntry(257, {height}));
    page.add(shortEntry(258, {8}));
    page.add(shortEntry(259, {compression}));
    page.add(shortEntry(262, {1}));
    return page;
}

std::string writeFile(const Page& page, size_t trailerBytes) {
    TiffFile file;
    file.Pages.push_back(page);
    file.Trailer.assign(trailerBytes, 0);
    return writeTemp(file, nullptr, "bounds");
}

// Tiles far wider than the page would size the row buffers by the tile (2 GB
// for 2 x 10^9 pixels) and walk it on every page row: refused as a layout
// that makes no sense, before anything is sized from it. Tiles somewhat
// larger than a small page, as writers make them, still load.
TEST(ResourceBounds, TileGridsAreBoundedByThePage) {
    struct Case {
        const char* Name;
        uint32_t Width, Height, TileWidth, TileLength;
    };
    const Case hostile[] = {
        {"16 x 1, tiles 2e9 wide", 16, 1, 2000000000u, 1},
        {"16 x 1000000, tiles 2e9 wide", 16, 1000000, 2000000000u, 1},
        {"64 x 4096, tiles 2^20 wide", 64, 4096, 1u << 20, 16},
    };
    for (const Case& c : hostile) {
        SCOPED_TRACE(c.Name);
        Page page = greyPage(c.Width, c.Height, 5);
        page.Tiled = true;
        page.add(longEntry(322, {c.TileWidth}));
        page.add(longEntry(323, {c.TileLength}));
        page.Strips.push_back({0x80, 0x00, 0x40, 0x20, 0x10});
        // A file large enough to back the bytes the tiles declare.
        const std::string path = writeFile(page, 600 * KIB);
        Rows rows;
        const Measured m = load(path, int32_t(c.Width), int32_t(c.Height), 8, &rows);
        EXPECT_EQ(m.Result, ERROR_FILE_FORMAT);
        EXPECT_LT(m.Peak, 1 * MIB);
    }

    // A 10 x 3 page in one 256 x 16 tile, uncompressed.
    Page page = greyPage(10, 3, 1);
    page.Tiled = true;
    page.add(longEntry(322, {256}));
    page.add(longEntry(323, {16}));
    Bytes tile(256 * 16, 0xEE);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 10; ++x) tile[y * 256 + x] = uint8_t(y * 10 + x);
    page.Strips.push_back(tile);
    const std::string path = writeFile(page, 0);
    Rows rows;
    rows.Keep = true;
    ASSERT_EQ(load(path, 10, 3, 8, &rows).Result, SUCCESS);
    ASSERT_EQ(rows.Kept.size(), 3u);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 10; ++x) EXPECT_EQ(rows.Kept[y][x], y * 10 + x) << x << "," << y;
}

// A tall page of one-row strips whose table holds two entries: nothing pads
// the strip arrays to one entry per row (2 x 16 MB here); the rows without a
// strip arrive as zeros.
TEST(ResourceBounds, StripArraysAreNotPaddedToThePageRows) {
    constexpr uint32_t HEIGHT = 4000000;
    Page page = greyPage(1, HEIGHT, 32773);
    page.add(longEntry(278, {1}));
    page.Strips = {{0x00, 0x11}, {0x00, 0x22}};
    const std::string path = writeFile(page, 64 * KIB);
    Rows rows;
    const Measured m = load(path, 1, int32_t(HEIGHT), 8, &rows);
    ASSERT_EQ(m.Result, SUCCESS);
    EXPECT_EQ(rows.Delivered, int64_t(HEIGHT));
    EXPECT_LT(m.Peak, 1 * MIB);
}

// Orientation 6 turns the page a quarter: the stored page is held once and
// each turned row is read from its columns, with no turned copy beside it.
TEST(ResourceBounds, ATurnedPageIsHeldOnce) {
    constexpr uint32_t WIDTH = 1500, HEIGHT = 1000;
    Page page = greyPage(WIDTH, HEIGHT, 1);
    page.add(shortEntry(274, {6}));
    page.add(longEntry(278, {64}));
    Bytes pixels(size_t(WIDTH) * HEIGHT);
    for (uint32_t y = 0; y < HEIGHT; ++y)
        for (uint32_t x = 0; x < WIDTH; ++x)
            pixels[size_t(y) * WIDTH + x] = uint8_t(x * 7 + y * 13);
    for (uint32_t y = 0; y < HEIGHT; y += 64) {
        const size_t end = std::min<size_t>(size_t(y + 64) * WIDTH, pixels.size());
        page.Strips.emplace_back(pixels.begin() + size_t(y) * WIDTH, pixels.begin() + end);
    }
    const std::string path = writeFile(page, 0);
    Rows rows;
    rows.Keep = true;
    const Measured m = load(path, int32_t(HEIGHT), int32_t(WIDTH), 8, &rows);
    ASSERT_EQ(m.Result, SUCCESS);
    const int64_t stored = int64_t(WIDTH) * HEIGHT;
    EXPECT_LT(m.Peak, stored + 512 * KIB);
    // Turned clockwise: shown pixel (x, y) is stored pixel (y, height - 1 - x).
    ASSERT_EQ(rows.Kept.size(), size_t(WIDTH));
    for (uint32_t y = 0; y < WIDTH; y += 7)
        for (uint32_t x = 0; x < HEIGHT; x += 3)
            ASSERT_EQ(rows.Kept[y][x], uint8_t(y * 7 + (HEIGHT - 1 - x) * 13)) << x << "," << y;
}

struct PlaneKind {
    const char* Name;
    uint16_t Samples, Bits, Photometric;
    int32_t Depth;  // delivered
    bool Alpha;
};

// One page of `kind` stored pixel-interleaved (one strip) or as planes (one
// strip a plane); sample s of pixel (x, y) is a pattern of its own.
Page planarOrContiguous(const PlaneKind& kind, uint32_t width, uint32_t height, bool planar) {
    Page page;
    page.add(longEntry(256, {width}));
    page.add(longEntry(257, {height}));
    page.add(shortEntry(258, std::vector<uint64_t>(kind.Samples, kind.Bits)));
    page.add(shortEntry(262, {kind.Photometric}));
    page.add(shortEntry(277, {kind.Samples}));
    page.add(longEntry(278, {height}));
    if (kind.Alpha) page.add(shortEntry(338, {2}));
    page.add(shortEntry(284, {planar ? 2u : 1u}));
    const uint32_t top = (1u << kind.Bits) - 1;
    auto sample = [&](uint32_t x, uint32_t y, uint32_t s) {
        return (x * 5 + y * 11 + s * 37 + x * y) % (top + 1);
    };
    auto pack = [&](Bytes& row, uint64_t index, uint32_t value) {
        for (uint32_t b = 0; b < kind.Bits; ++b) {
            const uint64_t bit = index * kind.Bits + b;
            if ((value >> (kind.Bits - 1 - b)) & 1) row[bit / 8] |= uint8_t(0x80 >> (bit % 8));
        }
    };
    if (planar) {
        for (uint32_t s = 0; s < kind.Samples; ++s) {
            Bytes plane;
            for (uint32_t y = 0; y < height; ++y) {
                Bytes row((size_t(width) * kind.Bits + 7) / 8, 0);
                for (uint32_t x = 0; x < width; ++x) pack(row, x, sample(x, y, s));
                plane.insert(plane.end(), row.begin(), row.end());
            }
            page.Strips.push_back(plane);
        }
    } else {
        Bytes strip;
        for (uint32_t y = 0; y < height; ++y) {
            Bytes row((size_t(width) * kind.Samples * kind.Bits + 7) / 8, 0);
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t s = 0; s < kind.Samples; ++s)
                    pack(row, uint64_t(x) * kind.Samples + s, sample(x, y, s));
            strip.insert(strip.end(), row.begin(), row.end());
        }
        page.Strips.push_back(strip);
    }
    return page;
}

// A separate-plane page that must be turned is held as its planes alone and
// merged row by row as it is turned: it arrives as the same page stored
// pixel-interleaved does, in every orientation.
TEST(ResourceBounds, ATurnedPlanarPageIsHeldAsItsPlanes) {
    const PlaneKind kinds[] = {
        {"RGB 8", 3, 8, 2, 24, false},  {"RGBA 8", 4, 8, 2, 32, true},
        {"CMYK 8", 4, 8, 5, 24, false}, {"RGB 4", 3, 4, 2, 24, false},
        {"RGB 1", 3, 1, 2, 24, false},
    };
    constexpr uint32_t WIDTH = 13, HEIGHT = 6;
    for (const PlaneKind& kind : kinds) {
        for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(testing::Message() << kind.Name << ", orientation " << orientation);
            const bool turned = orientation >= 5;
            const int32_t width = int32_t(turned ? HEIGHT : WIDTH);
            const int32_t height = int32_t(turned ? WIDTH : HEIGHT);
            Rows loaded[2];
            for (bool planar : {false, true}) {
                Page page = planarOrContiguous(kind, WIDTH, HEIGHT, planar);
                page.add(shortEntry(274, {orientation}));
                loaded[planar].Keep = true;
                ASSERT_EQ(
                    load(writeFile(page, 0), width, height, kind.Depth, &loaded[planar]).Result,
                    SUCCESS);
            }
            // The pixels, not the padding at the end of each row.
            for (Rows& rows : loaded)
                for (Bytes& row : rows.Kept) row.resize((size_t(width) * kind.Depth + 7) / 8);
            EXPECT_EQ(loaded[1].Kept, loaded[0].Kept);
        }
    }

    // Every allocation of a turned planar load failing in turn: a clean
    // ERROR_NO_MEMORY, nothing left behind.
    Page small = planarOrContiguous(kinds[1], WIDTH, HEIGHT, true);
    small.add(shortEntry(274, {8}));
    const std::string smallPath = writeFile(small, 0);
    faults::failEachInTurn(
        KERNEL_FAULT_ALLOC,
        [&] {
            Rows rows;
            return load(smallPath, int32_t(HEIGHT), int32_t(WIDTH), 32, &rows).Result;
        },
        {ERROR_NO_MEMORY});

    // The planes are the one copy of a large page held while it is turned.
    constexpr uint32_t WIDE = 1200, TALL = 900;
    Page page = planarOrContiguous(kinds[0], WIDE, TALL, true);
    page.add(shortEntry(274, {6}));
    Rows rows;
    const Measured m = load(writeFile(page, 0), int32_t(TALL), int32_t(WIDE), 24, &rows);
    ASSERT_EQ(m.Result, SUCCESS);
    EXPECT_EQ(rows.Delivered, int64_t(WIDE));
    EXPECT_LT(m.Peak, 3 * int64_t(WIDE) * TALL + 512 * KIB);
}

}  // namespace
