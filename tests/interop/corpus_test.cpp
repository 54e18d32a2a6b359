// The real-world files of ../shared/corpus/pillow: pages stored uncompressed,
// LZW or PackBits load equal to Pillow's decode; every file, broken ones included,
// ends with a result code and leaves no kernel block or file handle behind.
#include "../support/corpus.h"

#include <algorithm>
#include <map>
#include <set>

#include "interop_common.h"

namespace {

bool readsFormat(int32_t format) {
    switch (format) {
        case FORMAT_TIFF:
        case FORMAT_TIFF_LZW:
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_PACKBITS:
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_YCC:
        case FORMAT_TIFF_LZW_YCC:
        case FORMAT_TIFF_PACKBITS_YCC:
        case FORMAT_EXIF:
        case FORMAT_EXIF_YCC:
            return true;
        default:
            return false;
    }
}

class Corpus : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!interop::filter()) GTEST_FAIL() << "libtiffilter.so cannot be opened";
        files = corpus::files();
        CORPUS_REQUIRE(files);
    }
    std::vector<std::string> files;
};

TEST_F(Corpus, EveryFileEndsWithAResultCode) {
    interop::warmUp(files.front());
    for (const std::string& path : files) interop::replayFile(path);
}

// Files whose pixels Pillow does not decode as TIFF 6.0 says, or decodes in a
// form the comparison cannot use; the reason is given for each.
const std::map<std::string, std::string>& peerDiffers() {
    static const std::map<std::string, std::string> known = {
        // Four BitsPerSample values for three samples: 25 bits per pixel, which
        // the host refuses (ERROR_BITS_PER_PIXEL) where Pillow takes three samples.
        {"tiff_wrong_bits_per_sample_2.tiff", "malformed BitsPerSample"},
    };
    return known;
}

TEST_F(Corpus, ReadablePagesLoadLikePillow) {
    PEER_REQUIRE("pillow", "tiffinfo");
    struct Entry {
        std::string Path;
        peer::TiffInfoPage Page;
        interop::Form Form;
    };
    std::vector<Entry> entries;
    std::vector<peer::PillowJob> jobs;
    for (const std::string& path : files) {
        ImageInfo info{};
        if (kernelDescribePage(interop::filter(), path.c_str(), 1, 0, &info) != SUCCESS) continue;
        if (!readsFormat(info.Format)) continue;
        std::string name = path.substr(path.rfind('/') + 1);
        if (peerDiffers().count(name)) continue;
        std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(path);
        if (pages.empty()) continue;  // libtiff refuses it: no trustworthy reference
        const peer::TiffInfoPage& page = pages.front();
        if (page.SampleFormat == 3) continue;  // floating point: Pillow's own mode
        // One sample of more than 16 bits has no bitmap of its own kind.
        if (page.SamplesPerPixel == 1 && page.BitsPerSample > 16) continue;
        interop::Form form = info.BitsPerPixel == 12 || info.BitsPerPixel == 16
                                 ? interop::Form::Values
                             : info.BitsPerPixel == 32 ? interop::Form::Rgba
                                                       : interop::Form::Rgb;
        peer::PillowWant want = form == interop::Form::Values ? peer::PillowWant::Values
                                : form == interop::Form::Rgba ? peer::PillowWant::Rgba
                                                              : peer::PillowWant::Rgb;
        // CIELab pages are checked against the formulas with files the tests make.
        if (page.Photometric == 8) continue;
        // Ink values are compared as stored: Pillow's CMYK conversion is not the
        // filter's.
        if (page.Photometric == 5) want = peer::PillowWant::Values;
        entries.push_back({path, page, form});
        jobs.push_back({path, 1, want, true});
    }
    std::vector<peer::Pixels> theirs = peer::pillowDecode(jobs);
    int32_t compared = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(e.Path);
        if (!theirs[i].Ok) continue;  // Pillow cannot read it
        interop::Loaded ours;
        interop::loadPage(ours, e.Path);
        EXPECT_EQ(ours.Result, SUCCESS);
        if (ours.Result != SUCCESS) continue;
        peer::Pixels mine = interop::bitmapPixels(ours.Bitmap, e.Form);
        peer::Pixels expected = theirs[i];
        int32_t tolerance = 0;
        if (e.Page.SampleFormat == 2)
            for (int32_t& v : expected.Values) v = std::max(v, 0);
        if (e.Page.Photometric == 5 && expected.Channels >= 4 + (e.Form == interop::Form::Rgba))
            expected = interop::inksToRgb(expected, e.Form == interop::Form::Rgba);
        if (e.Page.Photometric == 6) tolerance = 3;
        // Both sides as displayed: turned pages through the bitmap's view code.
        mine = interop::applyView(mine, ours.Bitmap.ViewTransform);
        EXPECT_EQ(interop::compare(mine, expected, tolerance), "");
        ++compared;
    }
    RecordProperty("compared", compared);
    EXPECT_GT(compared, 0);
}

}  // namespace
