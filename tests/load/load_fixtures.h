// Small fixtures for the load tests: temporary files and a minimal TIFF
// writer (one page, strips or tiles, either byte order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/temp_files.h"

namespace loadtest {

using Bytes = std::vector<uint8_t>;

// A file in the scratch directory that removes itself.
class TempFile {
  public:
    explicit TempFile(const Bytes& contents) : path_(testfiles::uniquePath("load", ".tif")) {
        testfiles::writeFile(path_, contents);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

struct Tag {
    uint16_t Id;
    uint16_t Type;                 // 3 SHORT, 4 LONG, 5 RATIONAL
    std::vector<uint32_t> Values;  // RATIONAL: numerator, denominator pairs
};

// Builds a one-page TIFF: header, the data blocks (strips or tiles), the
// out-of-line values, then the directory. Offsets and byte counts of the
// blocks are added as tags `offsetsTag` and `countsTag` (273/279 or 324/325).
class TiffWriter {
  public:
    explicit TiffWriter(bool bigEndian = false) : big_(bigEndian) {}

    void add(uint16_t id, uint16_t type, std::vector<uint32_t> values) {
        tags_.push_back({id, type, std::move(values)});
    }
    void shorts(uint16_t id, std::vector<uint32_t> values) { add(id, 3, std::move(values)); }
    void longs(uint16_t id, std::vector<uint32_t> values) { add(id, 4, std::move(values)); }
    void block(Bytes data) { blocks_.push_back(std::move(data)); }
    void tiled(bool on) { tiled_ = on; }
    // Byte counts written instead of the real block sizes (when not empty).
    void declaredCounts(std::vector<uint32_t> counts) { counts_ = std::move(counts); }

    Bytes build() const {
        Bytes out;
        if (big_) {
            out = {'M', 'M', 0, 42, 0, 0, 0, 0};
        } else {
            out = {'I', 'I', 42, 0, 0, 0, 0, 0};
        }
        std::vector<uint32_t> offsets, counts;
        for (const Bytes& b : blocks_) {
            offsets.push_back(static_cast<uint32_t>(out.size()));
            counts.push_back(static_cast<uint32_t>(b.size()));
            out.insert(out.end(), b.begin(), b.end());
            if (out.size() % 2) out.push_back(0);
        }
        std::vector<Tag> tags = tags_;
        if (!counts_.empty()) counts = counts_;
        tags.push_back({static_cast<uint16_t>(tiled_ ? 324 : 273), 4, offsets});
        tags.push_back({static_cast<uint16_t>(tiled_ ? 325 : 279), 4, counts});
        std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Id < b.Id; });
        // Out-of-line values first, then the directory.
        std::vector<uint32_t> valueOffsets(tags.size(), 0);
        for (size_t i = 0; i < tags.size(); ++i) {
            const Tag& t = tags[i];
            const size_t size = valueBytes(t);
            if (size <= 4) continue;
            valueOffsets[i] = static_cast<uint32_t>(out.size());
            for (uint32_t v : t.Values) {
                if (t.Type == 3) {
                    put16(out, v);
                } else {
                    put32(out, v);
                }
            }
            if (out.size() % 2) out.push_back(0);
        }
        const uint32_t directory = static_cast<uint32_t>(out.size());
        put16(out, static_cast<uint32_t>(tags.size()));
        for (size_t i = 0; i < tags.size(); ++i) {
            const Tag& t = tags[i];
            put16(out, t.Id);
            put16(out, t.Type);
            put32(out, count(t));
            if (valueBytes(t) > 4) {
                put32(out, valueOffsets[i]);
            } else if (t.Type == 3) {
                put16(out, t.Values.size() > 0 ? t.Values[0] : 0);
                put16(out, t.Values.size() > 1 ? t.Values[1] : 0);
            } else {
                put32(out, t.Values.empty() ? 0 : t.Values[0]);
            }
        }
        put32(out, 0);
        patch32(out, 4, directory);
        return out;
    }

  private:
    static uint32_t count(const Tag& t) {
        return static_cast<uint32_t>(t.Type == 5 ? t.Values.size() / 2 : t.Values.size());
    }
    static size_t valueBytes(const Tag& t) {
        return t.Type == 3 ? 2 * t.Values.size() : 4 * t.Values.size();
    }
    void put16(Bytes& out, uint32_t v) const {
        if (big_) {
            out.push_back(static_cast<uint8_t>(v >> 8));
            out.push_back(static_cast<uint8_t>(v));
        } else {
            out.push_back(static_cast<uint8_t>(v));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    void put32(Bytes& out, uint32_t v) const {
        if (big_) {
            put16(out, v >> 16);
            put16(out, v & 0xFFFF);
        } else {
            put16(out, v & 0xFFFF);
            put16(out, v >> 16);
        }
    }
    void patch32(Bytes& out, size_t at, uint32_t v) const {
        Bytes tmp;
        put32(tmp, v);
        for (size_t i = 0; i < 4; ++i) out[at + i] = tmp[i];
    }

    bool big_;
    bool tiled_ = false;
    std::vector<Tag> tags_;
    std::vector<Bytes> blocks_;
    std::vector<uint32_t> counts_;
};

}  // namespace loadtest
