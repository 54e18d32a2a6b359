// tiffkit wrap: data compressed elsewhere (a strip cut out of another file,
// a fax codec's output) wrapped as a TIFF page of one strip, through the
// filter's raw-data save.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

const char* USAGE =
    "usage: tiffkit wrap RAW OUT.tif --compression ccitt|g3|g4|lzw|packbits --width W\n"
    "                    --height H --bits B [--palette FILE] [--append] [--reverse-bits]";

// Pairs the exact, case-sensitive name accepted after --compression with the number stored in the
// page's Compression field.
struct CompressionChoice {
    const char* Name;
    int32_t Compression;
};

// The numbers are the values of the TIFF Compression tag. runWrap treats 2 to 4 as fax data by
// range, so an entry whose number falls there also gets the one-bit rule, the white-first palette
// and the fax resolution.
constexpr CompressionChoice COMPRESSIONS[] = {
    {"ccitt", 2}, {"g3", 3}, {"g4", 4}, {"lzw", 5}, {"packbits", 32773},
};

// Palette file: one colour per line, as "R G B" (0 to 255 each) or "#rrggbb";
// blank lines and lines starting with '#' followed by a space are skipped.
bool readPalette(const std::string& path, std::vector<uint8_t>& map, std::string& reason) {
    // Colours are appended to map as three bytes each, in file order, so the first colour line
    // becomes index 0. After a failure map may still hold the colours read before the bad line,
    // and the caller must drop it.
    std::ifstream in(path);
    if (!in) {
        reason = "cannot open";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before the skip below, so that the number in an error message is the real line
        // in the file, blank and comment lines included.
        ++number;
        if (line.empty() || line == "#" || line.compare(0, 2, "# ") == 0) continue;
        unsigned r, g, b;
        char extra;
        // The trailing %c must find nothing: a result of 4 means characters were left over after
        // the three values. A '#' line that fails here falls to the decimal branch, which cannot
        // read '#' as a number and so reports the line.
        if (line[0] == '#' && line.size() == 7 &&
            std::sscanf(line.c_str() + 1, "%2x%2x%2x%c", &r, &g, &b, &extra) == 3) {
        } else {
            std::istringstream fields(line);
            std::string rest;
            // The read into rest has to fail for the line to be good, so "10 20 30 40" is refused
            // rather than cut to three values.
            if (!(fields >> r >> g >> b) || (fields >> rest) || r > 255 || g > 255 || b > 255) {
                reason = "line " + std::to_string(number) + " is not 'R G B' or '#rrggbb'";
                return false;
            }
        }
        map.push_back(uint8_t(r));
        map.push_back(uint8_t(g));
        map.push_back(uint8_t(b));
    }
    return true;
}

}  // namespace

// Works in three stages: parse the options, check them against each other and load the data and
// colours, then save through the filter. Wrong usage and unreadable input return before the filter
// is opened or the output touched, so those early returns have nothing to release.
int runWrap(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string compressionName, paletteFile;
    // Zero means "not given"; the check after the loop relies on it, since the options themselves
    // are asked to start at 1.
    long width = 0, height = 0, bits = 0;
    bool append = false, reverse = false;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf(
                "%s\n\nWrites RAW, image data already compressed, as one page of one strip.\n"
                "The data are not looked at, only counted: they must match the options.\n"
                "  --compression NAME  ccitt (modified Huffman), g3 (Group 3, one-dimensional),\n"
                "                      g4 (Group 4), lzw or packbits\n"
                "  --width W --height H  size of the page in pixels\n"
                "  --bits B            bits per pixel: 1 to 8, 24 or 32\n"
                "  --palette FILE      colours of a page of up to 8 bits, one 'R G B' or\n"
                "                      '#rrggbb' per line (default: 1 bit white then black for\n"
                "                      fax data, black then white otherwise; grey levels)\n"
                "  --append            add the page after the last page of OUT.tif\n"
                "  --reverse-bits      fax data are least significant bit first (FillOrder 2)\n",
                USAGE);
            return EXIT_OK;
        }
        if (std::strcmp(arg, "--append") == 0) {
            append = true;
            continue;
        }
        if (std::strcmp(arg, "--reverse-bits") == 0) {
            reverse = true;
            continue;
        }
        // As used here, optionValue gives 0 when the argument is another option and a negative
        // result when the option's value is missing.
        int matched;
        if ((matched = optionValue(argc, argv, i, "--compression", value)) != 0) {
            if (matched < 0) return usageError("--compression needs a name", USAGE);
            compressionName = value;
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--palette", value)) != 0) {
            if (matched < 0) return usageError("--palette needs a file", USAGE);
            paletteFile = value;
            continue;
        }
        // Each row points at the local variable it fills. The limit of 0x7fffffff keeps width and
        // height within the int32_t fields of the page; the 32 for bits is only an upper bound,
        // and values such as 12 are refused later.
        struct {
            const char* Name;
            long* Out;
            long High;
        } numbers[] = {{"--width", &width, 0x7fffffff},
                       {"--height", &height, 0x7fffffff},
                       {"--bits", &bits, 32}};
        // A continue inside the inner loop would only move to the next row, so this flag carries
        // the match out to the argument loop.
        bool isNumber = false;
        for (auto& option : numbers) {
            if ((matched = optionValue(argc, argv, i, option.Name, value)) == 0) continue;
            if (matched < 0 || !parseNumber(value, 1, option.High, *option.Out))
                return usageError(std::string(option.Name) + " takes a number from 1", USAGE);
            isNumber = true;
            break;
        }
        if (isNumber) continue;
        // A lone "-" is not taken as an option and counts as a positional argument.
        if (arg[0] == '-' && arg[1] != '\0')
            return usageError(std::string("unknown option '") + arg + "'", USAGE);
        positional.push_back(arg);
    }
    if (positional.size() != 2) return usageError("give the raw data and an output file", USAGE);
    // Stays -1 both for an unknown name and when --compression was left out, so one check covers
    // both.
    int32_t compression = -1;
    for (const CompressionChoice& choice : COMPRESSIONS)
        if (compressionName == choice.Name) compression = choice.Compression;
    if (compression < 0)
        return usageError("--compression takes ccitt, g3, g4, lzw or packbits", USAGE);
    if (!width || !height || !bits) return usageError("give --width, --height and --bits", USAGE);
    const bool fax = compression >= 2 && compression <= 4;
    if (fax && bits != 1) return usageError("fax data have --bits 1", USAGE);
    if (!(bits <= 8 || bits == 24 || bits == 32))
        return usageError("--bits takes 1 to 8, 24 or 32", USAGE);

    const std::string& input = positional[0];
    const std::string& output = positional[1];
    std::ifstream in(input, std::ios::binary);
    if (!in) return fail(input, "cannot open");
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // This bound also makes the later cast of the size to uint32_t lossless.
    if (data.size() > 0x7fffffffu) return fail(input, "too large for a TIFF strip");

    std::vector<uint8_t> map;
    std::string reason;
    // Pages of 24 or 32 bits skip this block, leaving map empty and the page without a colour map.
    if (bits <= 8) {
        const uint32_t entries = 1u << bits;
        if (!paletteFile.empty()) {
            if (!readPalette(paletteFile, map, reason)) return fail(paletteFile, reason);
            // Only a minimum: 4 bits need at least 16 colours, and a longer palette passes with
            // its full count going into ColorCount.
            if (map.size() / 3 < entries)
                return fail(paletteFile, "holds " + std::to_string(map.size() / 3) + " colours; " +
                                             std::to_string(bits) + " bits need " +
                                             std::to_string(entries));
        } else {
            for (uint32_t i = 0; i < entries; ++i) {
                // Spreads the indexes evenly from 0 to 255: 2 bits give 0, 85, 170 and 255. The
                // divisor is never zero, because bits is at least 1 and entries at least 2.
                uint8_t level = uint8_t(i * 255 / (entries - 1));
                if (fax) level = uint8_t(255 - level);  // fax: 0 is white
                map.insert(map.end(), {level, level, level});
            }
        }
    }

    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    // The braces zero every field, so those not set below reach the filter as 0 or null.
    KernelRawPage page{};
    page.Compression = compression;
    page.Width = int32_t(width);
    page.Height = int32_t(height);
    page.BitsPerPixel = int32_t(bits);
    // The page only borrows map's storage, so map must not grow or go away before the save has
    // returned.
    page.ColorMap = map.empty() ? nullptr : map.data();
    page.ColorCount = uint32_t(map.size() / 3);
    page.Append = append ? 1 : 0;
    page.OptionFlags = reverse ? FOPT_REVERSE_BITS : 0u;
    page.PageNumber = 1;
    // 204 by 196 dots per inch is the usual fine fax resolution; other data get a plain 72.
    page.XResolution = fax ? 204 : 72;
    page.YResolution = fax ? 196 : 72;
    // Written on a copy (with --append) or a new file, renamed when complete.
    SafeOutput target(output);
    if (target.open(append, reason)) {
        // Cleared so that a value left by an earlier call is not reported as the cause of a failed
        // save.
        errno = 0;
        const int32_t result = kernelSaveRawPage(filter, target.path().c_str(), &page, data.data(),
                                                 uint32_t(data.size()));
        if (result != SUCCESS) reason = saveFailureText(result, errno);
    }
    // Reached whether opening the target or saving worked or not, so the filter is closed on both
    // paths, and before the commit.
    kernelCloseFilter(filter);
    // An empty reason is the sign of success so far; any text in it keeps commit from being
    // called, and the same string carries commit's own failure to the message below.
    if (reason.empty() && target.commit(reason)) return EXIT_OK;
    return fail(output, reason);
}

}  // namespace tiffkit
