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

const char* USAGE = "usage: tiffkit tag FILE TAG [--page N]";

const char* TYPE_NAMES[] = {"",          "BYTE",  "ASCII",     "SHORT",  "LONG",
                            "RATIONAL",  "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                            "SRATIONAL", "FLOAT", "DOUBLE"};
constexpr uint32_t TYPE_SIZES[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

template <typename T>
T valueAt(const std::vector<uint8_t>& data, size_t index) {
    T value;
    std::memcpy(&value, data.data() + index * sizeof(T), sizeof(T));
    return value;
}

// The values for people: text, hex bytes, numbers or n/d pairs.
std::string describeValues(uint16_t type, uint32_t count, const std::vector<uint8_t>& data) {
    std::string text;
    char number[64];
    auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
    switch (type) {
        case 2: {
            size_t length = 0;
            while (length < data.size() && data[length] != 0) ++length;
            return jsonString(std::string(data.begin(), data.begin() + long(length)));
        }
        case 1:
        case 7:
            for (uint32_t i = 0; i < count; ++i) {
                std::snprintf(number, sizeof number, "%02x", data[i]);
                text += (i ? " " : "") + std::string(number);
            }
            return text;
        case 6:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(int8_t(data[i])));
            return text;
        case 3:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<uint16_t>(data, i)));
            return text;
        case 8:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<int16_t>(data, i)));
            return text;
        case 4:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<uint32_t>(data, i)));
            return text;
        case 9:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<int32_t>(data, i)));
            return text;
        case 5:
        case 10:
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t n = valueAt<uint32_t>(data, 2 * i);
                uint32_t d = valueAt<uint32_t>(data, 2 * i + 1);
                if (type == 10)
                    std::snprintf(number, sizeof number, "%" PRId32 "/%" PRId32, int32_t(n),
                                  int32_t(d));
                else
                    std::snprintf(number, sizeof number, "%" PRIu32 "/%" PRIu32, n, d);
                add(number);
            }
            return text;
        case 11:
            for (uint32_t i = 0; i < count; ++i) {
                std::snprintf(number, sizeof number, "%.9g", double(valueAt<float>(data, i)));
                add(number);
            }
            return text;
        case 12:
            for (uint32_t i = 0; i < count; ++i) {
                std::snprintf(number, sizeof number, "%.17g", valueAt<double>(data, i));
                add(number);
            }
            return text;
        default:
            return "(values of an unknown field type are not read)";
    }
}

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
    if (name.size() > 2 && (name.compare(0, 2, "0x") == 0 || name.compare(0, 2, "0X") == 0)) {
        char* end = nullptr;
        tag = std::strtol(name.c_str() + 2, &end, 16);
        if (*end != '\0' || tag < 1 || tag > 65535) tag = -1;
    } else if (!parseNumber(name, 1, 65535, tag)) {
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
    int32_t result = kernelReadTag(filter, file.c_str(), int32_t(page), uint16_t(tag), &type,
                                   &count, nullptr, 0);
    std::vector<uint8_t> data;
    const uint32_t size = type < 13 ? TYPE_SIZES[type] : 0;
    if (result == SUCCESS && size > 0) {
        data.resize(size_t(count) * size);
        result = kernelReadTag(filter, file.c_str(), int32_t(page), uint16_t(tag), &type, &count,
                               data.data(), uint32_t(data.size()));
    }
    kernelCloseFilter(filter);
    if (result == 0) return fail(file, "page has no tag " + std::to_string(tag));
    if (result != SUCCESS) return fail(file, resultText(result));
    std::printf("tag: %ld\ntype: %s (%u)\ncount: %" PRIu32 "\nvalues: %s\n", tag,
                type < 13 && type > 0 ? TYPE_NAMES[type] : "unknown", unsigned(type), count,
                describeValues(type, count, data).c_str());
    return EXIT_OK;
}

}  // namespace tiffkit
