// fltSave driven by the kernel's own save conversions: kernel bitmaps become
// pages that Pillow reads back as the same pixels, and a grey palette turns an
// 8-bit save into a grey page when asked.
#include "save_support.h"

using savetest::Bytes;
using savetest::TiffFile;

namespace {

// Saves through the kernel's start, row and end callbacks. The request holds pointers to comments
// and to the characters of name, so both have to live until fltSave returns. Fields not set here
// stay zero from the empty braces.
int32_t kernelSave(BitmapDescriptor* bitmap, const std::string& name, int32_t format, int32_t bits,
                   uint32_t optionFlags) {
    CommentTable comments{};
    SaveRequest request{};
    request.FileName = name.c_str();
    request.Bitmap = bitmap;
    request.BitsPerPixel = bits;
    request.Format = format;
    request.Options.Flags = optionFlags;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    request.Comments = &comments;
    return fltSave(&request);
}

uint8_t red(int32_t x, int32_t y) {
    return uint8_t(x * 9 + y);
}
// Multiplication binds tighter than ^: at x = 36, y = 22 this is 286 ^ 36 = 314, stored as 58.
uint8_t green(int32_t x, int32_t y) {
    return uint8_t(y * 13 ^ x);
}
uint8_t blue(int32_t x, int32_t y) {
    return uint8_t((x + y) * 5);
}

TEST(KernelSave, ColourPagesReadBackPixelExact) {
    PEER_REQUIRE("pillow");
    const int32_t width = 37, height = 23;
    BitmapDescriptor bitmap;
    ASSERT_EQ(kernelNewImage(&bitmap, width, height, 24), SUCCESS);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(&bitmap, y);
        for (int32_t x = 0; x < width; ++x) {
            uint8_t rgb[3] = {red(x, y), green(x, y), blue(x, y)};
            // With ColorOrder 1 the bytes of a pixel run blue, green, red, so c = 0 takes rgb[2].
            for (int c = 0; c < 3; ++c) row[3 * x + c] = rgb[bitmap.ColorOrder == 1 ? 2 - c : c];
        }
    }
    // Pillow hands RGB pages over as RGB and CMYK pages as their inks, which
    // must be the full grey component removal of the colours.
    std::string expectedRgb, expectedCmyk;
    char hex[12];
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int r = red(x, y), g = green(x, y), b = blue(x, y);
            // The smallest of the three complements becomes black and comes off each ink, so no
            // ink is negative. At x = 1, y = 0 the colour 9, 1, 5 has the complements 246, 254,
            // 250, so k = 246 and the inks are 0, 8, 4, 246.
            int k = std::min({255 - r, 255 - g, 255 - b});
            snprintf(hex, sizeof(hex), "%02x%02x%02x", r, g, b);
            expectedRgb += hex;
            snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", 255 - r - k, 255 - g - k, 255 - b - k,
                     k);
            expectedCmyk += hex;
        }
    }
    // Counted after the bitmap exists, so its blocks belong to the base count and each save has to
    // come back to exactly this number.
    const int32_t blocks = kernelTestLiveBlocks();
    for (int32_t format : {FORMAT_TIFF, FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS, FORMAT_TIFF_CMYK,
                           FORMAT_TIFF_LZW_CMYK}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        savetest::Scratch scratch;
        std::string name = scratch.path("kernel.tif");
        ASSERT_EQ(kernelSave(&bitmap, name, format, 24, 0), SUCCESS);
        EXPECT_EQ(kernelTestLiveBlocks(), blocks);
        savetest::Run run = savetest::runPillow(name, "im.mode + ':' + im.tobytes().hex()");
        ASSERT_EQ(run.Status, 0) << run.Out;
        const bool cmyk = format == FORMAT_TIFF_CMYK || format == FORMAT_TIFF_LZW_CMYK;
        EXPECT_TRUE(run.Out == (cmyk ? "CMYK:" + expectedCmyk : "RGB:" + expectedRgb));
    }
    kernelFreeImage(&bitmap);
}

TEST(KernelSave, GreyPaletteSavedAsGreyOnRequest) {
    const int32_t width = 16, height = 4;
    BitmapDescriptor bitmap;
    ASSERT_EQ(kernelNewImage(&bitmap, width, height, 8), SUCCESS);
    PaletteEntry ramp[256];
    // Entry i is the grey level i, so index and grey value are equal and both saves must store the
    // same bytes.
    for (int i = 0; i < 256; ++i) ramp[i] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    bitmap.Palette = kernelCreatePalette(ramp, 256);
    bitmap.Colors = 256;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(&bitmap, y);
        for (int32_t x = 0; x < width; ++x) row[x] = uint8_t(16 * x + y);
    }
    for (bool gray : {false, true}) {
        savetest::Scratch scratch;
        std::string name = scratch.path("grey.tif");
        ASSERT_EQ(kernelSave(&bitmap, name, FORMAT_TIFF, 8, gray ? FOPT_SAVE_GRAY : 0), SUCCESS);
        TiffFile file = savetest::loadTiff(name);
        const savetest::Page& page = file.Pages.at(0);
        // Tag 262 is the photometric interpretation: 1 means black is zero, 3 means palette
        // colour. Tag 320, the colour map, must be present for the palette page and absent from
        // the grey one.
        EXPECT_EQ(file.value(page, 262), gray ? 1u : 3u);
        EXPECT_EQ(page.find(320) == nullptr, gray);
        Bytes data = file.stripData(page);
        ASSERT_EQ(data.size(), size_t(width * height));
        // Column 5 of row 2 sits at index 5 + 2 * 16 = 37 and holds 82 in both saves.
        EXPECT_EQ(data[5 + 2 * width], 16 * 5 + 2);
    }
    kernelFreeImage(&bitmap);
}

}  // namespace
