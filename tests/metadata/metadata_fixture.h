// Fixtures of the metadata tests: requests of the comment and tag readers
// over files that tiffbuild writes, and the tiffkit runner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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
    request.Buffer = bufferSize ? answer.Data.data() : nullptr;
    request.BufferSize = bufferSize;
    request.Options.PageNumber = page;
    request.Format = format;
    answer.Result = fltComment(&request);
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
    return dir && *dir ? dir : TEST_BINARY_DIR;
}

inline peer::RunResult runTiffkit(std::vector<std::string> args) {
    args.insert(args.begin(), buildDir() + "/bin/tiffkit");
    return peer::run(args);
}

// A one-strip grey page of `width` x 2 pixels; its width tells pages apart.
inline tiffbuild::Page greyPage(uint32_t width) {
    return tiffbuild::imagePage(width, 2, {8}, 1, Bytes(size_t(width) * 2, uint8_t(width)));
}

}  // namespace metatest
