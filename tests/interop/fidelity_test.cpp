// Layouts found in real-world files, each on a small page built here: what
// fltInfo reports, what fltLoad delivers as RGBA (or that it refuses the
// page), the same pages rewritten by peers, and the same answers through
// `tiffkit convert` to PNG. Rows cover associated and unspecified extra
// samples, 16-bit planes, RGB of fewer than 8 bits per sample, planar
// CIELab, refused sample layouts, sizes that are no sizes, and guard rows
// for what has always been right (narrow grey, contiguous CIELab, CMYK).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../decode/decode_fixture.h"  // lzwEncode
#include "../support/fault_sweep.h"
#include "../support/tiff_builder.h"
#include "../support/tiff_reader.h"
#include "interop_common.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<uint32_t>;
using tiffbuild::Entry;
using tiffbuild::shortEntry;

constexpr uint32_t TILE = 16;

// One page: stored sample values in pixel order (sample 0 of pixel 0, sample 1
// of pixel 0, ...), packed by the builder below in the page's layout.
struct Layout {
    std::string Name;
    uint32_t Width = 0;
    uint32_t Height = 0;
    std::vector<uint16_t> Bits;  // BitsPerSample, one per sample
    uint16_t Photometric = 2;
    std::vector<Entry> Tags;  // ExtraSamples, SampleFormat, ColorMap, ...
    Values Samples;
    bool Planar = false;
    bool Tiled = false;
    bool Lzw = false;  // blocks coded by the test's own LZW encoder
    // What fltInfo answers and reports, and what the load delivers.
    int32_t Info = SUCCESS;
    int32_t Depth = 0;  // reported BitsPerPixel
    int32_t Load = SUCCESS;
    Bytes Rgba;  // expected pixels, 4 bytes each (palette and RGB pages: alpha 255)
    bool BothOrders = true;
};

void PrintTo(const Layout& l, std::ostream* os) {
    *os << l.Name;
}

// A row of `count` samples whose sizes repeat `bits`: whole bytes in the file's
// order when every size is a multiple of 8, else packed most significant bit
// first; padded to a byte.
Bytes packRow(const uint32_t* samples, size_t count, const std::vector<uint16_t>& bits,
              bool bigEndian) {
    bool whole = true;
    for (uint16_t b : bits) whole = whole && b % 8 == 0;
    Bytes out;
    if (whole) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t size = bits[i % bits.size()] / 8u;
            for (uint32_t k = 0; k < size; ++k) {
                const uint32_t shift = 8 * (bigEndian ? size - 1 - k : k);
                out.push_back(uint8_t(uint64_t(samples[i]) >> shift));
            }
        }
        return out;
    }
    uint64_t bit = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t size = bits[i % bits.size()];
        for (uint32_t k = 0; k < size; ++k, ++bit) {
            if (bit % 8 == 0) out.push_back(0);
            if ((samples[i] >> (size - 1 - k)) & 1) out.back() |= uint8_t(0x80 >> (bit % 8));
        }
    }
    return out;
}

// The blocks of the page: one strip per plane (or one strip), or 16 x 16
// tiles, plane after plane.
std::vector<Bytes> pageBlocks(const Layout& l, bool bigEndian) {
    const size_t spp = l.Bits.size();
    // Planes (or the single contiguous plane) as rows of sample values.
    std::vector<std::vector<Values>> planes;
    const size_t planeCount = l.Planar ? spp : 1;
    for (size_t p = 0; p < planeCount; ++p) {
        std::vector<Values> rows(l.Height);
        for (uint32_t y = 0; y < l.Height; ++y) {
            for (uint32_t x = 0; x < l.Width; ++x) {
                const size_t pixel = (size_t(y) * l.Width + x) * spp;
                if (l.Planar) {
                    rows[y].push_back(l.Samples[pixel + p]);
                } else {
                    rows[y].insert(rows[y].end(), l.Samples.begin() + long(pixel),
                                   l.Samples.begin() + long(pixel + spp));
                }
            }
        }
        planes.push_back(rows);
    }
    std::vector<Bytes> blocks;
    for (size_t p = 0; p < planeCount; ++p) {
        const std::vector<uint16_t> bits = l.Planar ? std::vector<uint16_t>{l.Bits[p]} : l.Bits;
        const size_t perPixel = l.Planar ? 1 : spp;
        if (!l.Tiled) {
            Bytes strip;
            for (const Values& row : planes[p]) {
                const Bytes packed = packRow(row.data(), row.size(), bits, bigEndian);
                strip.insert(strip.end(), packed.begin(), packed.end());
            }
            blocks.push_back(strip);
            continue;
        }
        for (uint32_t ty = 0; ty < l.Height; ty += TILE) {
            for (uint32_t tx = 0; tx < l.Width; tx += TILE) {
                Bytes tile;
                for (uint32_t y = ty; y < ty + TILE; ++y) {
                    Values row(TILE * perPixel, 0);
                    for (uint32_t x = tx; y < l.Height && x < l.Width && x < tx + TILE; ++x)
                        for (size_t s = 0; s < perPixel; ++s)
                            row[(x - tx) * perPixel + s] = planes[p][y][x * perPixel + s];
                    const Bytes packed = packRow(row.data(), row.size(), bits, bigEndian);
                    tile.insert(tile.end(), packed.begin(), packed.end());
                }
                blocks.push_back(tile);
            }
        }
    }
    return blocks;
}

tiffbuild::TiffFile buildLayout(const Layout& l, bool bigEndian) {
    tiffbuild::TiffFile file;
    file.BigEndian = bigEndian;
    tiffbuild::Page page;
    page.add(tiffbuild::longEntry(256, {l.Width}));
    page.add(tiffbuild::longEntry(257, {l.Height}));
    page.add(shortEntry(258, std::vector<uint64_t>(l.Bits.begin(), l.Bits.end())));
    page.add(shortEntry(259, {l.Lzw ? 5u : 1u}));
    page.add(shortEntry(262, {l.Photometric}));
    page.add(shortEntry(277, {l.Bits.size()}));
    page.add(shortEntry(284, {l.Planar ? 2u : 1u}));
    if (l.Tiled) {
        page.add(shortEntry(322, {TILE}));
        page.add(shortEntry(323, {TILE}));
    } else {
        page.add(tiffbuild::longEntry(278, {l.Height}));
    }
    for (const Entry& e : l.Tags) page.set(e);
    page.Tiled = l.Tiled;
    page.Strips = pageBlocks(l, bigEndian);
    if (l.Lzw)
        for (Bytes& block : page.Strips) block = decodetest::lzwEncode(block);
    file.Pages.push_back(page);
    return file;
}

// The loaded page as RGBA: 32-bit pages as they are, others opaque.
Bytes loadedRgba(const BitmapDescriptor& bitmap) {
    const bool alpha = bitmap.BitsPerPixel == 32;
    peer::Pixels p =
        interop::bitmapPixels(bitmap, alpha ? interop::Form::Rgba : interop::Form::Rgb);
    Bytes out;
    if (!p.Ok) return out;
    for (size_t i = 0; i < p.Values.size(); i += size_t(p.Channels)) {
        for (int32_t c = 0; c < 3; ++c) out.push_back(uint8_t(p.Values[i + size_t(c)]));
        out.push_back(alpha ? uint8_t(p.Values[i + 3]) : 255);
    }
    return out;
}

// Peer-decoded pixels (Pillow's RGB or RGBA) as RGBA.
Bytes peerRgba(const peer::Pixels& p) {
    Bytes out;
    for (size_t i = 0; i < p.Values.size(); i += size_t(p.Channels)) {
        for (int32_t c = 0; c < 3; ++c) out.push_back(uint8_t(p.Values[i + size_t(c)]));
        out.push_back(p.Channels == 4 ? uint8_t(p.Values[i + 3]) : 255);
    }
    return out;
}

// Runs fltLoad itself into a 32-bit descriptor without pixels: for pages it
// refuses, no row may reach the callback.
int32_t countRows(uintptr_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t rowCount,
                  uintptr_t user) {
    *reinterpret_cast<int32_t*>(user) += rowCount;
    return 1;
}

int32_t directLoad(const std::string& path, const Layout& l, int32_t* rows, int32_t bits = 32) {
    BitmapDescriptor bitmap;
    std::memset(&bitmap, 0, sizeof bitmap);
    kernelInitBitmap(&bitmap, int32_t(l.Width), int32_t(l.Height), bits);
    LoadRequest request = {};
    request.FileName = path.c_str();
    request.Bitmap = &bitmap;
    request.RowCallback = countRows;
    request.UserValue = reinterpret_cast<uintptr_t>(rows);
    request.Options.PageNumber = 1;
    return fltLoad(&request);
}

// ---- The table -----------------------------------------------------------------

Bytes rgba(std::initializer_list<uint32_t> values) {
    return Bytes(values.begin(), values.end());
}

// Grey of `bits` bits: every level once; expected levels rounded from 0..255,
// falling for min-is-white.
Layout greyRamp(uint16_t bits, bool minIsWhite) {
    Layout l;
    const uint32_t top = (1u << bits) - 1;
    l.Name = "grey " + std::to_string(bits) + (minIsWhite ? " min-is-white" : " min-is-black");
    l.Width = top + 1;
    l.Height = 1;
    l.Bits = {bits};
    l.Photometric = minIsWhite ? 0 : 1;
    l.Depth = bits;
    for (uint32_t v = 0; v <= top; ++v) {
        l.Samples.push_back(v);
        uint32_t level = (v * 255 + top / 2) / top;
        if (minIsWhite) level = 255 - level;
        l.Rgba.insert(l.Rgba.end(), {uint8_t(level), uint8_t(level), uint8_t(level), 255});
    }
    l.BothOrders = false;
    return l;
}

// Narrow RGB: every sample value of `bits` bits appears; scaled v * 255 / max, rounded.
Layout narrowRgb(uint16_t bits, bool planar) {
    Layout l;
    const uint32_t top = (1u << bits) - 1;
    l.Name = "RGB " + std::to_string(bits) + "," + std::to_string(bits) + "," +
             std::to_string(bits) + (planar ? " planar" : "");
    l.Width = top + 1;
    l.Height = 4;
    l.Bits = {bits, bits, bits};
    l.Planar = planar;
    l.Depth = 24;
    auto scale = [top](uint32_t v) { return uint8_t((v * 255 + top / 2) / top); };
    for (uint32_t y = 0; y < l.Height; ++y) {
        for (uint32_t x = 0; x <= top; ++x) {
            const uint32_t r = x, g = (x + 1 + y) % (top + 1), b = top - x;
            l.Samples.insert(l.Samples.end(), {r, g, b});
            l.Rgba.insert(l.Rgba.end(), {scale(r), scale(g), scale(b), 255});
        }
    }
    return l;
}

const Values PREMULTIPLIED = {64, 32, 16, 128, 255, 128, 0, 255, 0, 0, 0, 0};
const Bytes STRAIGHT = {127, 63, 31, 128, 255, 128, 0, 255, 0, 0, 0, 0};

Values widened(const Values& v) {
    Values out;
    for (uint32_t s : v) out.push_back(s * 257);
    return out;
}

Layout rgbaPage(const std::string& name, uint16_t bits, uint16_t extraKind, bool planar, bool tiled,
                Bytes expected, int32_t depth) {
    Layout l;
    l.Name = name;
    l.Width = 3;
    l.Height = 1;
    l.Bits = {bits, bits, bits, bits};
    l.Tags = {shortEntry(338, {extraKind})};
    l.Samples = bits == 16 ? widened(PREMULTIPLIED) : PREMULTIPLIED;
    l.Planar = planar;
    l.Tiled = tiled;
    l.Depth = depth;
    l.Rgba = std::move(expected);
    return l;
}

Bytes opaque(const Values& v) {
    Bytes out;
    for (size_t i = 0; i < v.size(); i += 4)
        out.insert(out.end(), {uint8_t(v[i]), uint8_t(v[i + 1]), uint8_t(v[i + 2]), 255});
    return out;
}

Bytes asStored(const Values& v) {
    return Bytes(v.begin(), v.end());
}

// 16-bit RGB whose high bytes are the expected levels and low bytes noise.
Layout rgb16(const std::string& name, bool planar, bool tiled, bool alpha) {
    Layout l;
    l.Name = name;
    l.Width = 3;
    l.Height = 2;
    l.Bits = alpha ? std::vector<uint16_t>{16, 16, 16, 16} : std::vector<uint16_t>{16, 16, 16};
    if (alpha) l.Tags = {shortEntry(338, {2})};
    l.Planar = planar;
    l.Tiled = tiled;
    l.Depth = alpha ? 32 : 24;
    const uint32_t levels[][4] = {{0x12, 0x34, 0x56, 0xFF}, {0xFE, 0x01, 0x80, 0x40},
                                  {0x00, 0xFF, 0x7F, 0x00}, {0x9A, 0xBC, 0xDE, 0x80},
                                  {0x21, 0x43, 0x65, 0x10}, {0xF0, 0x0F, 0xAA, 0xFF}};
    for (const auto& px : levels) {
        for (size_t c = 0; c < l.Bits.size(); ++c) l.Samples.push_back(px[c] << 8 | (px[c] ^ 0x5A));
        l.Rgba.insert(l.Rgba.end(), {uint8_t(px[0]), uint8_t(px[1]), uint8_t(px[2]),
                                     uint8_t(alpha ? px[3] : 255)});
    }
    return l;
}

Layout labPage(bool planar) {
    Layout l;
    l.Name = planar ? "CIELab planar" : "CIELab contiguous";
    l.Width = 3;
    l.Height = 1;
    l.Bits = {8, 8, 8};
    l.Photometric = 8;
    l.Planar = planar;
    l.Depth = 24;
    l.Samples = {255, 0, 0, 128, 0, 0, 0, 0, 0};
    l.Rgba = rgba({254, 255, 254, 255, 47, 47, 47, 255, 0, 0, 0, 255});
    l.BothOrders = false;
    return l;
}

// A page the load refuses before any row; what fltInfo answers is given.
Layout refused(const std::string& name, std::vector<uint16_t> bits, uint16_t photometric,
               std::vector<Entry> tags, int32_t info, int32_t load, int32_t depth = 0) {
    Layout l;
    l.Name = name;
    l.Width = 2;
    l.Height = 2;
    l.Bits = std::move(bits);
    l.Photometric = photometric;
    l.Tags = std::move(tags);
    l.Samples = Values(4 * l.Bits.size(), 1);
    l.Info = info;
    l.Load = load;
    l.Depth = depth;
    l.BothOrders = false;
    return l;
}

std::vector<Layout> layouts() {
    std::vector<Layout> t;
    // Associated alpha arrives straight: c * 255 / a, truncated.
    t.push_back(rgbaPage("RGBA associated", 8, 1, false, false, STRAIGHT, 32));
    t.push_back(rgbaPage("RGBA associated 16-bit", 16, 1, false, false, STRAIGHT, 32));
    t.push_back(rgbaPage("RGBA associated planar", 8, 1, true, false, STRAIGHT, 32));
    t.push_back(rgbaPage("RGBA associated 16-bit planar tiles", 16, 1, true, true, STRAIGHT, 32));
    // Unspecified extra samples are no alpha; unassociated alpha stays as stored.
    t.push_back(rgbaPage("RGB + unspecified", 8, 0, false, false, opaque(PREMULTIPLIED), 24));
    t.push_back(
        rgbaPage("RGB + unspecified 16-bit", 16, 0, false, false, opaque(PREMULTIPLIED), 24));
    t.push_back(rgbaPage("RGB + unspecified planar", 8, 0, true, false, opaque(PREMULTIPLIED), 24));
    t.push_back(rgbaPage("RGBA unassociated", 8, 2, false, false, asStored(PREMULTIPLIED), 32));
    t.push_back(
        rgbaPage("RGBA unassociated planar tiles", 8, 2, true, true, asStored(PREMULTIPLIED), 32));
    // 16-bit planes, strips and tiles, uncompressed and LZW.
    t.push_back(rgb16("RGB 16-bit planar", true, false, false));
    t.push_back(rgb16("RGB 16-bit planar tiles", true, true, false));
    t.push_back(rgb16("RGBA 16-bit planar", true, false, true));
    t.push_back(rgb16("RGBA 16-bit planar tiles", true, true, true));
    t.push_back(rgb16("RGB 16-bit contiguous", false, false, false));
    for (bool tiles : {false, true}) {
        for (bool alpha : {false, true}) {
            Layout lzw = rgb16(std::string(alpha ? "RGBA" : "RGB") + " 16-bit planar LZW" +
                                   (tiles ? " tiles" : ""),
                               true, tiles, alpha);
            lzw.Lzw = true;
            t.push_back(lzw);
        }
    }
    Layout associatedLzw =
        rgbaPage("RGBA associated 16-bit planar tiles LZW", 16, 1, true, true, STRAIGHT, 32);
    associatedLzw.Lzw = true;
    t.push_back(associatedLzw);
    // RGB of 2, 4 and 5 bits per sample, contiguous and planar, in strips and tiles.
    for (uint16_t bits : {2, 4, 5}) {
        t.push_back(narrowRgb(bits, false));
        t.push_back(narrowRgb(bits, true));
    }
    Layout tiled = narrowRgb(4, false);
    tiled.Name += " tiles";
    tiled.Tiled = true;
    t.push_back(tiled);
    // CIELab, planar and contiguous alike.
    t.push_back(labPage(false));
    t.push_back(labPage(true));
    // CMYK by its formula.
    Layout cmyk;
    cmyk.Name = "CMYK";
    cmyk.Width = 3;
    cmyk.Height = 1;
    cmyk.Bits = {8, 8, 8, 8};
    cmyk.Photometric = 5;
    cmyk.Depth = 24;
    cmyk.Samples = {0, 0, 0, 0, 255, 0, 0, 0, 200, 0, 0, 100};
    cmyk.Rgba = rgba({255, 255, 255, 255, 0, 255, 255, 255, 0, 155, 155, 255});
    cmyk.BothOrders = false;
    t.push_back(cmyk);
    // Narrow grey.
    Layout grey3 = greyRamp(3, false);
    grey3.Rgba.clear();
    for (uint32_t level : {0, 36, 73, 109, 146, 182, 219, 255})
        grey3.Rgba.insert(grey3.Rgba.end(), {uint8_t(level), uint8_t(level), uint8_t(level), 255});
    t.push_back(grey3);
    for (uint16_t bits : {3, 5, 6, 7}) t.push_back(greyRamp(bits, true));
    for (uint16_t bits : {5, 6, 7}) t.push_back(greyRamp(bits, false));

    // Refused: what cannot be shown right.
    const int32_t NO = ERROR_FEATURE_NOT_SUPPORTED;
    t.push_back(refused("grey 32-bit integer", {32}, 1, {}, NO, NO));
    t.push_back(refused("grey 32-bit float", {32}, 1, {shortEntry(339, {3})}, NO, NO));
    t.push_back(refused("grey 16-bit float", {16}, 1, {shortEntry(339, {3})}, NO, NO));
    t.push_back(refused("grey 64-bit float", {64}, 1, {shortEntry(339, {3})}, NO, NO));
    t.push_back(refused("RGB 32-bit float", {32, 32, 32}, 2, {shortEntry(339, {3, 3, 3})}, NO, NO));
    t.push_back(refused("RGB 8-bit float", {8, 8, 8}, 2, {shortEntry(339, {3, 3, 3})}, NO, NO));
    std::vector<uint64_t> map16(3 * 65536, 0);
    t.push_back(refused("palette 16-bit", {16}, 3, {shortEntry(320, map16)}, NO, NO));
    // No sizes: fltInfo finds the page unusable.
    Layout huge = refused("width 0xF0000000", {8}, 1, {tiffbuild::longEntry(256, {0xF0000000u})}, 0,
                          ERROR_FILE_FORMAT);
    t.push_back(huge);
    t.push_back(refused("width 0", {8}, 1, {tiffbuild::longEntry(256, {0})}, 0, ERROR_FILE_FORMAT));
    t.push_back(
        refused("height 0", {8}, 1, {tiffbuild::longEntry(257, {0})}, 0, ERROR_FILE_FORMAT));
    t.push_back(refused("every sample extra", {8}, 1, {shortEntry(338, {2})}, 0, NO));
    t.push_back(refused("grey 10-bit", {10}, 1, {}, 0, NO));
    t.push_back(refused("RGB 10-bit", {10, 10, 10}, 2, {}, 0, NO));
    return t;
}

class Fidelity : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override {
        if (!interop::filter()) GTEST_FAIL() << "libtiffilter.so cannot be opened";
    }
};

TEST_P(Fidelity, InfoAndLoadGiveTheExpectedPixels) {
    const Layout& l = GetParam();
    for (bool bigEndian : {false, true}) {
        if (bigEndian && !l.BothOrders) continue;
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const std::string path = tiffbuild::writeTemp(buildLayout(l, bigEndian));
        ImageInfo info{};
        EXPECT_EQ(kernelDescribePage(interop::filter(), path.c_str(), 1, 0, &info), l.Info);
        if (l.Info == SUCCESS) {
            EXPECT_EQ(info.BitsPerPixel, l.Depth);
        }
        interop::Loaded ours;
        interop::loadPage(ours, path);
        if (l.Load == SUCCESS) {
            ASSERT_EQ(ours.Result, SUCCESS);
            EXPECT_EQ(loadedRgba(ours.Bitmap), l.Rgba);
            continue;
        }
        EXPECT_NE(ours.Result, SUCCESS);
        int32_t rows = 0;
        EXPECT_EQ(directLoad(path, l, &rows), l.Load);
        EXPECT_EQ(rows, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Fidelity, ::testing::ValuesIn(layouts()),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             std::string name;
                             for (char c : info.param.Name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

const Layout& layoutNamed(const std::string& name) {
    static const std::vector<Layout> all = layouts();
    for (const Layout& l : all)
        if (l.Name == name) return l;
    ADD_FAILURE() << "no layout " << name;
    return all.front();
}

// The buffers the mended layouts add (the row a narrow RGB row grows in, the
// 8-bit plane bitmap, the merge rows) fail in turn: ERROR_NO_MEMORY (or,
// for the parser's own blocks, an unusable directory: ERROR_FILE_FORMAT),
// and nothing is left behind.
TEST(FidelityFaults, EveryAllocationFailingInTurnLeaksNothing) {
    const char* names[] = {"RGB 4,4,4 tiles", "RGB 5,5,5 planar", "RGBA 16-bit planar LZW tiles",
                           "RGBA associated 16-bit planar tiles", "CIELab planar"};
    for (const char* name : names) {
        const Layout& l = layoutNamed(name);
        SCOPED_TRACE(l.Name);
        const std::string path = tiffbuild::writeTemp(buildLayout(l, false));
        int32_t rows = 0;
        faults::failEachInTurn(KERNEL_FAULT_ALLOC,
                               [&] { return directLoad(path, l, &rows, l.Depth); },
                               {ERROR_NO_MEMORY, ERROR_FILE_FORMAT});
    }
}

// The same pages rewritten by tiffcp: LZW and PackBits strips, LZW tiles, and
// contiguous pages turned into separate planes (tiffcp reads no tiles of
// 16-bit planes: the table codes those itself).
TEST(FidelityPeers, PagesRewrittenByTiffcpLoadTheSame) {
    INTEROP_REQUIRE(false, "tiffcp");
    peer::TempDir dir("fidelity");
    struct Rewrite {
        const char* Layout;
        std::vector<std::string> Args;
    };
    const std::vector<std::string> lzwTiles = {"-c", "lzw", "-t", "-w", "16", "-l", "16"};
    const Rewrite rewrites[] = {
        {"RGB 16-bit planar", {"-c", "lzw"}},
        {"RGBA 16-bit planar", {"-c", "lzw"}},
        {"RGBA 16-bit planar", {"-c", "packbits"}},
        {"RGBA associated", {"-c", "lzw"}},
        {"RGB + unspecified", {"-c", "lzw"}},
        {"RGB 4,4,4", {"-c", "lzw", "-r", "2"}},
        {"RGB 5,5,5", {"-c", "lzw", "-r", "3"}},
        {"RGB 2,2,2 planar", {"-c", "lzw"}},
        {"RGB 5,5,5", lzwTiles},
        {"CIELab contiguous", {"-p", "separate"}},
        {"CIELab contiguous", {"-c", "lzw", "-p", "separate"}},
    };
    int n = 0;
    for (const Rewrite& r : rewrites) {
        const Layout& l = layoutNamed(r.Layout);
        SCOPED_TRACE(l.Name + " via tiffcp " + r.Args[0] + " " + r.Args[1]);
        const std::string in = tiffbuild::writeTemp(buildLayout(l, n % 2 == 1));
        const std::string out = dir.path("rewritten" + std::to_string(n++) + ".tif");
        std::vector<std::string> args = r.Args;
        args.insert(args.end(), {in, out});
        ASSERT_TRUE(interop::make("tiffcp", args));
        interop::Loaded ours;
        interop::loadPage(ours, out);
        ASSERT_EQ(ours.Result, SUCCESS);
        EXPECT_EQ(loadedRgba(ours.Bitmap), l.Rgba);
    }
}

// ImageMagick writes associated and unspecified extra samples; Pillow's decode
// of the same files is the reference.
TEST(FidelityPeers, ImageMagickAlphaKindsLoadAsPillowDecodesThem) {
    INTEROP_REQUIRE(true, "convert");
    peer::TempDir dir("fidelity");
    const std::string source = dir.path("source.pam");
    ASSERT_TRUE(interop::writeNetpbm(source, 19, 7, 4, 8));
    struct Kind {
        const char* Define;
        int32_t Depth;
        peer::PillowWant Want;
    };
    const Kind kinds[] = {{"tiff:alpha=associated", 32, peer::PillowWant::Rgba},
                          {"tiff:alpha=unassociated", 32, peer::PillowWant::Rgba},
                          {"tiff:alpha=unspecified", 24, peer::PillowWant::Rgb}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.Define);
        const std::string out = dir.path("alpha.tif");
        ASSERT_TRUE(interop::make("convert", {source, "-define", k.Define, out}));
        interop::Loaded ours;
        interop::loadPage(ours, out);
        ASSERT_EQ(ours.Result, SUCCESS);
        EXPECT_EQ(ours.Bitmap.BitsPerPixel, k.Depth);
        const peer::Pixels theirs = peer::pillowDecode(out, k.Want);
        ASSERT_TRUE(theirs.Ok) << theirs.Error;
        EXPECT_EQ(loadedRgba(ours.Bitmap), peerRgba(theirs));
    }
}

// ImageMagick writes RGB of 2, 4 and 5 bits per sample, contiguous and planar
// (neither Pillow nor libtiff's RGBA reader opens them); its own decode of the
// same file is the reference: 2 and 4 bits exactly, 5 bits within a level.
TEST(FidelityPeers, ImageMagickNarrowRgbLoadsAsItDecodesIt) {
    INTEROP_REQUIRE(true, "convert");
    peer::TempDir dir("fidelity");
    const std::string source = dir.path("source.ppm");
    ASSERT_TRUE(interop::writeNetpbm(source, 23, 9, 3, 8));
    for (const char* depth : {"2", "4", "5"}) {
        for (const char* interlace : {"none", "plane"}) {
            SCOPED_TRACE(std::string(depth) + " bits, interlace " + interlace);
            const std::string tif = dir.path("narrow.tif");
            const std::string shown = dir.path("narrow.ppm");
            ASSERT_TRUE(interop::make("convert", {source, "-depth", depth, "-interlace", interlace,
                                                  "-compress", "none", tif}));
            ASSERT_TRUE(interop::make("convert", {tif, "-depth", "8", shown}));
            const std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(tif);
            ASSERT_EQ(pages.size(), 1u);
            EXPECT_EQ(pages[0].BitsPerSample, std::atoi(depth));
            EXPECT_EQ(pages[0].Planar, std::string(interlace) == "plane" ? 2 : 1);
            interop::Loaded ours;
            interop::loadPage(ours, tif);
            ASSERT_EQ(ours.Result, SUCCESS);
            EXPECT_EQ(ours.Bitmap.BitsPerPixel, 24);
            const peer::Pixels theirs = peer::pillowDecode(shown, peer::PillowWant::Rgb);
            ASSERT_TRUE(theirs.Ok) << theirs.Error;
            // ImageMagick truncates v * 255 / 31 where the filter rounds.
            const int32_t tolerance = std::string(depth) == "5" ? 1 : 0;
            EXPECT_EQ(interop::compare(interop::bitmapPixels(ours.Bitmap, interop::Form::Rgb),
                                       theirs, tolerance),
                      "");
        }
    }
}

// A 32-bit page saved by the filter says its fourth sample is alpha: Pillow
// and tiffinfo see unassociated alpha and our own load gives it back.
TEST(FidelityPeers, SavedRgbaPagesKeepTheirAlpha) {
    INTEROP_REQUIRE(true, "tiffinfo");
    peer::TempDir dir("fidelity");
    const Layout& l = layoutNamed("RGBA unassociated");
    const std::string stored = tiffbuild::writeTemp(buildLayout(l, false));
    interop::Loaded source;
    interop::loadPage(source, stored);
    ASSERT_EQ(source.Result, SUCCESS);
    const std::string saved = dir.path("saved.tif");
    KernelSaveOptions options{};
    options.Format = FORMAT_TIFF;
    ASSERT_EQ(kernelSavePage(interop::filter(), saved.c_str(), &source.Bitmap, &options), SUCCESS);

    tiffread::TiffFile file;
    ASSERT_TRUE(tiffread::parseTiff(peer::readFile(saved), &file));
    EXPECT_EQ(file.value(file.Pages.at(0), 338), 2u);
    const std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(saved);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].ExtraSampleType, 2);
    const peer::Pixels theirs = peer::pillowDecode(saved, peer::PillowWant::Rgba);
    ASSERT_TRUE(theirs.Ok) << theirs.Error;
    EXPECT_EQ(peerRgba(theirs), l.Rgba);
    interop::Loaded back;
    interop::loadPage(back, saved);
    ASSERT_EQ(back.Result, SUCCESS);
    EXPECT_EQ(loadedRgba(back.Bitmap), l.Rgba);
}

// `tiffkit convert` to PNG shows every mended layout as loaded above, and
// refuses the pages the filter cannot show with a line that says so.
TEST(FidelityPeers, TiffkitConvertShowsTheSamePixels) {
    PEER_REQUIRE("pillow");
    peer::TempDir dir("fidelity");
    const char* names[] = {"RGBA associated 16-bit planar tiles",
                           "RGB + unspecified",
                           "RGBA 16-bit planar tiles",
                           "RGB 2,2,2 planar",
                           "RGB 4,4,4 tiles",
                           "RGB 5,5,5",
                           "CIELab planar",
                           "grey 32-bit float",
                           "palette 16-bit"};
    const char* env = std::getenv("TIFFILTER_BUILD_DIR");
    const std::string tiffkit = std::string(env ? env : TEST_BINARY_DIR) + "/bin/tiffkit";
    for (const char* name : names) {
        const Layout& l = layoutNamed(name);
        SCOPED_TRACE(l.Name);
        const std::string in = tiffbuild::writeTemp(buildLayout(l, true));
        const std::string out = dir.path("shown.png");
        std::remove(out.c_str());
        const peer::RunResult ran = peer::run({tiffkit, "convert", in, out});
        if (l.Load != SUCCESS) {
            EXPECT_NE(ran.Status, 0);
            EXPECT_NE(ran.Err.find("the page uses a layout tiffkit does not read"), std::string::npos)
                << ran.Err;
            continue;
        }
        ASSERT_TRUE(ran.ok()) << ran.Err;
        const peer::Pixels png = peer::pillowDecode(out, peer::PillowWant::Rgba);
        ASSERT_TRUE(png.Ok) << png.Error;
        EXPECT_EQ(peerRgba(png), l.Rgba);
    }
}

}  // namespace
