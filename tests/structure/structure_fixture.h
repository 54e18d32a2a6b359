// Helpers of the structure tests: build a file, open it through the kernel,
// and run the header check, the walk and the directory parser on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../support/tiff_builder.h"
#include "filter/structure/structure.h"

namespace structuretest {

inline int32_t openForReading(const std::string& path) {
    return kernelOpenFile(path.c_str(), KERNEL_O_BINARY | KERNEL_O_RDONLY, KERNEL_S_IREAD);
}

// One page parsed from a built file. The file stays open, and the strip arrays
// stay allocated, until the record goes.
struct Parsed {
    int32_t File = -1;
    int32_t HeaderResult = 0;
    int32_t LocateResult = 0;
    int32_t Result = 0;  // parseDirectory
    int32_t PageReached = 0;
    uint32_t EntryPosition = 0;
    FileHeader Header{};
    FileOptions Options{};
    TiffDirectory Directory;

    Parsed() { std::memset(&Directory, 0, sizeof Directory); }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    ~Parsed() {
        if (Directory.StripOffsets) kernelFree(Directory.StripOffsets);
        if (Directory.StripByteCounts) kernelFree(Directory.StripByteCounts);
        if (File >= 0) kernelCloseFile(File);
    }
    // Position of the file now.
    int32_t position() const { return kernelSeekFile(File, 0, KERNEL_SEEK_CUR); }
};

// Opens the file, reads the header, walks to `page` and parses that directory.
inline void parseFile(Parsed& out, const std::string& path, bool full, uint32_t flags = 0,
                      int32_t page = 1) {
    out.File = openForReading(path);
    ASSERT_GE(out.File, 0) << path;
    const int32_t size = kernelSeekFile(out.File, 0, KERNEL_SEEK_END);
    kernelSeekFile(out.File, 0, KERNEL_SEEK_SET);
    out.Directory.FileSize = static_cast<uint32_t>(size);
    out.Options.Flags = flags;
    out.Directory.Options = &out.Options;
    out.HeaderResult = readHeader(out.File, &out.Header);
    if (out.HeaderResult != SUCCESS) return;
    out.PageReached = page;
    out.EntryPosition = out.Header.DirectoryOffset + 2;
    out.LocateResult = locatePage(out.File, &out.Header, &out.PageReached, &out.EntryPosition);
    out.Result = parseDirectory(out.File, &out.Header, &out.Directory, full);
}

inline void parseFile(Parsed& out, const tiffbuild::TiffFile& file, bool full, uint32_t flags = 0,
                      int32_t page = 1) {
    parseFile(out, tiffbuild::writeTemp(file), full, flags, page);
}

// A file of one page.
inline tiffbuild::TiffFile single(const tiffbuild::Page& page, bool bigEndian = false) {
    tiffbuild::TiffFile file;
    file.BigEndian = bigEndian;
    file.Pages.push_back(page);
    return file;
}

// A small grey page: 8x4 pixels, 8 bits, one strip.
inline tiffbuild::Page greyPage(uint32_t width = 8, uint32_t height = 4) {
    return tiffbuild::imagePage(width, height, {8}, 1,
                                std::vector<uint8_t>(size_t(width) * height, 0x55));
}

// A page of only the given entries (no strip data).
inline tiffbuild::Page bare(std::vector<tiffbuild::Entry> entries) {
    tiffbuild::Page page;
    page.Entries = std::move(entries);
    return page;
}

}  // namespace structuretest
