// Pages saved through the host save call must be files the peers read back as
// the bitmap that was saved: libtiff's tiffcp copies every strip without
// complaint, tiffinfo describes the layout the format code asks for, and
// Pillow's decode equals the source.
#include "interop_common.h"

namespace {

struct SaveCase {
    int32_t Format;
    int32_t Depth;
    uint32_t OptionFlags = 0;  // FOPT_LZW_PREDICTOR
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << "format " << c.Format << " at " << c.Depth << " bits"
        << (c.OptionFlags ? " with the predictor" : "");
}

const int32_t W = 37, H = 23;

// A 16-colour palette of distinct colours for the 4- and 8-bit sources (the
// 8-bit source uses 256 entries built the same way).
PaletteEntry paletteColour(int32_t i) {
    PaletteEntry e{};
    e.Red = uint8_t(i * 37 + 11);
    e.Green = uint8_t(255 - i * 53);
    e.Blue = uint8_t(i * 91 + 200);
    return e;
}

// Makes the source bitmap for a depth; for YCbCr pages every two neighbouring
// columns are equal so that 4:2:2 subsampling loses nothing but rounding.
bool makeSource(BitmapDescriptor& b, int32_t depth, bool pairedColumns) {
    if (kernelNewImage(&b, W, H, depth) != SUCCESS) return false;
    std::vector<uint8_t> rgb = interop::pictureSamples(W, H, 4, 8);
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* row = kernelBitmapRow(&b, y);
        if (!row) return false;
        for (int32_t x = 0; x < W; ++x) {
            const int32_t sx = pairedColumns ? x & ~1 : x;
            const uint8_t* p = &rgb[(size_t(y) * W + size_t(sx)) * 4];
            switch (depth) {
                case 1:
                    if ((p[0] ^ p[1]) & 0x80) row[x / 8] |= uint8_t(0x80 >> (x % 8));
                    break;
                case 4:
                    row[x / 2] |= uint8_t((p[0] & 15) << (x % 2 ? 0 : 4));
                    break;
                case 8:
                    row[x] = p[1];
                    break;
                case 16:
                    row[2 * x] = p[2];
                    row[2 * x + 1] = p[0];
                    break;
                default:
                    for (int32_t c = 0; c < depth / 8; ++c) row[x * (depth / 8) + c] = p[c];
            }
        }
    }
    if (depth == 16) b.ColorOrder = 2;  // grey levels
    if (depth >= 24) b.ColorOrder = 0;  // red first
    if (depth <= 8) {
        const int32_t count = 1 << depth;
        std::vector<PaletteEntry> entries(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) entries[size_t(i)] = paletteColour(i);
        if (depth == 1) {
            entries[0] = PaletteEntry{0, 0, 0, 0};
            entries[1] = PaletteEntry{255, 255, 255, 0};
        }
        b.Palette = kernelCreatePalette(entries.data(), count);
        b.Colors = count;
        if (!b.Palette) return false;
    }
    return true;
}

bool isCmyk(int32_t f) {
    return f == 85 || f == 86 || f == 88;
}
bool isYcc(int32_t f) {
    return f == 93 || f == 94 || f == 95;
}

int32_t compressionOf(int32_t f) {
    switch (f) {
        case 17:
        case 86:
        case 94:
            return 5;
        case 87:
        case 88:
        case 95:
            return 32773;
        default:
            return 1;
    }
}

class SaveRoundTrip : public ::testing::TestWithParam<SaveCase> {};

TEST_P(SaveRoundTrip, PeersReadBackTheSource) {
    INTEROP_REQUIRE(true, "tiffcp", "tiffinfo", "tiff2rgba");
    const SaveCase c = GetParam();
    BitmapDescriptor source{};
    ASSERT_TRUE(makeSource(source, c.Depth, isYcc(c.Format)));
    peer::TempDir dir;
    const std::string path = dir.path("saved.tif");
    KernelSaveOptions options{};
    options.Format = c.Format;
    options.BitsPerPixel = c.Depth;
    options.OptionFlags = c.OptionFlags;
    const int32_t saved = kernelSavePage(interop::filter(), path.c_str(), &source, &options);
    if (saved != SUCCESS) kernelFreeImage(&source);
    ASSERT_EQ(saved, SUCCESS);

    // libtiff reads every strip of it (tiffcp copies no subsampled YCbCr page;
    // tiff2rgba reads those below).
    if (!isYcc(c.Format)) {
        peer::RunResult copied =
            peer::runTool("tiffcp", {"-c", "none", path, dir.path("copy.tif")});
        EXPECT_TRUE(copied.ok()) << copied.Err;
        EXPECT_EQ(copied.Err, "") << "libtiff warns about the saved file";
    }
    std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(path);
    ASSERT_EQ(pages.size(), 1u);
    const peer::TiffInfoPage& page = pages.front();
    EXPECT_EQ(page.Width, W);
    EXPECT_EQ(page.Height, H);
    EXPECT_EQ(page.Compression, compressionOf(c.Format));
    // Differenced rows carry Predictor 2, and only they do.
    const peer::RunResult described = peer::runTool("tiffinfo", {path});
    EXPECT_EQ(described.Out.find("Predictor: horizontal differencing") != std::string::npos,
              c.OptionFlags != 0)
        << described.Out;
    if (isCmyk(c.Format)) {
        EXPECT_EQ(page.Photometric, 5);
        EXPECT_EQ(page.SamplesPerPixel, c.Depth == 32 ? 5 : 4);
    } else if (isYcc(c.Format)) {
        EXPECT_EQ(page.Photometric, 6);
    }

    interop::Form form = c.Depth == 16   ? interop::Form::Values
                         : c.Depth == 32 ? interop::Form::Rgba
                                         : interop::Form::Rgb;
    const peer::Pixels original = interop::bitmapPixels(source, form);
    peer::Pixels expected = original;
    peer::Pixels theirs;
    int32_t tolerance = 0;
    if (isCmyk(c.Format)) {
        // The inks as written: K = min(255 - R, 255 - G, 255 - B), C = 255 - R - K, ...
        theirs = peer::pillowDecode(path, peer::PillowWant::Values);
        peer::Pixels inks = expected;
        inks.Channels = c.Depth == 32 && theirs.Channels == 5 ? 5 : 4;
        inks.Values.clear();
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                int32_t r = expected.at(x, y, 0), g = expected.at(x, y, 1),
                        b = expected.at(x, y, 2);
                int32_t k = std::min({255 - r, 255 - g, 255 - b});
                for (int32_t v : {255 - r - k, 255 - g - k, 255 - b - k, k})
                    inks.Values.push_back(v);
                // Pillow keeps the four inks of a page with an extra sample.
                if (c.Depth == 32 && theirs.Channels == 5)
                    inks.Values.push_back(expected.at(x, y, 3));
            }
        }
        expected = inks;
    } else if (c.Depth == 32) {
        theirs = peer::pillowDecode(path, peer::PillowWant::Values);
    } else if (c.Depth == 16) {
        theirs = peer::pillowDecode(path, peer::PillowWant::Values);
    } else if (isYcc(c.Format)) {
        // Pillow misreads uncompressed YCbCr; tiff2rgba decodes it through
        // libtiff's rounded fixed-point conversion, and the writer's RGB to YCbCr
        // conversion rounds too: a few levels apart.
        theirs = interop::withoutAlpha(peer::tiff2rgbaDecode(path, dir.Dir));
        tolerance = 4;
    } else {
        theirs = peer::pillowDecode(path, peer::PillowWant::Rgb);
    }
    EXPECT_EQ(interop::compare(expected, theirs, tolerance), "");
    kernelFreeImage(&source);

    // Our own reader agrees with the peer's decode of the saved page: this is
    // also where 4:2:2 YCbCr pages, which no peer writes uncompressed, are read.
    interop::Loaded ours;
    interop::loadPage(ours, path);
    ASSERT_EQ(ours.Result, SUCCESS);
    peer::Pixels mine = interop::bitmapPixels(ours.Bitmap, form);
    if (isCmyk(c.Format) && theirs.Ok) {
        // The reader shows inks as R = 255 - C - K (raised to 0), and so on.
        peer::Pixels rgb = theirs;
        rgb.Channels = mine.Channels;
        rgb.Values.clear();
        for (int32_t y = 0; y < H; ++y) {
            for (int32_t x = 0; x < W; ++x) {
                const int32_t k = theirs.at(x, y, 3);
                for (int32_t i = 0; i < 3; ++i)
                    rgb.Values.push_back(std::max(0, 255 - theirs.at(x, y, i) - k));
                // Pillow drops the fifth sample; the alpha saved is the source's.
                if (rgb.Channels == 4) rgb.Values.push_back(original.at(x, y, 3));
            }
        }
        theirs = rgb;
    }
    // Both decoders convert YCbCr with their own rounding: a few levels apart.
    EXPECT_EQ(interop::compare(mine, theirs, isYcc(c.Format) ? 3 : 0), "") << "loaded back";
}

std::vector<SaveCase> saveCases() {
    std::vector<SaveCase> cases;
    for (int32_t format : {3, 17, 87})
        for (int32_t depth : {1, 4, 8, 16, 24, 32}) cases.push_back({format, depth});
    for (int32_t format : {85, 86, 88})
        for (int32_t depth : {24, 32}) cases.push_back({format, depth});
    for (int32_t format : {93, 94, 95}) cases.push_back({format, 24});
    for (int32_t depth : {8, 16, 24, 32}) cases.push_back({17, depth, FOPT_LZW_PREDICTOR});
    cases.push_back({86, 24, FOPT_LZW_PREDICTOR});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveRoundTrip, ::testing::ValuesIn(saveCases()),
                         [](const ::testing::TestParamInfo<SaveCase>& info) {
                             return "format" + std::to_string(info.param.Format) + "_" +
                                    std::to_string(info.param.Depth) + "bit" +
                                    (info.param.OptionFlags ? "_predictor" : "");
                         });

}  // namespace
