// tiffkit tag: the field type, count and values of any tag of a page's own
// directory.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Reads one tag of one page and prints its type, count and values. The tag argument is resolved to
// a number in three ways, in order: hexadecimal after 0x, plain decimal, then the name of a text
// tag. Until one of them succeeds tag stays at -1, and the single check after them turns that into
// a usage error before the file is opened.
const char* USAGE = "usage: tiffkit tag FILE TAG [--page N]";

}  // namespace

int runTag(int argc, char** argv) {
    std::vector<std::string> positional;
    long page = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s\n\nShows the field type, count and values of one tag of a page's own\n"
                "directory. TAG is a number (256, 0x100) or the name of a text tag\n"
                "(Artist, Copyright, DateTime, ImageDescription, HostComputer, Make,\n"
                "Model, DocumentName, PageName, Software).\n"
                "  --page N  page to read, from 1 (default 1; past the end: the last)\n"
                "Exit status 1 also when the page has no such tag.\n",
                USAGE);
            return EXIT_OK;
        }
        int status = -1;
        if (pageOption(argc, argv, i, page, USAGE, status)) {
            if (status >= 0) return status;
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", USAGE);
        positional.push_back(argv[i]);
    }
    if (positional.size() != 2) return usageError("give a file and a tag", USAGE);
    const std::string& file = positional[0];
    const std::string& name = positional[1];
    long tag = -1;
    // More than two characters are required, so a bare "0x" is not taken for a hexadecimal number.
    if (name.size() > 2 && (name.compare(0, 2, "0x") == 0 || name.compare(0, 2, "0X") == 0)) {
        char* end = nullptr;
        tag = std::strtol(name.c_str() + 2, &end, 16);
        // The whole text must be digits and the number must fit a 16-bit tag: "0x100" gives 256,
        // while "0x10000" and "0x1g" are refused.
        if (*end != '\0' || tag < 1 || tag > 65535) tag = -1;
    } else if (!parseNumber(name, 1, 65535, tag)) {
        // Set again so that the outcome does not depend on what parseNumber left in tag when it
        // refused the text.
        tag = -1;
        for (const CommentField& field : TextFieldTable)
            if (name == field.Name) tag = field.Tag;
    }
    if (tag < 1)
        return usageError(
            "TAG is a number from 1 to 65535 or a text tag's name, not '" + name + "'", USAGE);

    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    int32_t result = readTagValues(filter, file, int32_t(page), uint16_t(tag), type, count, data);
    kernelCloseFilter(filter);
    // Zero means the page lacks the tag and is neither SUCCESS nor an error code, so it is tested
    // before the general failure.
    if (result == 0) return fail(file, "page has no tag " + std::to_string(tag));
    if (result != SUCCESS) return fail(file, resultText(result));
    std::printf("tag: %ld\ntype: %s (%u)\ncount: %" PRIu32 "\nvalues: %s\n", tag,
                fieldTypeName(type), unsigned(type), count,
                describeTagValues(type, count, data).c_str());
    return EXIT_OK;
}

}  // namespace tiffkit
