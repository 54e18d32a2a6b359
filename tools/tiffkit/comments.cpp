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

}  // namespace

// Runs in three steps: options, reading the fields into a list, printing. Nothing is printed on
// standard output before the page has been read completely, so a failure leaves no half JSON
// object there.
int runComments(int argc, char** argv) {
    std::string file;
    long page = 1;
    bool json = false;
    const int parsed = fileOptions(
        argc, argv, USAGE,
        "Lists the text tags (Artist, DateTime, ...), EXIF fields and GPS fields\n"
        "of a page: text as text, rationals as n/d and as a decimal, shorts as\n"
        "numbers, other bytes as hex.\n"
        "  --page N  page to read, from 1 (default 1; past the end: the last)\n"
        "  --json    one JSON object: field name to value (a list for several values)\n",
        file, page, json);
    // -1 means go on; other values are the exit code of --help or of a usage error.
    if (parsed >= 0) return parsed;
    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;

    std::vector<PageComment> found;
    const int32_t result = readPageComments(filter, file, int32_t(page), 0, found);
    // Closed before the result is looked at, so that the error path releases the filter too.
    kernelCloseFilter(filter);
    if (result != SUCCESS) return fail(file, resultText(result));

    if (json) {
        std::printf("{");
        for (size_t k = 0; k < found.size(); ++k) {
            const PageComment& item = found[k];
            std::printf("%s\n  %s: ", k ? "," : "", jsonString(item.Field->Name).c_str());
            // One value is printed as a plain string, several as a list. Numbers are quoted as
            // well, because Values holds strings.
            if (item.Values.size() == 1) {
                std::printf("%s", jsonString(item.Values[0]).c_str());
            } else {
                std::printf("[");
                for (size_t v = 0; v < item.Values.size(); ++v)
                    std::printf("%s%s", v ? ", " : "", jsonString(item.Values[v]).c_str());
                std::printf("]");
            }
        }
        // Without fields the output is "{}" on one line.
        std::printf("%s}\n", found.empty() ? "" : "\n");
        return EXIT_OK;
    }
    for (const PageComment& item : found) {
        std::string line;
        for (size_t v = 0; v < item.Values.size(); ++v) line += (v ? ", " : "") + item.Values[v];
        std::printf("%s: %s\n", item.Field->Name, line.c_str());
    }
    return EXIT_OK;
}

}  // namespace tiffkit
