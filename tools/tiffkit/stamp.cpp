// tiffkit stamp: a file's stamp (its second page, an EXIF file's thumbnail)
// as a PNG picture.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {

// Loads the second page of a file through the kernel's stamp call, turns the bitmap into a Picture
// and writes that as a PNG. Each resource is released straight after its last use and before the
// result is judged: the filter after the load, the kernel bitmap after the conversion. The early
// returns that follow therefore have nothing left to free.
int runStamp(int argc, char** argv) {
    const char* usage = "usage: tiffkit stamp FILE OUT.png";
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(
                "%s\n\nWrites the stamp of FILE (its second page: the thumbnail of an EXIF\n"
                "file) as a PNG picture. Exit status 1 when the file has no second page.\n",
                usage);
            return EXIT_OK;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0')
            return usageError(std::string("unknown option '") + argv[i] + "'", usage);
        positional.push_back(argv[i]);
    }
    if (positional.size() != 2) return usageError("give a file and an output picture", usage);
    const std::string& file = positional[0];
    const std::string& output = positional[1];
    // extensionOf gives lower case, so OUT.PNG is accepted too.
    if (extensionOf(output) != "png") return usageError("the output must end in .png", usage);
    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    workingOn(file);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    BitmapDescriptor bitmap{};
    ImageInfo info{};
    const int32_t result = kernelLoadStamp(filter, file.c_str(), &bitmap, &info);
    kernelCloseFilter(filter);
    // Tested ahead of the general case so that a file with a single page gets its own message.
    if (result == ERROR_NO_STAMP) return fail(file, "has no stamp (no second page)");
    if (result != SUCCESS) return fail(file, resultText(result));
    Picture picture;
    const bool shown = pictureFromBitmap(bitmap, picture, reason);
    // The Picture holds its samples in its own vectors, so the bitmap can go here, whether or not
    // the conversion worked.
    kernelFreeImage(&bitmap);
    if (!shown) return fail(file, reason);
    // sameFile is true only when both names exist, so an output yet to be created passes.
    if (sameFile(file, output)) return fail(output, "is the input file: write to another file");
    const auto write = [&](const std::string& path, std::string& why) {
        return writePng(path, picture, why);
    };
    // The false means the temporary file starts empty, not as a copy of an existing output, which
    // is replaced as a whole.
    if (!writeSafely(output, false, write, reason)) return fail(output, reason);
    return EXIT_OK;
}

}  // namespace tiffkit
