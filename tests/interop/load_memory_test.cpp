// What a load of a large RGB page allocates beyond the caller's bitmap: the
// kernel's high-water mark of live bytes during kernelLoadPage, for pages that
// ImageMagick writes as strips and as tiles.
#include "../support/temp_files.h"
#include "interop_common.h"
#include "tiffilter/kernel_test.h"

namespace {

constexpr int32_t WIDTH = 4000, HEIGHT = 3000;
constexpr int64_t MIB = 1 << 20;

TEST(LoadMemory, LargePagesAllocateLittleBeyondTheBitmap) {
    INTEROP_REQUIRE(false, "convert");
    const std::string ppm = testfiles::uniquePath("memory", ".ppm");
    ASSERT_TRUE(interop::writeNetpbm(ppm, WIDTH, HEIGHT, 3, 8));
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        int64_t Bound;  // bytes beyond the bitmap
    };
    // A tiled page goes to the bitmap a tile at a time, never as a whole row
    // of tiles (256 rows of the bitmap, 3 MB here).
    const Case cases[] = {
        {"lzw strips", {"-compress", "lzw", "-define", "tiff:rows-per-strip=8"}, 2 * MIB},
        {"none 1 strip", {"-compress", "none", "-define", "tiff:rows-per-strip=3000"}, 2 * MIB},
        {"lzw tiles", {"-compress", "lzw", "-define", "tiff:tile-geometry=256x256"}, 2 * MIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string tif = testfiles::uniquePath("memory", ".tif");
        std::vector<std::string> args = {ppm};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        args.push_back(tif);
        ASSERT_TRUE(interop::make("convert", args));
        interop::Loaded page;
        const int64_t before = kernelTestLiveBytes();
        kernelTestRestartPeakBytes();
        interop::loadPage(page, tif);
        ASSERT_EQ(page.Result, SUCCESS);
        const int64_t bitmap = int64_t(page.Bitmap.BytesPerLine) * page.Bitmap.Height;
        EXPECT_LE(kernelTestPeakBytes() - before - bitmap, c.Bound);
    }
}

}  // namespace
