// tiffkit split, merge and pages: whole documents taken apart, put together
// and reordered, every output written whole or not at all.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Runs three commands that share one shape: collect and check arguments, open the filter, count
// the input's pages with pagesOf, do the work and close the filter again. Splitting copies one
// page per output, merging appends all pages to a single SafeOutput, and reordering goes through
// copyPages. Keeping or deleting pages instead works on a copy of the input and lets the kernel
// take pages out of it. A SafeOutput is opened before its path is written to and committed after
// the last write, and commit is reached only when the steps before it succeeded.
const char* SPLIT_USAGE = "usage: tiffkit split FILE PREFIX";
const char* MERGE_USAGE = "usage: tiffkit merge OUT.tif IN.tif...";
const char* PAGES_USAGE =
    "usage: tiffkit pages FILE (OUT.tif | --in-place) (--keep LIST | --delete LIST | --order "
    "LIST)";

bool wantsHelp(const char* arg) {
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Arguments without options; -1 when all are plain, else the usage exit code.
int plainArguments(int argc, char** argv, const char* usage, const char* help,
                   std::vector<std::string>& positional) {
    for (int i = 1; i < argc; ++i) {
        if (wantsHelp(argv[i])) {
            std::printf("%s\n\n%s", usage, help);
            return EXIT_OK;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", usage);
        positional.push_back(argv[i]);
    }
    // Not an exit status, so callers tell "go on" from "stop" by testing for zero or above;
    // printed help also stops them, with EXIT_OK.
    return -1;
}

// Pages of a readable file, reported when it has none to give.
int32_t pagesOf(const KernelFilter* filter, const std::string& file) {
    // Both ways of returning zero or less have already called fail, so callers only set their exit
    // status and need not report again.
    std::string reason;
    if (!checkReadable(file, reason)) {
        fail(file, reason);
        return -1;
    }
    int32_t total = countPages(filter, file);
    // Without pages, total doubles as the result code that selects the wording.
    if (total <= 0) fail(file, loadFailureText(file, 1, total));
    return total;
}

// PREFIX-07.tif: numbers padded to the width of the last, so names sort in page order.
std::string splitName(const std::string& prefix, int32_t page, int32_t total) {
    std::string number = std::to_string(page);
    // Page 7 of 12 gets 2 - 1 = 1 zero and becomes 07. The page must not exceed total: the
    // subtraction is unsigned and would wrap for a number longer than the last one.
    number.insert(0, std::to_string(total).size() - number.size(), '0');
    return prefix + "-" + number + ".tif";
}

// Copies the file's bytes to `to` (an empty file made by SafeOutput).
bool copyBytes(const std::string& from, const std::string& to, std::string& reason) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        reason = std::string("cannot create: ") + std::strerror(errno);
        std::fclose(in);
        return false;
    }
    char buffer[1 << 16];
    bool good = true;
    // fread returns 0 at the end of the file and on a read error alike, so ferror after the loop
    // tells them apart. A short write ends the loop through good.
    for (size_t got; good && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        good = std::fwrite(buffer, 1, got, out) == got;
    good = good && !std::ferror(in);
    // fclose writes out what stdio still holds, so a full disk may show up only here.
    if (std::fclose(out) != 0) good = false;
    std::fclose(in);
    if (!good) reason = std::string("writing failed: ") + std::strerror(errno);
    return good;
}

// Keeps the pages not in `drop` (sorted, distinct) through the filter's own
// page deletion, on a copy that replaces `output` when complete.
int deletePages(const KernelFilter* filter, const std::string& input, const std::string& output,
                const std::vector<bool>& drop) {
    std::string reason;
    SafeOutput target(output);
    // In place, copyBytes is skipped, and the deletions rely on the target already holding the
    // input's bytes after open(true).
    const bool inPlace = sameFile(input, output);
    if (!target.open(inPlace, reason)) return fail(output, reason);
    if (!inPlace && !copyBytes(input, target.path(), reason)) return fail(output, reason);
    // Runs from the last page down to 1, because removing a page renumbers those behind it. To
    // drop 2 and 4 of five pages, 4 goes first and 2 is still 2; the other way round, the second
    // step would hit the old page 5. Index 0 is not visited.
    for (size_t page = drop.size(); page-- > 1;) {
        if (!drop[page]) continue;
        // Cleared so that saveFailureText is not handed an errno left by an earlier call.
        errno = 0;
        int32_t result = kernelDeletePage(filter, target.path().c_str(), int32_t(page));
        if (result != SUCCESS) return fail(output, saveFailureText(result, errno));
    }
    if (!target.commit(reason)) return fail(output, reason);
    return EXIT_OK;
}

}  // namespace

int runSplit(int argc, char** argv) {
    std::vector<std::string> positional;
    int parsed =
        plainArguments(argc, argv, SPLIT_USAGE,
                       "Writes each page of FILE as a TIFF file of its own: PREFIX-1.tif,\n"
                       "PREFIX-2.tif, ... (numbers padded so the names sort in page\n"
                       "order). Each page keeps its compression, resolution, orientation\n"
                       "and text tags. A page that cannot be read is reported and the\n"
                       "others are still written (exit status 1).\n",
                       positional);
    if (parsed >= 0) return parsed;
    if (positional.size() != 2) return usageError("give a file and a prefix", SPLIT_USAGE);
    const std::string& input = positional[0];
    std::string prefix = positional[1];
    const std::string ext = extensionOf(prefix);
    // The prefix scan.tif loses 3 + 1 characters, the extension and its dot, and gives scan-1.tif
    // rather than scan.tif-1.tif.
    if (ext == "tif" || ext == "tiff") prefix.resize(prefix.size() - ext.size() - 1);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    const int32_t total = pagesOf(filter, input);
    // A total of zero or less has been reported by pagesOf, and the loop below then does not run.
    int status = total > 0 ? EXIT_OK : EXIT_ERROR;
    for (int32_t page = 1; page <= total; ++page) {
        const std::string name = splitName(prefix, page, total);
        // Writing this page would replace the file that the remaining pages are read from. Pages
        // written before this point stay.
        if (sameFile(input, name)) {
            status = fail(name, "is the input file: choose another prefix");
            break;
        }
        // A failed page only marks the status, so the pages after it are still tried.
        if (copyPages(filter, input, {page}, name, -1, false) != EXIT_OK) status = EXIT_ERROR;
    }
    kernelCloseFilter(filter);
    return status;
}

int runMerge(int argc, char** argv) {
    std::vector<std::string> positional;
    int parsed =
        plainArguments(argc, argv, MERGE_USAGE,
                       "Writes every page of every input, in order, to OUT.tif (replaced\n"
                       "when complete; OUT.tif may be one of the inputs). Each page keeps\n"
                       "its compression, resolution, orientation and text tags. Nothing\n"
                       "is written when a page cannot be read.\n",
                       positional);
    if (parsed >= 0) return parsed;
    if (positional.size() < 2) return usageError("give an output and inputs", MERGE_USAGE);
    const std::string& output = positional[0];
    const std::string outExt = extensionOf(output);
    if (outExt != "tif" && outExt != "tiff")
        return usageError("the output must end in .tif or .tiff", MERGE_USAGE);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    std::string reason;
    // Pages are written to target.path() and the output is replaced only by commit, which lets
    // OUT.tif be read as an input during the loop.
    SafeOutput target(output);
    int status = target.open(false, reason) ? EXIT_OK : fail(output, reason);
    // Declared outside both loops so that one value is carried across the pages of all inputs, not
    // restarted for each file.
    bool appended = false;
    for (size_t k = 1; k < positional.size() && status == EXIT_OK; ++k) {
        const int32_t total = pagesOf(filter, positional[k]);
        if (total <= 0) status = EXIT_ERROR;
        for (int32_t page = 1; page <= total && status == EXIT_OK; ++page)
            if (copyOnePage(filter, positional[k], page, target.path(), -1, appended) != EXIT_OK)
                status = EXIT_ERROR;
    }
    kernelCloseFilter(filter);
    if (status == EXIT_OK && !target.commit(reason)) status = fail(output, reason);
    return status;
}

int runPages(int argc, char** argv) {
    std::vector<std::string> positional;
    bool inPlace = false;
    std::string action, list;
    for (int i = 1; i < argc; ++i) {
        if (wantsHelp(argv[i])) {
            std::printf(
                "%s\n\n"
                "Writes FILE with some of its pages, or in another order, to OUT.tif or\n"
                "back to FILE (--in-place); the result replaces the target when complete.\n"
                "LIST is page numbers and ranges from 1: 1,3-5.\n"
                "  --keep LIST    only these pages, in the file's order\n"
                "  --delete LIST  every page but these\n"
                "  --order LIST   these pages in this order (each page is written again\n"
                "                 in its own compression, with its resolution,\n"
                "                 orientation and text tags)\n"
                "  --in-place     change FILE itself instead of writing OUT.tif\n"
                "--keep and --delete take pages out through the filter's own page\n"
                "deletion: the pages kept are not rewritten.\n",
                PAGES_USAGE);
            return EXIT_OK;
        }
        if (std::strcmp(argv[i], "--in-place") == 0) {
            inPlace = true;
            continue;
        }
        bool matched = false;
        for (const char* name : {"--keep", "--delete", "--order"}) {
            std::string value;
            int found = optionValue(argc, argv, i, name, value);
            if (found == 0) continue;
            if (found < 0) return usageError(std::string(name) + " needs a page list", PAGES_USAGE);
            // Refuses a second action of any kind, the same option given twice included.
            if (!action.empty())
                return usageError("give one of --keep, --delete and --order", PAGES_USAGE);
            action = name;
            list = value;
            matched = true;
            break;
        }
        if (matched) continue;
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", PAGES_USAGE);
        positional.push_back(argv[i]);
    }
    if (action.empty()) return usageError("give --keep, --delete or --order", PAGES_USAGE);
    if (positional.size() != (inPlace ? 1u : 2u))
        return usageError(inPlace ? "give one file with --in-place" : "give a file and an output",
                          PAGES_USAGE);
    const std::string& input = positional[0];
    const std::string& output = inPlace ? input : positional[1];
    if (!inPlace && sameFile(input, output))
        return fail(output, "is the input file: give another output or --in-place");
    std::vector<int32_t> pages;
    std::string reason;
    // The list is parsed twice. This pass, with the widest limit, finds a malformed list before
    // the filter is opened and counts as a usage error; the pass below uses the real page total
    // and blames the file.
    if (!parsePageList(list, 65535, pages, reason)) return usageError(reason, PAGES_USAGE);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    int status = EXIT_ERROR;
    const int32_t total = pagesOf(filter, input);
    if (total > 0 && !parsePageList(list, total, pages, reason)) {
        status = fail(input, reason);
    } else if (total > 0 && action == "--order") {
        status = copyPages(filter, input, pages, output, -1, false);
    } else if (total > 0) {
        // One flag per page number, with slot 0 unused. --keep starts with the flags set and
        // clears the listed ones; --delete starts clear and sets them. With five pages and --keep
        // 1,3-5, only drop[2] stays set and kept becomes 4.
        std::vector<bool> drop(size_t(total) + 1, action == "--keep");
        for (int32_t page : pages) drop[size_t(page)] = action == "--delete";
        drop[0] = false;
        size_t kept = 0;
        for (size_t page = 1; page < drop.size(); ++page) kept += drop[page] ? 0 : 1;
        // Refused here, before deletePages opens the output.
        status = kept == 0 ? fail(input, "no page would be left")
                           : deletePages(filter, input, output, drop);
    }
    kernelCloseFilter(filter);
    return status;
}

}  // namespace tiffkit
