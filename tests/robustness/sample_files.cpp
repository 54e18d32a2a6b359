/*
 * Makes test pictures and moves pages through the kernel's save and load calls for the robustness
 * tests. A picture is computed from its size and a seed, so a test can make the same one again
 * instead of storing it. Writing starts a file with one page and appends the rest. Loading asks
 * page 1 for the page count, then copies the rows of each page into a vector that outlives the
 * kernel bitmap.
 */
#include "sample_files.h"

#include <cstring>

namespace robust {

KernelFilter* openFilter() {
    return kernelOpenFilter(TEST_BINARY_DIR "/lib/libtiffilter.so");
}

bool makeColourBitmap(OwnedBitmap& owned, int32_t width, int32_t height, uint32_t seed) {
    if (kernelNewImage(&owned.Bitmap, width, height, 24) != SUCCESS) return false;
    kernelAccessBitmap(&owned.Bitmap);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = kernelBitmapRow(&owned.Bitmap, y);
        // Only the low byte is kept, so seeds that agree modulo 256 give the same picture. Seed 3
        // at x 5, y 3 gives 74 ^ (87 + 2 * 41) = 74 ^ 169 = 227.
        for (int32_t x = 0; x < width * 3; ++x)
            row[x] = uint8_t((x * 7 + y * 13) ^ (seed * 29 + uint32_t(x / 5 + y / 3) * 41));
    }
    kernelReleaseBitmap(&owned.Bitmap);
    return true;
}

void PrintTo(const PageImage& page, std::ostream* out) {
    *out << "{result " << page.Result << ", " << page.Width << " x " << page.Height << " x "
         << page.BitsPerPixel << ", " << page.Pixels.size() << " bytes}";
}

int32_t pageCount(const KernelFilter* filter, const std::string& path) {
    ImageInfo info{};
    const int32_t result = kernelDescribePage(filter, path.c_str(), 1, 0, &info);
    return result == SUCCESS ? info.TotalPages : result;
}

std::vector<PageImage> loadAllPages(const KernelFilter* filter, const std::string& path) {
    std::vector<PageImage> pages;
    const int32_t count = pageCount(filter, path);
    // A negative code from pageCount skips the loop and gives an empty vector.
    for (int32_t number = 1; number <= count; ++number) {
        KernelLoadOptions options{};
        options.PageNumber = number;
        BitmapDescriptor bitmap{};
        ImageInfo info{};
        PageImage page;
        page.Result = kernelLoadPage(filter, path.c_str(), &options, &bitmap, &info);
        // A page that fails to load is still added, with its result and zero sizes, so index n - 1
        // stays page n.
        if (page.Result == SUCCESS) {
            page.Width = bitmap.Width;
            page.Height = bitmap.Height;
            page.BitsPerPixel = bitmap.BitsPerPixel;
            // Bytes that hold pixels, rounded up: 23 pixels of 24 bits take 69. Row padding is
            // left out so that it cannot make equal pages differ.
            const uint32_t used = uint32_t((bitmap.Width * bitmap.BitsPerPixel + 7) / 8);
            kernelAccessBitmap(&bitmap);
            for (int32_t y = 0; y < bitmap.Height; ++y) {
                const uint8_t* row = kernelBitmapRow(&bitmap, y);
                page.Pixels.insert(page.Pixels.end(), row, row + used);
            }
            kernelReleaseBitmap(&bitmap);
            kernelFreeImage(&bitmap);
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

TextComment::TextComment(std::string text) : Text(std::move(text)) {
    // The table points into Text, so this object must stay alive and in place while the table is
    // used.
    Table.Values[0] = Text.c_str();
    Table.Lengths[0] = uint32_t(Text.size() + 1);
}

int32_t writeMixedFile(const KernelFilter* filter, const std::string& path, uint32_t seed) {
    struct PageSpec {
        int32_t Format;
        int32_t BitsPerPixel;
        uint32_t Flags;
        int32_t Width, Height;
    };
    static const PageSpec specs[] = {
        {FORMAT_TIFF_LZW, 24, 0, 23, 11},
        {FORMAT_TIFF_PACKBITS, 8, FOPT_SAVE_GRAY, 17, 9},
        {FORMAT_TIFF_LZW, 1, 0, 40, 12},
        {FORMAT_TIFF, 24, 0, 6, 5},
    };
    TextComment comment("page of seed " + std::to_string(seed));
    bool first = true;
    for (const PageSpec& page : specs) {
        OwnedBitmap source;
        // The comment above took the seed before this increment, so it names the first page's
        // seed.
        if (!makeColourBitmap(source, page.Width, page.Height, seed++)) return ERROR_NO_MEMORY;
        KernelSaveOptions options{};
        options.Format = page.Format;
        options.BitsPerPixel = page.BitsPerPixel;
        options.OptionFlags = page.Flags;
        options.SaveFlags = first ? 0 : SAVE_APPEND;
        options.Comments = first ? &comment.Table : nullptr;
        const int32_t result = kernelSavePage(filter, path.c_str(), &source.Bitmap, &options);
        if (result != SUCCESS) return result;
        first = false;
    }
    return SUCCESS;
}

}  // namespace robust
