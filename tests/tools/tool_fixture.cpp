#include "tool_fixture.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace tooltest {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void append(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}
void pad(std::vector<uint8_t>& out) {
    if (out.size() & 1) out.push_back(0);
}

struct Entry {
    uint16_t Tag, Type;
    uint32_t Count;
    std::vector<uint8_t> Value;  // little-endian bytes
};

Entry shorts(uint16_t tag, const std::vector<uint16_t>& values) {
    Entry e{tag, 3, uint32_t(values.size()), {}};
    for (uint16_t v : values) {
        e.Value.push_back(uint8_t(v));
        e.Value.push_back(uint8_t(v >> 8));
    }
    return e;
}
Entry longs(uint16_t tag, uint32_t value) {
    Entry e{tag, 4, 1, std::vector<uint8_t>(4)};
    put32(e.Value, 0, value);
    return e;
}
Entry rational(uint16_t tag, uint32_t numerator) {
    Entry e{tag, 5, 1, std::vector<uint8_t>(8)};
    put32(e.Value, 0, numerator);
    put32(e.Value, 4, 1);
    return e;
}

}  // namespace

std::vector<uint8_t> buildTiff(const std::vector<Page>& pages) {
    std::vector<uint8_t> out(8);
    out[0] = 'I';
    out[1] = 'I';
    put16(out, 2, 42);
    size_t linkAt = 4;
    for (const Page& page : pages) {
        pad(out);
        uint32_t dataAt = uint32_t(out.size());
        append(out, page.Data.data(), page.Data.size());
        std::vector<Entry> entries;
        entries.push_back(longs(256, page.Width));
        entries.push_back(longs(257, page.Height));
        entries.push_back(
            shorts(258, std::vector<uint16_t>(page.SamplesPerPixel, page.BitsPerSample)));
        entries.push_back(shorts(259, {page.Compression}));
        entries.push_back(shorts(262, {page.Photometric}));
        entries.push_back(longs(273, dataAt));
        entries.push_back(shorts(274, {page.Orientation}));
        entries.push_back(shorts(277, {page.SamplesPerPixel}));
        entries.push_back(longs(278, page.Height));
        entries.push_back(longs(279, uint32_t(page.Data.size())));
        entries.push_back(rational(282, page.Resolution));
        entries.push_back(rational(283, page.Resolution));
        entries.push_back(shorts(296, {2}));
        if (!page.ColorMap.empty()) entries.push_back(shorts(320, page.ColorMap));
        if (page.ExtraSamples) entries.push_back(shorts(338, {page.ExtraSamples}));
        if (page.SampleFormat != 1)
            entries.push_back(
                shorts(339, std::vector<uint16_t>(page.SamplesPerPixel, page.SampleFormat)));
        // Values of more than 4 bytes go before the directory.
        std::vector<uint32_t> offsets(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].Value.size() <= 4) continue;
            pad(out);
            offsets[i] = uint32_t(out.size());
            append(out, entries[i].Value.data(), entries[i].Value.size());
        }
        pad(out);
        uint32_t directoryAt = uint32_t(out.size());
        put32(out, linkAt, directoryAt);
        out.resize(out.size() + 2 + 12 * entries.size() + 4, 0);
        put16(out, directoryAt, uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t at = directoryAt + 2 + 12 * i;
            put16(out, at, entries[i].Tag);
            put16(out, at + 2, entries[i].Type);
            put32(out, at + 4, entries[i].Count);
            if (entries[i].Value.size() <= 4)
                for (size_t k = 0; k < entries[i].Value.size(); ++k)
                    out[at + 8 + k] = entries[i].Value[k];
            else
                put32(out, at + 8, offsets[i]);
        }
        linkAt = directoryAt + 2 + 12 * entries.size();
    }
    return out;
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
            image.Samples[perRow * y + i] =
                image.BitDepth == 16 ? uint16_t((p[2 * i] << 8) | p[2 * i + 1]) : p[i];
        }
    image.Ok = true;
    return image;
}

}  // namespace tooltest
