// Small fixtures for the load tests: temporary files and a one-page TIFF
// writer over tiffbuild (strips or tiles, either byte order).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/temp_files.h"
#include "../support/tiff_builder.h"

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

// A one-page TIFF of the given entries and data blocks (strips or tiles),
// written by tiffbuild: the blocks, then the out-of-line values, then the
// directory. The blocks' offsets and byte counts are added as 273/279, or
// 324/325 when tiled.
class TiffWriter {
  public:
    explicit TiffWriter(bool bigEndian = false) : big_(bigEndian) {}

    // Type 3 SHORT, 4 LONG, 5 RATIONAL (numerator, denominator pairs).
    void add(uint16_t id, uint16_t type, std::vector<uint32_t> values) {
        page_.add(
            tiffbuild::typedEntry(id, type, std::vector<uint64_t>(values.begin(), values.end())));
    }
    void shorts(uint16_t id, std::vector<uint32_t> values) { add(id, 3, std::move(values)); }
    void longs(uint16_t id, std::vector<uint32_t> values) { add(id, 4, std::move(values)); }
    void block(Bytes data) { page_.Strips.push_back(std::move(data)); }
    void tiled(bool on) { page_.Tiled = on; }
    // Byte counts written instead of the real block sizes (when not empty).
    void declaredCounts(std::vector<uint32_t> counts) { counts_ = std::move(counts); }

    Bytes build() const {
        tiffbuild::TiffFile file;
        file.BigEndian = big_;
        file.Pages.push_back(page_);
        tiffbuild::Page& page = file.Pages.back();
        // Without blocks the lists are still written, empty.
        if (page.Strips.empty()) page.add(tiffbuild::longEntry(page.Tiled ? 324 : 273, {}));
        if (page.Strips.empty() || !counts_.empty())
            page.add(tiffbuild::longEntry(page.Tiled ? 325 : 279,
                                          std::vector<uint64_t>(counts_.begin(), counts_.end())));
        return tiffbuild::build(file);
    }

  private:
    bool big_;
    tiffbuild::Page page_;
    std::vector<uint32_t> counts_;
};

}  // namespace loadtest
