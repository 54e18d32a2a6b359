// PNG files through libpng: palette (1, 2, 4, 8 bits), grey (1 to 16 bits),
// grey with alpha, RGB and RGBA of 8 or 16 bits.
#include <png.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// libpng reports errors through this callback; the message is kept for the
// one-line error the command prints.
void pngError(png_structp png, png_const_charp message) {
    // The error pointer is the message string that writeShape or readPng passed when creating the
    // png struct.
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    if (text) *text = message ? message : "PNG error";
    // libpng requires that an error handler does not return; this jump ends in runGuarded, which
    // then gives false.
    png_longjmp(png, 1);
}

// Replaces libpng's own handler, which would print warnings to stderr.
void pngWarning(png_structp, png_const_charp) {}

// What a PNG file is written as: the picture's size, kind, palette and
// resolution, and where its rows come from.
struct PngShape {
    // The defaults matter: writePngRows leaves Depth at 8 for 24-bit bitmaps.
    int32_t Width = 0, Height = 0, Channels = 1, Depth = 8;
    bool Indexed = false;
    // Borrowed, like Source: both must live until writeShape returns. A shape that is not Indexed
    // may point to a palette as well, since writeBody writes one only for Indexed.
    const std::vector<std::array<uint8_t, 3>>* Palette = nullptr;
    int32_t XResolution = 0, YResolution = 0;
    // Fills row y in PNG's layout (the row arrives zeroed).
    void (*FillRow)(const void* source, int32_t y, std::vector<uint8_t>& row) = nullptr;
    // Its real type must be the one FillRow casts to: a Picture for packRow, a BitmapRows for
    // bitmapRow.
    const void* Source = nullptr;
};

int colourType(const PngShape& shape) {
    if (shape.Indexed) return PNG_COLOR_TYPE_PALETTE;
    switch (shape.Channels) {
        case 1:
            return PNG_COLOR_TYPE_GRAY;
        case 2:
            return PNG_COLOR_TYPE_GRAY_ALPHA;
        case 3:
            return PNG_COLOR_TYPE_RGB;
        default:
            return PNG_COLOR_TYPE_RGB_ALPHA;
    }
}

// One picture row in PNG's layout: packed below 8 bits, big-endian at 16.
void packRow(const void* source, int32_t y, std::vector<uint8_t>& out) {
    const Picture& picture = *static_cast<const Picture*>(source);
    const size_t samples = size_t(picture.Width) * size_t(picture.Channels);
    const uint16_t* in = &picture.Samples[size_t(y) * samples];
    if (picture.Depth == 16) {
        for (size_t i = 0; i < samples; ++i) {
            out[2 * i] = uint8_t(in[i] >> 8);
            out[2 * i + 1] = uint8_t(in[i] & 0xFF);
        }
    } else if (picture.Depth == 8) {
        for (size_t i = 0; i < samples; ++i) out[i] = uint8_t(in[i]);
    } else {
        const uint32_t bits = uint32_t(picture.Depth);
        for (size_t i = 0; i < samples; ++i) {
            size_t bit = i * bits;
            // At 2 bits sample 1 starts at bit 2 and is shifted left by 4. The OR relies on a
            // zeroed row and on samples that fit the depth.
            out[bit >> 3] |= uint8_t(in[i] << (8 - bits - (bit & 7)));
        }
    }
}

// libpng reports errors by a long jump back to the setjmp. The jump lands in
// this small frame, which holds nothing that changes after setjmp, so the
// caller's locals stay valid.
bool runGuarded(png_structp png, void (*body)(void*), void* context) {
    if (setjmp(png_jmpbuf(png))) return false;
    body(context);
    return true;
}

// Holds only pointers to objects in writeShape's frame. A libpng error jumps straight out of
// writeBody and runs no destructors there, so vectors and strings must not become locals of the
// body.
struct WriteJob {
    png_structp png;
    png_infop info;
    FILE* file;
    const PngShape* shape;
    std::vector<uint8_t>* row;
    std::vector<png_color>* palette;
};

// Runs under runGuarded. The header, palette and resolution have to be set before png_write_info,
// which writes them out ahead of the rows.
void writeBody(void* context) {
    WriteJob& job = *static_cast<WriteJob*>(context);
    png_structp png = job.png;
    png_infop info = job.info;
    const PngShape& shape = *job.shape;
    png_init_io(png, job.file);
    png_set_IHDR(png, info, png_uint_32(shape.Width), png_uint_32(shape.Height), shape.Depth,
                 colourType(shape), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (shape.Indexed) png_set_PLTE(png, info, job.palette->data(), int(job.palette->size()));
    // PNG stores pixels per metre, so 300 dpi becomes 300 / 0.0254, rounded to 11811. If either
    // value is missing, no resolution is written.
    if (shape.XResolution > 0 && shape.YResolution > 0)
        png_set_pHYs(png, info, png_uint_32(std::lround(shape.XResolution / 0.0254)),
                     png_uint_32(std::lround(shape.YResolution / 0.0254)), PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int32_t y = 0; y < shape.Height; ++y) {
        // bitmapRow and packRow add packed samples with OR, so each row has to start from zero.
        std::fill(job.row->begin(), job.row->end(), 0);
        shape.FillRow(shape.Source, y, *job.row);
        png_write_row(png, job.row->data());
    }
    png_write_end(png, info);
}

struct ReadJob {
    png_structp png;
    png_infop info;
    FILE* file;
    Picture* picture;
    std::vector<uint8_t>* data;
    std::vector<png_bytep>* rows;
    // These four are results: readBody fills them in, and readPng uses them after the png struct
    // is gone.
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    size_t rowBytes = 0;
    int depth = 0;
};

// Runs under runGuarded, so its buffers belong to readPng and are reached through the job. Header
// values come first, then the conversions, then png_read_update_info, and only after that the row
// size and the pixels.
void readBody(void* context) {
    ReadJob& job = *static_cast<ReadJob*>(context);
    png_structp png = job.png;
    png_infop info = job.info;
    Picture& picture = *job.picture;
    std::vector<uint8_t>& data = *job.data;
    std::vector<png_bytep>& rows = *job.rows;
    png_init_io(png, job.file);
    png_read_info(png, info);
    png_uint_32 width = job.width = png_get_image_width(png, info);
    png_uint_32 height = job.height = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    if (width > 0x7fffffu || height > 0x7fffffu || uint64_t(width) * height > (1u << 28))
        png_error(png, "image too large");

    // Reset only after the size check, so a file refused for its header or size leaves the
    // caller's picture as it was.
    picture = Picture{};
    picture.Width = int32_t(width);
    picture.Height = int32_t(height);
    if (type == PNG_COLOR_TYPE_PALETTE && png_get_valid(png, info, PNG_INFO_tRNS)) {
        // Transparent palette entries: keep the transparency as an alpha channel.
        png_set_palette_to_rgb(png);
        // Type and depth were read before the conversions were requested, so they are updated by
        // hand to match what libpng will now deliver.
        png_set_tRNS_to_alpha(png);
        type = PNG_COLOR_TYPE_RGB_ALPHA;
        depth = 8;
    }
    if ((type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB) &&
        png_get_valid(png, info, PNG_INFO_tRNS)) {
        // A transparent colour: keep the transparency as an alpha channel.
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        png_set_tRNS_to_alpha(png);
        type = type == PNG_COLOR_TYPE_GRAY ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_RGB_ALPHA;
        // The expansion delivers bytes, so 2-bit grey with a transparent level becomes two
        // channels of 8 bits. A 16-bit file stays at 16.
        if (depth < 8) depth = 8;
    }
    // Gives each sample a byte of its own without scaling it: 15 at 4 bits stays 15, which is why
    // Depth can keep the file's value.
    if (depth < 8) png_set_packing(png);
    png_set_interlace_handling(png);
    // Has to follow all the conversions; png_get_rowbytes then reports the size of a converted
    // row.
    png_read_update_info(png, info);
    picture.Depth = job.depth = depth;
    switch (type) {
        case PNG_COLOR_TYPE_PALETTE: {
            picture.Indexed = true;
            picture.Channels = 1;
            png_colorp entries = nullptr;
            int count = 0;
            png_get_PLTE(png, info, &entries, &count);
            for (int i = 0; i < count; ++i)
                picture.Palette.push_back({entries[i].red, entries[i].green, entries[i].blue});
            break;
        }
        case PNG_COLOR_TYPE_GRAY:
            picture.Channels = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            picture.Channels = 2;
            break;
        case PNG_COLOR_TYPE_RGB:
            picture.Channels = 3;
            break;
        default:
            picture.Channels = 4;
            break;
    }
    size_t rowBytes = job.rowBytes = png_get_rowbytes(png, info);
    data.resize(rowBytes * height);
    rows.resize(height);
    // The pointers lead into data, so data must not be resized after this.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = &data[rowBytes * y];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);

    png_uint_32 xppm = 0, yppm = 0;
    int unit = 0;
    // When the unit is unknown the two numbers give only a pixel shape, so the resolution is left
    // unset.
    if (png_get_pHYs(png, info, &xppm, &yppm, &unit) && unit == PNG_RESOLUTION_METER) {
        // Rounding undoes the loss from writing: 11811 * 0.0254 is 299.9994 and comes back as 300.
        picture.XResolution = int32_t(std::lround(xppm * 0.0254));
        picture.YResolution = int32_t(std::lround(yppm * 0.0254));
    }
}

bool writeShape(const std::string& path, const PngShape& shape, std::string& reason) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    std::string message;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Rounded up to whole bytes: 10 pixels of 1 bit take 2 bytes.
    const size_t rowBytes =
        (size_t(shape.Width) * size_t(shape.Channels) * size_t(shape.Depth) + 7) / 8;
    std::vector<uint8_t> row(rowBytes ? rowBytes : 1);
    std::vector<png_color> palette;
    if (shape.Palette)
        for (const auto& rgb : *shape.Palette) palette.push_back({rgb[0], rgb[1], rgb[2]});
    // If png could not be created, info is null too, so one test covers both.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::fclose(file);
        reason = "out of memory";
        return false;
    }
    WriteJob job{png, info, file, &shape, &row, &palette};
    if (!runGuarded(png, writeBody, &job)) {
        // errno is taken before the clean-up calls can change it. The stream's error flag tells a
        // failed write from an error that libpng found itself.
        const int error = std::ferror(file) ? errno : 0;
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        reason = error ? std::string("writing failed: ") + std::strerror(error)
                       : "cannot write PNG: " + message;
        return false;
    }
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only now, so a full disk can first show up here.
    if (std::fclose(file) != 0) {
        reason = std::string("writing failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A loaded bitmap's rows as the picture of it would give them.
struct BitmapRows {
    const BitmapDescriptor* Bitmap;
    IndexShow Show;
};

// Fills a PNG row straight from the loaded bitmap, with no Picture in between. View 2 is handled
// by reading rows from the bottom: with height 10, PNG row 0 is bitmap row 9.
void bitmapRow(const void* source, int32_t y, std::vector<uint8_t>& out) {
    const BitmapRows& rows = *static_cast<const BitmapRows*>(source);
    const BitmapDescriptor& bitmap = *rows.Bitmap;
    const int32_t w = bitmap.Width, bits = bitmap.BitsPerPixel;
    const uint8_t* in =
        kernelBitmapRow(&bitmap, bitmap.ViewTransform == 2 ? bitmap.Height - 1 - y : y);
    if (bits == 24) {
        const bool blueFirst = bitmap.ColorOrder == 1;
        for (int32_t x = 0; x < w; ++x) {
            out[3 * size_t(x)] = in[3 * x + (blueFirst ? 2 : 0)];
            out[3 * size_t(x) + 1] = in[3 * x + 1];
            out[3 * size_t(x) + 2] = in[3 * x + (blueFirst ? 0 : 2)];
        }
        return;
    }
    const uint32_t depth = uint32_t(rows.Show.Depth), mask = (1u << bits) - 1;
    for (int32_t x = 0; x < w; ++x) {
        const uint32_t bit = uint32_t(x) * uint32_t(bits);
        // A sample of at most 8 bits touches at most two bytes. At 3 bits pixel 2 starts at bit 6,
        // so the next byte joins the window and the shift is 16 - 6 - 3 = 7. It is read only when
        // needed, so the last pixel does not run past the row.
        const uint32_t window =
            (uint32_t(in[bit / 8]) << 8) | (bit % 8 + uint32_t(bits) > 8 ? in[bit / 8 + 1] : 0u);
        const uint32_t sample =
            rows.Show.Sample[(window >> (16 - bit % 8 - uint32_t(bits))) & mask];
        if (depth == 8) {
            out[size_t(x)] = uint8_t(sample);
        } else {
            const size_t at = size_t(x) * depth;
            // The output depth can differ from the bitmap's: 3-bit colour indices are packed here
            // at 4 bits each.
            out[at >> 3] |= uint8_t(sample << (8 - depth - (at & 7)));
        }
    }
}

}  // namespace

bool writePng(const std::string& path, const Picture& picture, std::string& reason) {
    PngShape shape;
    shape.Width = picture.Width;
    shape.Height = picture.Height;
    shape.Channels = picture.Channels;
    shape.Depth = picture.Depth;
    shape.Indexed = picture.Indexed;
    shape.Palette = &picture.Palette;
    shape.XResolution = picture.XResolution;
    shape.YResolution = picture.YResolution;
    shape.FillRow = packRow;
    shape.Source = &picture;
    return writeShape(path, shape, reason);
}

// A shortcut for bitmaps that need no quarter turn. False with handled false means nothing was
// tried and reason is unchanged; once handled is true, the return value and reason tell how the
// write went.
bool writePngRows(const BitmapDescriptor& bitmap, const std::string& path, std::string& reason,
                  bool& handled) {
    handled = false;
    const int32_t bits = bitmap.BitsPerPixel, view = bitmap.ViewTransform;
    if ((view != 0 && view != 2) || bitmap.Width <= 0 || bitmap.Height <= 0 ||
        !((bits >= 1 && bits <= 8) || bits == 24))
        return false;
    handled = true;
    BitmapRows rows{&bitmap, {}};
    PngShape shape;
    shape.Width = bitmap.Width;
    shape.Height = bitmap.Height;
    shape.XResolution = bitmap.XResolution;
    shape.YResolution = bitmap.YResolution;
    if (bits == 24) {
        shape.Channels = 3;
    } else {
        // Has to run before the next three lines, which take depth, kind and palette from its
        // result.
        showIndices(bitmap, rows.Show);
        shape.Depth = rows.Show.Depth;
        shape.Indexed = rows.Show.Indexed;
        shape.Palette = &rows.Show.Palette;
    }
    shape.FillRow = bitmapRow;
    shape.Source = &rows;
    return writeShape(path, shape, reason);
}

bool readPng(const std::string& path, Picture& picture, std::string& reason) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, pngError, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> data;
    std::vector<png_bytep> rows;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::fclose(file);
        reason = "out of memory";
        return false;
    }
    ReadJob job{png, info, file, &picture, &data, &rows};
    // On failure picture may already be reset and partly filled.
    if (!runGuarded(png, readBody, &job)) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        reason = "not a readable PNG file: " + message;
        return false;
    }
    const png_uint_32 height = job.height;
    const png_uint_32 width = job.width;
    const size_t rowBytes = job.rowBytes;
    const int depth = job.depth;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);

    const size_t samples = size_t(width) * size_t(picture.Channels);
    // Sized from picture.Channels, which readBody set for the converted rows, so an added alpha
    // channel is counted.
    picture.Samples.resize(samples * height);
    for (png_uint_32 y = 0; y < height; ++y) {
        const uint8_t* in = &data[rowBytes * y];
        uint16_t* out = &picture.Samples[samples * y];
        // Samples of 16 bits arrive high byte first: 0x12, 0x34 gives 0x1234. At lower depths
        // there is one byte per sample, thanks to the unpacking asked for in readBody.
        for (size_t i = 0; i < samples; ++i)
            out[i] = depth == 16 ? uint16_t((in[2 * i] << 8) | in[2 * i + 1]) : in[i];
    }
    return true;
}

}  // namespace tiffkit
