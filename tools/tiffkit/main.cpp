// tiffkit: the command-line tool over the imaging kernel and the TIFF filter.
#include <cstdio>
#include <cstring>
#include <new>

#include "tiffkit.h"

namespace {

// Picks the command named by the first argument and hands the remaining ones to its run function,
// whose return value becomes the exit status of the process. Help and version requests are
// answered here, go to standard output and succeed. A missing or unknown command goes to standard
// error with the usage line and returns EXIT_USAGE. main only wraps runCommand to catch a failed
// allocation.
const char* USAGE = "usage: tiffkit COMMAND [ARGS...]   (tiffkit --help for commands)";

// The command list in this text and the comparisons in runCommand are separate, so a new command
// has to be added to both.
void printHelp() {
    std::puts(
        "usage: tiffkit COMMAND [ARGS...]\n"
        "\n"
        "Reads and writes TIFF 6.0 files through the tiffilter filter library.\n"
        "\n"
        "Commands:\n"
        "  info     describe TIFF files: one line per page, or one page in detail\n"
        "  convert  turn a TIFF page into PNG or PNM as it is displayed, or write\n"
        "           a PNG, PNM or TIFF picture as a TIFF page (EXIF files too)\n"
        "  comments list the text tags, EXIF and GPS fields of a page\n"
        "  tag      show the field type, count and values of one tag of a page\n"
        "  delete-page  remove a page of a multi-page file in place\n"
        "  stamp    write a file's stamp (its second page) as a PNG picture\n"
        "  wrap     write data compressed elsewhere as a TIFF page\n"
        "  tags     list every tag of a page with its type, count and values\n"
        "  set      change text tags (Artist, DateTime, ...) of a page in place\n"
        "  split    write each page of a file as a TIFF file of its own\n"
        "  merge    write every page of several files into one TIFF file\n"
        "  pages    keep, delete or reorder the pages of a file\n"
        "\n"
        "Options:\n"
        "  --help     show this help; 'tiffkit COMMAND --help' shows a command's options\n"
        "  --version  show the version\n"
        "\n"
        "A file name '-' reads standard input ('tiffkit convert - out.tif < in.png');\n"
        "'-' as the output of convert writes standard output, in the kind --to names\n"
        "('tiffkit convert in.tif - --to png | viewer').\n"
        "\n"
        "Exit status: 0 success, 1 the operation failed (one line names the file\n"
        "and the reason), 2 the command line is wrong.");
}

// Names are matched whole and with case, so Info or inf counts as an unknown command.
int runCommand(int argc, char** argv) {
    // Has to come first, because argv[1] is used as a string right after it.
    if (argc < 2) {
        std::fprintf(stderr, "tiffkit: no command given\n%s\n", USAGE);
        return tiffkit::EXIT_USAGE;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0 ||
        std::strcmp(command, "help") == 0) {
        printHelp();
        return tiffkit::EXIT_OK;
    }
    if (std::strcmp(command, "--version") == 0 || std::strcmp(command, "version") == 0) {
        std::printf("tiffkit %s\n", TIFFKIT_VERSION);
        return tiffkit::EXIT_OK;
    }
    // Shifting by one puts the command name in the callee's argv[0], where a program name would
    // be, so commands parse from index 1. For "tiffkit info a.tif", argc goes from 3 to 2 and
    // a.tif becomes argv[1].
    if (std::strcmp(command, "info") == 0) return tiffkit::runInfo(argc - 1, argv + 1);
    if (std::strcmp(command, "convert") == 0) return tiffkit::runConvert(argc - 1, argv + 1);
    if (std::strcmp(command, "comments") == 0) return tiffkit::runComments(argc - 1, argv + 1);
    if (std::strcmp(command, "tag") == 0) return tiffkit::runTag(argc - 1, argv + 1);
    if (std::strcmp(command, "delete-page") == 0) return tiffkit::runDeletePage(argc - 1, argv + 1);
    if (std::strcmp(command, "stamp") == 0) return tiffkit::runStamp(argc - 1, argv + 1);
    if (std::strcmp(command, "wrap") == 0) return tiffkit::runWrap(argc - 1, argv + 1);
    if (std::strcmp(command, "tags") == 0) return tiffkit::runTags(argc - 1, argv + 1);
    if (std::strcmp(command, "set") == 0) return tiffkit::runSet(argc - 1, argv + 1);
    if (std::strcmp(command, "split") == 0) return tiffkit::runSplit(argc - 1, argv + 1);
    if (std::strcmp(command, "merge") == 0) return tiffkit::runMerge(argc - 1, argv + 1);
    if (std::strcmp(command, "pages") == 0) return tiffkit::runPages(argc - 1, argv + 1);
    // Reached only when no comparison matched, as each match returns.
    std::fprintf(stderr, "tiffkit: unknown command '%s'\n%s\n", command, USAGE);
    return tiffkit::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
    // A picture or table too large for the memory left ends the command with
    // one line, never an uncaught exception.
    try {
        // The commands run entirely inside this call, so the one handler covers the vectors and
        // strings they build too.
        return runCommand(argc, argv);
    } catch (const std::bad_alloc&) {
        // By now the stack has unwound, so containers local to the command have given their memory
        // back before the message is made.
        return tiffkit::outOfMemory();
    }
}
