// Header check, the walk along the directory chain and entry decoding.
#include <gtest/gtest.h>

#include "../support/temp_files.h"
#include "structure_fixture.h"

using namespace tiffbuild;
using namespace structuretest;

namespace {

// Each page gets its own width, so pages(3, ...) holds greys 1, 2 and 3 pixels wide, all 2 high.
TiffFile pages(int count, bool bigEndian) {
    TiffFile file;
    file.BigEndian = bigEndian;
    for (int i = 0; i < count; ++i) file.Pages.push_back(greyPage(uint32_t(i + 1), 2));
    return file;
}

// What one walk needs and yields. Page and EntryPosition go both ways: they hold the wanted page
// and the first entry's position before locatePage, and the page and position reached after it.
struct Walk {
    int32_t File = -1;
    FileHeader Header{};
    int32_t Result = 0;
    int32_t Page = 0;
    uint32_t EntryPosition = 0;
    // Closing here covers each way out of a test, including an ASSERT_ that returns early. File
    // stays -1 until a file is opened, and a failed open is negative too, so neither is closed.
    ~Walk() {
        if (File >= 0) kernelCloseFile(File);
    }
};

// Opens the file, reads its header and walks, leaving all results in `w`. It returns void because
// the ASSERT_ macros leave a function with a plain return.
void walk(Walk& w, const std::string& path, int32_t page) {
    w.File = openForReading(path);
    ASSERT_GE(w.File, 0);
    ASSERT_EQ(readHeader(w.File, &w.Header), SUCCESS);
    w.Page = page;
    // A directory starts with a 2-byte entry count, so its first entry lies 2 bytes further on: a
    // directory at 8 has its first entry at 10.
    w.EntryPosition = w.Header.DirectoryOffset + 2;
    w.Result = locatePage(w.File, &w.Header, &w.Page, &w.EntryPosition);
}

std::string writeBytes(const std::vector<uint8_t>& bytes) {
    std::string path = testfiles::uniquePath("raw");
    EXPECT_TRUE(testfiles::writeFile(path, bytes));
    return path;
}

}  // namespace

TEST(ReadHeader, AcceptsBothByteOrders) {
    for (bool big : {false, true}) {
        Layout layout;
        TiffFile file = pages(1, big);
        std::string path = writeTemp(file, &layout);
        int32_t handle = openForReading(path);
        ASSERT_GE(handle, 0);
        FileHeader header{};
        ASSERT_EQ(readHeader(handle, &header), SUCCESS);
        EXPECT_EQ(header.ByteOrder, big ? 'M' : 'I');
        EXPECT_EQ(header.Version, 42);
        EXPECT_EQ(header.DirectoryOffset, layout.DirectoryOffsets[0]);
        EXPECT_EQ(header.EntryCount, 9);  // imagePage's 7 entries plus the two strip tables
        // Seeking by 0 from the current position only reports it. The header check must leave the
        // file just past the entry count, at the first entry.
        EXPECT_EQ(kernelSeekFile(handle, 0, KERNEL_SEEK_CUR), int32_t(header.DirectoryOffset + 2));
        kernelCloseFile(handle);
    }
}

// Starts from a good little-endian file and damages one header field per case: the order mark in
// bytes 0 and 1, the version in 2 and 3, or the directory offset in 4 to 7.
TEST(ReadHeader, RejectsWhatIsNotATiffHeader) {
    std::vector<uint8_t> good = build(pages(1, false));
    struct Case {
        const char* Name;
        std::vector<uint8_t> Bytes;
    };
    std::vector<Case> cases;
    // A TIFF header takes 8 bytes, so this is one byte short of it.
    cases.push_back({"seven bytes", {good.begin(), good.begin() + 7}});
    cases.push_back({"empty", {}});
    std::vector<uint8_t> im = good;
    // The mark becomes "IM": both of its bytes must agree, so checking the first alone would let
    // this through.
    im[1] = 'M';
    cases.push_back({"IM", im});
    std::vector<uint8_t> version = good;
    // In little-endian order byte 2 is the low byte of the version, which turns 42 into 43.
    version[2] = 43;
    cases.push_back({"version 43", version});
    std::vector<uint8_t> beyond = good;
    put32(beyond, 4, uint32_t(good.size()), false);  // no count can be read there
    cases.push_back({"first directory at the end", beyond});
    std::vector<uint8_t> huge = good;
    // 0x90000000 is above 0x7FFFFFFF, the largest position a signed 32-bit seek can express.
    put32(huge, 4, 0x90000000u, false);
    cases.push_back({"first directory past 2 GiB", huge});
    for (const Case& c : cases) {
        int32_t handle = openForReading(writeBytes(c.Bytes));
        ASSERT_GE(handle, 0);
        FileHeader header{};
        EXPECT_EQ(readHeader(handle, &header), ERROR_FILE_FORMAT) << c.Name;
        kernelCloseFile(handle);
    }
}

TEST(LocatePage, ReachesEachPageAndStopsAtTheLast) {
    for (bool big : {false, true}) {
        Layout layout;
        std::string path = writeTemp(pages(3, big), &layout);
        struct Case {
            int32_t Wanted;
            int32_t Reached;
        };
        // Page numbers count from 1. Asking for 0 gives the first page, asking for 5 of 3 stops at
        // the last without an error, and -1 asks for the last.
        for (Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 3}, Case{-1, 3}}) {
            Walk w;
            walk(w, path, c.Wanted);
            EXPECT_EQ(w.Result, SUCCESS) << c.Wanted;
            EXPECT_EQ(w.Page, c.Reached) << c.Wanted;
            // Reached counts from 1 but DirectoryOffsets from 0, so page 3 is found at index 2.
            const uint32_t dir = layout.DirectoryOffsets[size_t(c.Reached - 1)];
            EXPECT_EQ(w.Header.DirectoryOffset, dir);
            EXPECT_EQ(w.EntryPosition, dir + 2);
            EXPECT_EQ(kernelSeekFile(w.File, 0, KERNEL_SEEK_CUR), int32_t(dir + 2));
        }
    }
}

// Offsets 1 to 7 would fall inside the 8-byte header, where no directory can be, so the walk
// treats them like the closing 0 and still succeeds. Even links use a big-endian file and odd ones
// a little-endian file.
TEST(LocatePage, LinksBelowEightEndTheChain) {
    for (uint32_t link = 1; link < 8; ++link) {
        TiffFile file = pages(2, link % 2 == 0);
        file.Pages[0].NextLink = link;
        Walk w;
        // Page 99 is beyond both pages, so only the bent link can end the walk, at page 1.
        walk(w, writeTemp(file), 99);
        EXPECT_EQ(w.Result, SUCCESS) << link;
        EXPECT_EQ(w.Page, 1) << link;
    }
}

TEST(LocatePage, LinkBackToAVisitedDirectoryEndsTheChain) {
    struct Case {
        const char* Name;
        int Pages;
        int From;  // page whose link is bent
        int To;    // page it points back to
    };
    for (Case c : {Case{"to the first", 3, 3, 1}, Case{"to itself", 2, 2, 2},
                   Case{"first to itself", 1, 1, 1}, Case{"to the middle", 4, 4, 2}}) {
        Layout layout;
        // The first build serves only to learn where the directories land. The second differs in
        // the value of one link, and the test relies on the directories staying in place.
        build(pages(c.Pages, false), &layout);
        TiffFile file = pages(c.Pages, false);
        file.Pages[size_t(c.From - 1)].NextLink = layout.DirectoryOffsets[size_t(c.To - 1)];
        Walk w;
        // The wanted page exceeds the number of pages in each case, so it is the repeated
        // directory that stops the walk. With four pages and the last linking to the second, the
        // walk ends on page 4.
        walk(w, writeTemp(file), 65535);
        EXPECT_EQ(w.Result, SUCCESS) << c.Name;
        EXPECT_EQ(w.Page, c.Pages) << c.Name;
        EXPECT_EQ(w.EntryPosition, layout.DirectoryOffsets[size_t(c.Pages - 1)] + 2) << c.Name;
    }
}

TEST(LocatePage, LongChainWithALateLoopStaysFinite) {
    // 1500 directories, more than the walk remembers exactly, the last
    // pointing back to the 1200th: the walk must still come to an end.
    const int count = 1500;
    TiffFile file;
    for (int i = 0; i < count; ++i) {
        Page page;
        page.add(shortEntry(256, {1}));
        file.Pages.push_back(page);
    }
    Layout layout;
    build(file, &layout);
    // Index 1199 is the 1200th directory, so the loop spans directories 1200 to 1500.
    file.Pages.back().NextLink = layout.DirectoryOffsets[1199];
    Walk w;
    walk(w, writeTemp(file), -1);
    EXPECT_EQ(w.Result, SUCCESS);
    // The loop may be noticed only after some directories were counted again, so the page is held
    // to a range, from 1500 up to 2999, instead of one number.
    EXPECT_GE(w.Page, count);
    EXPECT_LT(w.Page, 2 * count);
}

TEST(LocatePage, BrokenLinkKeepsTheLastDirectoryReached) {
    Layout layout;
    build(pages(3, true), &layout);
    struct Case {
        const char* Name;
        uint32_t Link;
        int32_t Result;
    };
    for (Case c : {Case{"past the end", 100000, ERROR_FILE_READ},
                   Case{"past 2 GiB", 0x80000010u, ERROR_FILE_SEEK}}) {
        TiffFile file = pages(3, true);
        // Bends the link of page 2, so page 3 cannot be reached. Offset 100000 can be sought but
        // has nothing to read, while 0x80000010 does not fit a signed seek position, hence the two
        // codes.
        file.Pages[1].NextLink = c.Link;
        Walk w;
        walk(w, writeTemp(file), 3);
        EXPECT_EQ(w.Result, c.Result) << c.Name;
        EXPECT_EQ(w.Page, 2) << c.Name;
        // Header and entry position must still describe page 2, not the broken target, so that
        // they agree with the page reported.
        EXPECT_EQ(w.Header.DirectoryOffset, layout.DirectoryOffsets[1]) << c.Name;
        EXPECT_EQ(w.EntryPosition, layout.DirectoryOffsets[1] + 2) << c.Name;
    }
}

TEST(LocatePage, FailedOperationsReportTheirCodes) {
    std::string path = writeTemp(pages(3, false));
    struct Case {
        int32_t Kind;
        int32_t ShortBy;
        int32_t Result;
    };
    for (Case c :
         {Case{KERNEL_FAULT_SEEK, 0, ERROR_FILE_SEEK}, Case{KERNEL_FAULT_READ, 0, ERROR_FILE_READ},
          Case{KERNEL_FAULT_READ, 1, ERROR_FILE_READ}}) {
        Walk w;
        w.File = openForReading(path);
        ASSERT_EQ(readHeader(w.File, &w.Header), SUCCESS);
        w.Page = 3;
        w.EntryPosition = w.Header.DirectoryOffset + 2;
        kernelTestReset();
        // Armed after readHeader has finished, so the first operation to fail is one of
        // locatePage's own. ShortBy 0 fails it outright, and 1 makes a read come up one byte
        // short.
        kernelTestFailNth(c.Kind, 1, c.ShortBy);
        w.Result = locatePage(w.File, &w.Header, &w.Page, &w.EntryPosition);
        // Clears the fault so that it cannot touch the close in Walk's destructor or the next
        // case.
        kernelTestReset();
        EXPECT_EQ(w.Result, c.Result);
        EXPECT_EQ(w.Page, 1);
    }
}

TEST(NormalizeEntry, BigEndianValuesByFieldType) {
    struct Case {
        const char* Name;
        uint8_t Raw[12];
        DirectoryEntry Expected;
    };
    // Values that fit the 4-byte field end up with the first one in the low bits: SHORTs 2 and 1
    // give 0x00010002, and bytes 1, 2, 3, 4 give 0x04030201. Three SHORTs need 6 bytes and five
    // characters need 5, so there the field is an offset and is swapped as one 32-bit number.
    const Case cases[] = {
        {"SHORT pair",
         {0x02, 0x12, 0x00, 0x03, 0, 0, 0, 2, 0x00, 0x02, 0x00, 0x01},
         {530, 3, 2, 0x00010002u}},
        {"one SHORT",
         {0x01, 0x03, 0x00, 0x03, 0, 0, 0, 1, 0x00, 0x05, 0x00, 0x00},
         {259, 3, 1, 0x00000005u}},
        {"SSHORT pair",
         {0x01, 0x00, 0x00, 0x08, 0, 0, 0, 2, 0xFF, 0xFE, 0x00, 0x07},
         {256, 8, 2, 0x0007FFFEu}},
        {"ASCII of 3",
         {0x01, 0x0E, 0x00, 0x02, 0, 0, 0, 3, 'a', 'b', 0, 0x00},
         {270, 2, 3, 0x00006261u}},
        {"BYTE of 4", {0x01, 0x02, 0x00, 0x01, 0, 0, 0, 4, 1, 2, 3, 4}, {258, 1, 4, 0x04030201u}},
        {"LONG",
         {0x01, 0x11, 0x00, 0x04, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78},
         {273, 4, 1, 0x12345678u}},
        {"SHORT array offset",
         {0x01, 0x11, 0x00, 0x03, 0, 0, 0, 3, 0x00, 0x00, 0x01, 0x00},
         {273, 3, 3, 0x00000100u}},
        {"ASCII text offset",
         {0x01, 0x0E, 0x00, 0x02, 0, 0, 0, 5, 0x00, 0x00, 0x02, 0x00},
         {270, 2, 5, 0x00000200u}},
    };
    for (const Case& c : cases) {
        DirectoryEntry entry;
        // Copies the entry as it would lie in a file, which relies on DirectoryEntry having
        // exactly the 12-byte layout of a stored entry.
        std::memcpy(&entry, c.Raw, sizeof entry);
        normalizeEntry(&entry, 'M');
        EXPECT_EQ(entry.Tag, c.Expected.Tag) << c.Name;
        EXPECT_EQ(entry.FieldType, c.Expected.FieldType) << c.Name;
        EXPECT_EQ(entry.Count, c.Expected.Count) << c.Name;
        EXPECT_EQ(entry.Value, c.Expected.Value) << c.Name;
    }
}

TEST(NormalizeEntry, LittleEndianEntryIsLeftAsRead) {
    // The same SHORT pair as the first big-endian case, stored the other way round; both must come
    // out with equal numbers.
    const uint8_t raw[12] = {0x12, 0x02, 0x03, 0x00, 2, 0, 0, 0, 0x02, 0x00, 0x01, 0x00};
    DirectoryEntry entry;
    std::memcpy(&entry, raw, sizeof entry);
    normalizeEntry(&entry, 'I');
    EXPECT_EQ(entry.Tag, 530);
    EXPECT_EQ(entry.FieldType, 3);
    EXPECT_EQ(entry.Count, 2u);
    EXPECT_EQ(entry.Value, 0x00010002u);
}
