// Fixtures of the tool tests: TIFF files of the pages the tests need (written
// by tiffbuild), a runner for bin/tiffkit, and a PNG reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../support/peer_tools.h"
#include "../support/temp_files.h"

namespace tooltest {

// One page of a little-endian TIFF file with a single uncompressed strip
// (or the bytes given, with the Compression value given).
struct Page {
    uint32_t Width = 1;
    uint32_t Height = 1;
    uint16_t SamplesPerPixel = 1;
    uint16_t BitsPerSample = 8;
    uint16_t Photometric = 1;
    uint16_t Compression = 1;
    uint16_t Orientation = 1;
    uint16_t ExtraSamples = 0;  // 0: no ExtraSamples tag; else its single value
    uint16_t SampleFormat = 1;  // 1: no SampleFormat tag; 2: signed samples
    uint32_t Resolution = 72;
    std::vector<uint16_t> ColorMap;  // red, then green, then blue values
    std::vector<uint8_t> Data;       // the strip's bytes
};

std::vector<uint8_t> buildTiff(const std::vector<Page>& pages);

// A scratch directory for one test, and whole-file reads and writes.
using testfiles::readFile;
using testfiles::ScratchDir;
using testfiles::writeFile;

// Runs bin/tiffkit of the build tree with the arguments (no shell, stdin
// /dev/null); Status is -1 when it could not be started or was killed.
using peer::RunResult;
RunResult runTiffkit(const std::vector<std::string>& args);
std::string buildDir();

// A PNG as stored: IHDR facts, palette, and samples unpacked one per element.
struct PngImage {
    bool Ok = false;
    uint32_t Width = 0, Height = 0;
    int BitDepth = 0;
    int ColorType = -1;  // PNG_COLOR_TYPE_...
    int Channels = 0;
    std::vector<uint8_t> Palette;  // r, g, b triplets
    std::vector<uint16_t> Samples;
    uint16_t at(uint32_t x, uint32_t y, int c = 0) const {
        return Samples[(size_t(y) * Width + x) * size_t(Channels) + size_t(c)];
    }
};
PngImage readPng(const std::string& path);

}  // namespace tooltest
