// fltComment over hand-built files: the reading classes in both byte orders,
// the EXIF and GPS pointers, sizes with a null or short buffer, the
// focal-plane conversion, hostile counts and the request checks.
#include "../support/fault_sweep.h"
#include "metadata_fixture.h"

using namespace tiffbuild;
using metatest::Bytes;
using metatest::readComment;

namespace {

// A page whose EXIF directory (34665) and GPS directory (34853) hold the
// entries given. The builder lays the sub-directories out as pages 2 and 3
// of the chain; the main page's pointers are patched to them and the chain
// is cut after page 1.
std::string exifFile(bool bigEndian, std::vector<Entry> exif, std::vector<Entry> gps,
                     std::vector<Entry> main = {}, uint16_t pointerType = LONG) {
    TiffFile file;
    file.BigEndian = bigEndian;
    Page page = metatest::greyPage(4);
    for (Entry& e : main) page.add(e);
    // Both pointers start as 0, since the directory offsets are known only after the build.
    // `pointerType` lets a test give them a field type other than LONG.
    page.add(rawEntry(34665, pointerType, 1, 0));
    page.add(rawEntry(34853, pointerType, 1, 0));
    page.NextLink = 0;
    // The push order matters: main, EXIF and GPS become DirectoryOffsets[0], [1] and [2], which
    // the patching below relies on. Both sub-directories are written even when their entry list is
    // empty.
    file.Pages.push_back(page);
    Page exifPage;
    exifPage.Entries = exif;
    exifPage.NextLink = 0;
    file.Pages.push_back(exifPage);
    Page gpsPage;
    gpsPage.Entries = gps;
    gpsPage.NextLink = 0;
    file.Pages.push_back(gpsPage);
    Layout layout;
    Bytes bytes = build(file, &layout);
    // Find the two pointer entries of the main directory and aim them.
    const uint32_t dir = layout.DirectoryOffsets[0];
    // A directory starts with a two-byte entry count in the file's byte order, followed by entries
    // of 12 bytes each.
    const uint32_t count = bigEndian ? uint32_t(bytes[dir] << 8 | bytes[dir + 1])
                                     : uint32_t(bytes[dir] | bytes[dir + 1] << 8);
    for (uint32_t i = 0; i < count; ++i) {
        // Entry 1, for example, starts at dir + 14: its tag is there and its value field 8 bytes
        // further, at dir + 22.
        const uint32_t at = dir + 2 + 12 * i;
        const uint32_t tag = bigEndian ? uint32_t(bytes[at] << 8 | bytes[at + 1])
                                       : uint32_t(bytes[at] | bytes[at + 1] << 8);
        // All four value bytes are patched whatever the declared type, so a pointer written as
        // SHORT still carries the offset and only its type is wrong.
        if (tag == 34665) put32(bytes, at + 8, layout.DirectoryOffsets[1], bigEndian);
        if (tag == 34853) put32(bytes, at + 8, layout.DirectoryOffsets[2], bigEndian);
    }
    std::string path = testfiles::uniquePath("exif");
    EXPECT_TRUE(testfiles::writeFile(path, bytes));
    return path;
}

// ASCII values count their terminating zero, so "ab" is expected as 3 bytes; `terminate` is
// switched off to compare a cut copy.
Bytes text(const std::string& s, bool terminate = true) {
    Bytes b(s.begin(), s.end());
    if (terminate) b.push_back(0);
    return b;
}

}  // namespace

TEST(Comment, RequestChecksComeBeforeTheFile) {
    // No file by that name: the checks answer before an open is tried.
    const std::string missing = testfiles::path("no-such-file.tif");
    for (uint32_t type : {10u, 15u, 20u, 68u, 157u, 175u, 1000u})
        EXPECT_EQ(readComment(missing, type).Result, ERROR_INVALID_PARAMETER) << type;
    // A fifth argument of 10 gives 0 even though the file does not exist, so this check too comes
    // before the open. The same request without it, on the next line, gets as far as the open and
    // fails there.
    EXPECT_EQ(readComment(missing, 0, 16, 1, 10).Result, 0);
    EXPECT_EQ(readComment(missing, 0).Result, ERROR_FILE_OPEN);
}

TEST(Comment, BytesClassCutsTheCopyAndAnswersTheFullSize) {
    for (bool big : {false, true}) {
        TiffFile file;
        file.BigEndian = big;
        file.Pages.push_back(metatest::greyPage(4));
        file.Pages[0].add(asciiEntry(315, "Artist name"));  // 12 bytes at an offset
        file.Pages[0].add(asciiEntry(271, "ab"));           // 3 bytes in the entry
        const std::string path = writeTemp(file);
        // The answer is the full size, 12, not the 5 bytes copied, which lets a caller see that
        // its buffer was short. The cut copy gets no terminating zero.
        auto cut = readComment(path, 0, 5);
        EXPECT_EQ(cut.Result, 12);
        EXPECT_EQ(Bytes(cut.Data.begin(), cut.Data.begin() + 5), text("Artis", false));
        EXPECT_EQ(cut.Data[5], 0xEE) << "nothing beyond the buffer's size";
        EXPECT_EQ(readComment(path, 0, 0).Result, 12) << "a null buffer asks for the size";
        EXPECT_EQ(readComment(path, 5).Data, text("ab"));
        EXPECT_EQ(readComment(path, 6).Result, 0) << "Model is absent";
    }
}

TEST(Comment, ExifAndGpsValuesInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        const std::string path = exifFile(
            big,
            {typedEntry(33434, RATIONAL, {1, 125}), typedEntry(37377, SRATIONAL, {0xFFFFFFF9, 1}),
             shortEntry(34855, {400}), shortEntry(41492, {17, 4242}), shortEntry(37383, {5})},
            {asciiEntry(1, "N"), rationalEntry(2, {{48, 1}, {51, 1}, {2460, 100}}),
             byteEntry(0, {2, 2, 0, 0})});
        // The expected numbers are the same for II and MM files, so values of more than one byte
        // must come back in one order, whatever the file uses.
        auto exposure = readComment(path, 34);
        ASSERT_EQ(exposure.Result, 8);
        EXPECT_EQ(metatest::u32(exposure.Data, 0), 1u);
        EXPECT_EQ(metatest::u32(exposure.Data, 4), 125u);
        auto shutter = readComment(path, 24);
        ASSERT_EQ(shutter.Result, 8);
        // 0xFFFFFFF9 is -7 in two's complement; the sign has to survive the swap.
        EXPECT_EQ(int32_t(metatest::u32(shutter.Data, 0)), -7);
        auto iso = readComment(path, 162);
        ASSERT_EQ(iso.Result, 2);
        EXPECT_EQ(metatest::u16(iso.Data, 0), 400);
        // Each short must be swapped by itself. In an MM file the field holds 00 11 10 92;
        // reversing it as one long would give 92 10 11 00, which reads as 4242, 17 with the two
        // values exchanged.
        auto location = readComment(path, 169);  // two shorts held in the entry
        ASSERT_EQ(location.Result, 4);
        EXPECT_EQ(metatest::u16(location.Data, 0), 17);
        EXPECT_EQ(metatest::u16(location.Data, 2), 4242);
        auto metering = readComment(path, 30);
        ASSERT_EQ(metering.Result, 2);
        EXPECT_EQ(metatest::u16(metering.Data, 0), 5);
        EXPECT_EQ(readComment(path, 42).Data, text("N"));
        // Three rationals of 8 bytes each, degrees, minutes and seconds; the seconds are 2460/100
        // = 24.6.
        auto latitude = readComment(path, 43);
        ASSERT_EQ(latitude.Result, 24);
        const uint32_t expected[6] = {48, 1, 51, 1, 2460, 100};
        for (size_t k = 0; k < 6; ++k) EXPECT_EQ(metatest::u32(latitude.Data, 4 * k), expected[k]);
        // A lookup that took tag 0 to mean "no tag" would miss this entry.
        EXPECT_EQ(readComment(path, 41).Data, (Bytes{2, 2, 0, 0})) << "GPS tag 0 is found";
        EXPECT_EQ(readComment(path, 35).Result, 0) << "FNumber is absent";
        EXPECT_EQ(readComment(path, 3).Result, 0) << "no ImageDescription in the page";
    }
}

TEST(Comment, FieldTypesThatDoNotFitTheClass) {
    // Each entry exists but has the wrong type for its class: a LONG and an ASCII where a short is
    // expected, and a SHORT where a rational is.
    const std::string path = exifFile(
        true, {longEntry(37383, {5}), typedEntry(33434, SHORT, {3}), asciiEntry(34855, "x")}, {});
    EXPECT_EQ(readComment(path, 30).Result, ERROR_COMMENT_TYPE);
    // The size follows the class, not the stored field: one short is 2 bytes, although the LONG in
    // the file takes 4.
    EXPECT_EQ(readComment(path, 30, 0).Result, 2) << "without a buffer nothing is checked";
    EXPECT_EQ(readComment(path, 34).Result, ERROR_COMMENT_TYPE);
    EXPECT_EQ(readComment(path, 162).Result, ERROR_COMMENT_TYPE);
}

TEST(Comment, PointerOfAnotherFieldTypeIsNoPointer) {
    const std::string path =
        exifFile(false, {typedEntry(36864, UNDEFINED, {'0', '2', '3', '0'})}, {}, {}, SHORT);
    // The pointer does aim at a directory that holds the entry, but its type rules it out. The
    // value then counts as absent, which gives 0 and not an error.
    EXPECT_EQ(readComment(path, 21).Result, 0);
}

TEST(Comment, FocalPlaneResolutionInCentimetresComesBackPerInch) {
    struct Case {
        const char* Name;
        std::pair<uint32_t, uint32_t> Value;
        std::vector<Entry> Unit;
        int32_t Result;
        uint32_t Numerator, Denominator;
    };
    // Per centimetre becomes per inch by multiplying by 254/100: 3000/1 turns into 762000/100, or
    // 7620. 0x30000000 * 254 would not fit in 32 bits, so both parts are first shifted right by 8,
    // which keeps the ratio: 48 per centimetre still comes out as 121.92 per inch. Inches or a
    // missing unit leave the rational as stored, while a unit that is not a single SHORT is an
    // error.
    const Case cases[] = {
        {"centimetres", {3000, 1}, {shortEntry(41488, {3})}, 8, 762000, 100},
        {"large values shifted first",
         {0x30000000, 0x1000000},
         {shortEntry(41488, {3})},
         8,
         (0x30000000u >> 8) * 254,
         (0x1000000u >> 8) * 100},
        {"inches", {3000, 1}, {shortEntry(41488, {2})}, 8, 3000, 1},
        {"no unit", {3000, 1}, {}, 8, 3000, 1},
        {"unit of another type", {3000, 1}, {longEntry(41488, {3})}, ERROR_COMMENT_TYPE, 0, 0},
        {"unit of two values", {3000, 1}, {shortEntry(41488, {3, 3})}, ERROR_COMMENT_TYPE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both axes hold the same value, so types 167 and 168 share one expected result.
        std::vector<Entry> exif = {rationalEntry(41486, {c.Value}),
                                   rationalEntry(41487, {c.Value})};
        exif.insert(exif.end(), c.Unit.begin(), c.Unit.end());
        const std::string path = exifFile(true, exif, {});
        for (uint32_t type : {167u, 168u}) {
            auto answer = readComment(path, type);
            ASSERT_EQ(answer.Result, c.Result);
            if (c.Result < 0) continue;
            EXPECT_EQ(metatest::u32(answer.Data, 0), c.Numerator);
            EXPECT_EQ(metatest::u32(answer.Data, 4), c.Denominator);
        }
    }
}

TEST(Comment, PagesPastTheEndReadTheLast) {
    TiffFile file;
    for (const char* name : {"first", "second"}) {
        file.Pages.push_back(metatest::greyPage(4));
        file.Pages.back().add(asciiEntry(285, name));
    }
    const std::string path = writeTemp(file);
    // Page numbers count from 1. Past the end, 4 reads the second of two pages; 0 reads the first,
    // and a negative number the last.
    EXPECT_EQ(readComment(path, 8, 64, 4).Data, text("second"));
    EXPECT_EQ(readComment(path, 8, 64, 2).Data, text("second"));
    EXPECT_EQ(readComment(path, 8, 64, 1).Data, text("first"));
    EXPECT_EQ(readComment(path, 8, 64, 0).Data, text("first"));
    EXPECT_EQ(readComment(path, 8, 64, -1).Data, text("second")) << "negative: the last page";
}

TEST(Comment, CountsTheFileCannotHoldAreReadFailures) {
    // A size past the file would come back as a wrapped, negative size.
    const std::string path = exifFile(
        false,
        {rawEntry(37510, UNDEFINED, 0xFFFFFFF6u, 8), rawEntry(33434, RATIONAL, 0x20000001u, 8),
         rawEntry(34855, SHORT, 0x80000001u, 8)},
        {}, {rawEntry(315, ASCII, 0xFFFFFFF0u, 8)});
    // As 32-bit sizes, the two byte counts would turn negative: 0xFFFFFFF0 is -16 and 0xFFFFFFF6
    // is -10. The other two would wrap to believable small sizes: 0x20000001 rationals * 8 gives
    // 8, and 0x80000001 shorts * 2 gives 2. The count must therefore be checked before a 32-bit
    // product is relied on.
    for (uint32_t type : {0u, 37u, 34u, 162u}) {
        EXPECT_EQ(readComment(path, type).Result, ERROR_FILE_READ) << type;
        // A size query fails as well, so a caller never allocates a buffer from such a count.
        EXPECT_EQ(readComment(path, type, 0).Result, ERROR_FILE_READ) << type;
    }
}

TEST(Comment, DirectoryChainThatLoopsEnds) {
    TiffFile file;
    file.Pages.push_back(metatest::greyPage(4));
    file.Pages.push_back(metatest::greyPage(5));
    Layout layout;
    Bytes bytes = build(file, &layout);
    // Page 2 links back to page 1.
    const uint32_t dir = layout.DirectoryOffsets[1];
    const uint32_t count = bytes[dir] | bytes[dir + 1] << 8;
    // The link to the next directory follows the last entry, at dir + 2 + 12 * count.
    put32(bytes, dir + 2 + 12 * count, layout.DirectoryOffsets[0], false);
    const std::string path = testfiles::uniquePath("loop");
    ASSERT_TRUE(testfiles::writeFile(path, bytes));
    // Asking for the last page makes the reader follow the chain to its end, which a loop does not
    // have. The walk must stop by itself; the result is 0 because no page holds the tag.
    EXPECT_EQ(readComment(path, 0, 16, -1).Result, 0);
}

TEST(CommentFaults, EveryReadSeekAndOpenFailingInTurn) {
    const std::string path =
        exifFile(true, {rationalEntry(41486, {{3000, 1}}), shortEntry(41488, {3})},
                 {asciiEntry(1, "S")}, {asciiEntry(315, "someone")});
    // The three types take different paths: a value in the page itself, an EXIF rational that also
    // needs its unit read, and a value behind the GPS pointer.
    for (uint32_t type : {0u, 167u, 42u}) {
        SCOPED_TRACE(type);
        auto operation = [&] {
            const int32_t result = readComment(path, type).Result;
            // Sizes differ from type to type, so any positive one is turned into SUCCESS for the
            // sweep. Errors and 0 pass through unchanged and must be in the list given with each
            // sweep.
            return result > 0 ? SUCCESS : result;
        };
        faults::failEachInTurn(KERNEL_FAULT_OPEN, operation, {ERROR_FILE_OPEN});
        // The header check answers "not handled" for any failure of its own.
        faults::failEachInTurn(KERNEL_FAULT_READ, operation, {ERROR_FILE_READ, 0});
        faults::failEachInTurn(KERNEL_FAULT_READ, operation, {ERROR_FILE_READ, 0}, {1});
        faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, {ERROR_FILE_SEEK, 0});
    }
}
