// Peer tools for interoperability tests: find and run the Debian TIFF tools,
// ImageMagick and Pillow, make files in a scratch directory at test time, read
// a peer's decode of a page as plain sample values, and parse tiffinfo output.
// A test states the peers it needs with PEER_REQUIRE: it skips when one is
// missing, or fails when TIFFILTER_REQUIRE_PEERS is set (scripts/test.sh sets
// it, as it installs every peer first).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_files.h"

namespace peer {

// Full path of a peer program ("tiffcp", "convert", "python3", ...), or "" when it
// is not installed. ImageMagick is always /usr/bin/convert, Python /usr/bin/python3.
std::string toolPath(const std::string& name);
// True when every named tool is installed; otherwise `missing` names the first absent.
bool haveTools(const std::vector<std::string>& names, std::string* missing = nullptr);
// True when /usr/bin/python3 can import PIL (cached).
bool havePillow();
// "" when every named peer is installed ("pillow" names Pillow), else what is
// missing, as "<name> is not installed".
std::string missingPeer(const std::vector<std::string>& names);
// True when TIFFILTER_REQUIRE_PEERS is set to anything but "" or "0".
bool peersRequired();

// For a check inside a test that runs only with the named peers: true when
// they are all there; otherwise false, and a test failure when peersRequired().
bool usable(const std::vector<std::string>& names);

// Skips the test (fails it when peersRequired()) unless every named peer is there.
#define PEER_REQUIRE(...)                                                        \
    do {                                                                         \
        const std::string missing_ = ::peer::missingPeer({__VA_ARGS__});         \
        if (!missing_.empty()) {                                                 \
            if (::peer::peersRequired())                                         \
                GTEST_FAIL() << missing_ << " (TIFFILTER_REQUIRE_PEERS is set)"; \
            GTEST_SKIP() << missing_;                                            \
        }                                                                        \
    } while (0)

struct RunResult {
    int Status = -1;  // exit status; -1 when the program could not be started or was killed
    std::string Out;
    std::string Err;
    bool ok() const { return Status == 0; }
};

// Runs a program (argv[0] is a full path) without a shell and collects its output.
RunResult run(const std::vector<std::string>& argv);
// Runs a peer by name: argv[0] is looked up with toolPath.
RunResult runTool(const std::string& name, std::vector<std::string> args);

// Scratch directories and whole-file reads and writes come from temp_files.h.
using TempDir = testfiles::ScratchDir;
using testfiles::readFile;
using testfiles::writeFile;

// Sample values of a decoded page, row by row, Channels per pixel. Values are the
// peer's own (8-bit levels, 16-bit levels, signed values...).
struct Pixels {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 0;
    std::string Mode;  // the peer's mode name (Pillow), or what the producer says
    std::vector<int32_t> Values;
    bool Ok = false;
    std::string Error;
    int32_t at(int32_t x, int32_t y, int32_t c = 0) const {
        return Values[(size_t(y) * size_t(Width) + size_t(x)) * size_t(Channels) + size_t(c)];
    }
};

// What to ask Pillow for.
enum class PillowWant {
    Rgb,     // convert("RGB"): 3 channels of 8 bits
    Rgba,    // convert("RGBA")
    Values,  // the page's own bands as Pillow holds them (getdata), exact values
};

struct PillowJob {
    std::string Path;
    int32_t Page = 1;  // from 1
    PillowWant Want = PillowWant::Rgb;
    bool Orient = false;  // true: as displayed (Orientation applied); false: as stored
};

// Decodes pages with Pillow, all jobs in one Python process. One result per job;
// a job Pillow cannot decode has Ok false and its error text.
std::vector<Pixels> pillowDecode(const std::vector<PillowJob>& jobs);
Pixels pillowDecode(const std::string& path, PillowWant want, int32_t page = 1,
                    bool orient = false);

// Runs a Pillow script: /usr/bin/python3 -c script args...
RunResult runPython(const std::string& script, const std::vector<std::string>& args);

// tiff2rgba's decode of a page (first page) as RGBA: tiff2rgba writes an RGBA
// TIFF, read back here with Pillow's raw values (its own rows are in display order).
Pixels tiff2rgbaDecode(const std::string& path, const std::string& scratch);

// One directory as tiffinfo describes it; -1 or 0 where tiffinfo printed nothing.
struct TiffInfoPage {
    int32_t Width = -1;
    int32_t Height = -1;
    int32_t BitsPerSample = -1;
    int32_t SamplesPerPixel = 1;
    int32_t Compression = 1;   // numeric TIFF value
    int32_t Photometric = -1;  // numeric TIFF value
    int32_t Planar = 1;
    int32_t TileWidth = 0;  // 0: stripped
    int32_t TileLength = 0;
    int32_t ExtraSamples = 0;
    int32_t ExtraSampleType = 0;  // first ExtraSamples value: 1 associated, 2 unassociated alpha
    int32_t Orientation = 1;
    int32_t SampleFormat = 1;
    bool Group3TwoD = false;  // T4Options bit 0
    bool HasColorMap = false;
    bool BigEndian = false;
};

// Parses `tiffinfo path`; empty when the tool is missing or fails.
std::vector<TiffInfoPage> tiffInfo(const std::string& path);
std::vector<TiffInfoPage> parseTiffInfo(const std::string& text);

}  // namespace peer
