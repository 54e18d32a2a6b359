// Shared pieces of the interoperability tests: the filter opened through the
// kernel's host API, loaded pages turned into plain sample values comparable
// with a peer's decode, view codes applied, and test images made with peers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/peer_tools.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace interop {

// The built libtiffilter.so, opened once per test program; null when it cannot be.
const KernelFilter* filter();

// A page loaded with kernelLoadPage; the bitmap is freed with the record.
struct Loaded {
    int32_t Result = 0;
    BitmapDescriptor Bitmap{};
    ImageInfo Info{};
    Loaded() = default;
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    ~Loaded();
};

void loadPage(Loaded& out, const std::string& path, uint32_t optionFlags = 0, int32_t page = 1,
              const KernelLoadOptions* clip = nullptr);

// True for every code a description or a load may end with.
bool knownResult(int32_t result);
// Loads the file once, so that the loading thread's state block exists before
// replayFile counts blocks.
void warmUp(const std::string& path);
// Describes pages 1 and 2 of a file that may be hostile and loads each whole
// and clipped, as stored and as displayed: every answer must be a known code,
// and no kernel block or file handle may be left behind.
void replayFile(const std::string& path);

// What a loaded bitmap is compared as.
enum class Form {
    Rgb,     // palette pages through their palette, 24/32-bit pages without alpha
    Rgba,    // 32-bit pages
    Values,  // the bitmap's own samples: grey 16 (little-endian), 12-bit samples
};

// The bitmap's pixels as rows of samples (no view code applied).
peer::Pixels bitmapPixels(const BitmapDescriptor& bitmap, Form form);
// The page as displayed: the bitmap's rows read through a view code (0, 2, 4, 8).
peer::Pixels applyView(const peer::Pixels& stored, int32_t viewCode);
// The first three channels of four-channel pixels (tiff2rgba's RGBA without alpha).
peer::Pixels withoutAlpha(const peer::Pixels& rgba);
// RGB from raw CMYK inks (and an optional fifth, alpha, sample when `keepAlpha`).
peer::Pixels inksToRgb(const peer::Pixels& inks, bool keepAlpha);
// Empty when equal within `tolerance` per sample, else a description of the differences.
std::string compare(const peer::Pixels& ours, const peer::Pixels& theirs, int32_t tolerance = 0);

// A deterministic test picture of `channels` 8- or 16-bit samples: smooth ramps
// with a band of noise, so that runs, literals and long LZW strings all occur.
std::vector<uint8_t> pictureSamples(int32_t width, int32_t height, int32_t channels, int32_t bits);
// Writes the picture as a binary PGM/PPM/PAM (channels 1, 3, 2 or 4) that
// ImageMagick and Pillow read; 16-bit samples are big-endian as those formats say.
bool writeNetpbm(const std::string& path, int32_t width, int32_t height, int32_t channels,
                 int32_t bits);

// Runs a peer and records a test failure with its output when it fails.
bool make(const std::string& tool, const std::vector<std::string>& args);

// PEER_REQUIRE of the tools (and, when asked, Pillow); fails when the built
// filter cannot be opened.
#define INTEROP_REQUIRE(pillow, ...)                                                \
    do {                                                                            \
        if (pillow) PEER_REQUIRE("pillow");                                         \
        PEER_REQUIRE(__VA_ARGS__);                                                  \
        if (!interop::filter()) GTEST_FAIL() << "libtiffilter.so cannot be opened"; \
    } while (0)

}  // namespace interop
