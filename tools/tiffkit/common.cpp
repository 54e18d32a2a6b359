// Messages, argument helpers and the filter session shared by the commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {

void complain(const std::string& text) {
    std::fprintf(stderr, "tiffkit: %s\n", text.c_str());
}

namespace {
// A file shown under another name in messages (standard input's copy as "-").
std::string gAliasPath, gAliasShown;

// Returns a reference, either to the alias or to the argument itself, so it allocates nothing,
// which outOfMemory depends on. The result must not outlive the string passed in.
const std::string& shownName(const std::string& file) {
    return !gAliasPath.empty() && file == gAliasPath ? gAliasShown : file;
}
}  // namespace

namespace {
std::string gWorkingFile;
}  // namespace

// Records the file that outOfMemory names. The copy is made here, ahead of time, because copying a
// string may itself need memory.
void workingOn(const std::string& file) {
    gWorkingFile = file;
}

int outOfMemory() {
    // No allocation here: the message is built from what already exists.
    std::fprintf(stderr, "%s: not enough memory to finish the command\n",
                 gWorkingFile.empty() ? "tiffkit" : shownName(gWorkingFile).c_str());
    return EXIT_ERROR;
}

// From here on messages show the second name wherever the path equals the first exactly. There is
// one alias at a time; a new call replaces it.
void showAs(const std::string& path, const std::string& shown) {
    gAliasPath = path;
    gAliasShown = shown;
}

int fail(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n", shownName(file).c_str(), reason.c_str());
    return EXIT_ERROR;
}

void warn(const std::string& file, const std::string& text) {
    std::fprintf(stderr, "%s: warning: %s\n", shownName(file).c_str(), text.c_str());
}

int usageError(const std::string& reason, const char* usageLine) {
    std::fprintf(stderr, "tiffkit: %s\n%s\n", reason.c_str(), usageLine);
    return EXIT_USAGE;
}

// Adds the system's reason to a failed save, such as "writing failed: No space left on device".
// The caller passes errno as it stood right after the save, having cleared it before; with 0, or a
// code that is not about file access, the general text is used.
std::string saveFailureText(int32_t code, int error) {
    if (error != 0 && (code == ERROR_FILE_WRITE || code == ERROR_FILE_CREATE ||
                       code == ERROR_FILE_OPEN || code == ERROR_FILE_SEEK))
        return (code == ERROR_FILE_WRITE  ? std::string("writing failed")
                : code == ERROR_FILE_SEEK ? std::string("writing failed (seek)")
                : code == ERROR_FILE_OPEN ? std::string("cannot open for writing")
                                          : std::string("cannot create")) +
               ": " + std::strerror(error);
    return resultText(code);
}

const char* formatName(int32_t format) {
    switch (format) {
        case FORMAT_TIFF:
            return "TIFF";
        case FORMAT_TIFF_LZW:
            return "TIFF LZW";
        case FORMAT_CCITT:
            return "CCITT";
        case FORMAT_CCITT_G3_1D:
            return "CCITT G3 1D";
        case FORMAT_CCITT_G3_2D:
            return "CCITT G3 2D";
        case FORMAT_CCITT_G4:
            return "CCITT G4";
        case FORMAT_TIFF_CMYK:
            return "TIFF CMYK";
        case FORMAT_TIFF_LZW_CMYK:
            return "TIFF LZW CMYK";
        case FORMAT_TIFF_PACKBITS:
            return "TIFF PackBits";
        case FORMAT_TIFF_PACKBITS_CMYK:
            return "TIFF PackBits CMYK";
        case FORMAT_TIFF_YCC:
            return "TIFF YCbCr";
        case FORMAT_TIFF_LZW_YCC:
            return "TIFF LZW YCbCr";
        case FORMAT_TIFF_PACKBITS_YCC:
            return "TIFF PackBits YCbCr";
        case FORMAT_EXIF:
            return "EXIF";
        case FORMAT_EXIF_YCC:
            return "EXIF YCbCr";
        default:
            return "unknown";
    }
}

bool isFaxFormat(int32_t format) {
    return format == FORMAT_CCITT || format == FORMAT_CCITT_G3_1D || format == FORMAT_CCITT_G3_2D ||
           format == FORMAT_CCITT_G4;
}

// Opens the file once just to get the system's own reason for a failure before the kernel sees the
// path. Directories need a test of their own, because opening one for reading succeeds on Linux.
bool checkReadable(const std::string& path, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        reason = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    ::close(fd);
    if (directory) {
        reason = std::string("cannot open: ") + std::strerror(EISDIR);
        return false;
    }
    return true;
}

// Takes an optional sign and digits, nothing else, and leaves value untouched on failure. The
// limit of 12 characters keeps strtol within a 64-bit long, so no overflow check is needed. Spaces
// are refused, although strtol would skip them.
bool parseNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 12) return false;
    size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long parsed = std::strtol(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// Matches "--name=value" and "--name value". It returns 0 for another option, 1 with value filled,
// and -1 when the value is missing at the end of the line.
int optionValue(int argc, char** argv, int& i, const char* name, std::string& value) {
    const char* arg = argv[i];
    size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0) return 0;
    if (arg[length] == '=') {
        value = arg + length + 1;
        return 1;
    }
    // A longer word is another option: "--pages" does not match "--page".
    if (arg[length] != '\0') return 0;
    if (i + 1 >= argc) return -1;
    // Moves the caller's index onto the value, so the caller's loop does not read it again as an
    // argument. The next word is taken even if it starts with a dash.
    value = argv[++i];
    return 1;
}

// The result says whether the argument was --page at all; status says how it went, -1 for a good
// number and otherwise the exit code to return.
bool pageOption(int argc, char** argv, int& i, long& page, const char* usageLine, int& status) {
    std::string value;
    const int matched = optionValue(argc, argv, i, "--page", value);
    if (matched == 0) return false;
    status = -1;
    if (matched < 0)
        status = usageError("--page needs a number", usageLine);
    else if (!parseNumber(value, 1, 65535, page))
        status =
            usageError("--page takes a number from 1 to 65535, not '" + value + "'", usageLine);
    return true;
}

// Gives the extension in lower case without its dot, "OUT.TIF" as "tif". A dot in a directory name
// does not count: "scans.old/page" has no extension.
std::string extensionOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

KernelFilter* openFilter() {
    KernelFilter* filter = kernelOpenFilter(nullptr);
    if (!filter) complain("cannot load the filter library libtiffilter.so");
    return filter;
}

// Parses the line of a command that takes one file. It returns -1 to go on, or the exit code to
// end with. file must come in empty, because a filled one is taken as a second file.
int fileOptions(int argc, char** argv, const char* usageLine, const std::string& help,
                std::string& file, long& page, bool& json) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s\n\n%s", usageLine, help.c_str());
            return EXIT_OK;
        }
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
            continue;
        }
        int status = -1;
        if (pageOption(argc, argv, i, page, usageLine, status)) {
            if (status >= 0) return status;
            continue;
        }
        // A lone "-" is not an option and is kept as the file name.
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", usageLine);
        if (!file.empty()) return usageError("give one file", usageLine);
        file = argv[i];
    }
    if (file.empty()) return usageError("give a file", usageLine);
    return -1;
}

}  // namespace tiffkit
