/*
 * Decodes a TIFF held in memory into a chain of pages with their entries. parseTiff stores the
 * bytes and sets the byte order first, because u16 and u32 read both members for every number that
 * follows. Parsing keeps just the raw value field of an entry; values() resolves it later, and
 * value() and stripData() build on that and on Page::find.
 */
#include "tiff_reader.h"

#include <cstddef>
#include <set>

namespace tiffread {

const Entry* Page::find(uint16_t tag) const {
    for (const Entry& e : Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

uint32_t TiffFile::u16(uint32_t at) const {
    // Widened to 64 bits so that a position near 0xFFFFFFFF cannot wrap round and pass the check.
    if (uint64_t(at) + 2 > Data.size()) return 0;
    return BigEndian ? uint32_t(Data[at] << 8 | Data[at + 1])
                     : uint32_t(Data[at + 1] << 8 | Data[at]);
}

uint32_t TiffFile::u32(uint32_t at) const {
    if (uint64_t(at) + 4 > Data.size()) return 0;
    return BigEndian ? uint32_t(Data[at]) << 24 | uint32_t(Data[at + 1]) << 16 |
                           uint32_t(Data[at + 2]) << 8 | Data[at + 3]
                     : uint32_t(Data[at + 3]) << 24 | uint32_t(Data[at + 2]) << 16 |
                           uint32_t(Data[at + 1]) << 8 | Data[at];
}

uint32_t TiffFile::typeSize(uint32_t type) {
    // Indexed by field type: 3 (SHORT) gives 2, 5 (RATIONAL) gives 8.
    static const uint32_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type <= 12 ? sizes[type] : 0;
}

std::vector<uint32_t> TiffFile::values(const Entry& e) const {
    std::vector<uint32_t> out;
    const uint32_t size = typeSize(e.Type);
    // Two SHORTs (4 bytes) sit in the entry itself, three (6 bytes) at the offset in Value. An
    // unknown type has size 0 and yields no values.
    const bool inLine = uint64_t(size) * e.Count <= 4;
    // Read from the entry's bytes, not from Value: a big-endian SHORT 5 is stored as 00 05 00 00,
    // which makes Value 0x00050000.
    const uint64_t at = inLine ? e.Position + 8 : e.Value;
    // Values past the end read as 0.
    for (uint64_t i = 0; i < e.Count; ++i) {
        const uint64_t p = at + size * i;
        // The clamp leaves room for q + 4 below without wrapping.
        const uint32_t q = p > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(p);
        if (size == 2) out.push_back(u16(q));
        if (size == 4) out.push_back(u32(q));
        if (size == 8) {
            out.push_back(u32(q));
            out.push_back(u32(q + 4));
        }
        if (size == 1) out.push_back(p < Data.size() ? Data[size_t(p)] : 0);
    }
    return out;
}

uint32_t TiffFile::value(const Page& page, uint16_t tag) const {
    const Entry* e = page.find(tag);
    if (!e) return 0xFFFFFFFFu;
    auto v = values(*e);
    // A count of 0 or an unknown type ends here too.
    return v.empty() ? 0xFFFFFFFFu : v[0];
}

std::vector<uint8_t> TiffFile::stripData(const Page& page) const {
    std::vector<uint8_t> out;
    const Entry* offsets = page.find(273);
    const Entry* counts = page.find(279);
    if (!offsets || !counts) return out;
    auto o = values(*offsets);
    auto c = values(*counts);
    // Offsets and byte counts pair up by index; the shorter list decides how many strips are read.
    for (size_t i = 0; i < o.size() && i < c.size(); ++i) {
        if (uint64_t(o[i]) + c[i] > Data.size()) return {};
        out.insert(out.end(), Data.begin() + o[i], Data.begin() + o[i] + c[i]);
    }
    return out;
}

// Pages are appended, so pass a fresh TiffFile. After a false return it keeps the pages read so
// far.
bool parseTiff(const std::vector<uint8_t>& data, TiffFile* file) {
    file->Data = data;
    if (data.size() < 8) return false;
    if (data[0] == 'I' && data[1] == 'I')
        file->BigEndian = false;
    else if (data[0] == 'M' && data[1] == 'M')
        file->BigEndian = true;
    else
        return false;
    if (file->u16(2) != 42) return false;
    file->FirstOffset = file->u32(4);
    std::set<uint32_t> seen;
    // A link of 0, or one into the 8-byte header, ends the chain without failing.
    for (uint32_t offset = file->FirstOffset; offset >= 8 && !seen.count(offset);) {
        seen.insert(offset);
        if (uint64_t(offset) + 2 > data.size()) return false;
        Page page;
        page.Offset = offset;
        const uint32_t n = file->u16(offset);
        // Two entries need 2 + 24 + 4 = 30 bytes: the count, the entries and the next link.
        if (uint64_t(offset) + 2 + 12 * n + 4 > data.size()) return false;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t at = offset + 2 + 12 * i;
            Entry e;
            e.Tag = uint16_t(file->u16(at));
            e.Type = uint16_t(file->u16(at + 2));
            e.Count = file->u32(at + 4);
            e.Value = file->u32(at + 8);
            e.Position = at;
            page.Entries.push_back(e);
        }
        page.NextLink = file->u32(offset + 2 + 12 * n);
        file->Pages.push_back(page);
        offset = page.NextLink;
    }
    return true;
}

}  // namespace tiffread
