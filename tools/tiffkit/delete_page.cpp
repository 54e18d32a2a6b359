// tiffkit delete-page: takes one page out of a multi-page file in place.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {

// Turns a file name and a page choice into one kernelDeletePage call and maps its result code to
// an exit status and a message. The arguments are checked before the filter is opened, so a wrong
// command line never gets as far as changing the file.
int runDeletePage(int argc, char** argv) {
    const char* usage = "usage: tiffkit delete-page FILE N|last";
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s\n\nRemoves page N (from 1) or the last page of FILE in place. Only the link\n"
                "that leads to the page changes: the file keeps its length and the page's\n"
                "bytes stay in it, unreferenced. A file of one page is left as it is.\n",
                usage);
            return EXIT_OK;
        }
        // A lone - is taken as a positional argument; anything longer that starts with a dash is
        // refused, so -3 cannot pass as a page.
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", usage);
        positional.push_back(argv[i]);
    }
    if (positional.size() != 2) return usageError("give a file and a page", usage);
    const std::string& file = positional[0];
    // Stays -1 for 'last', since parseNumber runs only for other words and is given the range 1 to
    // 65535.
    long page = -1;
    if (positional[1] != "last" && !parseNumber(positional[1], 1, 65535, page))
        return usageError("the page is a number from 1 or 'last', not '" + positional[1] + "'",
                          usage);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    const int32_t result = kernelDeletePage(filter, file.c_str(), int32_t(page));
    kernelCloseFilter(filter);
    switch (result) {
        case SUCCESS:
            return EXIT_OK;
        // Zero is a result of its own here, distinct from SUCCESS, and is reported like a page
        // that does not exist.
        case 0:
        case ERROR_PAGE_NOT_FOUND:
            return fail(file, "has no page " + positional[1]);
        case ERROR_DELETE_LAST_PAGE:
            return fail(file, "has only one page, which is not deleted");
        default:
            return fail(file, resultText(result));
    }
}

}  // namespace tiffkit
