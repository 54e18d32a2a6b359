// Saves a bitmap into an arbitrary existing file through the host API: header
// check, the walk to the page to link after, insertion and replacement over
// hostile chains, appending. The whole input is the existing file; its last
// eight bytes also choose the format, depth, placement, page, bitmap size and
// comments, and the bitmap's pixels repeat the input. After each input every
// kernel block must be back, every handle closed, and a save that failed into
// an existing file must have left its bytes alone.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr int32_t FORMATS[] = {FORMAT_TIFF,        FORMAT_TIFF_LZW,      FORMAT_TIFF_PACKBITS,
                               FORMAT_TIFF_CMYK,   FORMAT_TIFF_LZW_CMYK, FORMAT_TIFF_PACKBITS_CMYK,
                               FORMAT_TIFF_YCC,    FORMAT_TIFF_LZW_YCC,  FORMAT_TIFF_PACKBITS_YCC,
                               FORMAT_EXIF,        FORMAT_EXIF_YCC,      FORMAT_CCITT,
                               FORMAT_CCITT_G3_1D, FORMAT_CCITT_G3_2D,   FORMAT_CCITT_G4,
                               FORMAT_TIFF};
constexpr int32_t DEPTHS[] = {1, 4, 8, 24, 32, 16, 2, 0};
// 0 means the bitmap's own depth; the source bitmap is 24-bit or 8-bit.
constexpr uint32_t PLACEMENTS[] = {0, FOPT_INSERT_PAGE, FOPT_REPLACE_PAGE,
                                   FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE};
constexpr uint32_t EXTRA_FLAGS[] = {0, FOPT_SAVE_GRAY, FOPT_REVERSE_BITS, FOPT_THUMB_YCC};

std::vector<uint8_t> readBack(int fd, size_t size) {
    std::vector<uint8_t> bytes(size + 1);
    if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    if (n < 0) std::abort();
    bytes.resize(size_t(n));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const KernelFilter* filter = fuzz::hostFilter();
    if (!filter) std::abort();
    if (size < 8) return 0;
    const uint8_t* choice = data + size - 8;

    static const fuzz::MemoryFile memory("save_fuzzer");
    memory.fill(data, size);

    const int32_t format = FORMATS[choice[0] & 15];
    const int32_t depth = DEPTHS[(choice[0] >> 4) & 7];
    const bool appending = (choice[0] & 0x80) != 0;
    const uint32_t flags = PLACEMENTS[choice[1] & 3] | EXTRA_FLAGS[(choice[1] >> 2) & 3];
    const int32_t page = 1 + ((choice[1] >> 4) & 7) - ((choice[1] & 0x80) ? 9 : 0);  // some < 1
    const int32_t width = 1 + choice[2] % 48;
    const int32_t height = 1 + choice[3] % 32;
    const int32_t sourceDepth = (choice[4] & 1) ? 8 : 24;
    const bool withComments = (choice[4] & 2) != 0;

    // The first save gives the thread its state block; count from there.
    static const bool warmed = [&] {
        BitmapDescriptor bitmap{};
        if (fuzz::fillBitmap(&bitmap, 2, 2, 24, nullptr, 0)) {
            KernelSaveOptions options{};
            options.Format = FORMAT_TIFF;
            kernelSavePage(filter, "/dev/null", &bitmap, &options);
            kernelFreeImage(&bitmap);
        }
        return true;
    }();
    (void)warmed;
    const fuzz::KernelBalance balance;
    {
        BitmapDescriptor bitmap{};
        if (!fuzz::fillBitmap(&bitmap, width, height, sourceDepth, data, size)) std::abort();
        const std::string artist(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
        CommentTable comments{};
        if (withComments) {
            comments.Values[0] = artist.c_str();
            comments.Lengths[0] = uint32_t(std::strlen(artist.c_str()) + 1);
            comments.Values[3] = "fuzz";
            comments.Lengths[3] = 5;
        }
        BitmapDescriptor thumbnail{};
        const bool exif = format == FORMAT_EXIF || format == FORMAT_EXIF_YCC;
        if (exif && !fuzz::fillBitmap(&thumbnail, 1 + width / 4, 1 + height / 4, 24, data, size))
            std::abort();

        KernelSaveOptions options{};
        options.Format = format;
        options.BitsPerPixel = depth;
        options.OptionFlags = flags;
        options.PageNumber = page;
        options.SaveFlags = appending ? SAVE_APPEND : 0;
        options.Comments = withComments ? &comments : nullptr;
        options.Thumbnail = exif ? &thumbnail : nullptr;
        const int32_t result = kernelSavePage(filter, memory.path(), &bitmap, &options);
        kernelFreeImage(&bitmap);
        if (exif) kernelFreeImage(&thumbnail);

        // An EXIF save always writes a new file, whatever the placement.
        const bool existing =
            !exif && (appending || (flags & (FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE)));
        if (result != SUCCESS && existing) {
            const std::vector<uint8_t> after = readBack(memory.fd(), size);
            // Bytes past the old end may stay behind; the old bytes may not change.
            if (after.size() < size || std::memcmp(after.data(), data, size) != 0) {
                std::fprintf(stderr, "a failed save (%d) changed the existing file\n", result);
                std::abort();
            }
        }
    }
    balance.check("fltSave");
    return 0;
}
