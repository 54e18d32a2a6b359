// Loading: the filter through kernelLoadPage against libtiff decoding every
// strip or tile of the same file into one buffer.
#include <tiffio.h>

#include <cstdio>
#include <vector>

#include "bench.h"
#include "filter_io.h"
#include "libtiff_io.h"
#include "tiffilter/filter.h"
#include "timing.h"

namespace bench {
namespace {

// One row of the table: which picture to draw, how libtiff stores it, and the goal the timing is
// held against.
struct LoadCase {
    const char* Name;
    Kind Picture;
    Layout Storage;
    Target Goal;
};

constexpr uint16_t NONE = COMPRESSION_NONE, PACKBITS = COMPRESSION_PACKBITS, LZW = COMPRESSION_LZW;

// Targets fill in the order ratio, MB/s, size ratio, text. A ratio of 0.4 means that if libtiff
// takes 100 ms, the filter should take 40 ms or less.
const Target LZW_DECODE{0.4, 0, 0, "<=0.40"};
const Target PACKBITS_RGB{1.0, 0, 0, "<=1.00"};
const Target PACKBITS_8BIT{0.5, 0, 0, "<=0.50"};
const Target FAX_DECODE{0.5, 0, 0, "<=0.50"};
// Uncompressed loads: MinOursMBs is filled in from memcpy's bandwidth.
const Target COPY{0, -1, 0, ""};

// The inner braces fill Layout by position: compression, predictor, rows per strip, tile size,
// Group 3 options. {LZW} alone keeps the default 8 rows per strip, {LZW, 1, 0} puts the page in
// one strip, and {LZW, 1, 0, 256} uses tiles, where the strip value has no effect.
const LoadCase CASES[] = {
    {"photo none", Kind::Photo, {NONE}, COPY},
    {"photo none 1 strip", Kind::Photo, {NONE, 1, 0}, COPY},
    {"photo packbits", Kind::Photo, {PACKBITS}, PACKBITS_RGB},
    {"photo packbits 1 strip", Kind::Photo, {PACKBITS, 1, 0}, PACKBITS_RGB},
    {"photo lzw", Kind::Photo, {LZW}, LZW_DECODE},
    {"photo lzw 1 strip", Kind::Photo, {LZW, 1, 0}, LZW_DECODE},
    {"photo lzw pred", Kind::Photo, {LZW, 2}, LZW_DECODE},
    {"photo lzw pred 1 strip", Kind::Photo, {LZW, 2, 0}, LZW_DECODE},
    {"photo lzw tiles", Kind::Photo, {LZW, 1, 0, 256}, LZW_DECODE},
    {"photo lzw pred tiles", Kind::Photo, {LZW, 2, 0, 256}, LZW_DECODE},
    {"noisy packbits", Kind::Noisy, {PACKBITS}, PACKBITS_RGB},
    {"noisy lzw", Kind::Noisy, {LZW}, LZW_DECODE},
    {"noisy lzw pred", Kind::Noisy, {LZW, 2}, LZW_DECODE},
    {"noisy lzw tiles", Kind::Noisy, {LZW, 1, 0, 256}, LZW_DECODE},
    {"flat packbits", Kind::Flat, {PACKBITS}, PACKBITS_RGB},
    {"flat lzw", Kind::Flat, {LZW}, LZW_DECODE},
    {"flat lzw pred", Kind::Flat, {LZW, 2}, LZW_DECODE},
    {"flat lzw tiles", Kind::Flat, {LZW, 1, 0, 256}, LZW_DECODE},
    {"palette none", Kind::Palette, {NONE}, COPY},
    {"palette packbits", Kind::Palette, {PACKBITS}, PACKBITS_8BIT},
    {"palette lzw", Kind::Palette, {LZW}, LZW_DECODE},
    {"grey none", Kind::Grey, {NONE}, COPY},
    {"grey packbits", Kind::Grey, {PACKBITS}, PACKBITS_8BIT},
    {"grey packbits 1 strip", Kind::Grey, {PACKBITS, 1, 0}, PACKBITS_8BIT},
    {"grey lzw", Kind::Grey, {LZW}, LZW_DECODE},
    {"grey lzw pred", Kind::Grey, {LZW, 2}, LZW_DECODE},
    {"page none", Kind::Page, {NONE}, COPY},
    {"page packbits", Kind::Page, {PACKBITS}, PACKBITS_8BIT},
    {"page lzw", Kind::Page, {LZW}, LZW_DECODE},
    {"fax mh", Kind::Page, {COMPRESSION_CCITTRLE, 1, 0}, FAX_DECODE},
    {"fax g3 1d", Kind::Page, {COMPRESSION_CCITTFAX3, 1, 0, 0, 0}, FAX_DECODE},
    {"fax g3 2d", Kind::Page, {COMPRESSION_CCITTFAX3, 1, 0, 0, GROUP3OPT_2DENCODING}, FAX_DECODE},
    {"fax g4", Kind::Page, {COMPRESSION_CCITTFAX4, 1, 0}, FAX_DECODE},
};

}  // namespace

// Takes each selected case through writing, one checked load, the timed rounds and clean-up. A
// case whose input cannot be written gets a failure but no row; one the filter cannot load still
// gets a row, with libtiff's time and a note.
void runLoadCases(Context& context, std::vector<Result>& results) {
    for (const LoadCase& c : CASES) {
        // Matched with the "load " prefix, so --only can pick out the whole group. Skipping here
        // also avoids drawing a picture that no case needs.
        if (!context.selected(std::string("load ") + c.Name)) continue;
        // The reference stays valid while later kinds are added, since a std::map does not move
        // its elements.
        const Picture& picture = context.picture(c.Picture);
        const std::string path = context.Dir + "/load-" + fileStem(c.Name) + ".tif";
        Result result;
        result.Name = std::string("load ") + c.Name;
        // Decoded size, whatever the compression: a full-size photo is 4000 * 3000 * 3 =
        // 36,000,000 bytes.
        result.Bytes = double(picture.Pixels.size());
        result.Goal = c.Goal;
        if (!writeTiff(path, picture, c.Storage)) {
            context.Failures.push_back(result.Name + ": libtiff cannot write the input");
            continue;
        }
        // The first load is checked against the picture; later ones are timed.
        std::string difference;
        const int32_t first = loadWithFilter(context.Filter, path, &picture, &difference);
        if (first != SUCCESS) {
            result.OursNote = "n/a (" + std::to_string(first) + ")";
            context.Failures.push_back(result.Name + ": " + result.OursNote);
        } else if (!difference.empty()) {
            context.Failures.push_back(result.Name + ": " + difference);
        }
        // Depends on the result code alone, so a page that loads with wrong pixels is reported as
        // a failure and still timed.
        const bool oursRuns = first == SUCCESS;
        // Both callbacks start from the path and report whether the load worked. Passing no
        // expected picture keeps the comparison out of the timing. The tests on the left stop a
        // side that should not run before it touches the file.
        const Pair times = alternate(
            context.Rounds,
            [&] {
                return oursRuns &&
                       loadWithFilter(context.Filter, path, nullptr, nullptr) == SUCCESS;
            },
            [&] { return !context.OursOnly && readAllBlocks(path) > 0; });
        result.OursSeconds = times.Ours;
        result.PeerSeconds = times.Peer;
        // The first load worked but the timed ones gave no valid time; the earlier "n/a" note is
        // left alone.
        if (oursRuns && times.Ours < 0) result.OursNote = "failed";
        results.push_back(result);
        // Removed at once, so the large inputs do not pile up in the scratch directory.
        std::remove(path.c_str());
    }
}

}  // namespace bench
