// The tiffkit commands of comments, tags, pages, stamps and EXIF saves, run
// as people run them: what they print, what they write, how they fail.
#include "metadata_fixture.h"

using metatest::Bytes;
using metatest::runTiffkit;

namespace {

// A 200 x 100 RGB picture as a PNG, written by tiffkit from a TIFF page.
std::string pngPicture(const testfiles::ScratchDir& dir) {
    tiffbuild::TiffFile file;
    Bytes pixels(200 * 100 * 3);
    // 200 x 100 pixels of three bytes, filled with a ramp that wraps at 256: byte 37 holds 259 %
    // 256 = 3.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    file.Pages.push_back(tiffbuild::imagePage(200, 100, {8, 8, 8}, 2, pixels));
    const std::string tif = tiffbuild::writeTemp(file);
    const std::string png = dir.path("picture.png");
    EXPECT_TRUE(runTiffkit({"convert", tif, png}).ok());
    return png;
}

// Saves the picture as EXIF with an automatic thumbnail, so the result has two pages: the 200 x
// 100 image and a stamp of 160 x 80. The extra options go at the end of the command. A failed run
// is recorded, but the path is returned all the same.
std::string exifFile(const testfiles::ScratchDir& dir, const std::vector<std::string>& extra) {
    const std::string out = dir.path("exif.tif");
    std::vector<std::string> args = {"convert", pngPicture(dir), out,   "--format",
                                     "exif",    "--thumbnail",   "auto"};
    args.insert(args.end(), extra.begin(), extra.end());
    peer::RunResult run = runTiffkit(args);
    EXPECT_TRUE(run.ok()) << run.Err;
    return out;
}

}  // namespace

TEST(TiffkitMetadata, ConvertSetsFieldsAndCommentsListsThem) {
    testfiles::ScratchDir dir("kit-comments");
    const std::string path = exifFile(
        dir, {"--set", "ExposureTime=1/125", "--set", "GPSLatitude=48/1,51/1,2460/100", "--set",
              "GPSLatitudeRef=N", "--set", "DateTimeOriginal=2026:12:22 10:00:00", "--set",
              "Artist=A. Person", "--set", "FNumber=2.8", "--set", "ISOSpeedRatings=100,200",
              "--set", "FileSource=3", "--set", "UserComment=said \"hi\""});
    peer::RunResult text = runTiffkit({"comments", path});
    ASSERT_TRUE(text.ok()) << text.Err;
    // Each line is searched for on its own, so their order is not tested. Rationals keep their
    // stored fraction and add the quotient: 2.8 is stored as 28/10, and 2460/100 is shown as 24.6.
    // ExifVersion and ColorSpace were not set above, so they come from the save itself.
    for (const char* line :
         {"Artist: A. Person\n", "ExposureTime: 1/125 (0.008)\n", "FNumber: 28/10 (2.8)\n",
          "GPSLatitude: 48/1 (48), 51/1 (51), 2460/100 (24.6)\n", "GPSLatitudeRef: N\n",
          "DateTimeOriginal: 2026:12:22 10:00:00\n", "ISOSpeedRatings: 100, 200\n",
          "FileSource: 03\n", "ExifVersion: 30 32 30 30\n", "ColorSpace: 1\n",
          "UserComment: said \"hi\"\n"})
        EXPECT_NE(text.Out.find(line), std::string::npos) << line << text.Out;
    peer::RunResult json = runTiffkit({"comments", path, "--json"});
    ASSERT_TRUE(json.ok());
    // In JSON a field of several values becomes a list of strings, and quotes inside a text are
    // escaped.
    EXPECT_NE(json.Out.find("\"GPSLatitude\": [\"48/1 (48)\", \"51/1 (51)\", \"2460/100 (24.6)\"]"),
              std::string::npos)
        << json.Out;
    EXPECT_NE(json.Out.find("\"UserComment\": \"said \\\"hi\\\"\""), std::string::npos);
    if (peer::usable({"pillow"})) {
        // Pillow counts frames from 0, so seek(1) goes to the second page, the thumbnail.
        peer::RunResult run = peer::runPython(
            "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\nim.seek(1)\n"
            "print(im.size)\n",
            {path});
        EXPECT_EQ(run.Out, "(160, 80)\n") << run.Err;
    }
}

TEST(TiffkitMetadata, ConvertRefusesValuesThatDoNotFit) {
    testfiles::ScratchDir dir("kit-refuse");
    const std::string png = pngPicture(dir);
    const std::string out = dir.path("out.tif");
    // The first four have a bad value or field name: a date without a time, two of the three
    // latitude parts, a word for a number, an unknown field. The last three are bad combinations:
    // an EXIF field or a thumbnail without the exif format, and appending with it.
    const std::vector<std::vector<std::string>> wrong = {
        {"--format", "exif", "--set", "DateTimeOriginal=2026:12:22"},
        {"--format", "exif", "--set", "GPSLatitude=48/1,51/1"},
        {"--format", "exif", "--set", "ExposureTime=fast"},
        {"--format", "exif", "--set", "NoSuchField=1"},
        {"--set", "ExposureTime=1/125"},
        {"--thumbnail", "auto"},
        {"--format", "exif", "--append"},
    };
    for (const auto& options : wrong) {
        std::vector<std::string> args = {"convert", png, out};
        args.insert(args.end(), options.begin(), options.end());
        peer::RunResult run = runTiffkit(args);
        // Status 2 marks a command that is refused as written. The output must not exist
        // afterwards, so the refusal has to come before the file is created.
        EXPECT_EQ(run.Status, 2) << options.back();
        EXPECT_FALSE(run.Err.empty());
        EXPECT_FALSE(testfiles::exists(out));
    }
}

TEST(TiffkitMetadata, TagShowsTypeCountAndValues) {
    testfiles::ScratchDir dir("kit-tag");
    const std::string path = exifFile(dir, {"--set", "Make=Maker"});
    peer::RunResult width = runTiffkit({"tag", path, "256"});
    ASSERT_TRUE(width.ok()) << width.Err;
    EXPECT_EQ(width.Out, "tag: 256\ntype: LONG (4)\ncount: 1\nvalues: 200\n");
    // The count of 6 is the five letters of "Maker" and the closing zero byte.
    EXPECT_EQ(runTiffkit({"tag", path, "Make"}).Out,
              "tag: 271\ntype: ASCII (2)\ncount: 6\nvalues: \"Maker\"\n");
    // Tag numbers may be given in hex, 0x102 being 258. Page 2 is the thumbnail, which has three
    // samples of its own.
    EXPECT_EQ(runTiffkit({"tag", path, "0x102", "--page", "2"}).Out,
              "tag: 258\ntype: SHORT (3)\ncount: 3\nvalues: 8, 8, 8\n");
    EXPECT_NE(runTiffkit({"tag", path, "282"}).Out.find("values: 72/1"), std::string::npos);
    // Number 700 is a valid question with no answer in this file, hence status 1. The name
    // "Nothing" below stands for no tag at all and is a usage error, status 2.
    peer::RunResult missing = runTiffkit({"tag", path, "700"});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_NE(missing.Err.find("no tag 700"), std::string::npos);
    EXPECT_EQ(runTiffkit({"tag", path, "Nothing"}).Status, 2);
}

TEST(TiffkitMetadata, DeletePageAndStamp) {
    testfiles::ScratchDir dir("kit-pages");
    const std::string path = exifFile(dir, {});
    const std::string stamp = dir.path("stamp.png");
    peer::RunResult made = runTiffkit({"stamp", path, stamp});
    ASSERT_TRUE(made.ok()) << made.Err;
    if (peer::usable({"pillow"})) {
        peer::Pixels pixels = peer::pillowDecode(stamp, peer::PillowWant::Rgb);
        EXPECT_EQ(pixels.Width, 160);
        EXPECT_EQ(pixels.Height, 80);
    }
    // Deleting takes the page out of the chain but does not shorten the file, so the length is
    // noted before and compared after.
    const size_t length = testfiles::readFile(path).size();
    // The last page is the thumbnail. Once it is gone the stamp command has to fail, which shows
    // that the deletion took effect.
    peer::RunResult deleted = runTiffkit({"delete-page", path, "last"});
    ASSERT_TRUE(deleted.ok()) << deleted.Err;
    EXPECT_EQ(testfiles::readFile(path).size(), length);
    peer::RunResult none = runTiffkit({"stamp", path, stamp});
    EXPECT_EQ(none.Status, 1);
    EXPECT_NE(none.Err.find("no stamp"), std::string::npos);
    // One page is left by now, and removing it is refused, so the file keeps at least one.
    peer::RunResult only = runTiffkit({"delete-page", path, "1"});
    EXPECT_EQ(only.Status, 1);
    EXPECT_NE(only.Err.find("only one page"), std::string::npos);
    // Page 3 is a proper number that the file does not have, so the status is 1, while "zero" is
    // not a number and gives 2.
    EXPECT_EQ(runTiffkit({"delete-page", path, "3"}).Status, 1);
    EXPECT_EQ(runTiffkit({"delete-page", path, "zero"}).Status, 2);
}

TEST(TiffkitMetadata, WrapChecksItsOptions) {
    testfiles::ScratchDir dir("kit-wrap");
    const std::string raw = dir.path("data.raw");
    ASSERT_TRUE(testfiles::writeFile(raw, Bytes(10, 0)));
    const std::string out = dir.path("out.tif");
    // An unsupported compression, Group 4 with 8 bits, a missing height, and 16 bits. Each is
    // wrong in the options alone, whatever the data file holds.
    const std::vector<std::vector<std::string>> wrong = {
        {"--compression", "jpeg", "--width", "8", "--height", "8", "--bits", "1"},
        {"--compression", "g4", "--width", "8", "--height", "8", "--bits", "8"},
        {"--compression", "lzw", "--width", "8", "--bits", "24"},
        {"--compression", "lzw", "--width", "8", "--height", "8", "--bits", "16"},
    };
    for (const auto& options : wrong) {
        std::vector<std::string> args = {"wrap", raw, out};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_EQ(runTiffkit(args).Status, 2);
        EXPECT_FALSE(testfiles::exists(out));
    }
    const std::string palette = dir.path("two.txt");
    // The palette file is a single line, #000000. One-bit data needs two colours, and since that
    // only shows when the file is read, the status is 1 and not 2.
    ASSERT_TRUE(testfiles::writeFile(palette, Bytes({'#', '0', '0', '0', '0', '0', '0', '\n'})));
    peer::RunResult short_ =
        runTiffkit({"wrap", raw, out, "--compression", "packbits", "--width", "8", "--height", "1",
                    "--bits", "1", "--palette", palette});
    EXPECT_EQ(short_.Status, 1) << "one colour for two entries";
    // Four-bit data without a palette is accepted here, although fltStartSaveData refuses 4 bits
    // without one, so tiffkit has to supply the colours itself.
    peer::RunResult ok = runTiffkit(
        {"wrap", raw, out, "--compression", "lzw", "--width", "8", "--height", "1", "--bits", "4"});
    ASSERT_TRUE(ok.ok()) << ok.Err;
    tiffread::TiffFile file;
    ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(out), &file));
    // The strip is the input file's 10 bytes as they were, with nothing compressed again.
    EXPECT_EQ(file.value(file.Pages[0], 279), 10u);
    EXPECT_EQ(file.value(file.Pages[0], 262), 3u) << "a grey palette by default";
}
