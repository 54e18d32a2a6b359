// EXIF saves: the layout of the EXIF and GPS sub-directories, every field
// read back through fltComment, the thumbnail page, and what exiftool,
// Pillow and tiffinfo make of the files (and fltComment of exiftool's).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "../support/fault_sweep.h"
#include "filter/metadata/comment_fields.h"
#include "metadata_fixture.h"

using metatest::Bytes;
using metatest::Comments;
using metatest::Picture24;

namespace {

// A saved file after parsing, with the two sub-directories of its first page. HasGps is kept
// separately because a missing pointer and a directory without entries both leave Gps with no
// entries.
struct Saved {
    tiffread::TiffFile File;
    tiffread::Page Exif;
    tiffread::Page Gps;
    bool HasGps = false;
};

// Saves a 5 x 3 picture with the given comments and parses the result with the test reader. The
// function returns a value, so its checks are not fatal and the caller must still look at what
// came back.
Saved saveAndRead(const std::string& path, Comments& comments) {
    Picture24 image(5, 3);
    EXPECT_EQ(metatest::saveExif(path, &image.Bitmap, comments.table()), SUCCESS);
    Saved saved;
    EXPECT_TRUE(tiffread::parseTiff(testfiles::readFile(path), &saved.File));
    // Without a page there is nothing to index below; the caller gets empty directories.
    if (saved.File.Pages.empty()) return saved;
    const tiffread::Page& page = saved.File.Pages[0];
    // 34665 is the EXIF pointer tag and 34853 the GPS one; both are looked up in the main
    // directory.
    saved.Exif = metatest::subDirectory(saved.File, page, 34665);
    saved.HasGps = page.find(34853) != nullptr;
    saved.Gps = metatest::subDirectory(saved.File, page, 34853);
    return saved;
}

// Tags in the order they stand in the file, not sorted, so comparing with a list checks the order
// of the entries as well.
std::vector<uint16_t> tags(const tiffread::Page& page) {
    std::vector<uint16_t> out;
    for (const tiffread::Entry& e : page.Entries) out.push_back(e.Tag);
    return out;
}

// Gives null when the tag is absent. The pointer leads into the page's own entries, so the page
// must outlive it.
const tiffread::Entry* find(const tiffread::Page& page, uint16_t tag) {
    for (const tiffread::Entry& e : page.Entries)
        if (e.Tag == tag) return &e;
    return nullptr;
}

// Copies raw file bytes without a range check: at + size must lie within the file.
Bytes bytesAt(const tiffread::TiffFile& file, uint32_t at, uint32_t size) {
    return Bytes(file.Data.begin() + at, file.Data.begin() + at + size);
}

// A value of the row's size, different for every comment type.
Bytes sampleValue(const CommentField& row) {
    // A row with Bytes of 0 sets no size of its own; six bytes are used for it, more than the four
    // an entry can hold itself.
    const uint32_t size = row.Bytes ? row.Bytes : 6;
    Bytes value(size);
    // Letters run on from a start that depends on the type and wrap after Z: type 34 starts at 34
    // % 26 = 8, the letter I, followed by J, K and so on.
    for (uint32_t i = 0; i < size; ++i) value[i] = uint8_t('A' + (row.CommentType + i) % 26);
    // TIFF text ends with a zero that counts towards its length, so the last letter gives way to
    // it and the size stays as the row wants.
    if (row.FieldType == comment_types::ASCII) value[size - 1] = 0;
    return value;
}

}  // namespace

TEST(ExifDirectory, WithoutCommentsThreeFixedEntriesAndNoGps) {
    Comments none;
    const std::string path = testfiles::uniquePath("plain-exif");
    Saved saved = saveAndRead(path, none);
    ASSERT_EQ(saved.File.Pages.size(), 1u);
    const tiffread::Page& page = saved.File.Pages[0];
    EXPECT_EQ(page.find(254), nullptr) << "no NewSubfileType in an EXIF page";
    EXPECT_FALSE(saved.HasGps);
    // These three are written without being asked for: ExifVersion, FlashpixVersion and
    // ColorSpace.
    EXPECT_EQ(tags(saved.Exif), (std::vector<uint16_t>{36864, 40960, 40961}));
    // An entry is 12 bytes with its value field at byte 8. The four version characters fit there,
    // so they are read from the entry itself and not through an offset.
    EXPECT_EQ(bytesAt(saved.File, find(saved.Exif, 36864)->Position + 8, 4),
              Bytes({'0', '2', '0', '0'}));
    EXPECT_EQ(bytesAt(saved.File, find(saved.Exif, 40960)->Position + 8, 4),
              Bytes({'0', '1', '0', '0'}));
    // ColorSpace 1 means sRGB.
    EXPECT_EQ(find(saved.Exif, 40961)->Value, 1u);
    EXPECT_EQ(saved.Exif.NextLink, 0u);
    // No values area: the strip (or whatever follows) starts right after the link.
    const uint32_t after = saved.Exif.Offset + 2 + 12 * 3 + 4;
    ASSERT_NE(page.find(273), nullptr);
    EXPECT_EQ(page.find(273)->Value, after) << "the strip offsets array";
}

// A comment whose size does not suit its field is left out while the save still succeeds. The
// values are set in mixed order so that ascending tags in the file must come from the save.
TEST(ExifDirectory, QualifyingSizesPaddingAndOrder) {
    Comments comments;
    comments.set(22, Bytes(19, '1'));                // 19 bytes: ignored
    comments.text(23, "2026:12:22 10:00:00");        // 20 bytes: at an offset
    comments.set(37, Bytes({'a', 'b', 'c'}));        // 3 bytes: in the entry
    comments.set(36, Bytes({1, 2, 3, 4, 5, 6, 7}));  // 7 bytes and a pad byte
    comments.rationals(167, {3000, 1});              // adds FocalPlaneResolutionUnit
    comments.rationals(43, {48, 1, 51, 1});          // 16 bytes: ignored
    comments.text(42, "N");
    comments.rationals(34, {1, 125});
    comments.shorts(160, {2});
    const std::string path = testfiles::uniquePath("exif-layout");
    Saved saved = saveAndRead(path, comments);
    // 36867, the tag of comment 22, is missing because its value was one byte short. 41488 is
    // present although no comment set it.
    EXPECT_EQ(tags(saved.Exif), (std::vector<uint16_t>{33434, 34850, 36864, 36868, 37500, 37510,
                                                       40960, 40961, 41486, 41488}));
    // Three bytes fit in the four-byte value field; the unused fourth must be zero.
    EXPECT_EQ(bytesAt(saved.File, find(saved.Exif, 37510)->Position + 8, 4),
              Bytes({'a', 'b', 'c', 0}));
    const tiffread::Entry* maker = find(saved.Exif, 37500);
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->Count, 7u);
    // Values outside the entry start at even offsets. Seven bytes are followed by one zero, so the
    // next value begins at +8 and not at +7.
    EXPECT_EQ(maker->Value % 2, 0u);
    EXPECT_EQ(saved.File.Data[maker->Value + 7], 0) << "pad byte";
    EXPECT_EQ(find(saved.Exif, 41486)->Value, maker->Value + 8) << "the next value starts even";
    // Resolution unit 2 is inches, the unit that goes with the bare resolution value given above.
    EXPECT_EQ(find(saved.Exif, 41488)->Value, 2u);
    ASSERT_TRUE(saved.HasGps);
    // Only the latitude reference is left: the latitude itself needs three rationals, 24 bytes,
    // and was given two.
    EXPECT_EQ(tags(saved.Gps), (std::vector<uint16_t>{1}));
    // Main directory in ascending order, the pointers after Copyright's place.
    std::vector<uint16_t> mainTags = tags(saved.File.Pages[0]);
    EXPECT_TRUE(std::is_sorted(mainTags.begin(), mainTags.end()));
    // Nothing in this save has a higher tag than the GPS pointer, so it closes the main directory.
    EXPECT_EQ(mainTags.back(), 34853);
}

TEST(ExifDirectory, UserTagsSortAmongThePointers) {
    Comments comments;
    comments.text(42, "S");
    uint16_t value = 7;
    // User tags form a linked list through the last member, so the later node has to exist before
    // the earlier one can point to it. Each is one SHORT (type 3, count 1), and both borrow
    // `value`.
    UserTag late{40000, 3, 1, &value, nullptr};
    UserTag early{700, 3, 1, &value, &late};
    Picture24 image(4, 2);
    const std::string path = testfiles::uniquePath("exif-user");
    ASSERT_EQ(
        metatest::saveExif(path, &image.Bitmap, comments.table(), nullptr, FORMAT_EXIF, 0, &early),
        SUCCESS);
    tiffread::TiffFile file;
    ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(path), &file));
    std::vector<uint16_t> mainTags = tags(file.Pages[0]);
    EXPECT_TRUE(std::is_sorted(mainTags.begin(), mainTags.end()));
    // 40000 must come behind both pointers. A save that appended the pointers after the user tags
    // would fail here, and 700 is covered by the sort check above.
    EXPECT_EQ(std::vector<uint16_t>(mainTags.end() - 3, mainTags.end()),
              (std::vector<uint16_t>{34665, 34853, 40000}));
}

TEST(ExifDirectory, EveryFieldReadsBackThroughTheCommentReader) {
    Comments comments;
    // Listing the two arrays together turns them into plain pointers and loses their lengths,
    // which is why the row count is chosen by comparing addresses.
    for (const CommentField* table : {ExifFieldTable, GpsFieldTable}) {
        const size_t rows =
            table == ExifFieldTable ? std::size(ExifFieldTable) : std::size(GpsFieldTable);
        for (size_t r = 0; r < rows; ++r) comments.set(table[r].CommentType, sampleValue(table[r]));
    }
    // One text field from below type 21, so that the loop below also reads back a value that was
    // not taken from the two tables in bulk.
    comments.text(5, "Maker");
    const std::string path = testfiles::uniquePath("exif-all");
    Picture24 image(6, 4);
    ASSERT_EQ(metatest::saveExif(path, &image.Bitmap, comments.table()), SUCCESS);
    for (uint32_t type = 0; type < COMMENT_TYPES; ++type) {
        const CommentField* row = commentField(type);
        // Skips types without a row, and those below 21 apart from 5, the one set by hand.
        if (!row || (type < 21 && type != 5)) continue;
        SCOPED_TRACE(row->Name);
        auto answer = metatest::readComment(path, type, 64, 1, FORMAT_EXIF);
        Bytes expected = comments.Values.count(type) ? comments.Values[type] : Bytes{};
        // The save writes its own values for these three fields, whatever the sample comments
        // held. The last is the SHORT 1 as two bytes, low byte first.
        if (type == 21) expected = {'0', '2', '0', '0'};
        if (type == 158) expected = {'0', '1', '0', '0'};
        if (type == 159) expected = {1, 0};
        // The answer is the exact byte count, including the closing zero of text fields.
        EXPECT_EQ(answer.Result, int32_t(expected.size()));
        EXPECT_EQ(answer.Data, expected);
    }
}

TEST(ExifSave, ThumbnailIsTheSecondPage) {
    // One pass with plain colour and one with the YCC flag, which is paired here with the YCC
    // format so that both pages change together.
    for (uint32_t flags : {0u, FOPT_THUMB_YCC}) {
        Comments comments;
        comments.text(0, "Artist");
        Picture24 image(40, 30);
        Picture24 thumbnail(8, 6, 5);
        const std::string path = testfiles::uniquePath("exif-thumb");
        ASSERT_EQ(metatest::saveExif(path, &image.Bitmap, comments.table(), &thumbnail.Bitmap,
                                     flags ? FORMAT_EXIF_YCC : FORMAT_EXIF, flags),
                  SUCCESS);
        tiffread::TiffFile file;
        ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(path), &file));
        ASSERT_EQ(file.Pages.size(), 2u);
        // The pictures are 40 and 8 pixels wide, so the width alone proves that the second page is
        // the thumbnail.
        EXPECT_EQ(file.value(file.Pages[1], 256), 8u);
        // Photometric 6 is YCbCr and 2 is RGB.
        EXPECT_EQ(file.value(file.Pages[1], 262), flags ? 6u : 2u);
        EXPECT_EQ(file.Pages[1].find(34665), nullptr) << "the thumbnail has no EXIF directory";
        EXPECT_EQ(file.value(file.Pages[0], 262), flags ? 6u : 2u);
        if (peer::usable({"tiffinfo"})) {
            peer::RunResult info = peer::runTool("tiffinfo", {path});
            EXPECT_NE(info.Out.find("EXIF directory"), std::string::npos) << info.Out;
            EXPECT_NE(info.Out.find("TIFF directory 1"), std::string::npos) << info.Out;
        }
    }
    Picture24 image(4, 4);
    // A 32-bit picture cannot be saved in the YCC format. The request is filled by hand because
    // saveExif fixes the depth at 24.
    BitmapDescriptor deep{};
    ASSERT_EQ(kernelNewImage(&deep, 4, 4, 32), SUCCESS);
    const std::string never = testfiles::path("never.tif");
    SaveRequest request{};
    request.FileName = never.c_str();
    request.Bitmap = &deep;
    request.BitsPerPixel = 32;
    request.Format = FORMAT_EXIF_YCC;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    Comments none;
    request.Comments = none.table();
    EXPECT_EQ(fltSave(&request), ERROR_BITS_PER_PIXEL);
    // The refusal has to come before the output is created, so no empty file may appear.
    EXPECT_FALSE(testfiles::exists(never));
    // This bitmap is a bare descriptor with no owner to release it, unlike the Picture24 objects.
    kernelFreeImage(&deep);
}

TEST(ExifSaveFaults, EveryAllocationWriteAndSeekFailingInTurn) {
    Comments comments;
    // Values of the sizes their fields want: 19 characters and a zero make 20 bytes, and three
    // rationals make 24. They are therefore written, and their storage takes part in the sweeps.
    comments.text(22, "2026:12:22 10:00:00").rationals(43, {1, 1, 2, 1, 3, 1}).text(42, "N");
    Picture24 image(6, 5);
    Picture24 thumbnail(3, 2);
    const std::string path = testfiles::uniquePath("exif-faults");
    // Thumbnail, EXIF and GPS data are all present, so the sweeps pass through the writing of each
    // of them.
    auto operation = [&] {
        return metatest::saveExif(path, &image.Bitmap, comments.table(), &thumbnail.Bitmap);
    };
    faults::failEachInTurn(KERNEL_FAULT_ALLOC, operation, {ERROR_NO_MEMORY});
    faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, {ERROR_FILE_WRITE});
    faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, {ERROR_FILE_WRITE}, {1});
    // A failed seek may also be reported as a format error, hence two allowed results.
    faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, {ERROR_FILE_SEEK, ERROR_FILE_FORMAT});
}

// An EXIF save over an existing file replaces it whole or not at all: under
// every failing operation the old bytes stay as they were and no other file
// is left beside it; a save that succeeds leaves exactly the two new pages.
TEST(ExifSaveFaults, AFailedSaveLeavesTheOldFile) {
    Comments comments;
    comments.text(22, "2026:12:22 10:00:00").text(42, "N");
    Picture24 image(6, 5);
    Picture24 thumbnail(3, 2);
    Picture24 old(4, 4, 9);
    // A directory of its own, so that counting its entries shows whether a save left anything
    // beside the photo.
    testfiles::ScratchDir dir("exif-replace");
    const std::string path = dir.path("photo.tif");
    ASSERT_EQ(metatest::saveExif(path, &old.Bitmap, comments.table()), SUCCESS);
    const Bytes before = testfiles::readFile(path);
    auto operation = [&] {
        // Puts the old file back before every run; a run that succeeded has replaced it.
        EXPECT_TRUE(testfiles::writeFile(path, before));
        return metatest::saveExif(path, &image.Bitmap, comments.table(), &thumbnail.Bitmap);
    };
    auto check = [&](int32_t nth, int32_t result) {
        SCOPED_TRACE(testing::Message() << "operation " << nth << ", result " << result);
        // Counted before the result is looked at, so it holds for failed and successful saves
        // alike: the photo and nothing else.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Dir),
                                std::filesystem::directory_iterator()),
                  1);
        // A failure must give a known result code and leave every old byte in place. Success is
        // accepted too, but then the file has to be complete.
        if (result != SUCCESS) {
            EXPECT_TRUE(faults::isResultCode(result));
            EXPECT_EQ(testfiles::readFile(path), before);
            return;
        }
        tiffread::TiffFile file;
        ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(path), &file));
        ASSERT_EQ(file.Pages.size(), 2u);
        // 6 and 3 are the widths of the new picture and its thumbnail; the old picture was 4 wide,
        // so old content cannot pass for new.
        EXPECT_EQ(file.value(file.Pages[0], 256), 6u);
        EXPECT_EQ(file.value(file.Pages[1], 256), 3u);
    };
    const faults::How mayNotOccur{0, true};
    // All five kinds go through the same check, as the promise about the old file does not depend
    // on which operation failed.
    for (int32_t kind : {KERNEL_FAULT_ALLOC, KERNEL_FAULT_WRITE, KERNEL_FAULT_SEEK,
                         KERNEL_FAULT_READ, KERNEL_FAULT_OPEN})
        faults::failEachInTurn(kind, operation, check, mayNotOccur);
    faults::failEachInTurn(KERNEL_FAULT_WRITE, operation, check, {1});
}

// The replaced file keeps its permission bits, and a name that is a symbolic
// link stays one: the file it leads to gets the new pages.
TEST(ExifSave, ReplacingKeepsTheModeAndTheLink) {
    namespace fs = std::filesystem;
    Comments comments;
    Picture24 image(6, 5);
    testfiles::ScratchDir dir("exif-link");
    const std::string real = dir.path("real.tif");
    const std::string link = dir.path("link.tif");
    // The old content is not a TIFF at all, which does not matter, since a save replaces the file
    // and does not add to it.
    ASSERT_TRUE(testfiles::writeFile(real, Bytes(100, 7)));
    // Mode 0640 differs from the 0644 a new file usually gets under a umask of 022, so a
    // replacement that forgot to copy the mode would normally show.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The target is relative and is resolved from the directory of the link, not from the working
    // directory.
    fs::create_symlink("real.tif", link);
    ASSERT_EQ(metatest::saveExif(link, &image.Bitmap, comments.table()), SUCCESS);
    // is_symlink looks at the name itself, while status below would follow a link. Renaming a new
    // file over the link would turn it into a regular file and fail here.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    tiffread::TiffFile file;
    ASSERT_TRUE(tiffread::parseTiff(testfiles::readFile(real), &file));
    EXPECT_EQ(file.Pages.size(), 1u);

    // A file of two names, or one reached through a descriptor's /proc name,
    // is rewritten in place: every name shows the new pages.
    const std::string second = dir.path("second.tif");
    // The bytes of the 6 x 5 save, kept to show first that the second save changed the file and
    // later that the third one reproduced it.
    const Bytes imageFile = testfiles::readFile(real);
    fs::create_hard_link(real, second);
    Picture24 other(3, 3, 5);
    ASSERT_EQ(metatest::saveExif(second, &other.Bitmap, comments.table()), SUCCESS);
    // Renaming a new file over one of the names would leave the other with the old pages. Equal
    // contents, together with the change checked next, show that both names still lead to the new
    // data.
    EXPECT_EQ(testfiles::readFile(real), testfiles::readFile(second));
    EXPECT_NE(testfiles::readFile(real), imageFile);
    const std::string third = dir.path("third.tif");
    ASSERT_TRUE(testfiles::writeFile(third, Bytes(100, 7)));
    const int fd = ::open(third.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // On Linux this name leads to the file open as fd, so the descriptor must stay open until the
    // save is done.
    const std::string procName = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(metatest::saveExif(procName, &image.Bitmap, comments.table()), SUCCESS);
    ::close(fd);
    // The same picture and comments give the same bytes, so equality also shows that none of the
    // old 100 bytes remain.
    EXPECT_EQ(testfiles::readFile(third), imageFile);
    // real, link, second and third; a leftover temporary file would make five.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Dir), fs::directory_iterator()), 4);
}

// ---- Peers -------------------------------------------------------------------

namespace {

// The values of one exiftool -n -s listing, by "Group:Tag".
std::map<std::string, std::string> exiftoolValues(const std::string& path) {
    // -G1 puts the exact directory in front of each tag, such as IFD0 or IFD1, which keeps the
    // main page and the thumbnail apart. -n turns off the readable wording, so values can be
    // compared as numbers.
    peer::RunResult run =
        peer::runTool("exiftool", {"-a", "-n", "-s", "-G1", "-api", "largefilesupport=1", path});
    std::map<std::string, std::string> values;
    // A line such as "[ExifIFD] FNumber : 2.8" becomes the key "ExifIFD:FNumber" with the value
    // "2.8".
    std::regex line(R"(\[([^\]]+)\]\s+(\S+)\s*: (.*))");
    std::smatch m;
    std::string out = run.Out;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string text = out.substr(start, end - start);
        // Lines of another shape are skipped. When a key occurs twice, the later value stays.
        if (std::regex_match(text, m, line)) values[m[1].str() + ":" + m[2].str()] = m[3].str();
    }
    return values;
}

// The comments the peer checks write, and what exiftool says of each.
struct PeerField {
    // The comment type and the raw bytes handed to the save, then the key and the text expected in
    // the exiftool listing.
    uint32_t Type;
    Bytes Value;
    const char* ExiftoolKey;
    const char* ExiftoolValue;
};

// Numerator and denominator follow each other as 32-bit words in host order. A negative number is
// passed through uint32_t and keeps its bits, so {uint32_t(-1), 3} reads back as -1/3.
Bytes rat(std::vector<uint32_t> numbers) {
    Bytes bytes(numbers.size() * 4);
    std::memcpy(bytes.data(), numbers.data(), bytes.size());
    return bytes;
}

Bytes shorts(std::vector<uint16_t> numbers) {
    Bytes bytes(numbers.size() * 2);
    std::memcpy(bytes.data(), numbers.data(), bytes.size());
    return bytes;
}

Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// Some expected texts are computed by exiftool. Shutter speed is stored as a power of two, so -7
// means 2^7 = 128 seconds. Latitude is joined from its three parts: 48 + 51/60 + 24.60/3600 =
// 48.8568333.
std::vector<PeerField> peerFields() {
    return {
        {34, rat({1, 125}), "ExifIFD:ExposureTime", "0.008"},
        {35, rat({28, 10}), "ExifIFD:FNumber", "2.8"},
        {24, rat({uint32_t(-7), 1}), "ExifIFD:ShutterSpeedValue", "128"},
        {27, rat({uint32_t(-1), 3}), "ExifIFD:ExposureCompensation", "-0.3333333333"},
        {33, rat({50, 1}), "ExifIFD:FocalLength", "50"},
        {30, shorts({5}), "ExifIFD:MeteringMode", "5"},
        {32, shorts({16}), "ExifIFD:Flash", "16"},
        {160, shorts({2}), "ExifIFD:ExposureProgram", "2"},
        {162, shorts({200}), "ExifIFD:ISO", "200"},
        {169, shorts({10, 20}), "ExifIFD:SubjectLocation", "10 20"},
        {22, text("2026:12:22 10:00:00"), "ExifIFD:DateTimeOriginal", "2026:12:22 10:00:00"},
        {38, text("042"), "ExifIFD:SubSecTime", "042"},
        {167, rat({3000, 1}), "ExifIFD:FocalPlaneXResolution", "3000"},
        {172, Bytes({3}), "ExifIFD:FileSource", "3"},
        {41, Bytes({2, 3, 0, 0}), "GPS:GPSVersionID", "2 3 0 0"},
        {42, text("N"), "GPS:GPSLatitudeRef", "N"},
        {43, rat({48, 1, 51, 1, 2460, 100}), "GPS:GPSLatitude", "48.8568333333333"},
        {44, text("E"), "GPS:GPSLongitudeRef", "E"},
        {45, rat({2, 1, 21, 1, 0, 1}), "GPS:GPSLongitude", "2.35"},
        {46, Bytes({0}), "GPS:GPSAltitudeRef", "0"},
        {47, rat({35, 1}), "GPS:GPSAltitude", "35"},
        {59, text("WGS-84"), "GPS:GPSMapDatum", "WGS-84"},
        {0, text("Someone"), "IFD0:Artist", "Someone"},
    };
}

}  // namespace

TEST(ExifPeers, ExiftoolAndPillowReadEveryFieldWeWrite) {
    Comments comments;
    // The temporaries of peerFields() may go after this loop, because the Comments object holds
    // its own bytes.
    for (const PeerField& f : peerFields()) comments.set(f.Type, f.Value);
    Picture24 image(16, 8);
    Picture24 thumbnail(4, 2);
    const std::string path = testfiles::uniquePath("exif-peers");
    ASSERT_EQ(metatest::saveExif(path, &image.Bitmap, comments.table(), &thumbnail.Bitmap),
              SUCCESS);
    if (peer::usable({"exiftool"})) {
        std::map<std::string, std::string> values = exiftoolValues(path);
        for (const PeerField& f : peerFields())
            EXPECT_EQ(values[f.ExiftoolKey], f.ExiftoolValue) << f.ExiftoolKey;
        EXPECT_EQ(values["ExifIFD:ExifVersion"], "0200");
        // IFD1 is the second page, and 4 is the width of the thumbnail.
        EXPECT_EQ(values["IFD1:ImageWidth"], "4");
        peer::RunResult check = peer::runTool("exiftool", {"-validate", "-warning", "-a", path});
        // Warnings are tolerated; only a reported error fails the test.
        EXPECT_EQ(check.Out.find("Error"), std::string::npos) << check.Out;
    }
    if (peer::usable({"pillow"})) {
        // Reads the directories through their pointer tags: 0x8769 is 34665 and 0x8825 is 34853.
        // Pillow gives the stored numbers, so the shutter speed prints as -7.0 where exiftool
        // shows 128. The Python lines must stay at the left margin, as indentation has meaning
        // there.
        const char* script = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
exif = im.getexif()
e = exif.get_ifd(0x8769)
g = exif.get_ifd(0x8825)
print(float(e[33434]), float(e[33437]), float(e[37377]), e[37383], e[34855], e[36867])
print(g[1], [float(v) for v in g[2]], bytes(g[5]).hex(), float(g[6]), g[18], bytes(g[0]).hex())
print(im.n_frames, exif[315])
)";
        peer::RunResult run = peer::runPython(script, {path});
        EXPECT_EQ(run.Out,
                  "0.008 2.8 -7.0 5 200 2026:12:22 10:00:00\n"
                  "N [48.0, 51.0, 24.6] 00 35.0 WGS-84 02030000\n"
                  "2 Someone\n")
            << run.Err;
    }
}

TEST(ExifPeers, FieldsExiftoolWritesReadBackThroughTheCommentReader) {
    PEER_REQUIRE("exiftool");
    Comments none;
    Picture24 image(8, 8);
    const std::string path = testfiles::uniquePath("exiftool-written");
    ASSERT_EQ(metatest::saveExif(path, &image.Bitmap, none.table()), SUCCESS);
    // The file starts without comments, so what is read back below comes from exiftool.
    // -overwrite_original prevents a backup copy, and a # after a tag name passes the raw number
    // instead of its wording.
    peer::RunResult run = peer::runTool(
        "exiftool",
        {"-overwrite_original", "-ExposureTime=1/250", "-FNumber=4", "-ISO=800",
         "-DateTimeOriginal=2020:01:02 03:04:05", "-MeteringMode#=3", "-GPSLatitude=12.5",
         "-GPSLatitudeRef=S", "-GPSAltitude=120.5", "-Artist=Writer", "-FocalPlaneXResolution=1000",
         "-FocalPlaneResolutionUnit#=3", path});
    ASSERT_TRUE(run.ok()) << run.Err;
    // Reads the rational at `index` of a comment. The answer must hold 8 * (index + 1) bytes, 24
    // for the third; a shorter one records a failure and gives -1, so nothing is read past its
    // end.
    auto rational = [&](uint32_t type, size_t index = 0) {
        auto answer = metatest::readComment(path, type, 64, 1, FORMAT_EXIF);
        EXPECT_GE(answer.Result, int32_t(8 * (index + 1))) << type;
        if (answer.Result < int32_t(8 * (index + 1))) return -1.0;
        return double(metatest::u32(answer.Data, 8 * index)) /
               double(metatest::u32(answer.Data, 8 * index + 4));
    };
    EXPECT_DOUBLE_EQ(rational(34), 1.0 / 250);
    EXPECT_DOUBLE_EQ(rational(35), 4.0);
    EXPECT_DOUBLE_EQ(rational(47), 120.5);
    // Degrees, minutes and seconds are summed, so the check does not depend on how exiftool splits
    // 12.5 among them.
    EXPECT_NEAR(rational(43, 0) + rational(43, 1) / 60 + rational(43, 2) / 3600, 12.5, 1e-9);
    // Unit 3 is centimetres: 1000 per centimetre is 2540 per inch, the value the comment reader is
    // expected to give.
    EXPECT_NEAR(rational(167), 1000 * 2.54, 1e-6) << "centimetres come back per inch";
    auto iso = metatest::readComment(path, 162, 64, 1, FORMAT_EXIF);
    ASSERT_EQ(iso.Result, 2);
    EXPECT_EQ(metatest::u16(iso.Data, 0), 800);
    auto metering = metatest::readComment(path, 30, 64, 1, FORMAT_EXIF);
    ASSERT_EQ(metering.Result, 2);
    EXPECT_EQ(metatest::u16(metering.Data, 0), 3);
    // text() adds the closing zero, which the reader returns as part of the value.
    EXPECT_EQ(metatest::readComment(path, 22, 64, 1, FORMAT_EXIF).Data,
              text("2020:01:02 03:04:05"));
    EXPECT_EQ(metatest::readComment(path, 42, 64, 1, FORMAT_EXIF).Data, text("S"));
    EXPECT_EQ(metatest::readComment(path, 0, 64, 1, FORMAT_EXIF).Data, text("Writer"));
}
