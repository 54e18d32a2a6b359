// tiffkit info: what the filter reports about one page, as aligned text or
// as one JSON object whose keys are the ImageInfo field names.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Describes pages through kernelDescribePage, reads a few tags separately for what ImageInfo
// lacks, and prints the result in one of three layouts. runInfo parses the options and calls
// describeFile once per file on one shared filter. describeFile first asks for the requested page,
// then either prints that page alone with printDetail or fills one PageLine per page for printJson
// or printLines. A bad file or page turns the exit status into an error but does not stop the
// others. Small word functions turn numeric codes into text and have a fallback for codes they do
// not know.
const char* USAGE = "usage: tiffkit info FILE... [--page N] [--json]";

void printHelp() {
    std::puts(
        "usage: tiffkit info FILE... [--page N] [--json]\n"
        "\n"
        "Describes TIFF files. Without --page: the page count of each file, then one\n"
        "line per page: size, bits per pixel and colours (bilevel, grey, palette,\n"
        "RGB, CMYK, YCbCr, CIELab), compression, resolution, tiled or stripped.\n"
        "With --page N: that page in detail as the filter reports it: format code\n"
        "and name, width, height, bits per pixel, uncompressed size, compression,\n"
        "resolution, view code, colour order, flags and the page count.\n"
        "\n"
        "Options:\n"
        "  --page N   page to describe, counted from 1; a number past the last page\n"
        "             describes the last page\n"
        "  --json     print one JSON object per file instead of text: the ImageInfo\n"
        "             fields of page 1 (or of --page N) Format, Width, Height,\n"
        "             BitsPerPixel, ImageSize, CompressionName, ViewTransform,\n"
        "             ColorOrder, PageNumber, TotalPages, XResolution, YResolution,\n"
        "             Flags, plus FormatName, FlagNames, File, and Pages: one object\n"
        "             per page (PageNumber, Width, Height, BitsPerPixel, Compression,\n"
        "             CompressionName, Colours, XResolution, YResolution, Tiled)\n"
        "  --help     show this help");
}

// Pairs a bit of ImageInfo.Flags with its two spellings: JSON output uses Name alone, text output
// prints both, as in fax (INFO_FAX).
struct FlagName {
    uint32_t Bit;
    const char* Name;
    const char* Words;
};

// The order here is the order of printing. A set bit without a row is left out of the names,
// though printJson still shows it in the Flags number.
constexpr FlagName FLAG_NAMES[] = {
    {INFO_FAX, "INFO_FAX", "fax"},
    {INFO_GRAYSCALE, "INFO_GRAYSCALE", "grayscale"},
    {INFO_REORIENT, "INFO_REORIENT", "reoriented on load"},
};

const char* viewWords(int32_t code) {
    switch (code) {
        case 0:
            return "top row first";
        case 2:
            return "bottom row first";
        case 4:
            return "columns right to left, shown turned clockwise";
        case 8:
            return "columns left to right, shown turned counter-clockwise";
        default:
            return "unknown";
    }
}

const char* orderWords(int32_t order) {
    switch (order) {
        case 0:
            return "red first";
        case 1:
            return "kernel order (palette, blue first)";
        case 2:
            return "grey levels";
        default:
            return "unknown";
    }
}

// What a page holds beyond ImageInfo, read from its tags.
struct PageFacts {
    // The same defaults are passed to firstTagValue in pageFacts: 1 is worded as no compression,
    // and as a grey or bilevel page for Photometric.
    uint32_t Compression = 1;
    uint32_t Photometric = 1;
    bool Tiled = false;
};

// Looks up three TIFF tags: 259 is Compression, 262 PhotometricInterpretation and 322 TileWidth.
// For the last only the flag set through the pointer is kept, since a tiled page has a tile width
// and a stripped one does not.
PageFacts pageFacts(const KernelFilter* filter, const std::string& file, int32_t page) {
    PageFacts facts;
    facts.Compression = firstTagValue(filter, file, page, 259, 1);
    facts.Photometric = firstTagValue(filter, file, page, 262, 1);
    firstTagValue(filter, file, page, 322, 0, &facts.Tiled);
    return facts;
}

// The compression as people call it, from the TIFF Compression value.
std::string compressionWords(uint32_t compression) {
    // compressionName gives "no" for 1, which is worded to stand before "compression" and would
    // not read well alone.
    return compression == 1 ? "none" : compressionName(int32_t(compression));
}

// The bit count matters only for photometric 0 and 1, the two grey scales that differ in whether 0
// means white or black: 1 bit gives bilevel, 8 bits give grey.
std::string colourWords(uint32_t photometric, int32_t bits) {
    switch (photometric) {
        case 0:
        case 1:
            return bits == 1 ? "bilevel" : "grey";
        case 2:
            return "RGB";
        case 3:
            return "palette";
        case 4:
            return "mask";
        case 5:
            return "CMYK";
        case 6:
            return "YCbCr";
        case 8:
        case 9:
        case 10:
            return "CIELab";
        default:
            return "photometric " + std::to_string(photometric);
    }
}

std::string compressionText(const ImageInfo& info) {
    // The field has a fixed size and is not assumed to end in a zero, so it is copied into a
    // zeroed buffer one byte longer, which guarantees a terminator.
    char name[sizeof info.CompressionName + 1] = {};
    std::memcpy(name, info.CompressionName, sizeof info.CompressionName);
    return name[0] ? name : "none";
}

// The filter's compression name, with the usual one beside it where they differ.
std::string compressionLabel(const ImageInfo& info, const PageFacts& facts) {
    const std::string own = compressionText(info);
    const std::string words = compressionWords(facts.Compression);
    // Compares only as many characters as words has, ignoring case, so a filter name that starts
    // with the usual one is printed alone. For compression 5, a filter name of lzw stays lzw,
    // while abc would give LZW (abc).
    if (strncasecmp(own.c_str(), words.c_str(), words.size()) == 0) return own;
    return words + " (" + own + ")";
}

std::string resolutionText(const ImageInfo& info) {
    // Both values have to be missing; 300 and 0 still print as 300 x 0 dpi.
    if (info.XResolution <= 0 && info.YResolution <= 0) return "no resolution stored";
    return std::to_string(info.XResolution) + " x " + std::to_string(info.YResolution) + " dpi";
}

// Joins the set flags with commas, quoted for a JSON array or worded for people. With no known
// flag set the string is empty, which fits inside printJson's brackets and which printDetail
// replaces with "none".
std::string flagList(const ImageInfo& info, bool json) {
    std::string flags;
    for (const FlagName& flag : FLAG_NAMES) {
        if (!(info.Flags & flag.Bit)) continue;
        if (!flags.empty()) flags += ", ";
        flags += json ? jsonString(flag.Name) : std::string(flag.Words) + " (" + flag.Name + ")";
    }
    return flags;
}

// The outcome for one page. Info and Facts are to be used only when Result is SUCCESS; otherwise
// Problem holds the text, so the printing functions test Result first.
struct PageLine {
    ImageInfo Info{};
    PageFacts Facts;
    int32_t Result = SUCCESS;
    std::string Problem;  // why the page cannot be described
};

std::string pageJson(const PageLine& line) {
    const ImageInfo& info = line.Info;
    // The object has to fit in 511 characters, because snprintf cuts off what goes beyond. The
    // file path, whose length is open, is printed by printJson instead.
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"PageNumber\": %d, \"Width\": %d, \"Height\": %d, \"BitsPerPixel\": %d, "
                  "\"Compression\": %u, \"CompressionName\": %s, \"Colours\": %s, "
                  "\"XResolution\": %d, \"YResolution\": %d, \"Tiled\": %s}",
                  info.PageNumber, info.Width, info.Height, info.BitsPerPixel,
                  line.Facts.Compression, jsonString(compressionText(info)).c_str(),
                  jsonString(colourWords(line.Facts.Photometric, info.BitsPerPixel)).c_str(),
                  info.XResolution, info.YResolution, line.Facts.Tiled ? "true" : "false");
    return text;
}

void printJson(const std::string& file, const ImageInfo& info, const std::vector<PageLine>& pages) {
    std::string list;
    // Pages that failed are left out, so the array can be shorter than TotalPages, and PageNumber
    // rather than the position identifies an entry.
    for (const PageLine& line : pages)
        if (line.Result == SUCCESS) list += (list.empty() ? "" : ", ") + pageJson(line);
    // The outer fields describe the requested page, while Pages covers the whole file.
    std::printf(
        "{\"File\": %s, \"Format\": %d, \"FormatName\": %s, \"Width\": %d, \"Height\": %d, "
        "\"BitsPerPixel\": %d, \"ImageSize\": %u, \"CompressionName\": %s, "
        "\"ViewTransform\": %d, \"ColorOrder\": %d, \"PageNumber\": %d, \"TotalPages\": %d, "
        "\"XResolution\": %d, \"YResolution\": %d, \"Flags\": %u, \"FlagNames\": [%s], "
        "\"Pages\": [%s]}\n",
        jsonString(file).c_str(), info.Format, jsonString(formatName(info.Format)).c_str(),
        info.Width, info.Height, info.BitsPerPixel, uint32_t(info.ImageSize),
        jsonString(compressionText(info)).c_str(), info.ViewTransform, info.ColorOrder,
        info.PageNumber, info.TotalPages, info.XResolution, info.YResolution, info.Flags,
        flagList(info, true).c_str(), list.c_str());
}

void printDetail(const std::string& file, const ImageInfo& info, const PageFacts& facts) {
    std::string flags = flagList(info, false);
    if (flags.empty()) flags = "none";
    const std::string colours = colourWords(facts.Photometric, info.BitsPerPixel);
    std::string order = std::to_string(info.ColorOrder) + " (" + orderWords(info.ColorOrder) + ")";
    // Red first or blue first says nothing useful about a page with one sample per pixel, so the
    // colour word takes its place.
    if (colours == "grey" || colours == "bilevel" || colours == "palette") order = colours;
    std::printf("File:            %s\n", file.c_str());
    std::printf("Page:            %d of %d\n", info.PageNumber, info.TotalPages);
    std::printf("Format:          %d (%s)\n", info.Format, formatName(info.Format));
    std::printf("Width:           %d\n", info.Width);
    std::printf("Height:          %d\n", info.Height);
    std::printf("Bits per pixel:  %d\n", info.BitsPerPixel);
    std::printf("Colours:         %s\n", colours.c_str());
    std::printf("Image size:      %u bytes\n", uint32_t(info.ImageSize));
    std::printf("Compression:     %s\n", compressionLabel(info, facts).c_str());
    std::printf("Layout:          %s\n", facts.Tiled ? "tiled" : "stripped");
    std::printf("Resolution:      %s\n", resolutionText(info).c_str());
    std::printf("View code:       %d (%s)\n", info.ViewTransform, viewWords(info.ViewTransform));
    std::printf("Colour order:    %s\n", order.c_str());
    std::printf("Flags:           %s\n", flags.c_str());
}

void printLines(const std::string& file, int32_t total, const std::vector<PageLine>& pages) {
    std::printf("%s: %d %s\n", file.c_str(), total, total == 1 ? "page" : "pages");
    for (size_t k = 0; k < pages.size(); ++k) {
        const PageLine& line = pages[k];
        const ImageInfo& info = line.Info;
        // The number of a failed page is taken from the index, not from Info; describeFile stores
        // page n at index n - 1.
        if (line.Result != SUCCESS) {
            std::printf("  page %zu: %s\n", k + 1, line.Problem.c_str());
            continue;
        }
        std::printf("  page %d: %d x %d, %d-bit %s, %s, %s, %s\n", info.PageNumber, info.Width,
                    info.Height, info.BitsPerPixel,
                    colourWords(line.Facts.Photometric, info.BitsPerPixel).c_str(),
                    compressionLabel(info, line.Facts).c_str(), resolutionText(info).c_str(),
                    line.Facts.Tiled ? "tiled" : "stripped");
    }
}

// Describes one file; EXIT_OK, or EXIT_ERROR when it or a page cannot be read.
int describeFile(const KernelFilter* filter, const std::string& file, long page, bool detail,
                 bool json) {
    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    ImageInfo info{};
    // This first call serves both modes: it shows that the file can be read, and it supplies
    // TotalPages for the loop below.
    int32_t result = kernelDescribePage(filter, file.c_str(), int32_t(page), 0, &info);
    if (result != SUCCESS) return fail(file, loadFailureText(file, int32_t(page), result));
    if (detail && !json) {
        // Uses the page number the filter reports rather than the one asked for, as a number past
        // the end describes the last page: --page 9 on a file of 3 pages must read the tags of
        // page 3.
        printDetail(file, info, pageFacts(filter, file, info.PageNumber));
        return EXIT_OK;
    }
    int status = EXIT_OK;
    std::vector<PageLine> pages(size_t(info.TotalPages));
    for (int32_t number = 1; number <= info.TotalPages; ++number) {
        PageLine& line = pages[size_t(number) - 1];
        line.Result = kernelDescribePage(filter, file.c_str(), number, 0, &line.Info);
        if (line.Result == SUCCESS) {
            line.Facts = pageFacts(filter, file, number);
        } else {
            // The text is kept as well as reported, because printLines shows it again in the
            // page's place. Later pages are still read.
            line.Problem = loadFailureText(file, number, line.Result);
            status = fail(file, line.Problem);
        }
    }
    if (json)
        printJson(file, info, pages);
    else
        printLines(file, info.TotalPages, pages);
    return status;
}

}  // namespace

int runInfo(int argc, char** argv) {
    std::vector<std::string> files;
    long page = 1;
    bool detail = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return EXIT_OK;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        }
        // Still -1 after the page option was read properly; zero or above is an exit status to
        // pass on.
        int status = -1;
        if (pageOption(argc, argv, i, page, USAGE, status)) {
            if (status >= 0) return status;
            // Giving --page at all selects the detailed text layout, even for page 1.
            detail = true;
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", USAGE);
        files.push_back(argv[i]);
    }
    if (files.empty()) return usageError("no file given", USAGE);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    int status = EXIT_OK;
    for (const std::string& file : files)
        if (describeFile(filter, file, page, detail, json) != EXIT_OK) status = EXIT_ERROR;
    kernelCloseFilter(filter);
    return status;
}

}  // namespace tiffkit
