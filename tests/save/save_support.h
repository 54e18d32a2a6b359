// Fixtures of the save tests: a scratch directory, the shared TIFF reader
// (tests/support/tiff_reader.h) for the files the tests write, conversion
// callbacks that deliver rows from a known pattern, and the peer tools that
// check what the filter writes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/peer_tools.h"
#include "../support/temp_files.h"
#include "../support/tiff_reader.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace savetest {

using Bytes = std::vector<uint8_t>;

// A fresh scratch directory per use, and whole-file reads and writes.
using Scratch = testfiles::ScratchDir;
using testfiles::readFile;
using testfiles::writeFile;

// ---- Reading what was written ---------------------------------------------

using tiffread::Entry;
using tiffread::Page;
using tiffread::parseTiff;
using tiffread::TiffFile;

inline TiffFile loadTiff(const std::string& path) {
    TiffFile file;
    EXPECT_TRUE(parseTiff(readFile(path), &file)) << path;
    return file;
}

// Width of each page in chain order: the tests give every page its own width.
inline std::vector<uint32_t> pageWidths(const TiffFile& file) {
    std::vector<uint32_t> widths;
    for (const Page& page : file.Pages) widths.push_back(file.value(page, 256));
    return widths;
}

// ---- Conversion callbacks ---------------------------------------------------

// A bitmap's rows as the kernel would deliver them for the save's depth, and
// the palette of the conversion.
struct SourceImage {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0;  // depth of the delivered rows
    std::vector<Bytes> Rows;
    PaletteEntry Palette[256] = {};
    int32_t XResolution = 300;
    int32_t YResolution = 150;
    int32_t StartResult = 1;
    int32_t FailRow = -1;  // RowCallback of this row index fails
    int32_t FailValue = -77;
    // Observations.
    int32_t Starts = 0;
    int32_t Ends = 0;
    std::vector<int32_t> RowsAsked;
    uint32_t FlagsSeen = 0;
};

inline uint32_t bytesPerLine(int32_t width, int32_t bits) {
    return uint32_t((int64_t(width) * bits + 31) / 32 * 4);
}

inline int32_t testStart(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                         int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer, int32_t,
                         uintptr_t data1, uintptr_t, ConversionInfo* info) {
    auto* image = reinterpret_cast<SourceImage*>(data1);
    image->Starts++;
    image->FlagsSeen = *saveFlags;
    if (image->StartResult < 1) return image->StartResult;
    rowDescriptor->Width = bitmap->Width;
    rowDescriptor->Height = bitmap->Height;
    rowDescriptor->BitsPerPixel = bitsPerPixel;
    rowDescriptor->BytesPerLine = bytesPerLine(bitmap->Width, bitsPerPixel);
    rowDescriptor->XResolution = image->XResolution;
    rowDescriptor->YResolution = image->YResolution;
    *rowBuffer = static_cast<uint8_t*>(kernelAlloc(rowDescriptor->BytesPerLine));
    if (!*rowBuffer) return ERROR_NO_MEMORY;
    std::memcpy(info->Palette, image->Palette, sizeof(image->Palette));
    return 1;
}

inline int32_t testRow(BitmapDescriptor*, BitmapDescriptor* rowDescriptor, uint8_t* rowBuffer,
                       int32_t row, int32_t, uint32_t saveFlags, uintptr_t data1, uintptr_t,
                       ConversionInfo*) {
    auto* image = reinterpret_cast<SourceImage*>(data1);
    image->RowsAsked.push_back(row);
    image->FlagsSeen = saveFlags;
    if (row == image->FailRow) return image->FailValue;
    std::memset(rowBuffer, 0xEE, rowDescriptor->BytesPerLine);
    const Bytes& source = image->Rows.at(size_t(row));
    std::memcpy(rowBuffer, source.data(), source.size());
    return 1;
}

// The end call does not receive the callback data, so ends are counted here.
inline int32_t gEndCalls = 0;

inline int32_t testEnd(BitmapDescriptor*, BitmapDescriptor*, uint32_t*, uint8_t** rowBuffer,
                       ConversionInfo*) {
    gEndCalls++;
    kernelFree(*rowBuffer);
    *rowBuffer = nullptr;
    return 1;
}

// A save of `image` at its depth, with a bitmap that matches it.
struct SaveJob {
    BitmapDescriptor Bitmap{};
    SaveRequest Request{};
    CommentTable Comments{};
    std::string Name;

    SaveJob(SourceImage* image, const std::string& name, int32_t format) : Name(name) {
        Bitmap.Width = image->Width;
        Bitmap.Height = image->Height;
        Bitmap.BitsPerPixel = image->BitsPerPixel;
        Bitmap.BytesPerLine = bytesPerLine(image->Width, image->BitsPerPixel);
        Bitmap.LowBit = -1;
        Bitmap.HighBit = -1;
        // Rows of 12 and 16 bits hold grey levels.
        if (image->BitsPerPixel == 12 || image->BitsPerPixel == 16)
            Bitmap.ColorOrder = COLOR_ORDER_GREY;
        Request.FileName = Name.c_str();
        Request.Bitmap = &Bitmap;
        Request.BitsPerPixel = image->BitsPerPixel;
        Request.Format = format;
        Request.CallbackData1 = reinterpret_cast<uintptr_t>(image);
        Request.StartCallback = testStart;
        Request.RowCallback = testRow;
        Request.EndCallback = testEnd;
        Request.Comments = &Comments;
    }
    int32_t save() { return fltSave(&Request); }
};

// Rows of a deterministic pattern, `bytes` per row.
inline SourceImage patternImage(int32_t width, int32_t height, int32_t bits, uint32_t seed = 1) {
    SourceImage image;
    image.Width = width;
    image.Height = height;
    image.BitsPerPixel = bits;
    uint32_t rowBytes = uint32_t((int64_t(width) * bits + 7) / 8);
    uint32_t state = seed * 2654435761u + 12345;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(rowBytes);
        for (uint32_t x = 0; x < rowBytes; ++x) {
            state = state * 1103515245u + 12345u;
            // Runs and noise, so PackBits and LZW see both.
            row[x] = (x / 7 + uint32_t(y)) % 3 == 0 ? uint8_t(y * 7 + x / 5) : uint8_t(state >> 24);
        }
        image.Rows.push_back(row);
    }
    for (int32_t i = 0; i < 256; ++i) {
        image.Palette[i].Red = uint8_t(i);
        image.Palette[i].Green = uint8_t(255 - i);
        image.Palette[i].Blue = uint8_t(i * 3);
    }
    return image;
}

// ---- Peer tools -------------------------------------------------------------

// What a peer printed, stdout then stderr, and its exit status.
struct Run {
    int Status = -1;
    std::string Out;
};

inline Run together(const peer::RunResult& ran) {
    return Run{ran.Status, ran.Out + ran.Err};
}

// Runs a peer by name ("tiffinfo", "tiff2rgba", ...) with the arguments.
inline Run runPeer(const std::string& name, const std::vector<std::string>& args) {
    return together(peer::runTool(name, args));
}

// tiffcp with `options` (words separated by spaces) from `from` to `to`
// (-c none -L: an uncompressed little-endian copy; -B: a big-endian one).
inline Run tiffcp(const std::string& options, const std::string& from, const std::string& to) {
    std::vector<std::string> args;
    for (size_t at = 0; at < options.size();) {
        const size_t end = std::min(options.find(' ', at), options.size());
        if (end > at) args.push_back(options.substr(at, end - at));
        at = end + 1;
    }
    args.push_back(from);
    args.push_back(to);
    return runPeer("tiffcp", args);
}

// Opens `path` with Pillow as `im` and writes what the Python expression
// `output` gives.
inline Run runPillow(const std::string& path, const std::string& output) {
    return together(peer::runPython(
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nsys.stdout.write(" +
            output + ")",
        {path}));
}

}  // namespace savetest
