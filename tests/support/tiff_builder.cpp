/*
 * Turns a description of pages and entries into TIFF bytes. build() only appends to one buffer, so
 * the buffer's size is the file offset of whatever comes next; links to later directories are
 * written as zero and patched once the target is known. For each page it writes strips, then
 * out-of-line values, then the directory, because the directory must hold the offsets of the other
 * two. Overrides in Entry, Page and TiffFile replace single numbers without changing the rest of
 * the layout.
 */
#include "tiff_builder.h"

#include <algorithm>

#include "temp_files.h"

namespace tiffbuild {
namespace {

// Writes the low width bytes of value and drops higher ones. With width 2, 0x0102 becomes 01 02 in
// big-endian order and 02 01 in little-endian order.
void putN(std::vector<uint8_t>& out, uint64_t value, uint32_t width, bool big) {
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t shift = big ? 8 * (width - 1 - i) : 8 * i;
        out.push_back(uint8_t(value >> shift));
    }
}

// TIFF wants directories and out-of-line values on even offsets, so callers pad before they record
// an offset.
void align2(std::vector<uint8_t>& out) {
    if (out.size() & 1) out.push_back(0);
}

// The value bytes of an entry in file order.
std::vector<uint8_t> encodeValues(const Entry& entry, bool big) {
    if (!entry.Data.empty()) return entry.Data;
    std::vector<uint8_t> out;
    uint32_t size = typeSize(entry.Type);
    bool rational = entry.Type == RATIONAL || entry.Type == SRATIONAL;
    // typeSize gives 8 for a rational, but Values holds numerator and denominator as separate
    // numbers of 4 bytes each. Unknown types are also written 4 bytes per number.
    uint32_t width = rational ? 4 : (size == 0 ? 4 : size);
    for (uint64_t v : entry.Values) putN(out, v, width, big);
    return out;
}

// Counts values, not bytes: 6 Data bytes of type SHORT give 3, and the rational values {300, 1}
// give 1. Data of an unknown type gives 0, which also avoids dividing by zero.
uint32_t derivedCount(const Entry& entry) {
    uint32_t size = typeSize(entry.Type);
    if (!entry.Data.empty()) return size ? uint32_t(entry.Data.size() / size) : 0;
    if (entry.Type == RATIONAL || entry.Type == SRATIONAL) return uint32_t(entry.Values.size() / 2);
    return uint32_t(entry.Values.size());
}

}  // namespace

uint32_t typeSize(uint16_t type) {
    switch (type) {
        case BYTE:
        case ASCII:
        case SBYTE:
        case UNDEFINED:
            return 1;
        case SHORT:
        case SSHORT:
            return 2;
        case LONG:
        case SLONG:
        case FLOAT:
            return 4;
        case RATIONAL:
        case SRATIONAL:
        case DOUBLE:
            return 8;
        default:
            return 0;
    }
}

Entry typedEntry(uint16_t tag, uint16_t type, std::vector<uint64_t> values) {
    Entry e;
    e.Tag = tag;
    e.Type = type;
    e.Values = std::move(values);
    return e;
}

Entry byteEntry(uint16_t tag, std::vector<uint64_t> values) {
    return typedEntry(tag, BYTE, std::move(values));
}
Entry shortEntry(uint16_t tag, std::vector<uint64_t> values) {
    return typedEntry(tag, SHORT, std::move(values));
}
Entry longEntry(uint16_t tag, std::vector<uint64_t> values) {
    return typedEntry(tag, LONG, std::move(values));
}

Entry rationalEntry(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> values) {
    Entry e;
    e.Tag = tag;
    e.Type = RATIONAL;
    for (auto& [n, d] : values) {
        e.Values.push_back(n);
        e.Values.push_back(d);
    }
    return e;
}

Entry asciiEntry(uint16_t tag, const std::string& text) {
    Entry e;
    e.Tag = tag;
    e.Type = ASCII;
    e.Data.assign(text.begin(), text.end());
    e.Data.push_back(0);
    return e;
}

Entry rawEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
    Entry e;
    e.Tag = tag;
    e.Type = type;
    e.Count = count;
    e.ValueField = valueField;
    return e;
}

Page& Page::add(Entry entry) {
    Entries.push_back(std::move(entry));
    return *this;
}

// The replacement keeps the old entry's position, and later duplicates of the tag stay.
Page& Page::set(Entry entry) {
    for (Entry& e : Entries)
        if (e.Tag == entry.Tag) {
            e = std::move(entry);
            return *this;
        }
    return add(std::move(entry));
}

Page& Page::remove(uint16_t tag) {
    Entries.erase(std::remove_if(Entries.begin(), Entries.end(),
                                 [tag](const Entry& e) { return e.Tag == tag; }),
                  Entries.end());
    return *this;
}

const Entry* Page::find(uint16_t tag) const {
    for (const Entry& e : Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

Page imagePage(uint32_t width, uint32_t height, std::vector<uint16_t> bitsPerSample,
               uint16_t photometric, std::vector<uint8_t> data, uint16_t compression,
               uint32_t rowsPerStrip) {
    Page page;
    uint64_t bits = 0;
    std::vector<uint64_t> bps;
    for (uint16_t b : bitsPerSample) {
        bits += b;
        bps.push_back(b);
    }
    page.add(longEntry(256, {width}));
    page.add(longEntry(257, {height}));
    page.add(shortEntry(258, bps));
    page.add(shortEntry(259, {compression}));
    page.add(shortEntry(262, {photometric}));
    page.add(shortEntry(277, {bitsPerSample.size()}));
    // Zero or an oversized value means one strip for the whole image. The minimum of 1 below keeps
    // RowsPerStrip nonzero for an image of height 0.
    uint32_t rows = rowsPerStrip == 0 || rowsPerStrip > height ? height : rowsPerStrip;
    if (rows == 0) rows = 1;
    page.add(longEntry(278, {rows}));
    // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
    uint64_t rowBytes = (uint64_t(width) * bits + 7) / 8;
    uint64_t stripBytes = rowBytes * rows;
    // Compressed data has no fixed size per row to cut at, so it stays whole in one strip, as does
    // data for rows of zero bytes.
    if (compression != 1 || stripBytes == 0) {
        page.Strips.push_back(std::move(data));
        return page;
    }
    // A 4x5 page of 8-bit grey with 2 rows per strip has stripBytes 8, so 20 data bytes are cut
    // into 8, 8 and 4. Clamping both ends to the data size gives short or empty strips when data
    // runs out.
    for (uint64_t at = 0, row = 0; row < height; row += rows, at += stripBytes) {
        uint64_t begin = std::min<uint64_t>(at, data.size());
        uint64_t end = std::min<uint64_t>(at + stripBytes, data.size());
        page.Strips.emplace_back(data.begin() + long(begin), data.begin() + long(end));
    }
    return page;
}

// Overwrites in place; a write ending past the buffer first grows it with zeros.
void put16(std::vector<uint8_t>& bytes, uint32_t at, uint16_t value, bool bigEndian) {
    if (uint64_t(at) + 2 > bytes.size()) bytes.resize(at + 2);
    bytes[at] = uint8_t(bigEndian ? value >> 8 : value);
    bytes[at + 1] = uint8_t(bigEndian ? value : value >> 8);
}

void put32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t value, bool bigEndian) {
    if (uint64_t(at) + 4 > bytes.size()) bytes.resize(at + 4);
    for (uint32_t i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (bigEndian ? 8 * (3 - i) : 8 * i));
}

std::vector<uint8_t> build(const TiffFile& file, Layout* layout) {
    const bool big = file.BigEndian;
    std::vector<uint8_t> out;
    // An override changes only these two bytes; all numbers still follow file.BigEndian. The
    // resize keeps the header at 8 bytes whatever the override's length.
    std::string mark = file.ByteOrderMark.value_or(big ? "MM" : "II");
    mark.resize(2, 0);
    out.push_back(uint8_t(mark[0]));
    out.push_back(uint8_t(mark[1]));
    putN(out, file.Version.value_or(42), 2, big);
    putN(out, 0, 4, big);  // first directory, patched below

    Layout local;
    // Offset 4 is the header's first-directory field; after each page this moves to that page's
    // own next-directory field.
    uint32_t previousLink = 4;  // where the link to the next directory goes
    bool previousOverridden = file.FirstDirectory.has_value();
    if (file.FirstDirectory) put32(out, 4, *file.FirstDirectory, big);

    for (const Page& source : file.Pages) {
        // Work on a copy, since strip entries are added and the list may be sorted while the
        // caller's description stays unchanged.
        Page page = source;
        // Strip data first, so its offsets are known for the entries.
        std::vector<uint64_t> offsets, counts;
        for (const std::vector<uint8_t>& strip : page.Strips) {
            align2(out);
            offsets.push_back(out.size());
            counts.push_back(strip.size());
            out.insert(out.end(), strip.begin(), strip.end());
        }
        // Added even for a page without strips, so that the index in Layout matches the page
        // index.
        local.StripOffsets.emplace_back(offsets.begin(), offsets.end());
        if (!page.Strips.empty() && page.AddStripEntries) {
            uint16_t offsetTag = page.Tiled ? 324 : 273;
            uint16_t countTag = page.Tiled ? 325 : 279;
            // Each tag is checked by itself, so a test can supply its own offsets and still get
            // the generated byte counts, or the reverse.
            if (!page.find(offsetTag)) page.add(longEntry(offsetTag, offsets));
            if (!page.find(countTag)) page.add(longEntry(countTag, counts));
        }
        // The stable sort keeps duplicate tags in the order they were added.
        if (page.SortEntries)
            std::stable_sort(page.Entries.begin(), page.Entries.end(),
                             [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });

        // Out-of-line values, then the directory.
        std::vector<std::vector<uint8_t>> fields;
        std::vector<uint32_t> countsWritten;
        for (const Entry& entry : page.Entries) {
            uint32_t count = entry.Count.value_or(derivedCount(entry));
            countsWritten.push_back(count);
            std::vector<uint8_t> field;
            // The given number goes into the field as it is, and the entry's Values and Data are
            // not written.
            if (entry.ValueField) {
                putN(field, *entry.ValueField, 4, big);
            } else {
                std::vector<uint8_t> bytes = encodeValues(entry, big);
                uint64_t declared = uint64_t(count) * typeSize(entry.Type);
                // Both sizes must fit. A Count of 1000 on a single SHORT declares 2000 bytes, so
                // its 2 real bytes go out of line and the field holds an offset, as a reader would
                // expect for that count.
                if (declared <= 4 && bytes.size() <= 4) {
                    field = bytes;
                    // Short values sit at the start of the field in either byte order: a
                    // big-endian SHORT 6 becomes 00 06 00 00.
                    field.resize(4, 0);
                } else {
                    align2(out);
                    putN(field, out.size(), 4, big);
                    out.insert(out.end(), bytes.begin(), bytes.end());
                }
            }
            fields.push_back(field);
        }
        align2(out);
        // For a 1x1 page of 8 bits built by imagePage, the strip byte is at 8, the directory at 10
        // and, after 2 + 9 x 12 bytes, its link at 120, making a file of 124 bytes.
        uint32_t directory = uint32_t(out.size());
        local.DirectoryOffsets.push_back(directory);
        // With an overridden link the page is still written and its offset reported in Layout, but
        // the chain does not lead to it from here.
        if (!previousOverridden) put32(out, previousLink, directory, big);
        putN(out, page.EntryCount.value_or(uint16_t(page.Entries.size())), 2, big);
        for (size_t i = 0; i < page.Entries.size(); ++i) {
            putN(out, page.Entries[i].Tag, 2, big);
            putN(out, page.Entries[i].Type, 2, big);
            putN(out, countsWritten[i], 4, big);
            out.insert(out.end(), fields[i].begin(), fields[i].end());
        }
        // Must be taken before the link is appended, so that it names the field the next page will
        // patch. The default 0 stays in the last page and ends the chain.
        previousLink = uint32_t(out.size());
        putN(out, page.NextLink.value_or(0), 4, big);
        previousOverridden = page.NextLink.has_value();
    }
    align2(out);
    local.TrailerOffset = uint32_t(out.size());
    out.insert(out.end(), file.Trailer.begin(), file.Trailer.end());
    local.Size = uint32_t(out.size());
    if (layout) *layout = local;
    return out;
}

// The layout is filled in before the write is attempted, so it is set even when the returned path
// is empty.
std::string writeTemp(const TiffFile& file, Layout* layout, const std::string& stem) {
    std::string path = testfiles::uniquePath(stem, ".tif");
    if (!testfiles::writeFile(path, build(file, layout))) return "";
    return path;
}

}  // namespace tiffbuild
