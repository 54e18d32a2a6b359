// Builds TIFF files byte by byte for tests, in either byte order, including
// deliberately broken ones.
//
// Include it as "../support/tiff_builder.h" from a tests/NAME/ folder (the
// support folder is not on the include path).
//
// A file is a list of pages; a page is a list of entries (tag, field type,
// values) plus optional strip data. Values that fit in 4 bytes go into the
// entry, longer ones are placed after the header and the entry points at
// them. Strip blobs are written before their directory and, unless the page
// already has them, StripOffsets/StripByteCounts (or TileOffsets/
// TileByteCounts) entries are added pointing at them. Entries are sorted by
// tag unless SortEntries is false.
//
//   using namespace tiffbuild;
//   TiffFile file;
//   file.BigEndian = true;
//   Page page = imagePage(4, 2, {8}, 1, pixels);    // 4x2 grey, 8 bits, one strip
//   page.add(shortEntry(274, {6}));                  // Orientation 6
//   page.add(rationalEntry(282, {{300, 1}}));        // XResolution 300/1
//   file.Pages.push_back(page);
//   file.Pages.push_back(imagePage(1, 1, {1}, 0, {0x80}));
//   file.Pages[1].NextLink = 0;                      // explicit link (hostile files)
//   Layout layout;
//   std::string path = writeTemp(file, &layout);    // temp file, removed at exit
//   std::vector<uint8_t> bytes = build(file);       // or just the bytes
//
// Hostile files: rawEntry writes an entry's 12 bytes exactly as given (any
// count, any offset); Entry::Count and Entry::ValueField override the derived
// count and value field; Page::NextLink, Page::EntryCount, TiffFile::
// FirstDirectory, Version and ByteOrderMark override the links and header.
// Layout reports where every directory and strip landed so a test can patch
// the returned bytes further.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tiffbuild {

// TIFF 6.0 field types.
enum : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    SBYTE = 6,
    UNDEFINED = 7,
    SSHORT = 8,
    SLONG = 9,
    SRATIONAL = 10,
    FLOAT = 11,
    DOUBLE = 12,
};

// Bytes per value of a field type (0 for an unknown type).
uint32_t typeSize(uint16_t type);

struct Entry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    // Numbers, each encoded in the type's width and the file's byte order.
    // RATIONAL and SRATIONAL: numerator, denominator, numerator, ...
    // FLOAT and DOUBLE: the bit patterns.
    std::vector<uint64_t> Values;
    // Raw value bytes, used instead of Values when not empty (ASCII text,
    // UNDEFINED data, or values already in file order).
    std::vector<uint8_t> Data;
    // Count written; default: derived from Values or Data.
    std::optional<uint32_t> Count;
    // Value field written as this number in the file's order; nothing is
    // placed out of line.
    std::optional<uint32_t> ValueField;
};

Entry typedEntry(uint16_t tag, uint16_t type, std::vector<uint64_t> values);
Entry byteEntry(uint16_t tag, std::vector<uint64_t> values);
Entry shortEntry(uint16_t tag, std::vector<uint64_t> values);
Entry longEntry(uint16_t tag, std::vector<uint64_t> values);
// Pairs of numerator and denominator.
Entry rationalEntry(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values);
// Text plus its terminating zero.
Entry asciiEntry(uint16_t tag, const std::string& text);
// An entry whose 12 bytes are exactly tag, type, count and value field.
Entry rawEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);

struct Page {
    std::vector<Entry> Entries;
    // Strip (or tile) data, written before the directory.
    std::vector<std::vector<uint8_t>> Strips;
    // Automatic strip entries use 324/325 instead of 273/279.
    bool Tiled = false;
    // Automatic strip entries are added when Strips is not empty and the page
    // has no entry of the tag yet.
    bool AddStripEntries = true;
    bool SortEntries = true;
    // Next-directory link written instead of the real one (0 ends the chain).
    std::optional<uint32_t> NextLink;
    // Entry count written instead of the real one (the entries still follow).
    std::optional<uint16_t> EntryCount;

    Page& add(Entry entry);
    // Replaces the first entry of the tag, or adds it.
    Page& set(Entry entry);
    // Removes every entry of the tag.
    Page& remove(uint16_t tag);
    const Entry* find(uint16_t tag) const;
};

struct TiffFile {
    bool BigEndian = false;
    std::vector<Page> Pages;
    // Header overrides.
    std::optional<std::string> ByteOrderMark;  // 2 bytes, default "II"/"MM"
    std::optional<uint16_t> Version;           // default 42
    std::optional<uint32_t> FirstDirectory;    // default: the first page's directory
    // Bytes appended after everything else (Layout::TrailerOffset says where).
    std::vector<uint8_t> Trailer;
};

struct Layout {
    std::vector<uint32_t> DirectoryOffsets;           // per page: offset of its entry count
    std::vector<std::vector<uint32_t>> StripOffsets;  // per page, per strip
    uint32_t TrailerOffset = 0;
    uint32_t Size = 0;
};

// A simple image page: ImageWidth, ImageLength, BitsPerSample (one value per
// sample), Compression, PhotometricInterpretation, SamplesPerPixel,
// RowsPerStrip and the strips cut from `data` by rows (rowsPerStrip 0: one
// strip). Rows are ceil(width x sum of bits / 8) bytes; data shorter than the
// image gives short strips.
Page imagePage(uint32_t width, uint32_t height, std::vector<uint16_t> bitsPerSample,
               uint16_t photometric, std::vector<uint8_t> data, uint16_t compression = 1,
               uint32_t rowsPerStrip = 0);

// The file's bytes; `layout` (optional) receives where things landed.
std::vector<uint8_t> build(const TiffFile& file, Layout* layout = nullptr);
// Builds the file into a fresh temp file (tests/support/temp_files.h) and
// returns its path; "" if it cannot be written.
std::string writeTemp(const TiffFile& file, Layout* layout = nullptr,
                      const std::string& stem = "built");

// Patches a number into built bytes in the file's byte order.
void put16(std::vector<uint8_t>& bytes, uint32_t at, uint16_t value, bool bigEndian);
void put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value, bool bigEndian);

}  // namespace tiffbuild
