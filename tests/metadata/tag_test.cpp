// fltGetTag over hand-built files: values held in the entry and at an
// offset in both byte orders, sizes asked without a buffer, unknown field
// types, hostile counts, pages and the request checks.
#include <cstring>

#include "../support/fault_sweep.h"
#include "metadata_fixture.h"

using namespace tiffbuild;
using metatest::Bytes;
using metatest::readTag;

namespace {

// Writes a one-page file in the wanted byte order, with the test's entries added to a grey page of
// width 4, and returns its path.
std::string onePage(bool bigEndian, std::vector<Entry> entries) {
    TiffFile file;
    file.BigEndian = bigEndian;
    file.Pages.push_back(metatest::greyPage(4));
    for (Entry& e : entries) file.Pages[0].add(e);
    return writeTemp(file);
}

// The builder takes values as integers, so a double is handed over as its 64-bit pattern. The
// memcpy keeps the bits, where a cast would round 3.14 to 3.
uint64_t doubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

}  // namespace

TEST(Tag, ValuesComeBackInTheMachineOrder) {
    struct Case {
        const char* Name;
        Entry Stored;
        uint16_t Type;
        uint32_t Count;
        Bytes Expected;  // little-endian, as the machine holds them
    };
    const double pi = 3.14159265358979;
    Bytes piBytes(8);
    std::memcpy(piBytes.data(), &pi, 8);
    // An entry has room for four bytes. Two shorts or "ab" with its terminator fit in it, while
    // three shorts, a rational or a double lie at an offset, so both ways of reading are covered.
    const Case cases[] = {
        {"two shorts in the entry",
         shortEntry(700, {0x1234, 0xABCD}),
         SHORT,
         2,
         {0x34, 0x12, 0xCD, 0xAB}},
        {"ASCII of three bytes in the entry", asciiEntry(700, "ab"), ASCII, 3, {'a', 'b', 0}},
        {"bytes in the entry", byteEntry(700, {1, 2, 3, 4}), BYTE, 4, {1, 2, 3, 4}},
        {"shorts at an offset", shortEntry(700, {1, 2, 0x300}), SHORT, 3, {1, 0, 2, 0, 0, 3}},
        {"a long", longEntry(700, {0x01020304}), LONG, 1, {4, 3, 2, 1}},
        {"signed shorts", typedEntry(700, SSHORT, {0xFFFE}), SSHORT, 1, {0xFE, 0xFF}},
        {"a rational", rationalEntry(700, {{1, 0x10000}}), RATIONAL, 1, {1, 0, 0, 0, 0, 0, 1, 0}},
        {"a double", typedEntry(700, DOUBLE, {doubleBits(pi)}), DOUBLE, 1, piBytes},
    };
    for (const Case& c : cases) {
        // The expected bytes are the same for both orders: 0x1234 comes back as 34 12 whether the
        // file is II or MM.
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (big ? " MM" : " II"));
            const std::string path = onePage(big, {c.Stored});
            auto answer = readTag(path, 700);
            ASSERT_EQ(answer.Result, SUCCESS);
            EXPECT_EQ(answer.Type, c.Type);
            EXPECT_EQ(answer.Count, c.Count);
            EXPECT_EQ(Bytes(answer.Data.begin(), answer.Data.begin() + long(c.Expected.size())),
                      c.Expected);
            // The guard byte right behind the value must be untouched, for example Data[4] after
            // two shorts.
            EXPECT_EQ(answer.Data[c.Expected.size()], 0xEE) << "nothing beyond the value";
        }
    }
}

TEST(Tag, SizeQuestionsAndUnknownTypesCopyNothing) {
    // Type 99 has no known value size, so type and count can be reported but the bytes 0x11223344
    // cannot be copied.
    const std::string path =
        onePage(true, {rawEntry(700, 99, 5, 0x11223344), shortEntry(701, {9})});
    auto unknown = readTag(path, 700);
    EXPECT_EQ(unknown.Result, SUCCESS);
    EXPECT_EQ(unknown.Type, 99);
    EXPECT_EQ(unknown.Count, 5u);
    EXPECT_EQ(unknown.Data[0], 0xEE);
    auto sizeOnly = readTag(path, 701, 1, 0);
    EXPECT_EQ(sizeOnly.Result, SUCCESS);
    EXPECT_EQ(sizeOnly.Type, SHORT);
    EXPECT_EQ(sizeOnly.Count, 1u);
    // A missing tag is answered with 0, which is neither SUCCESS nor one of the error codes.
    EXPECT_EQ(readTag(path, 702).Result, 0);
    EXPECT_EQ(readTag(path, 0).Result, 0) << "tag 0 is never found";
}

TEST(Tag, CountsPastTheEndOfTheFileAreReadFailures) {
    // count x value size wraps in 32 bits (0x20000001 x 8 = 8): never read as such.
    const std::string path =
        onePage(false, {rawEntry(700, RATIONAL, 0x20000001u, 8),
                        rawEntry(701, LONG, 0x40000000u, 8), rawEntry(702, ASCII, 100000, 8)});
    for (uint16_t tag : {700, 701, 702}) {
        auto answer = readTag(path, tag, 1, 64);
        EXPECT_EQ(answer.Result, ERROR_FILE_READ) << tag;
        EXPECT_EQ(answer.Data[0], 0xEE);
    }
    EXPECT_EQ(readTag(path, 700, 1, 0).Result, SUCCESS) << "the count alone is no read";
}

TEST(Tag, PagesAndRequestChecks) {
    TiffFile file;
    file.Pages.push_back(metatest::greyPage(4));
    file.Pages.push_back(metatest::greyPage(5));
    const std::string path = writeTemp(file);
    // Pairs of page asked for and width expected. Page 9 lies past the end and gives the last
    // page, while 0 and -3 give the first.
    const std::pair<int32_t, uint32_t> pages[] = {{1, 4}, {2, 5}, {9, 5}, {0, 4}, {-3, 4}};
    for (auto [page, width] : pages) {
        auto answer = readTag(path, 256, page);
        ASSERT_EQ(answer.Result, SUCCESS) << page;
        EXPECT_EQ(metatest::u32(answer.Data, 0), width) << page;
    }
    TagRequest request{};
    request.FileName = path.c_str();
    request.Tag = 256;
    request.Format = 10;
    EXPECT_EQ(fltGetTag(&request), 0) << "not this filter's format";
    request.Format = FORMAT_TIFF;
    const std::string missing = testfiles::path("missing.tif");
    request.FileName = missing.c_str();
    EXPECT_EQ(fltGetTag(&request), ERROR_FILE_OPEN);
    // This file opens, so the answer is 0 and not an open error. The request checks thus tell a
    // missing file from one of another kind.
    const std::string notTiff = testfiles::uniquePath("text");
    ASSERT_TRUE(testfiles::writeFile(notTiff, Bytes(64, 'x')));
    request.FileName = notTiff.c_str();
    EXPECT_EQ(fltGetTag(&request), 0) << "not a TIFF file";
}

TEST(TagFaults, EveryReadSeekAndOpenFailingInTurn) {
    TiffFile file;
    file.BigEndian = true;
    file.Pages.push_back(metatest::greyPage(4));
    file.Pages.push_back(metatest::greyPage(5));
    // The tag sits on page 2 and its three shorts need 6 bytes, so the sweep also meets the step
    // to the second directory and the fetch of a value outside the entry.
    file.Pages[1].add(shortEntry(700, {1, 2, 3}));
    const std::string path = writeTemp(file);
    auto operation = [&] { return readTag(path, 700, 2).Result; };
    faults::failEachInTurn(KERNEL_FAULT_OPEN, operation, {ERROR_FILE_OPEN});
    // Either the error code or 0 is accepted, depending on the step that failed. SUCCESS is not in
    // the list, so a value built on a failed read would be caught.
    faults::failEachInTurn(KERNEL_FAULT_READ, operation, {ERROR_FILE_READ, 0});
    faults::failEachInTurn(KERNEL_FAULT_READ, operation, {ERROR_FILE_READ, 0}, {1});
    faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, {ERROR_FILE_SEEK, 0});
}
