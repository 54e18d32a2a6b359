// Files and page snapshots the robustness tests share: the built filter opened
// as a host opens it, small multi-page files written through the host API, and
// every page of a file loaded into plain bytes so two states can be compared.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace robust {

// The built libtiffilter.so, opened through the kernel's loader.
KernelFilter* openFilter();

// A kernel bitmap freed when it goes out of scope.
struct OwnedBitmap {
    BitmapDescriptor Bitmap{};
    OwnedBitmap() = default;
    OwnedBitmap(const OwnedBitmap&) = delete;
    OwnedBitmap& operator=(const OwnedBitmap&) = delete;
    ~OwnedBitmap() { kernelFreeImage(&Bitmap); }
};

// Fills a 24-bit kernel bitmap with a pattern that differs with `seed`.
bool makeColourBitmap(OwnedBitmap& owned, int32_t width, int32_t height, uint32_t seed);

// One loaded page: what fltInfo reported and the pixel bytes row by row.
struct PageImage {
    int32_t Result = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t BitsPerPixel = 0;
    std::vector<uint8_t> Pixels;
    bool operator==(const PageImage&) const = default;
};
void PrintTo(const PageImage& page, std::ostream* out);

// The number of pages of a file, or a negative result code.
int32_t pageCount(const KernelFilter* filter, const std::string& path);
// Every page of a file, loaded one after another.
std::vector<PageImage> loadAllPages(const KernelFilter* filter, const std::string& path);

// A comment table holding one text comment in slot 0.
struct TextComment {
    CommentTable Table{};
    std::string Text;
    explicit TextComment(std::string text);
};

// Writes a file of four pages, each in another encoding: LZW colour with a
// comment, PackBits grey, LZW bilevel, uncompressed colour. SUCCESS or
// the failing save's result.
int32_t writeMixedFile(const KernelFilter* filter, const std::string& path, uint32_t seed);

}  // namespace robust
