// Fixtures of the metadata tests: requests of the comment and tag readers
// over files that tiffbuild writes, and the tiffkit runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../support/peer_tools.h"
#include "../support/temp_files.h"
#include "../support/tiff_builder.h"
#include "../support/tiff_reader.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace metatest {

using Bytes = std::vector<uint8_t>;

// What fltComment answered and what it copied.
struct Comment {
    // The raw answer of the call. A positive value that fits the buffer is the number of bytes
    // kept in Data.
    int32_t Result = 0;
    Bytes Data;
};

inline Comment readComment(const std::string& path, uint32_t type, uint32_t bufferSize = 256,
                           int32_t page = 1, int32_t format = FORMAT_TIFF) {
    Comment answer;
    // Guard bytes behind the buffer show a copy that runs past it.
    answer.Data.assign(size_t(bufferSize) + 16, 0xEE);
    CommentRequest request{};
    request.FileName = path.c_str();
    request.CommentType = type;
    // A buffer size of 0 also passes a null buffer, which lets a test ask without receiving data.
    request.Buffer = bufferSize ? answer.Data.data() : nullptr;
    request.BufferSize = bufferSize;
    request.Options.PageNumber = page;
    request.Format = format;
    answer.Result = fltComment(&request);
    // Cuts Data to the bytes copied, so it can be compared whole. With zero, an error or a size
    // above the buffer, Data keeps its full length, guard bytes included.
    if (answer.Result > 0 && uint32_t(answer.Result) <= bufferSize)
        answer.Data.resize(size_t(answer.Result));
    return answer;
}

// What fltGetTag answered.
struct Tag {
    int32_t Result = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    Bytes Data;
};

// Data is not trimmed: bytes the call did not write stay 0xEE, and the caller works out the length
// from Type and Count. The request is given no buffer size here, so dataSize must be large enough
// for the value; 0 passes a null pointer.
inline Tag readTag(const std::string& path, uint16_t tag, int32_t page = 1,
                   uint32_t dataSize = 256) {
    Tag answer;
    answer.Data.assign(dataSize, 0xEE);
    TagRequest request{};
    request.FileName = path.c_str();
    request.Tag = tag;
    request.TypeOut = &answer.Type;
    request.CountOut = &answer.Count;
    request.Data = dataSize ? answer.Data.data() : nullptr;
    request.Options.PageNumber = page;
    request.Format = FORMAT_TIFF;
    answer.Result = fltGetTag(&request);
    return answer;
}

// Reads in host byte order. Copying avoids an unaligned access, but the range is not checked: at +
// 4 must lie within the bytes.
inline uint32_t u32(const Bytes& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

inline uint16_t u16(const Bytes& bytes, size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
}

inline std::string buildDir() {
    const char* dir = std::getenv("TIFFILTER_BUILD_DIR");
    // The environment variable wins when it is set and not empty; otherwise the directory compiled
    // into the tests is used.
    return dir && *dir ? dir : TEST_BINARY_DIR;
}

inline peer::RunResult runTiffkit(std::vector<std::string> args) {
    // The program path goes in front as the first argument. The list is taken by value, so the
    // caller's own stays unchanged.
    args.insert(args.begin(), buildDir() + "/bin/tiffkit");
    return peer::run(args);
}

// A one-strip grey page of `width` x 2 pixels; its width tells pages apart.
inline tiffbuild::Page greyPage(uint32_t width) {
    // The samples carry the width too: width 11 gives 22 bytes of value 11.
    return tiffbuild::imagePage(width, 2, {8}, 1, Bytes(size_t(width) * 2, uint8_t(width)));
}

}  // namespace metatest

namespace metatest {

// Comment values a save writes, by comment type, kept alive beside the table.
struct Comments {
    // Owns the bytes that Table points to.
    std::map<uint32_t, Bytes> Values;
    CommentTable Table{};
    // A second value for the same type replaces the first. Returning the object allows calls to be
    // chained.
    Comments& set(uint32_t type, Bytes value) {
        Values[type] = std::move(value);
        return *this;
    }
    // The closing zero counts towards the length, so "N" is stored as two bytes.
    Comments& text(uint32_t type, const std::string& value) {
        Bytes bytes(value.begin(), value.end());
        bytes.push_back(0);
        return set(type, bytes);
    }
    Comments& rationals(uint32_t type, std::vector<uint32_t> numbers) {
        Bytes bytes(numbers.size() * 4);
        std::memcpy(bytes.data(), numbers.data(), bytes.size());
        return set(type, bytes);
    }
    Comments& shorts(uint32_t type, std::vector<uint16_t> numbers) {
        Bytes bytes(numbers.size() * 2);
        std::memcpy(bytes.data(), numbers.data(), bytes.size());
        return set(type, bytes);
    }
    // Rebuilds the table from nothing on each call. Its pointers lead into Values, so they hold
    // only while this object lives and its values stay unchanged; call it again after another
    // set(). Types index the table directly and must lie within it.
    CommentTable* table() {
        Table = CommentTable{};
        for (auto& [type, value] : Values) {
            Table.Values[type] = value.data();
            Table.Lengths[type] = uint32_t(value.size());
        }
        return &Table;
    }
};

// A kernel bitmap of 24-bit red, green, blue pixels of a known pattern.
struct Picture24 {
    BitmapDescriptor Bitmap{};
    Picture24(int32_t width, int32_t height, uint32_t seed = 0) {
        // A constructor cannot use a fatal ASSERT, so a failed allocation is only recorded here.
        EXPECT_EQ(kernelNewImage(&Bitmap, width, height, 24), SUCCESS);
        kernelAccessBitmap(&Bitmap);
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = kernelBitmapRow(&Bitmap, y);
            // Runs over bytes, three to a pixel. Byte 1 of row 1 is 7 + 13 = 20 with seed 0 and 25
            // with seed 5, so pictures of one size differ by seed.
            for (int32_t x = 0; x < 3 * width; ++x) row[x] = uint8_t(x * 7 + y * 13 + seed);
        }
        kernelReleaseBitmap(&Bitmap);
    }
    ~Picture24() { kernelFreeImage(&Bitmap); }
    // The destructor frees the bitmap, so a copy would free it a second time.
    Picture24(const Picture24&) = delete;
    Picture24& operator=(const Picture24&) = delete;
};

// fltSave of an EXIF format with the kernel's conversions.
inline int32_t saveExif(const std::string& path, BitmapDescriptor* image, CommentTable* comments,
                        BitmapDescriptor* thumbnail = nullptr, int32_t format = FORMAT_EXIF,
                        uint32_t flags = 0, UserTag* userTags = nullptr) {
    // Everything is borrowed for the length of the call. The depth is fixed at 24 bits, and fields
    // not set here stay zero.
    SaveRequest request{};
    request.FileName = path.c_str();
    request.Bitmap = image;
    request.BitsPerPixel = 24;
    request.Format = format;
    request.Options.Flags = flags;
    request.Options.PageNumber = 1;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    request.Comments = comments;
    request.Thumbnail = thumbnail;
    request.UserTags = userTags;
    return fltSave(&request);
}

// The directory a pointer entry of the page leads to, as a parsed page.
inline tiffread::Page subDirectory(const tiffread::TiffFile& file, const tiffread::Page& page,
                                   uint16_t pointer) {
    tiffread::Page sub;
    const tiffread::Entry* entry = page.find(pointer);
    // Without the pointer the result has no entries, so callers that need the difference must look
    // for the pointer themselves.
    if (!entry) return sub;
    sub.Offset = entry->Value;
    const uint32_t count = file.u16(sub.Offset);
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each behind the 2-byte count: in a directory at 100, entry 2 starts
        // at 126.
        const uint32_t at = sub.Offset + 2 + 12 * i;
        tiffread::Entry e;
        e.Tag = uint16_t(file.u16(at));
        e.Type = uint16_t(file.u16(at + 2));
        e.Count = file.u32(at + 4);
        // The raw 32-bit field, either a value or an offset. A SHORT held here equals this number
        // only in a little-endian file with the spare bytes zero.
        e.Value = file.u32(at + 8);
        // Kept so that tests can fetch values held in the entry itself, at Position + 8.
        e.Position = at;
        sub.Entries.push_back(e);
    }
    // The link follows the last entry: for three entries at 100 it is at 138.
    sub.NextLink = file.u32(sub.Offset + 2 + 12 * count);
    return sub;
}

}  // namespace metatest
