// tiffkit comments: every text tag, EXIF field and GPS field a page holds,
// decoded for people.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

const char* USAGE = "usage: tiffkit comments FILE [--page N] [--json]";

struct Found {
    const CommentField* Field;
    std::vector<std::string> Values;
    bool IsText;
};

}  // namespace

int runComments(int argc, char** argv) {
    std::string file;
    long page = 1;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s\n\nLists the text tags (Artist, DateTime, ...), EXIF fields and GPS fields\n"
                "of a page: text as text, rationals as n/d and as a decimal, shorts as\n"
                "numbers, other bytes as hex.\n"
                "  --page N  page to read, from 1 (default 1; past the end: the last)\n"
                "  --json    one JSON object: field name to value (a list for several values)\n",
                USAGE);
            return EXIT_OK;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        }
        int status = -1;
        if (pageOption(argc, argv, i, page, USAGE, status)) {
            if (status >= 0) return status;
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", USAGE);
        if (!file.empty()) return usageError("give one file", USAGE);
        file = argv[i];
    }
    if (file.empty()) return usageError("give a file", USAGE);
    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;

    std::vector<Found> found;
    int status = EXIT_OK;
    for (uint32_t type = 0; type < COMMENT_TYPES && status == EXIT_OK; ++type) {
        const CommentField* field = commentField(type);
        if (!field) continue;
        int32_t size = kernelReadComment(filter, file.c_str(), int32_t(page), type, nullptr, 0);
        if (size == 0 || size == ERROR_COMMENT_TYPE) continue;
        std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
        if (size > 0)
            size = kernelReadComment(filter, file.c_str(), int32_t(page), type, bytes.data(),
                                     uint32_t(bytes.size()));
        if (size == ERROR_COMMENT_TYPE) continue;  // stored with a type the field does not take
        if (size < 0) {
            status = fail(file, resultText(size));
            break;
        }
        Found item{field, {}, false};
        item.Values = formatCommentValue(*field, bytes.data(), bytes.size(), item.IsText);
        found.push_back(item);
    }
    kernelCloseFilter(filter);
    if (status != EXIT_OK) return status;

    if (json) {
        std::printf("{");
        for (size_t k = 0; k < found.size(); ++k) {
            const Found& item = found[k];
            std::printf("%s\n  %s: ", k ? "," : "", jsonString(item.Field->Name).c_str());
            if (item.Values.size() == 1) {
                std::printf("%s", jsonString(item.Values[0]).c_str());
            } else {
                std::printf("[");
                for (size_t v = 0; v < item.Values.size(); ++v)
                    std::printf("%s%s", v ? ", " : "", jsonString(item.Values[v]).c_str());
                std::printf("]");
            }
        }
        std::printf("%s}\n", found.empty() ? "" : "\n");
        return EXIT_OK;
    }
    for (const Found& item : found) {
        std::string line;
        for (size_t v = 0; v < item.Values.size(); ++v) line += (v ? ", " : "") + item.Values[v];
        std::printf("%s: %s\n", item.Field->Name, line.c_str());
    }
    return EXIT_OK;
}

}  // namespace tiffkit
