// The kernel's host API against the built filter library: describing and
// loading pages into kernel bitmaps, and releasing everything on every
// failure path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "../support/fault_sweep.h"
#include "../support/tiff_builder.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// Gives a test an open filter and a scratch folder for the files it writes. A test stopped by a
// fatal assertion still passes through TearDown, so the kernel's test state is reset there before
// the filter is closed and does not carry over into the next test.
class HostApi : public ::testing::Test {
  protected:
    void SetUp() override {
        filter = kernelOpenFilter((buildDir() + "/lib/libtiffilter.so").c_str());
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override {
        kernelTestReset();
        // TearDown also runs when the assertion in SetUp failed, and filter is null then.
        if (filter) kernelCloseFilter(filter);
    }
    // Builds a TIFF of the given pages in the scratch folder and returns its path, ready for the
    // kernel calls.
    std::string make(const std::string& name, const std::vector<Page>& pages) {
        std::string path = scratch.path(name);
        writeFile(path, buildTiff(pages));
        return path;
    }
    KernelFilter* filter = nullptr;
    ScratchDir scratch;
};

// A 5 x 3 page of 4-bit palette indices. Five pixels take 20 bits, rounded up to 3 bytes a row,
// hence the 9 data bytes.
Page palettePage() {
    Page page;
    page.Width = 5;
    page.Height = 3;
    page.BitsPerSample = 4;
    page.Photometric = 3;
    page.ColorMap.resize(48);
    // The map holds 16 reds, then 16 greens, then 16 blues, as 16-bit levels. Multiplying by 257
    // repeats a byte in both halves: for i = 15 red is 240 * 257 = 0xF0F0, which comes back as 240
    // whether the reader takes the high byte or divides by 257. LoadFillsPixelsAndPalette relies
    // on these exact levels.
    for (uint32_t i = 0; i < 16; ++i) {
        page.ColorMap[i] = uint16_t(i * 16 * 257);
        page.ColorMap[16 + i] = uint16_t((15 - i) * 257);
        page.ColorMap[32 + i] = 0x8080;
    }
    // Gives 0x01, 0x13, 0x25 up to 0x91. The low half of the third byte in a row lies past the
    // fifth pixel.
    for (uint8_t i = 0; i < 9; ++i) page.Data.push_back(uint8_t(0x12 * i + 0x01));
    return page;
}

// A 3 x 2 page of 8-bit RGB, 18 samples from 0 to 221 with no value repeated. The orientation is
// the TIFF tag's value: 1 is upright, and 5 to 8 swap width and height when the page is turned.
Page rgbPage(uint16_t orientation) {
    Page page;
    page.Width = 3;
    page.Height = 2;
    page.SamplesPerPixel = 3;
    page.Photometric = 2;
    page.Orientation = orientation;
    for (uint8_t i = 0; i < 18; ++i) page.Data.push_back(uint8_t(i * 13));
    return page;
}

TEST_F(HostApi, DescribeReportsOpenFailuresAndForeignFiles) {
    ImageInfo info{};
    EXPECT_EQ(kernelDescribePage(filter, scratch.path("none.tif").c_str(), 1, 0, &info),
              ERROR_FILE_OPEN);
    std::string text = scratch.path("text.tif");
    writeFile(text, std::vector<uint8_t>(64, 'x'));
    // A file that opens but is no TIFF gets 0, which tells it apart from the open failure above.
    // The handle count then shows that neither call left a file open.
    EXPECT_EQ(kernelDescribePage(filter, text.c_str(), 1, 0, &info), 0);
    EXPECT_EQ(kernelTestOpenHandles(), 0);
}

TEST_F(HostApi, DescribeCountsPages) {
    std::string tif = make("two.tif", {palettePage(), rgbPage(1)});
    ImageInfo info{};
    ASSERT_EQ(kernelDescribePage(filter, tif.c_str(), 1, 0, &info), SUCCESS);
    EXPECT_EQ(info.PageNumber, 1);
    EXPECT_EQ(info.TotalPages, 2);
    EXPECT_EQ(info.BitsPerPixel, 4);
    // Asking for page 9 of two is no error: the last page is described instead. The 24 bits prove
    // that the details come from the RGB page and not just the page number.
    ASSERT_EQ(kernelDescribePage(filter, tif.c_str(), 9, 0, &info), SUCCESS);
    EXPECT_EQ(info.PageNumber, 2);
    EXPECT_EQ(info.TotalPages, 2);
    EXPECT_EQ(info.BitsPerPixel, 24);
}

TEST_F(HostApi, LoadFillsPixelsAndPalette) {
    std::string tif = make("pal.tif", {palettePage()});
    BitmapDescriptor bitmap{};
    ImageInfo info{};
    // Null options are accepted and load the file's single page here.
    ASSERT_EQ(kernelLoadPage(filter, tif.c_str(), nullptr, &bitmap, &info), SUCCESS);
    EXPECT_EQ(bitmap.Width, 5);
    EXPECT_EQ(bitmap.Height, 3);
    EXPECT_EQ(bitmap.BitsPerPixel, 4);
    // Five 4-bit pixels fill 3 bytes, and bitmap lines are padded to a multiple of 4.
    EXPECT_EQ(bitmap.BytesPerLine, 4u);
    EXPECT_EQ(bitmap.Colors, 16);
    EXPECT_EQ(bitmap.XResolution, 72);
    int32_t count = 0;
    const PaletteEntry* entries = kernelPaletteEntries(bitmap.Palette, &count);
    ASSERT_NE(entries, nullptr);
    // The palette object may hold more entries than the bitmap uses, so this asks for at least 16.
    ASSERT_GE(count, 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(entries[i].Red, i * 16) << i;
        EXPECT_EQ(entries[i].Green, 15 - i) << i;
        EXPECT_EQ(entries[i].Blue, 0x80) << i;
    }
    const Page page = palettePage();
    for (int32_t row = 0; row < 3; ++row) {
        uint8_t line[4] = {};
        ASSERT_GE(kernelGetRows(&bitmap, line, row, 4), 1);
        // Compares the 3 bytes the file stores, including the unused half byte after the fifth
        // pixel. The fourth byte is the bitmap's own padding and is left out.
        EXPECT_EQ(0, std::memcmp(line, &page.Data[size_t(row) * 3], 3)) << row;
    }
    kernelFreeImage(&bitmap);
    // Freeing must also clear the palette handle, or a second free would reach a palette that is
    // gone.
    EXPECT_EQ(bitmap.Palette, 0u);
}

// Rows a load never delivers (outside a clip in keep-view mode, where the
// page keeps its stored size) read as zero, even where the bitmap's memory
// held other data before; delivered rows are the file's.
TEST_F(HostApi, RowsALoadNeverDeliversReadZero) {
    Page page;
    page.Width = 96;
    page.Height = 64;
    // Values run from 1 to 251, so a delivered pixel cannot pass for a zeroed one. Because 251
    // does not divide evenly into rows of 96, rows start on different values (1, 97, 193, 38), and
    // a row delivered to the wrong place shows.
    for (uint32_t i = 0; i < 96 * 64; ++i) page.Data.push_back(uint8_t(i % 251 + 1));
    std::string tif = make("clip.tif", {page});
    // The clips cover a band inside the page, the first row alone, and the last 24 rows down to
    // the bottom edge (40 + 24 = 64).
    struct Case {
        int32_t top, height;
    } cases[] = {{2, 4}, {0, 1}, {40, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.top << " to " << c.top + c.height - 1);
        // Leave freed memory of the bitmap's size full of non-zero bytes.
        for (int k = 0; k < 4; ++k) {
            // The allocator may hand this block to the bitmap made next, since the size is the
            // same. Without zeroing, the rows outside the clip would then show 0xEE.
            void* used = std::malloc(96 * 64);
            std::memset(used, 0xEE, 96 * 64);
            std::free(used);
        }
        KernelLoadOptions options{};
        options.PageNumber = 1;
        options.OptionFlags = FOPT_KEEP_VIEW;
        options.ClipEnabled = 1;
        options.ClipTop = c.top;
        options.ClipWidth = 96;
        options.ClipHeight = c.height;
        BitmapDescriptor bitmap{};
        ASSERT_EQ(kernelLoadPage(filter, tif.c_str(), &options, &bitmap, nullptr), SUCCESS);
        // The bitmap keeps all 64 rows although the clip asks for fewer, so the loop below can
        // read the undelivered ones as well.
        ASSERT_EQ(bitmap.Height, 64);
        for (int32_t row = 0; row < 64; ++row) {
            std::vector<uint8_t> want(96, 0);
            if (row >= c.top && row < c.top + c.height)
                want.assign(&page.Data[size_t(row) * 96], &page.Data[size_t(row) * 96] + 96);
            uint8_t got[96];
            ASSERT_EQ(kernelGetRows(&bitmap, got, row, 96), SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(got, got + 96), want) << "row " << row;
        }
        kernelFreeImage(&bitmap);
    }
}

// Tiles reach the bitmap a tile at a time: the row padding no tile covers,
// and rows a clip leaves out (in every row of tiles), read zero.
TEST_F(HostApi, TiledRowsALoadNeverDeliversReadZero) {
    // 1-bit, 48 x 40 in 16 x 16 tiles: each row is 6 bytes of tiles and 2 of padding.
    constexpr uint32_t WIDTH = 48, HEIGHT = 40, TILE = 16, LINE = 8;
    // The byte for eight pixels, x8 counting bytes across the page. With x8 up to 5 and y up to 47
    // it runs from 18 to 197, so it does not overflow and is not zero; neighbouring rows differ by
    // 2 and neighbouring bytes by 17.
    auto pixel = [](uint32_t x8, uint32_t y) { return uint8_t(0x11 * (x8 + 1) + 2 * y + 1); };
    tiffbuild::Page page;
    page.Tiled = true;
    // Tags 256 and 257 give the size, 258 one bit per sample, 259 no compression, 262 black as
    // zero, and 322 and 323 the tile size. With these settings the stored bytes can be compared
    // directly with the bitmap's.
    page.add(tiffbuild::longEntry(256, {WIDTH}))
        .add(tiffbuild::longEntry(257, {HEIGHT}))
        .add(tiffbuild::shortEntry(258, {1}))
        .add(tiffbuild::shortEntry(259, {1}))
        .add(tiffbuild::shortEntry(262, {1}))
        .add(tiffbuild::longEntry(322, {TILE}))
        .add(tiffbuild::longEntry(323, {TILE}));
    // Tiles are added left to right, then top to bottom: three across and three down, 32 bytes
    // apiece. The last row of tiles spans rows 32 to 47, so its lower half holds non-zero data
    // below the 40-row page that must not reach the bitmap.
    for (uint32_t ty = 0; ty < HEIGHT; ty += TILE) {
        for (uint32_t tx = 0; tx < WIDTH / 8; tx += TILE / 8) {
            std::vector<uint8_t> tile;
            for (uint32_t y = ty; y < ty + TILE; ++y) {
                for (uint32_t x8 = tx; x8 < tx + TILE / 8; ++x8) tile.push_back(pixel(x8, y));
            }
            page.Strips.push_back(tile);
        }
    }
    tiffbuild::TiffFile file;
    file.Pages.push_back(page);
    const std::string tif = tiffbuild::writeTemp(file, nullptr, "tiled-clip");
    ASSERT_FALSE(tif.empty());
    // A clip is 8 rows high: rows 20 to 27 fall inside the second row of tiles and rows 3 to 10
    // inside the first. Each clip therefore cuts through one row of tiles and leaves the other two
    // out entirely.
    for (const int32_t top : {-1, 20, 3}) {  // -1: no clip
        SCOPED_TRACE(testing::Message() << "clip from row " << top);
        for (int k = 0; k < 4; ++k) {
            void* used = std::malloc(LINE * HEIGHT);
            std::memset(used, 0xEE, LINE * HEIGHT);
            std::free(used);
        }
        KernelLoadOptions options{};
        options.PageNumber = 1;
        options.ClipEnabled = top >= 0;
        options.ClipTop = top;
        options.ClipWidth = WIDTH;
        options.ClipHeight = 8;
        BitmapDescriptor bitmap{};
        ASSERT_EQ(kernelLoadPage(filter, tif.c_str(), &options, &bitmap, nullptr), SUCCESS);
        ASSERT_EQ(bitmap.BytesPerLine, LINE);
        for (int32_t row = 0; row < int32_t(HEIGHT); ++row) {
            // Starts as zeros for the whole line, so the 2 padding bytes are checked even in
            // delivered rows.
            std::vector<uint8_t> want(LINE, 0);
            if (top < 0 || (row >= top && row < top + 8)) {
                for (uint32_t x8 = 0; x8 < WIDTH / 8; ++x8) want[x8] = pixel(x8, uint32_t(row));
            }
            uint8_t got[LINE];
            ASSERT_EQ(kernelGetRows(&bitmap, got, row, LINE), SUCCESS);
            EXPECT_EQ(std::vector<uint8_t>(got, got + LINE), want) << "row " << row;
        }
        kernelFreeImage(&bitmap);
    }
}

TEST_F(HostApi, LoadOfAForeignFileLeavesNothingBehind) {
    std::string text = scratch.path("text.tif");
    writeFile(text, std::vector<uint8_t>(64, 'x'));
    BitmapDescriptor bitmap{};
    // A leftover value, so that the 0 expected below proves the refused load cleared the
    // descriptor.
    bitmap.Width = 99;
    // Blocks that were live before the load are not its leaks, so the count is compared with this
    // one and not with zero.
    int32_t blocks = kernelTestLiveBlocks();
    EXPECT_EQ(kernelLoadPage(filter, text.c_str(), nullptr, &bitmap, nullptr), 0);
    EXPECT_EQ(bitmap.Width, 0);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_EQ(kernelTestOpenHandles(), 0);
}

// Every allocation, read, seek and open of a load fails in turn: the load
// answers with a code of the filter's table, frees every block and closes
// every file.
TEST_F(HostApi, EveryFailingOperationOfALoadIsCleanedUp) {
    // A plain 0 is allowed too, the answer a load gives for a file it does not recognise. Success
    // is handled apart in the check below.
    const std::set<int32_t> allowed = {
        0, ERROR_NO_MEMORY, ERROR_FILE_SEEK, ERROR_FILE_READ, ERROR_FILE_FORMAT, ERROR_FILE_OPEN};
    struct Case {
        const char* Name;
        std::vector<Page> Pages;
        uint32_t Flags;
    };
    const std::vector<Case> cases = {
        {"palette", {palettePage()}, 0},
        {"turned", {rgbPage(7)}, 0},
        {"turned, keep view", {rgbPage(5)}, FOPT_KEEP_VIEW},
        {"second page", {palettePage(), rgbPage(3)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string tif = make("f.tif", c.Pages);
        KernelLoadOptions options{};
        // Loads the last page, so the two-page case has to get past its first page while
        // operations fail.
        options.PageNumber = int32_t(c.Pages.size());
        options.OptionFlags = c.Flags;
        BitmapDescriptor bitmap{};
        // Warm up (the thread's state block), then count the operations.
        ASSERT_EQ(kernelLoadPage(filter, tif.c_str(), &options, &bitmap, nullptr), SUCCESS);
        kernelFreeImage(&bitmap);
        for (int32_t kind :
             {KERNEL_FAULT_ALLOC, KERNEL_FAULT_READ, KERNEL_FAULT_SEEK, KERNEL_FAULT_OPEN}) {
            faults::failEachInTurn(
                kind,
                [&] {
                    const int32_t result =
                        kernelLoadPage(filter, tif.c_str(), &options, &bitmap, nullptr);
                    // A load may succeed in spite of the injected fault. Its image must then be
                    // freed here, or its blocks would look like leaks.
                    if (result == SUCCESS) kernelFreeImage(&bitmap);
                    return result;
                },
                [&](int32_t nth, int32_t result) {
                    if (result == SUCCESS) return;
                    EXPECT_TRUE(allowed.count(result)) << "nth " << nth << " result " << result;
                    // A failed load hands back an empty descriptor, so the caller has nothing to
                    // free and the next round can reuse it.
                    EXPECT_EQ(bitmap.Width, 0);
                });
        }
        EXPECT_EQ(kernelTestOpenHandles(), 0);
    }
}

// Every failure code of the filter's table.
const std::set<int32_t> FILTER_CODES = {ERROR_NO_MEMORY,
                                        ERROR_FILE_SEEK,
                                        ERROR_FILE_WRITE,
                                        ERROR_FILE_READ,
                                        ERROR_NO_FILE_NAME,
                                        ERROR_FILE_FORMAT,
                                        ERROR_FILE_OPEN,
                                        ERROR_BAD_SUBSAMPLING,
                                        ERROR_FEATURE_NOT_SUPPORTED,
                                        ERROR_INVALID_PARAMETER,
                                        ERROR_FILE_CREATE,
                                        ERROR_UNKNOWN_COMPRESSION,
                                        ERROR_COMPRESSION_NOT_SUPPORTED,
                                        ERROR_BITS_PER_PIXEL};

// A host save through the kernel's conversions: the page written reads back,
// and every failing allocation, write, seek and open is answered with a code of
// the table and releases everything.
TEST_F(HostApi, SaveWritesAPageAndCleansUpOnEveryFailure) {
    std::string source = make("src.tif", {palettePage()});
    BitmapDescriptor bitmap{};
    ASSERT_EQ(kernelLoadPage(filter, source.c_str(), nullptr, &bitmap, nullptr), SUCCESS);
    std::string out = scratch.path("saved.tif");
    char artist[] = "A. Person";
    CommentTable comments{};
    comments.Values[0] = artist;
    // The length counts the terminating NUL, as TIFF text fields do: 9 characters give 10.
    comments.Lengths[0] = sizeof artist;
    for (int32_t format : {FORMAT_TIFF, FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS}) {
        SCOPED_TRACE(format);
        KernelSaveOptions options{};
        options.Format = format;
        options.PageNumber = 1;
        // Comments go with the plain format alone, so saves with and without them are both
        // covered.
        options.Comments = format == FORMAT_TIFF ? &comments : nullptr;
        ASSERT_EQ(kernelSavePage(filter, out.c_str(), &bitmap, &options), SUCCESS);
        BitmapDescriptor back{};
        ImageInfo info{};
        ASSERT_EQ(kernelLoadPage(filter, out.c_str(), nullptr, &back, &info), SUCCESS);
        EXPECT_EQ(info.Format, format);
        EXPECT_EQ(back.BitsPerPixel, 4);
        // The save may order the palette its own way: compare colours.
        int32_t countA = 0, countB = 0;
        const PaletteEntry* paletteA = kernelPaletteEntries(bitmap.Palette, &countA);
        const PaletteEntry* paletteB = kernelPaletteEntries(back.Palette, &countB);
        ASSERT_TRUE(paletteA && paletteB);
        for (int32_t row = 0; row < 3; ++row) {
            uint8_t a[4] = {}, b[4] = {};
            kernelGetRows(&bitmap, a, row, 4);
            kernelGetRows(&back, b, row, 4);
            for (int32_t x = 0; x < 5; ++x) {
                // The left pixel of a pair is in the high four bits: x = 3 reads byte 1 unshifted,
                // x = 4 reads byte 2 shifted by 4.
                int32_t ia = (a[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                int32_t ib = (b[x / 2] >> (x % 2 ? 0 : 4)) & 15;
                // The index comes from pixel data, so it is checked against the palette's size
                // before it is used.
                ASSERT_LT(ia, countA);
                ASSERT_LT(ib, countB);
                EXPECT_EQ(paletteA[ia].Red, paletteB[ib].Red) << x << "," << row;
                EXPECT_EQ(paletteA[ia].Green, paletteB[ib].Green) << x << "," << row;
                EXPECT_EQ(paletteA[ia].Blue, paletteB[ib].Blue) << x << "," << row;
            }
        }
        kernelFreeImage(&back);

        // Taken after the reloaded image is freed and while the source bitmap is still live, so a
        // save that cleans up must return to exactly this count.
        const int32_t blocks = kernelTestLiveBlocks();
        for (int32_t kind :
             {KERNEL_FAULT_ALLOC, KERNEL_FAULT_WRITE, KERNEL_FAULT_SEEK, KERNEL_FAULT_OPEN}) {
            // A first save without faults counts the operations of this kind. The loop then
            // repeats the save once per operation, failing the first, the second and so on. The
            // resets keep one run's count and fault out of the next.
            kernelTestReset();
            ASSERT_EQ(kernelSavePage(filter, out.c_str(), &bitmap, &options), SUCCESS);
            const int32_t operations = kernelTestOperationCount(kind);
            for (int32_t nth = 1; nth <= operations; ++nth) {
                kernelTestReset();
                kernelTestFailNth(kind, nth, 0);
                int32_t result = kernelSavePage(filter, out.c_str(), &bitmap, &options);
                // Disarms the fault before the checks, so it cannot strike anything that follows
                // the save.
                kernelTestReset();
                // A save may still succeed when the failed operation was not essential. Otherwise
                // the code must come from the table, which has no plain 0, unlike the set allowed
                // for loads.
                EXPECT_TRUE(result == SUCCESS || FILTER_CODES.count(result))
                    << "kind " << kind << " nth " << nth << " result " << result;
                EXPECT_EQ(kernelTestLiveBlocks(), blocks) << "kind " << kind << " nth " << nth;
                EXPECT_EQ(kernelTestOpenHandles(), 0) << "kind " << kind << " nth " << nth;
            }
        }
    }
    kernelFreeImage(&bitmap);
}

// A few kilobytes of a file claiming an uncompressed page of 400 MB: no bitmap
// is made for a page the file cannot back.
TEST_F(HostApi, LoadRefusesPagesTheFileCannotBack) {
    Page huge;
    huge.Width = 20000;
    huge.Height = 20000;
    huge.Data.assign(4096, 0);
    std::string tif = make("huge.tif", {huge});
    BitmapDescriptor bitmap{};
    // Shared by the refusals below: a refused page must return to this count, and the empty
    // descriptor it leaves is used again without being freed.
    const int32_t blocks = kernelTestLiveBlocks();
    EXPECT_EQ(kernelLoadPage(filter, tif.c_str(), nullptr, &bitmap, nullptr), ERROR_FILE_FORMAT);
    EXPECT_EQ(bitmap.Width, 0);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    EXPECT_EQ(kernelTestOpenHandles(), 0);

    // Compressed pages are bounded too: a few kilobytes of Group 4 data
    // cannot back a 1-bit page of 500 MB, nor LZW data one of 1.6 GB.
    for (uint16_t compression : {uint16_t(4), uint16_t(5)}) {
        Page packed;
        packed.Width = compression == 4 ? 65000 : 20000;
        packed.Height = 65000;
        packed.BitsPerSample = compression == 4 ? 1 : 8;
        packed.Compression = compression;
        packed.Data.assign(4096, 0);
        tif = make("packed.tif", {packed});
        EXPECT_EQ(kernelLoadPage(filter, tif.c_str(), nullptr, &bitmap, nullptr), ERROR_FILE_FORMAT)
            << "compression " << compression;
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    }

    // One bound for the host and the filter's load: an LZW page of 40 MB on
    // a few kilobytes lies beyond 4096 bytes per file byte plus 4 MiB, so
    // the host makes no bitmap for the page the load would refuse.
    Page lzw;
    // The 4096 data bytes allow 4096 * 4096 + 4 MiB = 20,971,520 bytes, about half of the
    // 40,000,000 this page needs. The header and directory add 4096 per byte, so a file of around
    // 8,700 bytes would already pass; keep the data small.
    lzw.Width = 20000;
    lzw.Height = 2000;
    lzw.Compression = 5;
    lzw.Data.assign(4096, 0);
    tif = make("lzw.tif", {lzw});
    EXPECT_EQ(kernelLoadPage(filter, tif.c_str(), nullptr, &bitmap, nullptr), ERROR_FILE_FORMAT);
    EXPECT_EQ(bitmap.Width, 0);
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);

    // Just within what the file backs: 16 bitmap bytes per file byte.
    Page backed;
    // The page needs 1024 * 1100 = 1,126,400 bytes and has 71,680, about 15.7 to one. The load
    // must succeed even though the data ends after 70 rows.
    backed.Width = 1024;
    backed.Height = 1100;
    backed.Data.assign(70 * 1024, 7);
    tif = make("backed.tif", {backed});
    ASSERT_EQ(kernelLoadPage(filter, tif.c_str(), nullptr, &bitmap, nullptr), SUCCESS);
    kernelFreeImage(&bitmap);
}

TEST_F(HostApi, NewImageRefusesImpossibleBitmaps) {
    BitmapDescriptor bitmap{};
    EXPECT_EQ(kernelNewImage(&bitmap, 0, 5, 8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(kernelNewImage(&bitmap, 5, 5, 10), ERROR_INVALID_PARAMETER);
    // This would take 40,000,000,000 bytes, more than 32 bits can count. A size that wrapped would
    // give a small block for a huge bitmap, so the request has to fail.
    EXPECT_EQ(kernelNewImage(&bitmap, 100000, 100000, 32), ERROR_NO_MEMORY);
    ASSERT_EQ(kernelNewImage(&bitmap, 3, 2, 24), SUCCESS);
    // Three 24-bit pixels take 9 bytes, padded to 12. The loop below checks the padding for zeros
    // as well.
    EXPECT_EQ(bitmap.BytesPerLine, 12u);
    uint8_t row[12];
    ASSERT_GE(kernelGetRows(&bitmap, row, 1, 12), 1);
    for (uint8_t b : row) EXPECT_EQ(b, 0);
    kernelFreeImage(&bitmap);
    kernelFreeImage(&bitmap);  // a freed descriptor is empty: freeing again is harmless
}

}  // namespace
