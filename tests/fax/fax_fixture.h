// Helpers of the fax codec tests: bilevel pages as pixel grids, faxDecode run
// on bytes in a file with its run-length rows expanded here (independently of
// the kernel), faxEncode run on a kernel bitmap through the kernel's save
// conversions, and a minimal TIFF reader and writer for peer files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fax/t4/t4_codes.h"
#include "tiffilter/fax.h"

namespace faxtest {

// One pixel per byte: 0 white, 1 black.
struct Page {
    int32_t Width = 0;
    int32_t Height = 0;
    std::vector<uint8_t> Pixels;
    uint8_t at(int32_t x, int32_t y) const { return Pixels[size_t(y) * size_t(Width) + size_t(x)]; }
    bool operator==(const Page&) const = default;
};

// A deterministic text-like page: lines of glyph-sized black runs on white,
// margins and blank rows, plus rows of long runs up to `width`.
Page textPage(int32_t width, int32_t height, uint32_t seed);

// A 1-bit MSB-first packing of a page, rows of (width + 7) / 8 bytes.
std::vector<uint8_t> packRows(const Page& page);
Page unpackRows(const std::vector<uint8_t>& bytes, int32_t width, int32_t height);

// Bits written most significant first, for hand-made strips.
struct BitString {
    std::vector<uint8_t> Bytes;
    uint64_t Size = 0;
    BitString& bits(const std::string& text);  // "0011 0101": '0' and '1', others ignored
    BitString& code(T4Code code);
    BitString& run(int colour, uint32_t run);  // make-up codes, then the terminating code
    BitString& eol() { return code(T4_EOL); }
    BitString& align();  // zero bits to the next byte boundary
};

struct Strip {
    uint32_t Offset;
    uint32_t Count;
};

struct DecodeRun {
    int32_t Result = 0;
    Page Decoded;                    // rows as delivered (white where none came)
    std::vector<int32_t> Calls;      // firstRow of each callback call
    std::vector<uint32_t> Flags;     // flags of each call
    std::vector<int32_t> Delivered;  // times each row was delivered
};

// Called just before faxDecode or faxEncode runs (fault tests arm the kernel here).
extern void (*beforeCodec)();

// Writes `file` to a temporary file and decodes it with faxDecode.
DecodeRun decode(const std::vector<uint8_t>& file, int32_t mode, int32_t width, int32_t height,
                 int32_t rowsPerStrip, const std::vector<Strip>& strips, int32_t flags = 0,
                 int32_t stopAfterCalls = -1, int32_t stripWidth = 0);
// Decodes one strip that is the whole byte string.
DecodeRun decodeStrip(const std::vector<uint8_t>& strip, int32_t mode, int32_t width,
                      int32_t height, int32_t flags = 0);

// Encodes a page with faxEncode. `zeroIsWhite` gives the bitmap a palette where
// index 0 is white (pixels stored as is); otherwise index 0 is black and the
// bitmap holds the inverted bits. Returns the result; the strip in `*strip`.
int32_t encode(const Page& page, int32_t mode, bool zeroIsWhite, bool reverseBits,
               std::vector<uint8_t>* strip);

// TIFF files of one bilevel page.
struct TiffPage {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Compression = 1;
    int32_t Photometric = 0;
    int32_t FillOrder = 1;
    uint32_t T4Options = 0;
    int32_t RowsPerStrip = 0;
    int32_t TileWidth = 0;  // tiled pages: Strips are the tiles, RowsPerStrip their length
    std::vector<Strip> Strips;
    std::vector<uint8_t> Bytes;  // the whole file
};
// Reads the first page of a little- or big-endian TIFF file; Width 0 on failure.
TiffPage readTiff(const std::vector<uint8_t>& bytes);
// A single-strip file around coded (or, compression 1, packed) data.
std::vector<uint8_t> writeTiff(int32_t width, int32_t height, int32_t compression,
                               uint32_t t4Options, int32_t fillOrder,
                               const std::vector<uint8_t>& data);

// Decodes a TIFF page through faxDecode as the load driver would call it.
DecodeRun decodeTiff(const TiffPage& page);

}  // namespace faxtest
