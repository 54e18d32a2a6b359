// Netpbm files: PBM, PGM and PPM (plain and raw) and PAM, read and written.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Moves images between Netpbm files and two forms in memory: a Picture of separate samples and a
// BitmapDescriptor of packed rows. writePnm and readPnm hold the whole file in one string, while
// writePnmRows and readPnmRows work straight on the bitmap's rows. The row functions set handled
// to false when they decline a job, so that the picture path can take it; once handled is true,
// their result is final. Both writers draw on the same grey and colour conversions, and both
// readers on the same header tokeniser, which keeps the two paths in agreement.
uint8_t luminance(const std::array<uint8_t, 3>& rgb) {
    // The weights add up to 1000, so white stays 255, and the 500 rounds to nearest: pure red
    // gives (76245 + 500) / 1000 = 76.
    return uint8_t((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2] + 500u) / 1000u);
}

// The picture's samples scaled to `maxval` ("grey" and "colour" pictures).
uint32_t scaled(uint32_t value, int32_t depth, uint32_t maxval) {
    uint32_t top = (1u << depth) - 1;
    // Half of top is added to round to nearest. A 4-bit 7 written to 255 becomes (7 * 255 + 7) /
    // 15 = 119. Even 65535 * 65535 plus the rounding term still fits in 32 bits.
    return top == maxval ? value : (value * maxval + top / 2) / top;
}

void putSample(std::string& out, uint32_t value, uint32_t maxval) {
    // Above 255 a sample takes two bytes, high byte first, so the maxval passed here must be the
    // one stated in the header.
    if (maxval > 255) out += char(value >> 8);
    out += char(value & 0xFF);
}

// Largest sample value written for the picture.
uint32_t maxvalOf(const Picture& picture) {
    // Indexed pictures get their colours from pixelRgb as 8-bit values, so they are written to 255
    // whatever their Depth.
    return !picture.Indexed && picture.Depth == 16 ? 65535u : 255u;
}

// Grey level and colour samples of pixel (x, y) as written, up to `maxval`.
uint32_t greyOf(const Picture& picture, int32_t x, int32_t y, uint32_t maxval) {
    // With one or two channels the first is the grey level; a second one is alpha and plays no
    // part here.
    if (!picture.Indexed && picture.Channels <= 2)
        return scaled(picture.at(x, y, 0), picture.Depth, maxval);
    // Weighted at full 16-bit precision, because pixelRgb would reduce the samples to 8 bits. The
    // largest sum, 65535500, fits in 32 bits.
    if (!picture.Indexed && picture.Depth == 16) {
        uint32_t r = picture.at(x, y, 0), g = picture.at(x, y, 1), b = picture.at(x, y, 2);
        return (299u * r + 587u * g + 114u * b + 500u) / 1000u;
    }
    // This result runs to 255 and ignores maxval, which agrees with maxvalOf: palette pictures and
    // colour below 16 bits are written to 255.
    return luminance(pixelRgb(picture, x, y));
}

uint32_t colourOf(const Picture& picture, int32_t x, int32_t y, int32_t c, uint32_t maxval) {
    if (!picture.Indexed && picture.Channels >= 3)
        return scaled(picture.at(x, y, c), picture.Depth, maxval);
    // A grey picture answers with its one grey sample for each c, giving equal red, green and
    // blue.
    if (!picture.Indexed) return scaled(picture.at(x, y, 0), picture.Depth, maxval);
    return pixelRgb(picture, x, y)[size_t(c)];
}

// Reads the next header token, skipping white space and comments.
bool nextToken(const std::string& data, size_t& pos, std::string& token) {
    // On return pos rests on the byte that ended the token, not after it; raw readers must step
    // over that byte themselves. From "P5 # note\n640 480" successive calls give P5, 640 and 480.
    // At the end of the data the token is empty and the result false.
    token.clear();
    while (pos < data.size()) {
        char c = data[pos];
        if (c == '#') {
            while (pos < data.size() && data[pos] != '\n') ++pos;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++pos;
        } else {
            break;
        }
    }
    while (pos < data.size()) {
        char c = data[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == '\f' || c == '\v')
            break;
        token += c;
        ++pos;
    }
    return !token.empty();
}

// The token is consumed even when it is refused, so a caller can't retry from the same pos.
bool headerNumber(const std::string& data, size_t& pos, long low, long high, long& value) {
    std::string token;
    return nextToken(data, pos, token) && parseNumber(token, low, high, value);
}

// Depth of a picture whose samples run to `maxval`: exact when maxval is
// 2^k - 1 for a PNG depth k, else the samples are scaled to 8 or 16 bits.
int32_t depthFor(long maxval, bool& scale) {
    // A maxval of 15 gives depth 4 and 255 gives 8, both unscaled; 100 gives 8 and 1000 gives 16,
    // both with scale set.
    scale = false;
    for (int32_t depth : {1, 2, 4, 8, 16})
        if (maxval == (1L << depth) - 1) return depth;
    scale = true;
    return maxval > 255 ? 16 : 8;
}

}  // namespace

bool writePnm(const std::string& path, const Picture& picture, const std::string& requested,
              std::string& reason) {
    std::string kind = requested;
    // Alpha is written to PAM alone; the other kinds drop it.
    const bool alpha = !picture.Indexed && (picture.Channels == 2 || picture.Channels == 4);
    // Picks the narrowest kind that fits, so the bilevel test must come before the grey one.
    if (kind == "pnm") kind = isBilevel(picture) ? "pbm" : isGrey(picture) ? "pgm" : "ppm";
    const uint32_t maxval = maxvalOf(picture);
    const int32_t w = picture.Width, h = picture.Height;
    std::string out;
    auto grey = [&](int32_t x, int32_t y) { return greyOf(picture, x, y, maxval); };
    auto colour = [&](int32_t x, int32_t y, int32_t c) {
        return colourOf(picture, x, y, c, maxval);
    };
    // The threshold is half of maxval: at 255, grey 128 is white (256 >= 255) and 127 is black
    // (254).
    auto isWhite = [&](int32_t x, int32_t y) { return grey(x, y) * 2 >= maxval; };

    if (kind == "pbm") {
        out = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
        for (int32_t y = 0; y < h; ++y) {
            // Each row starts on a fresh byte, so a width of 10 takes 2 bytes. The row begins as
            // zeros, which mean white in a PBM, and only black pixels set a bit.
            std::string row(size_t(w + 7) / 8, '\0');
            for (int32_t x = 0; x < w; ++x)
                if (!isWhite(x, y)) row[size_t(x) / 8] |= char(0x80 >> (x & 7));
            out += row;
        }
    } else if (kind == "pgm" || kind == "ppm") {
        bool colourOut = kind == "ppm";
        out = std::string(colourOut ? "P6\n" : "P5\n") + std::to_string(w) + " " +
              std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                if (colourOut)
                    for (int32_t c = 0; c < 3; ++c) putSample(out, colour(x, y, c), maxval);
                else
                    putSample(out, grey(x, y), maxval);
            }
    } else if (kind == "pam") {
        bool bilevel = isBilevel(picture);
        bool greyOut = isGrey(picture);
        int32_t depth = (bilevel || greyOut) ? 1 : 3;
        if (alpha) ++depth;
        const char* tuple = bilevel   ? (alpha ? "BLACKANDWHITE_ALPHA" : "BLACKANDWHITE")
                            : greyOut ? (alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE")
                                      : (alpha ? "RGB_ALPHA" : "RGB");
        // Black and white without alpha needs just 0 and 1. With alpha the full range stays, since
        // colour and alpha share one MAXVAL and 1 would flatten partial transparency.
        uint32_t pamMax = bilevel && !alpha ? 1u : maxval;
        out = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
              std::to_string(depth) + "\nMAXVAL " + std::to_string(pamMax) + "\nTUPLTYPE " + tuple +
              "\nENDHDR\n";
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                if (bilevel)
                    putSample(out, isWhite(x, y) ? pamMax : 0, pamMax);
                else if (greyOut)
                    putSample(out, grey(x, y), pamMax);
                else
                    for (int32_t c = 0; c < 3; ++c) putSample(out, colour(x, y, c), pamMax);
                // Alpha is the picture's last channel and must follow the colour samples of its
                // pixel, as the tuple type promises.
                if (alpha)
                    putSample(out,
                              scaled(picture.at(x, y, picture.Channels - 1), picture.Depth, pamMax),
                              pamMax);
            }
    } else {
        reason = "unknown output kind '" + kind + "'";
        return false;
    }
    // The file is created only once the whole output stands in memory, so an unknown kind leaves
    // an existing file untouched.
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    // Buffered bytes may reach the disk only at fclose, so a failure here counts as a failed write
    // even when fwrite succeeded.
    if (std::fclose(file) != 0) written = false;
    if (!written) reason = std::string("writing failed: ") + std::strerror(errno);
    return written;
}

bool readPnm(const std::string& path, Picture& picture, std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    std::string magic;
    // Sets the reason and yields false, so that a caller can return its result directly.
    auto bad = [&](const char* why) {
        reason = std::string("not a readable PNM file: ") + why;
        return false;
    };
    // The length is tested before the characters, which keeps magic[1] within the token.
    if (!nextToken(data, pos, magic) || magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' ||
        magic[1] > '7')
        return bad("no P1 to P7 signature");
    const char type = magic[1];
    // P1 and P4 have no maximum value in their header, so maxval stays 1 for them.
    long width = 0, height = 0, maxval = 1, channels = 1;
    std::string tuple;
    if (type == '7') {
        std::string token;
        long depth = 0;
        // PAM header fields may come in any order; the loop ends at ENDHDR or when the data runs
        // out, and the check after it tells the two apart.
        while (nextToken(data, pos, token) && token != "ENDHDR") {
            long* field = token == "WIDTH"    ? &width
                          : token == "HEIGHT" ? &height
                          : token == "DEPTH"  ? &depth
                          : token == "MAXVAL" ? &maxval
                                              : nullptr;
            if (field) {
                if (!headerNumber(data, pos, 1, 65535, *field)) return bad("bad header value");
            } else if (token == "TUPLTYPE") {
                nextToken(data, pos, tuple);
            } else {
                return bad("unknown header line");
            }
        }
        if (token != "ENDHDR") return bad("no ENDHDR");
        // A header without a DEPTH line leaves depth at 0 and is refused here too.
        if (depth < 1 || depth > 4) return bad("DEPTH must be 1 to 4");
        channels = depth;
    } else {
        if (!headerNumber(data, pos, 1, 1L << 24, width) ||
            !headerNumber(data, pos, 1, 1L << 24, height))
            return bad("bad size");
        if (type != '1' && type != '4' && !headerNumber(data, pos, 1, 65535, maxval))
            return bad("bad maximum value");
        channels = (type == '3' || type == '6') ? 3 : 1;
    }
    // The limit counts pixels, not samples: 16384 by 16384 is just allowed, and with 4 channels
    // that makes 2^30 samples.
    if (width * height > (1L << 28)) return bad("image too large");
    const bool bits = type == '1' || type == '4';
    const bool plain = type >= '1' && type <= '3';
    ++pos;  // the single white-space byte after the header

    // Header errors leave the caller's picture as it was; from here on a failure leaves it partly
    // filled.
    picture = Picture{};
    picture.Width = int32_t(width);
    picture.Height = int32_t(height);
    picture.Channels = int32_t(channels);
    bool scale = false;
    picture.Depth = bits ? 1 : depthFor(maxval, scale);
    const size_t count = size_t(width) * size_t(height) * size_t(channels);
    picture.Samples.resize(count);
    const uint32_t top = (1u << picture.Depth) - 1;
    if (bits) {
        // PBM: 1 is black; the picture's 1-bit grey has 1 for white.
        size_t rowBytes = size_t(width + 7) / 8;
        // pos can lie one past the end after the step over the white space. Without std::min the
        // unsigned subtraction would wrap to a huge size and let a truncated file through.
        if (!plain && data.size() - std::min(pos, data.size()) < rowBytes * size_t(height))
            return bad("pixel data ends early");
        for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
                int bit = 0;
                if (plain) {
                    while (pos < data.size() && data[pos] != '0' && data[pos] != '1') ++pos;
                    if (pos >= data.size()) return bad("pixel data ends early");
                    // Plain PBM digits need no space between them, so "0110" is four pixels; that
                    // is why nextToken isn't used here.
                    bit = data[pos++] - '0';
                } else {
                    // Rows are padded to whole bytes, so y counts in rowBytes. Pixel 10 of a row
                    // is in its byte 1, shifted right by 7 - 2 = 5.
                    bit = (uint8_t(data[pos + size_t(y) * rowBytes + size_t(x) / 8]) >>
                           (7 - (x & 7))) &
                          1;
                }
                picture.Samples[size_t(y) * size_t(width) + size_t(x)] = uint16_t(bit ? 0 : 1);
            }
        return true;
    }
    // Takes back the step over the byte after the header. If that byte is a '#', nextToken must
    // see it, or the comment's words would be read as samples.
    if (plain) --pos;
    const size_t sampleBytes = maxval > 255 ? 2 : 1;
    if (!plain && data.size() - std::min(pos, data.size()) < count * sampleBytes)
        return bad("pixel data ends early");
    for (size_t i = 0; i < count; ++i) {
        long value = 0;
        if (plain) {
            if (!headerNumber(data, pos, 0, maxval, value)) return bad("bad sample");
        } else {
            value = uint8_t(data[pos]);
            if (sampleBytes == 2) value = (value << 8) | uint8_t(data[pos + 1]);
            pos += sampleBytes;
            // A raw sample above maxval is clamped, so the stored value can't exceed what the
            // picture's depth holds.
            if (value > maxval) value = maxval;
        }
        // Rounds to nearest: with maxval 100, a 50 becomes (50 * 255 + 50) / 100 = 128 at depth 8.
        picture.Samples[i] =
            uint16_t(scale ? (uint32_t(value) * top + uint32_t(maxval) / 2) / uint32_t(maxval)
                           : uint32_t(value));
    }
    return true;
}

namespace {

// Closes the file on early returns. It drops fclose's result, so a writer that must know of a
// failed flush has to close the file itself.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Pixel x of a packed row of 1 to 8 bits, most significant bits first.
inline uint32_t indexAt(const uint8_t* row, int32_t x, int32_t bits) {
    if (bits == 8) return row[x];
    uint32_t bit = uint32_t(x) * uint32_t(bits);
    // Two bytes form a 16-bit window, as an index may straddle a byte boundary. With 3 bits, pixel
    // 2 starts at bit 6 and crosses into the next byte; the shift is 16 - 6 - 3 = 7. The second
    // byte is read only in that case, so the last pixel never reaches past its row.
    uint32_t window =
        (uint32_t(row[bit / 8]) << 8) | (bit % 8 + uint32_t(bits) > 8 ? row[bit / 8 + 1] : 0u);
    return (window >> (16 - bit % 8 - uint32_t(bits))) & ((1u << bits) - 1);
}

// What every index of a bitmap of 1 to 8 bits is written as: grey level,
// colour, white in a PBM, black or white (for choosing PBM).
struct IndexOutput {
    // The tables below are filled for the first 1 << BitsPerPixel entries only, which covers each
    // value indexAt can return.
    IndexShow Show;
    uint8_t Grey[256];
    uint8_t Rgb[256][3];
    bool White[256];
    bool BlackOrWhite[256];
};

// Lays the indices out as a picture one row high, 16 pixels wide for 4 bits, and runs it through
// greyOf and colourOf. The row writer then needs one lookup per pixel and gives the same values as
// those functions.
void indexOutput(const BitmapDescriptor& bitmap, IndexOutput& table) {
    showIndices(bitmap, table.Show);
    // Every index as one pixel of a picture of the bitmap's kind.
    Picture indices;
    indices.Width = 1 << bitmap.BitsPerPixel;
    indices.Height = 1;
    indices.Depth = table.Show.Depth;
    indices.Indexed = table.Show.Indexed;
    indices.Palette = table.Show.Palette;
    indices.Samples.assign(table.Show.Sample.begin(), table.Show.Sample.begin() + indices.Width);
    for (int32_t i = 0; i < indices.Width; ++i) {
        table.Grey[i] = uint8_t(greyOf(indices, i, 0, 255));
        for (int32_t c = 0; c < 3; ++c) table.Rgb[i][c] = uint8_t(colourOf(indices, i, 0, c, 255));
        // The same threshold as isWhite in writePnm; the two must change together.
        table.White[i] = table.Grey[i] * 2 >= 255;
        const auto rgb = pixelRgb(indices, i, 0);
        table.BlackOrWhite[i] = (rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0) ||
                                (rgb[0] == 255 && rgb[1] == 255 && rgb[2] == 255);
    }
}

}  // namespace

// A false result with handled still false means that no file was touched and no reason given. Once
// handled is set, false comes with a reason.
bool writePnmRows(const BitmapDescriptor& bitmap, const std::string& path,
                  const std::string& requested, std::string& reason, bool& handled) {
    handled = false;
    const int32_t bits = bitmap.BitsPerPixel, view = bitmap.ViewTransform;
    const int32_t w = bitmap.Width, h = bitmap.Height;
    if ((view != 0 && view != 2) || w <= 0 || h <= 0 || !((bits >= 1 && bits <= 8) || bits == 24))
        return false;
    if (requested != "pnm" && requested != "pbm" && requested != "pgm" && requested != "ppm")
        return false;
    handled = true;
    // View 2 takes the rows from the last to the first: with h = 100, output row 0 is stored row
    // 99.
    auto storedRow = [&](int32_t y) { return kernelBitmapRow(&bitmap, view == 2 ? h - 1 - y : y); };
    const bool blueFirst = bitmap.ColorOrder == 1;
    auto grey24 = [](const uint8_t* p, bool blue) {
        return luminance({blue ? p[2] : p[0], p[1], blue ? p[0] : p[2]});
    };

    auto table = std::make_unique<IndexOutput>();
    if (bits <= 8) indexOutput(bitmap, *table);
    std::string kind = requested;
    if (kind == "pnm") {
        // A 24-bit bitmap leaves both flags false and becomes a PPM without a look at its pixels.
        bool bilevel = false, grey = false;
        if (bits <= 8 && !table->Show.Indexed) {
            bilevel = table->Show.Depth == 1;
            grey = true;
        } else if (bits <= 8) {
            // Bilevel depends on the indices the pixels really use and stops at the first other
            // colour, while grey below looks at the whole palette. An unused coloured entry
            // therefore rules out PGM but not PBM.
            bilevel = true;
            for (int32_t y = 0; y < h && bilevel; ++y) {
                const uint8_t* row = storedRow(y);
                for (int32_t x = 0; x < w && bilevel; ++x)
                    bilevel = table->BlackOrWhite[indexAt(row, x, bits)];
            }
            grey = true;
            for (const auto& entry : table->Show.Palette)
                if (entry[0] != entry[1] || entry[1] != entry[2]) grey = false;
        }
        kind = bilevel ? "pbm" : grey ? "pgm" : "ppm";
    }

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    const std::string size = std::to_string(w) + " " + std::to_string(h) + "\n";
    const std::string header = kind == "pbm"   ? "P4\n" + size
                               : kind == "pgm" ? "P5\n" + size + "255\n"
                                               : "P6\n" + size + "255\n";
    const size_t rowBytes = kind == "pbm"   ? size_t(w + 7) / 8
                            : kind == "pgm" ? size_t(w)
                                            : size_t(w) * 3;
    // Whole rows gathered into about 64 KiB per write: few system calls, and
    // next to nothing beside the bitmap in memory.
    const size_t batchRows = std::max<size_t>(1, (size_t(64) << 10) / rowBytes);
    std::vector<uint8_t> batch(batchRows * rowBytes);
    bool written = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    // The inner loop advances y, and the last batch may be partly filled, so only the filled rows
    // are written.
    for (int32_t y = 0; y < h && written;) {
        size_t filled = 0;
        for (; filled < batchRows && y < h; ++filled, ++y) {
            const uint8_t* in = storedRow(y);
            uint8_t* out = batch.data() + filled * rowBytes;
            if (kind == "pbm") {
                // The batch is reused and black pixels only OR bits in, so bits of an earlier row
                // would otherwise remain.
                std::memset(out, 0, rowBytes);
                for (int32_t x = 0; x < w; ++x) {
                    bool white = bits <= 8 ? table->White[indexAt(in, x, bits)]
                                           : grey24(in + 3 * x, blueFirst) * 2 >= 255;
                    if (!white) out[x / 8] |= uint8_t(0x80 >> (x & 7));
                }
            } else if (kind == "pgm") {
                for (int32_t x = 0; x < w; ++x)
                    out[x] = bits <= 8 ? table->Grey[indexAt(in, x, bits)]
                                       : grey24(in + 3 * x, blueFirst);
            } else if (bits <= 8) {
                for (int32_t x = 0; x < w; ++x)
                    std::memcpy(out + 3 * x, table->Rgb[indexAt(in, x, bits)], 3);
            } else if (blueFirst) {
                for (int32_t x = 0; x < w; ++x) {
                    // The stored order is blue, green, red, while a PPM wants red first, so the
                    // outer two bytes change places.
                    out[3 * x] = in[3 * x + 2];
                    out[3 * x + 1] = in[3 * x + 1];
                    out[3 * x + 2] = in[3 * x];
                }
            } else {
                std::memcpy(out, in, rowBytes);
            }
        }
        written = std::fwrite(batch.data(), 1, filled * rowBytes, file.get()) == filled * rowBytes;
    }
    // Released first, so that the unique_ptr doesn't close the file a second time, and closed by
    // hand because a failed flush must turn the result to false.
    if (std::fclose(file.release()) != 0) written = false;
    if (!written) reason = std::string("cannot write: ") + std::strerror(errno);
    return written;
}

// Takes only raw P4, and P5 or P6 with maxval 255, whose bytes can go into the bitmap without
// scaling.
bool readPnmRows(const std::string& path, BitmapDescriptor& bitmap, std::string& reason,
                 bool& handled) {
    handled = false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    // The header must lie whole within its first bytes; otherwise, and for any
    // header the picture path would refuse, that path takes over.
    std::string head(4096, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), file.get()));
    size_t pos = 0;
    std::string magic;
    if (!nextToken(head, pos, magic) || (magic != "P4" && magic != "P5" && magic != "P6"))
        return false;
    long width = 0, height = 0, maxval = 255;
    if (!headerNumber(head, pos, 1, 1L << 24, width) ||
        !headerNumber(head, pos, 1, 1L << 24, height))
        return false;
    if (magic != "P4" && (!headerNumber(head, pos, 1, 65535, maxval) || maxval != 255))
        return false;
    // A header that runs to the end of the buffer may have its last number cut short, so it is
    // declined.
    if (pos >= head.size() || width * height > (1L << 28)) return false;
    ++pos;
    const int32_t bits = magic == "P4" ? 1 : magic == "P5" ? 8 : 24;
    const size_t rowBytes = (size_t(width) * size_t(bits) + 7) / 8;
    struct stat st {};
    // The size is checked before the bitmap is made, so a truncated file is declined while nothing
    // has been allocated. std::min keeps the subtraction from wrapping.
    if (fstat(fileno(file.get()), &st) != 0 || st.st_size < 0 ||
        uint64_t(st.st_size) - std::min<uint64_t>(pos, uint64_t(st.st_size)) <
            uint64_t(rowBytes) * uint64_t(height))
        return false;
    // The first fread went past the header, so the file is set back to the first pixel byte.
    if (std::fseek(file.get(), long(pos), SEEK_SET) != 0) return false;
    handled = true;

    int32_t result = newPictureBitmap(int32_t(width), int32_t(height), bits, bits == 24 ? 0 : 1,
                                      nullptr, 0, 0, bitmap);
    if (result != SUCCESS) {
        reason = resultText(result);
        return false;
    }
    kernelAccessBitmap(&bitmap);
    bool read = true;
    // Used for 1-bit rows only: a width of 10 takes 2 bytes and leaves 6 spare bits, so the mask
    // for the last byte is 0xC0.
    const uint32_t spare = uint32_t(rowBytes * 8 - size_t(width));
    for (int32_t y = 0; y < int32_t(height) && read; ++y) {
        uint8_t* row = kernelBitmapRow(&bitmap, y);
        read = std::fread(row, 1, rowBytes, file.get()) == rowBytes;
        if (bits == 1) {
            // PBM: 1 is black; the bitmap's 1 is white, and bits past the width stay 0.
            for (size_t i = 0; i < rowBytes; ++i) row[i] = uint8_t(~row[i]);
            // Inverting turned the padding bits as well, so they are cleared after it, not before.
            row[rowBytes - 1] &= uint8_t(0xFF << spare);
        }
    }
    kernelReleaseBitmap(&bitmap);
    // A read can still fail after the size check. The bitmap is then freed here, after its access
    // has been released, so the caller gets none to free.
    if (!read) {
        kernelFreeImage(&bitmap);
        reason = "not a readable PNM file: pixel data ends early";
        return false;
    }
    return true;
}

}  // namespace tiffkit
