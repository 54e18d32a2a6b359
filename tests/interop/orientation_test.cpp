// All eight Orientation values, set with tiffset on a 37 x 23 page: the page as
// displayed (the loaded bitmap read through its view code) must equal Pillow's
// decode turned as the tag says, in transform mode and in keep-view mode; a clip
// rectangle given in displayed coordinates must deliver exactly what it covers.
#include "interop_common.h"

namespace {

struct Source {
    const char* Name;
    std::vector<std::string> Options;  // ImageMagick options after the input
    const char* Input;                 // rgb.ppm or grey.pgm
    // Written by Pillow as a bilevel page in this compression instead.
    const char* PillowCompression = nullptr;
};

const Source SOURCES[] = {
    {"rgb", {"-compress", "none"}, "rgb.ppm"},
    {"bilevel", {"-depth", "1", "-compress", "none"}, "grey.pgm"},
    {"rgb_lzw", {"-compress", "lzw"}, "rgb.ppm"},
    // Fax pages: Group 3 and 4 rows arrive as run-length rows, modified
    // Huffman rows as bit rows.
    {"group3", {"-depth", "1", "-compress", "Fax"}, "grey.pgm"},
    {"group4", {"-depth", "1", "-compress", "Group4"}, "grey.pgm"},
    {"modified_huffman", {}, "grey.pgm", "tiff_ccitt"},
};

// Stored row of the displayed pixel (x, y) of a page displayed w x h (TIFF 6.0).
int32_t storedRow(int32_t orientation, int32_t x, int32_t y, int32_t w, int32_t h) {
    switch (orientation) {
        case 3:
        case 4:
            return h - 1 - y;
        case 5:
        case 8:
            return x;
        case 6:
        case 7:
            return w - 1 - x;
        default:
            return y;
    }
}

class Orientation : public ::testing::TestWithParam<std::tuple<int, bool>> {
  protected:
    void SetUp() override {
        INTEROP_REQUIRE(true, "convert", "tiffset");
        interop::writeNetpbm(dir.path("rgb.ppm"), 37, 23, 3, 8);
        interop::writeNetpbm(dir.path("grey.pgm"), 37, 23, 1, 8);
    }

    // Makes the source's page once per Orientation value; returns the eight paths.
    std::vector<std::string> makePages(const Source& source) {
        std::vector<std::string> paths;
        std::string base = dir.path(std::string(source.Name) + ".tif");
        if (source.PillowCompression) {
            const peer::RunResult ran = peer::runPython(
                "import sys\nfrom PIL import Image\n"
                "Image.open(sys.argv[1]).convert('1').save(sys.argv[2], compression=sys.argv[3])\n",
                {dir.path(source.Input), base, source.PillowCompression});
            if (!ran.ok()) return {};
        } else {
            std::vector<std::string> args = {dir.path(source.Input)};
            args.insert(args.end(), source.Options.begin(), source.Options.end());
            args.push_back(base);
            if (!interop::make("convert", args)) return {};
        }
        std::vector<uint8_t> bytes = peer::readFile(base);
        for (int o = 1; o <= 8; ++o) {
            std::string path =
                dir.path(std::string(source.Name) + "_o" + std::to_string(o) + ".tif");
            peer::writeFile(path, bytes);
            if (!interop::make("tiffset", {"-s", "274", std::to_string(o), path})) return {};
            paths.push_back(path);
        }
        return paths;
    }

    peer::TempDir dir;
};

TEST_P(Orientation, DisplayedPageMatchesThePeer) {
    const Source& source = SOURCES[std::get<0>(GetParam())];
    const bool keepView = std::get<1>(GetParam());
    std::vector<std::string> paths = makePages(source);
    ASSERT_EQ(paths.size(), 8u);
    std::vector<peer::PillowJob> jobs;
    for (const std::string& p : paths) jobs.push_back({p, 1, peer::PillowWant::Rgb, true});
    std::vector<peer::Pixels> theirs = peer::pillowDecode(jobs);
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("Orientation " + std::to_string(o));
        interop::Loaded ours;
        interop::loadPage(ours, paths[size_t(o) - 1], keepView ? FOPT_KEEP_VIEW : 0);
        ASSERT_EQ(ours.Result, SUCCESS);
        const BitmapDescriptor& b = ours.Bitmap;
        // Keep-view mode keeps the stored sides of quarter-turned pages and says
        // so with view code 4 or 8; transform mode turns them.
        const bool transposed = o >= 5;
        const bool storedShape = !transposed || keepView;
        EXPECT_EQ(b.Width, storedShape ? 37 : 23);
        EXPECT_EQ(b.Height, storedShape ? 23 : 37);
        int32_t view = (o == 3 || o == 4) ? 2 : 0;
        if (keepView && transposed) view = (o == 5 || o == 6) ? 4 : 8;
        EXPECT_EQ(b.ViewTransform, view);
        peer::Pixels shown =
            interop::applyView(interop::bitmapPixels(b, interop::Form::Rgb), b.ViewTransform);
        EXPECT_EQ(interop::compare(shown, theirs[size_t(o) - 1]), "");
        EXPECT_EQ(ours.Info.Flags & INFO_REORIENT, (o == 1 || o == 4) ? 0u : INFO_REORIENT);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Orientation,
                         ::testing::Combine(::testing::Range(0, int(std::size(SOURCES))),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(SOURCES[std::get<0>(info.param)].Name) +
                                    (std::get<1>(info.param) ? "_keep_view" : "_transform");
                         });

// A rectangle of the displayed page: inside it the pixels are the peer's; in
// keep-view mode rows go straight into the caller's zero-filled bitmap, so the
// stored rows the rectangle does not touch must stay untouched.
class OrientationClip : public Orientation {};

TEST_P(OrientationClip, RectangleCoversWhatWasAskedFor) {
    const bool keepView = std::get<1>(GetParam());
    std::vector<std::string> paths = makePages(SOURCES[std::get<0>(GetParam())]);
    ASSERT_EQ(paths.size(), 8u);
    std::vector<peer::PillowJob> jobs;
    for (const std::string& p : paths) jobs.push_back({p, 1, peer::PillowWant::Rgb, true});
    std::vector<peer::Pixels> theirs = peer::pillowDecode(jobs);
    const int32_t left = 5, top = 3, width = 13, height = 7;  // inside 37 x 23 and 23 x 37
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE("Orientation " + std::to_string(o));
        KernelLoadOptions clip{};
        clip.ClipEnabled = 1;
        clip.ClipLeft = left;
        clip.ClipTop = top;
        clip.ClipWidth = width;
        clip.ClipHeight = height;
        interop::Loaded ours;
        interop::loadPage(ours, paths[size_t(o) - 1], keepView ? FOPT_KEEP_VIEW : 0, 1, &clip);
        ASSERT_EQ(ours.Result, SUCCESS);
        peer::Pixels shown = interop::applyView(
            interop::bitmapPixels(ours.Bitmap, interop::Form::Rgb), ours.Bitmap.ViewTransform);
        const peer::Pixels& peerPage = theirs[size_t(o) - 1];
        ASSERT_TRUE(shown.Ok && peerPage.Ok) << shown.Error << peerPage.Error;
        ASSERT_EQ(shown.Width, peerPage.Width);
        ASSERT_EQ(shown.Height, peerPage.Height);
        const int32_t w = shown.Width, h = shown.Height;
        int32_t firstRow = INT32_MAX, lastRow = -1;
        for (int32_t y = top; y < top + height; ++y) {
            for (int32_t x = left; x < left + width; ++x) {
                int32_t r = storedRow(o, x, y, w, h);
                firstRow = std::min(firstRow, r);
                lastRow = std::max(lastRow, r);
            }
        }
        size_t wrongInside = 0, deliveredOutside = 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                const bool inside = x >= left && x < left + width && y >= top && y < top + height;
                const int32_t r = storedRow(o, x, y, w, h);
                for (int32_t c = 0; c < 3; ++c) {
                    if (inside && shown.at(x, y, c) != peerPage.at(x, y, c)) ++wrongInside;
                    if (keepView && (r < firstRow || r > lastRow) && shown.at(x, y, c) != 0)
                        ++deliveredOutside;
                }
            }
        }
        EXPECT_EQ(wrongInside, 0u) << "samples of the rectangle that differ from the peer";
        EXPECT_EQ(deliveredOutside, 0u) << "samples of stored rows outside the rectangle's rows "
                                        << firstRow << ".." << lastRow << " that were delivered";
    }
}

// The two uncompressed sources: the rectangle is honoured for those only.
INSTANTIATE_TEST_SUITE_P(Modes, OrientationClip,
                         ::testing::Combine(::testing::Values(0, 1), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(SOURCES[std::get<0>(info.param)].Name) +
                                    (std::get<1>(info.param) ? "_keep_view" : "_transform");
                         });

}  // namespace
