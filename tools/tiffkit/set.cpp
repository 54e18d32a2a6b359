// tiffkit set: changes text tags of an existing page by writing the page
// again in its own compression, the other pages untouched.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Checks the whole command line before touching a file, then loads one page, swaps texts in the
// loaded copy and saves it over the same page in a temporary copy of FILE. The argument loop
// gathers changes as pairs of field and value, vetted by textField and isTiffDateTime. Once the
// filter is open, status and result carry a failure past the later steps instead of returning, so
// that the filter is closed in one place. FILE itself changes only at commit.
const char* USAGE = "usage: tiffkit set FILE [--page N] TAG=VALUE...";

// Compares without regard to case and returns a pointer into TextFieldTable, so the pairs kept by
// runSet own nothing. Null means the name is no text tag.
const CommentField* textField(const std::string& name) {
    for (const CommentField& field : TextFieldTable)
        if (strcasecmp(field.Name, name.c_str()) == 0) return &field;
    return nullptr;
}

// TIFF 6.0 DateTime: "YYYY:MM:DD HH:MM:SS".
bool isTiffDateTime(const std::string& text) {
    // A 'd' stands for a digit and any other character for itself. The sizeof counts the closing
    // zero, hence the minus one: 19 characters are required.
    static const char PATTERN[] = "dddd:dd:dd dd:dd:dd";
    if (text.size() != sizeof PATTERN - 1) return false;
    for (size_t k = 0; k < text.size(); ++k) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[k])) != 0;
        if (PATTERN[k] == 'd' ? !digit : text[k] != PATTERN[k]) return false;
    }
    // The loop above has shown these positions to be digits, so stoi cannot throw here.
    auto number = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    // Each field is checked on its own, without a calendar: 2023:02:31 passes, 2023:13:01 does
    // not. Second 60 leaves room for a leap second.
    return number(5, 2) >= 1 && number(5, 2) <= 12 && number(8, 2) >= 1 && number(8, 2) <= 31 &&
           number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 60;
}

}  // namespace

int runSet(int argc, char** argv) {
    std::string file;
    long page = 1;
    // Kept in command line order and applied in that order, so a tag given twice ends with its
    // last value.
    std::vector<std::pair<const CommentField*, std::string>> changes;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s\n\nChanges text tags of one page of FILE: Artist, Copyright, DateTime,\n"
                "ImageDescription, HostComputer, Make, Model, DocumentName, PageName,\n"
                "Software (names in any case). An empty VALUE removes the tag. DateTime\n"
                "takes TIFF's form YYYY:MM:DD HH:MM:SS. The page is written again in its\n"
                "own compression with its resolution and orientation; the other pages\n"
                "are untouched, and FILE is replaced only when the new one is complete.\n"
                "  --page N  page to change, from 1 (default 1)\n",
                USAGE);
            return EXIT_OK;
        }
        int status = -1;
        if (pageOption(argc, argv, i, page, USAGE, status)) {
            // Zero or more is an exit code to return at once; -1 means page was set and parsing
            // goes on.
            if (status >= 0) return status;
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", USAGE);
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        // Only an argument without '=' can be the file, so it may stand before or after the
        // changes. A second one falls through and is refused as a bad TAG=VALUE.
        if (file.empty() && equals == std::string::npos) {
            file = arg;
            continue;
        }
        const CommentField* field =
            equals == std::string::npos ? nullptr : textField(arg.substr(0, equals));
        if (!field)
            return usageError(
                "TAG=VALUE takes a text tag (Artist, Copyright, DateTime, "
                "ImageDescription, HostComputer, Make, Model, DocumentName, "
                "PageName, Software), not '" +
                    arg + "'",
                USAGE);
        // The split is at the first '=', so "Artist=a=b" sets the text "a=b".
        const std::string value = arg.substr(equals + 1);
        // Tag 306 is DateTime. An empty value skips the check because it removes the tag.
        if (field->Tag == 306 && !value.empty() && !isTiffDateTime(value))
            return usageError("DateTime takes YYYY:MM:DD HH:MM:SS, not '" + value + "'", USAGE);
        changes.emplace_back(field, value);
    }
    if (file.empty()) return usageError("give a file", USAGE);
    if (changes.empty()) return usageError("give at least one TAG=VALUE", USAGE);

    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    std::string reason;
    int status = checkReadable(file, reason) ? EXIT_OK : fail(file, reason);
    const int32_t total = status == EXIT_OK ? countPages(filter, file) : 0;
    if (status == EXIT_OK && total <= 0) status = fail(file, loadFailureText(file, 1, total));
    if (status == EXIT_OK && page > total)
        status = fail(file, "has " + std::to_string(total) + (total == 1 ? " page" : " pages") +
                                ", no page " + std::to_string(page));
    PageCopy copy;
    // After an earlier failure result stays SUCCESS, so the next line neither reports a second
    // problem nor replaces the first.
    int32_t result = status == EXIT_OK ? loadPageCopy(filter, file, int32_t(page), copy) : SUCCESS;
    if (result != SUCCESS) status = fail(file, loadFailureText(file, int32_t(page), result));
    SafeOutput target(file);
    // The temporary file starts as a copy of FILE, which is what lets the save replace one page
    // and keep the rest.
    if (status == EXIT_OK && !target.open(true, reason)) status = fail(file, reason);
    if (status == EXIT_OK) {
        for (const auto& change : changes) {
            std::vector<uint8_t>& text = copy.Texts[change.first->CommentType];
            text.assign(change.second.begin(), change.second.end());
            // A text is stored with its closing zero byte, so "Bob" takes four bytes. An empty
            // vector must stay empty, since that is how PageCopy marks an absent tag.
            if (!text.empty()) text.push_back(0);
        }
        std::string loss;
        const int32_t format = formatToKeep(copy, loss);
        if (!loss.empty()) warn(file, "page " + std::to_string(page) + ": " + loss);
        // Cleared so that the errno passed to saveFailureText is not left over from an earlier
        // call.
        errno = 0;
        result = savePageCopy(filter, target.path(), copy, format, false, FOPT_REPLACE_PAGE,
                              int32_t(page));
        if (result != SUCCESS) status = fail(file, saveFailureText(result, errno));
    }
    kernelCloseFilter(filter);
    // Without a commit the SafeOutput removes its temporary file and FILE keeps its old contents.
    if (status == EXIT_OK && !target.commit(reason)) status = fail(file, reason);
    return status;
}

}  // namespace tiffkit
