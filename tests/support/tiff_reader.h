// Reads TIFF files for tests: the header, every directory of the chain (a
// cycle ends it) and each entry's values, in either byte order. Checks what a
// writer wrote without going through the filter.
//
// Include it as "../support/tiff_reader.h" from a tests/NAME/ folder.
//
//   tiffread::TiffFile file;
//   if (tiffread::parseTiff(bytes, &file))
//       for (const tiffread::Page& page : file.Pages) file.value(page, 256);  // ImageWidth
#pragma once

#include <cstdint>
#include <vector>

namespace tiffread {

struct Entry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint32_t Value = 0;  // raw field as a number in the file's order
    uint32_t Position = 0;
};

struct Page {
    uint32_t Offset = 0;
    uint32_t NextLink = 0;
    std::vector<Entry> Entries;
    const Entry* find(uint16_t tag) const;
};

struct TiffFile {
    std::vector<uint8_t> Data;
    bool BigEndian = false;
    uint32_t FirstOffset = 0;
    std::vector<Page> Pages;

    // Numbers at a position in the file's byte order; 0 past the end.
    uint32_t u16(uint32_t at) const;
    uint32_t u32(uint32_t at) const;
    // Bytes per value of a field type (0 for an unknown type).
    static uint32_t typeSize(uint32_t type);
    // Values of an entry as numbers (SHORT, LONG; a RATIONAL gives two).
    std::vector<uint32_t> values(const Entry& e) const;
    // The first value of the page's entry of `tag`; 0xFFFFFFFF when it has none.
    uint32_t value(const Page& page, uint16_t tag) const;
    // The page's strips concatenated; empty when one lies past the end.
    std::vector<uint8_t> stripData(const Page& page) const;
};

// Parses the header and the directory chain; false when the header is not
// TIFF or a directory lies past the end.
bool parseTiff(const std::vector<uint8_t>& data, TiffFile* file);

}  // namespace tiffread
