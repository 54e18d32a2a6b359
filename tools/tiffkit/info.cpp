// tiffkit info: what the filter reports about one page, as aligned text or
// as one JSON object whose keys are the ImageInfo field names.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

const char* USAGE = "usage: tiffkit info FILE [--page N] [--json]";

void printHelp() {
    std::puts(
        "usage: tiffkit info FILE [--page N] [--json]\n"
        "\n"
        "Describes one page of a TIFF file as the filter reports it: format code and\n"
        "name, width, height, bits per pixel, uncompressed size, compression,\n"
        "resolution, view code, colour order, flags and the page count.\n"
        "\n"
        "Options:\n"
        "  --page N   page to describe, counted from 1 (default 1); a number past\n"
        "             the last page describes the last page\n"
        "  --json     print one JSON object instead of text: the ImageInfo fields\n"
        "             Format, Width, Height, BitsPerPixel, ImageSize, CompressionName,\n"
        "             ViewTransform, ColorOrder, PageNumber, TotalPages, XResolution,\n"
        "             YResolution, Flags, plus FormatName and FlagNames\n"
        "  --help     show this help");
}

struct FlagName {
    uint32_t Bit;
    const char* Name;
    const char* Words;
};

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

std::string compressionText(const ImageInfo& info) {
    char name[sizeof info.CompressionName + 1] = {};
    std::memcpy(name, info.CompressionName, sizeof info.CompressionName);
    return name;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void printJson(const ImageInfo& info) {
    std::string flags = "[";
    for (const FlagName& flag : FLAG_NAMES) {
        if (!(info.Flags & flag.Bit)) continue;
        if (flags.size() > 1) flags += ", ";
        flags += jsonString(flag.Name);
    }
    flags += "]";
    std::printf(
        "{\"Format\": %d, \"FormatName\": %s, \"Width\": %d, \"Height\": %d, "
        "\"BitsPerPixel\": %d, \"ImageSize\": %u, \"CompressionName\": %s, "
        "\"ViewTransform\": %d, \"ColorOrder\": %d, \"PageNumber\": %d, \"TotalPages\": %d, "
        "\"XResolution\": %d, \"YResolution\": %d, \"Flags\": %u, \"FlagNames\": %s}\n",
        info.Format, jsonString(formatName(info.Format)).c_str(), info.Width, info.Height,
        info.BitsPerPixel, uint32_t(info.ImageSize), jsonString(compressionText(info)).c_str(),
        info.ViewTransform, info.ColorOrder, info.PageNumber, info.TotalPages, info.XResolution,
        info.YResolution, info.Flags, flags.c_str());
}

void printText(const std::string& file, const ImageInfo& info) {
    std::string flags;
    for (const FlagName& flag : FLAG_NAMES) {
        if (!(info.Flags & flag.Bit)) continue;
        if (!flags.empty()) flags += ", ";
        flags += std::string(flag.Words) + " (" + flag.Name + ")";
    }
    if (flags.empty()) flags = "none";
    std::string compression = compressionText(info);
    if (compression.empty()) compression = "none";
    std::printf("File:            %s\n", file.c_str());
    std::printf("Page:            %d of %d\n", info.PageNumber, info.TotalPages);
    std::printf("Format:          %d (%s)\n", info.Format, formatName(info.Format));
    std::printf("Width:           %d\n", info.Width);
    std::printf("Height:          %d\n", info.Height);
    std::printf("Bits per pixel:  %d\n", info.BitsPerPixel);
    std::printf("Image size:      %u bytes\n", uint32_t(info.ImageSize));
    std::printf("Compression:     %s\n", compression.c_str());
    std::printf("Resolution:      %d x %d dpi\n", info.XResolution, info.YResolution);
    std::printf("View code:       %d (%s)\n", info.ViewTransform, viewWords(info.ViewTransform));
    std::printf("Colour order:    %d (%s)\n", info.ColorOrder, orderWords(info.ColorOrder));
    std::printf("Flags:           %s\n", flags.c_str());
}

}  // namespace

int runInfo(int argc, char** argv) {
    std::vector<std::string> files;
    long page = 1;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return EXIT_OK;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        }
        int matched = optionValue(argc, argv, i, "--page", value);
        if (matched < 0) return usageError("--page needs a number", USAGE);
        if (matched > 0) {
            if (!parseNumber(value, 1, 65535, page))
                return usageError("--page takes a page number from 1 to 65535, not '" + value + "'",
                                  USAGE);
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", USAGE);
        files.push_back(argv[i]);
    }
    if (files.size() != 1)
        return usageError(files.empty() ? "no file given" : "give one file", USAGE);
    const std::string& file = files[0];

    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    ImageInfo info{};
    int32_t result = kernelDescribePage(filter, file.c_str(), int32_t(page), 0, &info);
    kernelCloseFilter(filter);
    if (result != SUCCESS) return fail(file, resultText(result));
    if (json)
        printJson(info);
    else
        printText(file, info);
    return EXIT_OK;
}

}  // namespace tiffkit
