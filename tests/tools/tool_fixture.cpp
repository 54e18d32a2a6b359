/*
 * Builds the TIFF inputs of the tool tests in memory, starts the tiffkit program with the
 * arguments a test gives, and decodes PNG files so that a test can compare stored samples.
 * buildTiff turns Page descriptions into tiffbuild entries and returns the bytes of the file;
 * runTiffkit locates the program through buildDir and passes the arguments to peer::run. readPng
 * drives libpng directly and reports failure through Ok, which turns true as its last step.
 */
#include "tool_fixture.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "../support/tiff_builder.h"

namespace tooltest {
std::vector<uint8_t> buildTiff(const std::vector<Page>& pages) {
    using namespace tiffbuild;
    TiffFile file;
    for (const Page& page : pages) {
        // One depth value per sample: three samples of 8 bits give {8, 8, 8}.
        std::vector<uint64_t> bits(page.SamplesPerPixel, page.BitsPerSample);
        tiffbuild::Page out;
        out.add(longEntry(256, {page.Width}));
        out.add(longEntry(257, {page.Height}));
        out.add(shortEntry(258, bits));
        out.add(shortEntry(259, {page.Compression}));
        out.add(shortEntry(262, {page.Photometric}));
        out.add(shortEntry(274, {page.Orientation}));
        out.add(shortEntry(277, {page.SamplesPerPixel}));
        // The rows per strip equal the page height, so the one strip pushed below covers the whole
        // page.
        out.add(longEntry(278, {page.Height}));
        out.add(rationalEntry(282, {{page.Resolution, 1}}));
        out.add(rationalEntry(283, {{page.Resolution, 1}}));
        out.add(shortEntry(296, {2}));
        if (!page.ColorMap.empty())
            out.add(
                shortEntry(320, std::vector<uint64_t>(page.ColorMap.begin(), page.ColorMap.end())));
        if (page.ExtraSamples) out.add(shortEntry(338, {page.ExtraSamples}));
        if (page.SampleFormat != 1)
            out.add(
                shortEntry(339, std::vector<uint64_t>(page.SamplesPerPixel, page.SampleFormat)));
        out.Strips.push_back(page.Data);
        file.Pages.push_back(std::move(out));
    }
    return build(file);
}

std::string buildDir() {
    const char* fromEnv = std::getenv("TIFFILTER_BUILD_DIR");
    return fromEnv ? fromEnv : TEST_BINARY_DIR;
}

RunResult runTiffkit(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {buildDir() + "/bin/tiffkit"};
    argv.insert(argv.end(), args.begin(), args.end());
    return peer::run(argv);
}

PngImage readPng(const std::string& path) {
    PngImage image;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return image;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<uint8_t> data;
    std::vector<png_bytep> rows;
    // libpng reports an error in a later call by jumping back here. The two vectors are declared
    // above, so the jump does not leave their scope, and a blank PngImage goes back so that Ok is
    // false and no half-read fields show.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return PngImage{};
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image.Width = png_get_image_width(png, info);
    image.Height = png_get_image_height(png, info);
    image.BitDepth = png_get_bit_depth(png, info);
    image.ColorType = png_get_color_type(png, info);
    image.Channels = png_get_channels(png, info);
    if (image.ColorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        for (int i = 0; i < count; ++i) {
            image.Palette.push_back(entries[i].red);
            image.Palette.push_back(entries[i].green);
            image.Palette.push_back(entries[i].blue);
        }
    }
    // Spreads 1, 2 and 4-bit samples to one byte each without scaling them. It has to come before
    // png_read_update_info, so that the row size counts the spread bytes: 10 one-bit pixels take
    // 10 bytes, not 2.
    if (image.BitDepth < 8) png_set_packing(png);
    png_read_update_info(png, info);
    size_t rowBytes = png_get_rowbytes(png, info);
    data.resize(rowBytes * image.Height);
    rows.resize(image.Height);
    for (uint32_t y = 0; y < image.Height; ++y) rows[y] = &data[rowBytes * y];
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    size_t perRow = size_t(image.Width) * size_t(image.Channels);
    image.Samples.resize(perRow * image.Height);
    for (uint32_t y = 0; y < image.Height; ++y)
        for (size_t i = 0; i < perRow; ++i) {
            const uint8_t* p = &data[rowBytes * y];
            // PNG stores 16-bit samples high byte first: 0x12, 0x34 gives 0x1234.
            image.Samples[perRow * y + i] =
                image.BitDepth == 16 ? uint16_t((p[2 * i] << 8) | p[2 * i + 1]) : p[i];
        }
    image.Ok = true;
    return image;
}

}  // namespace tooltest
