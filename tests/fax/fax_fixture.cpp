/*
 * Carries test pages to and from the fax codec. For decoding, raw strips or a parsed TIFF become a
 * temporary file plus a strip table, faxDecode reads them, and a row callback expands the runs
 * into a Page while logging its calls. For encoding, a Page becomes a kernel bitmap, faxEncode
 * writes a file, and that file is read back as the strip. A Page holds 1 for black throughout, so
 * palette, photometric and bit order choices are translated on the way in or out.
 */
#include "fax_fixture.h"

#include <cstring>
#include <random>

#include "../support/temp_files.h"
#include "tiffilter/kernel.h"

namespace faxtest {

void (*beforeCodec)() = nullptr;

// Size counts bits, not bytes, and a new zero byte is added whenever it stands at a multiple of 8,
// so the unused low bits of the last byte are zero. "101" on an empty string gives the byte 0xA0
// and a Size of 3.
BitString& BitString::bits(const std::string& text) {
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (Size % 8 == 0) Bytes.push_back(0);
        if (c == '1') Bytes.back() |= uint8_t(0x80 >> (Size % 8));
        ++Size;
    }
    return *this;
}

BitString& BitString::code(T4Code code) {
    std::string text;
    for (int i = code.Length - 1; i >= 0; --i) text += (code.Value >> i) & 1 ? '1' : '0';
    return bits(text);
}

BitString& BitString::run(int colour, uint32_t length) {
    const T4Code* codes = colour ? T4_BLACK_CODES : T4_WHITE_CODES;
    // One make-up code and the terminating code together reach T4_MAX_MAKEUP + 63, so the loop is
    // needed only above that. With the T.4 maximum of 2560, a run of 5200 gives 2560 twice,
    // leaving 80, then make-up 64 and terminating 16.
    while (length >= T4_MAX_MAKEUP + 64) {
        code(codes[t4MakeupIndex(T4_MAX_MAKEUP)]);
        length -= T4_MAX_MAKEUP;
    }
    if (length >= 64) code(codes[t4MakeupIndex(length & ~63u)]);
    return code(codes[length & 63]);
}

BitString& BitString::align() {
    while (Size % 8) bits("0");
    return *this;
}

// Fills the page from the top in bands, each a blank gap, one ruled row or a line of glyphs. All
// choices come from one generator in sequence, so adding, removing or reordering a uniform call
// changes what is drawn after it. The width has to be at least 1, or the ranges below are empty.
Page textPage(int32_t width, int32_t height, uint32_t seed) {
    Page page{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), 0)};
    std::mt19937 random(seed);
    auto uniform = [&](int32_t lo, int32_t hi) {
        return std::uniform_int_distribution<int32_t>(lo, hi)(random);
    };
    const int32_t margin = width / 12;
    int32_t y = 0;
    while (y < height) {
        const int32_t kind = uniform(0, 9);
        if (kind < 2) {  // blank rows
            y += uniform(1, 12);
            continue;
        }
        if (kind == 2) {  // a rule or long runs of any length
            int32_t x = uniform(0, width / 3);
            int32_t run = uniform(1, width - x);
            for (int32_t i = 0; i < run; ++i) page.Pixels[size_t(y) * width + x + i] = 1;
            ++y;
            continue;
        }
        // A line of text: glyphs whose columns repeat with small changes.
        const int32_t lineHeight = uniform(6, 14);
        std::vector<std::pair<int32_t, int32_t>> glyphs;
        for (int32_t x = margin + uniform(0, 20); x < width - margin;) {
            int32_t w = uniform(1, 9);
            glyphs.push_back({x, w});
            x += w + uniform(1, 6) + (uniform(0, 5) == 0 ? uniform(6, 30) : 0);
        }
        for (int32_t r = 0; r < lineHeight && y < height; ++r, ++y) {
            for (auto [gx, gw] : glyphs) {
                // Each row drops about a quarter of the glyphs and shifts the rest: left edges by
                // up to one pixel, right edges by up to two. A glyph one pixel wide can shrink to
                // nothing.
                if (uniform(0, 3) == 0) continue;
                int32_t start = gx + uniform(-1, 1);
                int32_t end = start + gw + uniform(-1, 1);
                for (int32_t x = start < 0 ? 0 : start; x < end && x < width; ++x)
                    page.Pixels[size_t(y) * width + x] = 1;
            }
        }
    }
    // The first pixel of one row black, the last of another.
    if (height > 1) page.Pixels[size_t(width)] = 1;
    if (height > 2) page.Pixels[size_t(width) * 3 - 1] = 1;
    return page;
}

std::vector<uint8_t> packRows(const Page& page) {
    const size_t rowBytes = (size_t(page.Width) + 7) / 8;
    std::vector<uint8_t> bytes(rowBytes * size_t(page.Height), 0);
    for (int32_t y = 0; y < page.Height; ++y)
        for (int32_t x = 0; x < page.Width; ++x)
            if (page.at(x, y)) bytes[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    return bytes;
}

Page unpackRows(const std::vector<uint8_t>& bytes, int32_t width, int32_t height) {
    Page page{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), 0)};
    const size_t rowBytes = (size_t(width) + 7) / 8;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (y * rowBytes + x / 8 < bytes.size())
                page.Pixels[size_t(y) * width + x] =
                    (bytes[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
    return page;
}

namespace {

// Passed to collect through the callback's user value. It lives on the stack of decode, so it is
// valid only while faxDecode runs; a negative StopAfter never stops.
struct Collector {
    DecodeRun* Run;
    int32_t StopAfter;
};

// Expands each row from a 32-bit count followed by that many 16-bit run lengths, white first and
// then alternating. At width 10, a count of 3 with lengths 4, 2, 4 makes pixels 4 and 5 black; a
// row that starts black has a first length of 0. Each broken rule has its own negative return
// value, and the call is logged before any check.
int32_t collect(uintptr_t, BitmapDescriptor*, uint8_t* rows, uint32_t flags, int32_t firstRow,
                int32_t rowCount, uintptr_t user) {
    auto* c = reinterpret_cast<Collector*>(user);
    DecodeRun& run = *c->Run;
    run.Calls.push_back(firstRow);
    run.Flags.push_back(flags);
    if (!(flags & ROW_RUNS)) return -999;
    Page& page = run.Decoded;
    const uint8_t* p = rows;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint32_t n;
        // Copied rather than cast, since rows follow each other without padding and an odd number
        // of runs leaves the next count on a 2-byte boundary.
        std::memcpy(&n, p, 4);
        p += 4;
        const int32_t y = firstRow + r;
        if (y < 0 || y >= page.Height) return -998;
        ++run.Delivered[y];
        int64_t x = 0;
        for (uint32_t k = 0; k < n; ++k, p += 2) {
            uint16_t length;
            std::memcpy(&length, p, 2);
            if (x + length > page.Width) return -997;  // runs beyond the width
            for (int64_t i = 0; i < length; ++i, ++x)
                page.Pixels[size_t(y) * page.Width + size_t(x)] = uint8_t(k % 2);
        }
        if (x != page.Width) return -996;  // runs must cover the row exactly
    }
    // Comes after the rows are stored, so the rows of the stopping call are in Decoded as well.
    if (c->StopAfter >= 0 && int32_t(run.Calls.size()) >= c->StopAfter) return 77;
    return 1;
}

}  // namespace

DecodeRun decode(const std::vector<uint8_t>& file, int32_t mode, int32_t width, int32_t height,
                 int32_t rowsPerStrip, const std::vector<Strip>& strips, int32_t flags,
                 int32_t stopAfterCalls, int32_t stripWidth) {
    DecodeRun run;
    run.Decoded = Page{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), 0)};
    run.Delivered.assign(size_t(height), 0);
    const std::string path = testfiles::uniquePath("strip", ".bin");
    testfiles::writeFile(path, file);
    const int32_t handle = kernelOpenFile(path.c_str(), KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (handle < 0) {
        run.Result = -12345;
        return run;
    }
    // The strip table only points at these arrays, so they have to live until faxDecode returns.
    std::vector<uint32_t> offsets, counts;
    for (const Strip& s : strips) {
        offsets.push_back(s.Offset);
        counts.push_back(s.Count);
    }
    FaxDecodeFormat format{mode, width, height, 1, 200, 200, 0, 1 | flags};
    FaxStripTable table{stripWidth > 0 ? stripWidth : width, rowsPerStrip, offsets.data(),
                        counts.data(), int32_t(strips.size())};
    BitmapDescriptor bitmap{};
    bitmap.Width = width;
    bitmap.Height = height;
    bitmap.BitsPerPixel = 1;
    Collector collector{&run, stopAfterCalls};
    LoadRequest request{};
    // Runs after the temporary file is open, so a fault armed by the hook does not hit that setup.
    if (beforeCodec) beforeCodec();
    run.Result = faxDecode(&request, handle, &format, &table, 0, &bitmap, collect, 1,
                           reinterpret_cast<uintptr_t>(&collector));
    kernelCloseFile(handle);
    return run;
}

DecodeRun decodeStrip(const std::vector<uint8_t>& strip, int32_t mode, int32_t width,
                      int32_t height, int32_t flags) {
    return decode(strip, mode, width, height, 0, {{0, uint32_t(strip.size())}}, flags);
}

// The strip is filled only when faxEncode reports SUCCESS. -12345 means no bitmap, -12346 no
// output file, and -12347 a byte count that differs from the file's size.
int32_t encode(const Page& page, int32_t mode, bool zeroIsWhite, bool reverseBits,
               std::vector<uint8_t>* strip) {
    BitmapDescriptor bitmap{};
    if (kernelNewImage(&bitmap, page.Width, page.Height, 1) != SUCCESS) return -12345;
    PaletteEntry palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    if (zeroIsWhite) std::swap(palette[0], palette[1]);
    bitmap.Palette = kernelCreatePalette(palette, 2);
    bitmap.Colors = 2;
    kernelAccessBitmap(&bitmap);
    for (int32_t y = 0; y < page.Height; ++y) {
        uint8_t* row = kernelBitmapRow(&bitmap, y);
        for (int32_t x = 0; x < page.Width; ++x) {
            // The bit is the palette index of the pixel's colour, so a black pixel is 1 when index
            // 0 is white and 0 otherwise. Bits are only ever set here, which relies on rows that
            // start out zero.
            const bool bit = zeroIsWhite ? page.at(x, y) : !page.at(x, y);
            if (bit) row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    SaveRequest request{};
    request.Bitmap = &bitmap;
    request.BitsPerPixel = 1;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    const std::string path = testfiles::uniquePath("encoded", ".bin");
    int32_t file = kernelOpenFile(path.c_str(),
                                  KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC,
                                  KERNEL_S_IWRITE | KERNEL_S_IREAD);
    if (file < 0) {
        kernelFreeImage(&bitmap);
        return -12346;
    }
    // A conspicuous start value, so an encoder that succeeds without reporting a count fails the
    // size comparison below.
    uint32_t byteCount = 0xDEADBEEF;
    if (beforeCodec) beforeCodec();
    const int32_t result =
        faxEncode(&request, file, &bitmap, 1, mode, 0, 0, 0, &byteCount, reverseBits ? 1 : 0, 0, 0);
    kernelCloseFile(file);
    kernelFreeImage(&bitmap);
    if (result == SUCCESS) {
        *strip = testfiles::readFile(path);
        if (strip->size() != byteCount) return -12347;
    }
    return result;
}

namespace {

// Reads in the file's byte order: the bytes 01 02 are 258 when Big and 513 otherwise. Reads past
// the end give 0, so a directory offset outside the file yields no entries.
struct Reader {
    const std::vector<uint8_t>& B;
    bool Big;
    uint32_t u16(size_t at) const {
        if (at + 2 > B.size()) return 0;
        return Big ? (B[at] << 8 | B[at + 1]) : (B[at] | B[at + 1] << 8);
    }
    uint32_t u32(size_t at) const {
        if (at + 4 > B.size()) return 0;
        return Big ? (uint32_t(u16(at)) << 16 | u16(at + 2))
                   : (u16(at) | uint32_t(u16(at + 2)) << 16);
    }
};

}  // namespace

// Only the first directory is read. Tags that are absent keep the defaults of TiffPage, so a file
// with no width tag reports Width 0.
TiffPage readTiff(const std::vector<uint8_t>& bytes) {
    TiffPage page;
    if (bytes.size() < 8) return page;
    const Reader in{bytes, bytes[0] == 'M'};
    const uint32_t ifd = in.u32(4);
    const uint32_t entries = in.u16(ifd);
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        const uint32_t tag = in.u16(e), type = in.u16(e + 2), count = in.u32(e + 4);
        auto values = [&] {
            std::vector<uint32_t> v;
            const uint32_t size = type == 3 ? 2 : 4;
            // Values that fit in 4 bytes sit in the entry itself, otherwise the field holds their
            // file offset: two 2-byte values are inline, two 4-byte values are not.
            const size_t at = size * count <= 4 ? e + 8 : in.u32(e + 8);
            for (uint32_t k = 0; k < count; ++k)
                v.push_back(size == 2 ? in.u16(at + 2 * k) : in.u32(at + 4 * k));
            return v;
        };
        const std::vector<uint32_t> v = values();
        const uint32_t first = v.empty() ? 0 : v[0];
        switch (tag) {
            case 256:
                page.Width = int32_t(first);
                break;
            case 257:
                page.Height = int32_t(first);
                break;
            case 259:
                page.Compression = int32_t(first);
                break;
            case 262:
                page.Photometric = int32_t(first);
                break;
            case 266:
                page.FillOrder = int32_t(first);
                break;
            case 273:
                offsets = v;
                break;
            case 278:
                page.RowsPerStrip = int32_t(first);
                break;
            case 279:
                counts = v;
                break;
            case 292:
                page.T4Options = first;
                break;
            case 322:
                page.TileWidth = int32_t(first);
                break;
            case 323:
                page.RowsPerStrip = int32_t(first);
                break;
            case 324:
                offsets = v;
                break;
            case 325:
                counts = v;
                break;
        }
    }
    // Paired only after the loop because offsets and counts arrive in separate tags; the shorter
    // list decides.
    for (size_t k = 0; k < offsets.size() && k < counts.size(); ++k)
        page.Strips.push_back({offsets[k], counts[k]});
    page.Bytes = bytes;
    return page;
}

std::vector<uint8_t> writeTiff(int32_t width, int32_t height, int32_t compression,
                               uint32_t t4Options, int32_t fillOrder,
                               const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(8 + data.size() + 1, 0);
    out[0] = out[1] = 'I';
    out[2] = 42;
    std::copy(data.begin(), data.end(), out.begin() + 8);
    out.resize(8 + data.size());
    auto put16 = [&](uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](uint32_t v) {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    const uint32_t dataOffset = 8;
    // The directory has to start on an even offset: 5 data bytes end at 13, so one byte of padding
    // puts it at 14.
    if (out.size() % 2) out.push_back(0);
    const uint32_t ifd = uint32_t(out.size());
    std::memcpy(&out[4], &ifd, 4);
    struct E {
        uint16_t Tag, Type;
        uint32_t Value;
    };
    // TIFF wants entries in ascending tag order, which the two appended below keep. Photometric 0
    // fits packRows, where a 1 bit is black.
    std::vector<E> entries = {{256, 4, uint32_t(width)},
                              {257, 4, uint32_t(height)},
                              {258, 3, 1},
                              {259, 3, uint32_t(compression)},
                              {262, 3, 0},
                              {266, 3, uint32_t(fillOrder)},
                              {273, 4, dataOffset},
                              {277, 3, 1},
                              {278, 4, uint32_t(height)},
                              {279, 4, uint32_t(data.size())}};
    if (compression == 3) entries.push_back({292, 4, t4Options});
    if (compression == 4) entries.push_back({293, 4, 0});
    put16(uint32_t(entries.size()));
    for (const E& e : entries) {
        put16(e.Tag);
        put16(e.Type);
        put32(1);
        if (e.Type == 3) {
            put16(e.Value);
            put16(0);
        } else {
            put32(e.Value);
        }
    }
    put32(0);
    return out;
}

// Any compression other than 4 is taken as Group 3, with bit 0 of T4Options choosing
// two-dimensional coding. The whole file is handed on, since the strip offsets count from its
// start.
DecodeRun decodeTiff(const TiffPage& page) {
    const int32_t mode = page.Compression == 4  ? FAX_MODE_G4
                         : (page.T4Options & 1) ? FAX_MODE_G3_2D
                                                : FAX_MODE_G3_1D;
    int32_t flags = 0;
    // Flag 4 asks for swapped colours and 8 for reversed bits, so a page with Photometric 1 and
    // FillOrder 2 passes 12.
    if (page.Photometric != 0) flags |= 4;
    if (page.FillOrder != 1) flags |= 8;
    return decode(page.Bytes, mode, page.Width, page.Height, page.RowsPerStrip, page.Strips, flags,
                  -1, page.TileWidth);
}

}  // namespace faxtest
