// The checked file layer: reads bounded by the file's size at explicit
// offsets, the code each failure class gets, writes in the file's byte order,
// and the entry conversion both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/temp_files.h"
#include "filter/structure/directory_entries.h"
#include "filter/structure/kernel_holders.h"
#include "filter/structure/structure.h"
#include "tiffilter/kernel.h"

namespace {

// An open kernel file, closed when the record goes.
struct OpenFile {
    // Negative when the open failed. The constructor does not report that itself, so tests assert
    // on this before using the file.
    int32_t Handle;
    // The access mode and any create or truncate bits come from the caller; binary mode is added
    // here for every open, because the tests compare exact bytes and sizes.
    explicit OpenFile(const std::string& path, int32_t flags)
        : Handle(kernelOpenFile(path.c_str(), KERNEL_O_BINARY | flags,
                                KERNEL_S_IREAD | KERNEL_S_IWRITE)) {}
    // A failed open leaves nothing to close, so a negative handle is skipped. Closing by scope
    // also covers the early return an ASSERT makes.
    ~OpenFile() {
        if (Handle >= 0) kernelCloseFile(Handle);
    }
};

std::string fileOf(const std::vector<uint8_t>& bytes) {
    const std::string path = testfiles::uniquePath("file_io", ".bin");
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_TRUE(testfiles::writeFile(path, bytes));
    return path;
}

TEST(FileReader, ReadsAtOffsetsInEitherOrderAndRefusesWhatTheFileCannotHold) {
    const std::string path = fileOf({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    OpenFile file(path, KERNEL_O_RDONLY);
    ASSERT_GE(file.Handle, 0);
    // Size starts at 0 and is filled in by measureFile below. The read bounds depend on it, so
    // measuring has to come before the first read.
    FileReader reader = {file.Handle, 0, TIFF_BIG_ENDIAN};
    ASSERT_EQ(measureFile(file.Handle, &reader.Size), SUCCESS);
    EXPECT_EQ(reader.Size, 6u);

    uint32_t value = 0;
    // Bytes 2 to 5 are 56 78 9A BC, which read big-endian give 0x56789ABC. The read ends at 2 + 4
    // = 6, the position checked next.
    EXPECT_EQ(readU32At(&reader, 2, &value), SUCCESS);
    EXPECT_EQ(value, 0x56789ABCu);
    EXPECT_EQ(kernelSeekFile(file.Handle, 0, KERNEL_SEEK_CUR), 6);  // just past what was read
    reader.ByteOrder = TIFF_LITTLE_ENDIAN;
    // Reads backwards from where the last read stopped, so it passes only if the read seeks for
    // itself. The value still holds 0x56789ABC here, and the comparison with 0x3412 shows that a
    // 16-bit read replaces all 32 bits.
    EXPECT_EQ(readU16At(&reader, 0, &value), SUCCESS);
    EXPECT_EQ(value, 0x3412u);

    // Past the size: a read the file cannot satisfy, refused before any kernel call.
    struct Case {
        uint32_t Offset;
        uint32_t Count;
        int32_t Result;
    };
    // The size is 6. 3 + 4 = 7 is one byte too many, and 5 + 0xFFFFFFFF wraps to 4 in 32 bits, so
    // a bound check that simply adds the two would let it through. 0x80000000 is the first offset
    // beyond the signed 32-bit range and gets the seek code instead of the read code. A read of
    // nothing exactly at the end succeeds.
    for (Case c : {Case{3, 4, ERROR_FILE_READ}, Case{6, 1, ERROR_FILE_READ},
                   Case{5, 0xFFFFFFFFu, ERROR_FILE_READ}, Case{0x80000000u, 2, ERROR_FILE_SEEK},
                   Case{6, 0, SUCCESS}}) {
        uint8_t bytes[8];
        // Clears the operation count, so the zero expected below covers this one call and not the
        // earlier reads.
        kernelTestReset();
        EXPECT_EQ(readAt(&reader, c.Offset, bytes, c.Count), c.Result) << c.Offset;
        EXPECT_EQ(kernelTestOperationCount(KERNEL_FAULT_READ), 0) << c.Offset;
    }
    kernelTestReset();
}

// Unlike readAt, readSomeAt treats the end of the file as a shorter result and not as an error.
TEST(FileReader, WindowReadsTakeWhatTheFileHolds) {
    const std::string path = fileOf({1, 2, 3, 4, 5, 6});
    OpenFile file(path, KERNEL_O_RDONLY);
    ASSERT_GE(file.Handle, 0);
    const FileReader reader = {file.Handle, 6, TIFF_LITTLE_ENDIAN};
    struct Case {
        uint32_t Offset;
        uint32_t Count;
        uint32_t Got;
    };
    // With 6 bytes in the file, 8 bytes from offset 4 are cut to 6 - 4 = 2. Starting at the end,
    // or far beyond it, succeeds with 0 bytes; even 0x90000000, past the signed range, is no seek
    // error here.
    for (Case c : {Case{0, 4, 4}, Case{4, 8, 2}, Case{6, 8, 0}, Case{0x90000000u, 8, 0}}) {
        uint8_t bytes[8] = {};
        // 99 is a count no case expects, so a call that forgot to set the output would show, also
        // where the answer is 0.
        uint32_t got = 99;
        EXPECT_EQ(readSomeAt(&reader, c.Offset, bytes, c.Count, &got), SUCCESS) << c.Offset;
        EXPECT_EQ(got, c.Got) << c.Offset;
        if (c.Got > 0) {
            // The file holds 1 to 6 in order, so the byte at an offset is that offset plus one.
            // This proves the window began at the right place.
            EXPECT_EQ(bytes[0], c.Offset + 1) << c.Offset;
        }
    }
    uint32_t got = 99;
    uint8_t bytes[4];
    kernelTestReset();
    // Makes the first read fail outright. The window lies inside the file, so the error can come
    // only from the kernel, and the count must then be set to 0 instead of keeping its old 99.
    kernelTestFailNth(KERNEL_FAULT_READ, 1, 0);
    EXPECT_EQ(readSomeAt(&reader, 2, bytes, 4, &got), ERROR_FILE_READ);
    EXPECT_EQ(got, 0u);
    kernelTestReset();
}

TEST(FileReader, KernelFailuresGetTheirOwnCodes) {
    const std::string path = fileOf({1, 2, 3, 4, 5, 6, 7, 8});
    OpenFile file(path, KERNEL_O_RDONLY);
    ASSERT_GE(file.Handle, 0);
    const FileReader reader = {file.Handle, 8, TIFF_LITTLE_ENDIAN};
    struct Case {
        int32_t Kind;
        int32_t ShortBy;
        int32_t Result;
    };
    // A short read counts as a failed read: one byte missing out of four gives the same code as a
    // read that fails outright. The offset and size are valid, so each code comes from the
    // injected fault and not from the bounds check.
    for (Case c :
         {Case{KERNEL_FAULT_SEEK, 0, ERROR_FILE_SEEK}, Case{KERNEL_FAULT_READ, 0, ERROR_FILE_READ},
          Case{KERNEL_FAULT_READ, 1, ERROR_FILE_READ}}) {
        uint32_t value = 0xDEADu;
        kernelTestReset();
        kernelTestFailNth(c.Kind, 1, c.ShortBy);
        EXPECT_EQ(readU32At(&reader, 4, &value), c.Result) << c.Kind << " " << c.ShortBy;
        EXPECT_EQ(value, 0xDEADu);  // untouched on failure
    }
    kernelTestReset();
    uint32_t size = 0;
    // Measuring the size relies on seeking, so a failed seek has to surface as an error and not as
    // a size.
    kernelTestFailNth(KERNEL_FAULT_SEEK, 1, 0);
    EXPECT_EQ(measureFile(file.Handle, &size), ERROR_FILE_SEEK);
    kernelTestReset();
}

TEST(FileWriter, WritesNumbersArraysAndLinksInTheFilesOrder) {
    for (char order : {TIFF_LITTLE_ENDIAN, TIFF_BIG_ENDIAN}) {
        const std::string path = testfiles::uniquePath("file_io_write", ".bin");
        std::vector<uint32_t> values(300);  // more than one chunk
        // The products wrap modulo 2^32 from the 255th value on, which is well defined for
        // unsigned numbers. The read-back compares with this same array, so the wrap does no harm.
        for (uint32_t i = 0; i < values.size(); ++i) values[i] = 0x01020304u * (i + 1);
        {
            // The inner scope closes the file before readFile opens the same path, so the checks
            // see what was finally written.
            OpenFile file(path, KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC);
            ASSERT_GE(file.Handle, 0);
            FileWriter writer = {file.Handle, order, 0};
            ASSERT_EQ(writeU16(&writer, 0xABCD), SUCCESS);
            ASSERT_EQ(writeU32(&writer, 0x11223344u), SUCCESS);
            ASSERT_EQ(writeU32Array(&writer, values.data(), uint32_t(values.size())), SUCCESS);
            // 2 bytes, then 4, then 300 values of 4 bytes: 1206.
            EXPECT_EQ(writer.Position, 6u + 4u * 300u);
            ASSERT_EQ(writeU32At(&writer, 2, 0xCAFEF00Du), SUCCESS);  // over the first number
            // Position follows the patch to 2 + 4 = 6 and does not return to the end of the file.
            // Code that goes on appending after writeU32At has to seek back first.
            EXPECT_EQ(writer.Position, 6u);
        }
        const std::vector<uint8_t> bytes = testfiles::readFile(path);
        ASSERT_EQ(bytes.size(), 6u + 4u * 300u);
        EXPECT_EQ(readU16(bytes.data(), order), 0xABCDu);
        EXPECT_EQ(readU32(bytes.data() + 2, order), 0xCAFEF00Du);
        for (uint32_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(readU32(bytes.data() + 6 + 4 * i, order), values[i]) << i;
        }
        // Looks at a raw byte because the checks above go through readU16 and readU32; a mistake
        // shared by the readers and the writers would cancel out there.
        EXPECT_EQ(bytes[0], order == TIFF_BIG_ENDIAN ? 0xAB : 0xCD);
    }
}

TEST(FileWriter, FailedWritesAndSeeksReportTheirCodes) {
    const std::string path = testfiles::uniquePath("file_io_fail", ".bin");
    OpenFile file(path, KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC);
    ASSERT_GE(file.Handle, 0);
    FileWriter writer = {file.Handle, TIFF_LITTLE_ENDIAN, 0};
    const uint32_t values[3] = {1, 2, 3};
    kernelTestReset();
    // 11 of the 12 bytes go through, which must count as a failure. Position then stays at 0: it
    // moves on success, so after a failed write it need not match the kernel's own file position.
    kernelTestFailNth(KERNEL_FAULT_WRITE, 1, 1);  // short
    EXPECT_EQ(writeU32Array(&writer, values, 3), ERROR_FILE_WRITE);
    EXPECT_EQ(writer.Position, 0u);
    kernelTestReset();
    kernelTestFailNth(KERNEL_FAULT_SEEK, 1, 0);
    EXPECT_EQ(writeU32At(&writer, 4, 9), ERROR_FILE_SEEK);
    kernelTestReset();
    // No fault is armed any more; the offset is refused for being beyond the signed 32-bit range.
    EXPECT_EQ(seekWriter(&writer, 0x80000000u), ERROR_FILE_SEEK);
}

TEST(ConvertEntryOrder, BigEndianEntriesGoBothWaysByFieldType) {
    // File bytes of one entry and the host entry they stand for.
    struct Case {
        const char* Name;
        uint8_t File[12];
        DirectoryEntry Host;
    };
    // How Value is swapped depends on type and count. Two SHORTs fit in the field and are swapped
    // one by one, the first landing in the low half: 00 02 00 01 becomes 0x00010002. Three SHORTs
    // take 6 bytes, so the field is an offset and is swapped whole: 00 00 01 00 is 256. ASCII
    // bytes keep their places, so 'a' 'b' reads as 0x6261 on a little-endian host.
    const Case cases[] = {
        {"SHORT pair",
         {0x02, 0x12, 0, 3, 0, 0, 0, 2, 0x00, 0x02, 0x00, 0x01},
         {530, 3, 2, 0x00010002u}},
        {"one SHORT", {0x01, 0x03, 0, 3, 0, 0, 0, 1, 0x00, 0x05, 0, 0}, {259, 3, 1, 5}},
        {"SHORTs out of line", {0x01, 0x02, 0, 3, 0, 0, 0, 3, 0, 0, 0x01, 0x00}, {258, 3, 3, 256}},
        {"ASCII inline", {0x01, 0x0E, 0, 2, 0, 0, 0, 3, 'a', 'b', 0, 0}, {270, 2, 3, 0x00006261u}},
        {"LONG", {0x01, 0x11, 0, 4, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78}, {273, 4, 1, 0x12345678u}},
        {"RATIONAL offset", {0x01, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0x01, 0x2C}, {282, 5, 1, 300}},
    };
    for (const Case& c : cases) {
        DirectoryEntry entry;
        // Copies the raw file bytes over the entry, which relies on DirectoryEntry having the
        // 12-byte layout of the file without padding.
        std::memcpy(&entry, c.File, sizeof entry);
        convertEntryOrder(&entry, TIFF_BIG_ENDIAN, ENTRY_FROM_FILE);
        EXPECT_EQ(entry.Tag, c.Host.Tag) << c.Name;
        EXPECT_EQ(entry.FieldType, c.Host.FieldType) << c.Name;
        EXPECT_EQ(entry.Count, c.Host.Count) << c.Name;
        EXPECT_EQ(entry.Value, c.Host.Value) << c.Name;
        // The direction matters because type and count decide how Value is swapped: they are in
        // file order on the way in and in host order on the way out. All 12 bytes must come back
        // as they were.
        convertEntryOrder(&entry, TIFF_BIG_ENDIAN, ENTRY_TO_FILE);
        EXPECT_EQ(std::memcmp(&entry, c.File, sizeof entry), 0) << c.Name;
        // Little-endian files are already in host order.
        DirectoryEntry same = c.Host;
        convertEntryOrder(&same, TIFF_LITTLE_ENDIAN, ENTRY_TO_FILE);
        EXPECT_EQ(std::memcmp(&same, &c.Host, sizeof same), 0) << c.Name;
    }
}

TEST(SampleBytes, SixteenBitSamplesSwapAndALastOddByteStays) {
    uint8_t row[] = {0x12, 0x34, 0xAB, 0xCD, 0x77};
    // The second argument counts bytes, not samples: 4 swaps two samples and leaves 0x77 alone.
    swapSampleBytes16(row, 4);
    const uint8_t swapped[] = {0x34, 0x12, 0xCD, 0xAB, 0x77};
    EXPECT_EQ(std::memcmp(row, swapped, sizeof row), 0);
    // Swapping twice restores the row. The count is odd this time, so the fifth byte has no
    // partner and must stay.
    swapSampleBytes16(row, 5);
    const uint8_t back[] = {0x12, 0x34, 0xAB, 0xCD, 0x77};
    EXPECT_EQ(std::memcmp(row, back, sizeof row), 0);
}

TEST(KernelBlockHolder, FreesItsBlockUnlessReleased) {
    // Checks below are relative to this baseline, so blocks that were alive before the test do not
    // disturb them.
    const int32_t blocks = kernelTestLiveBlocks();
    {
        KernelBlock<uint32_t> held;
        ASSERT_TRUE(held.allocate(16));
        ASSERT_TRUE(held.allocate(8));  // the first block goes
        EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    }
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
    uint32_t* kept = nullptr;
    {
        KernelBlock<uint32_t> handed;
        ASSERT_TRUE(handed.allocate(4));
        // After release the holder no longer frees the block, so it outlives the scope and the
        // test has to free it below.
        kept = handed.release();
    }
    EXPECT_EQ(kernelTestLiveBlocks(), blocks + 1);
    kernelFree(kept);
    kernelTestReset();
    kernelTestFailNth(KERNEL_FAULT_ALLOC, 1, 0);
    KernelBlock<uint32_t> failed;
    EXPECT_FALSE(failed.allocate(4));
    kernelTestReset();
    // The failed holder is still alive here, so the equal count shows that the failed allocation
    // holds no block, not that a destructor cleaned up.
    EXPECT_EQ(kernelTestLiveBlocks(), blocks);
}

TEST(DirectoryChain, SkipsADirectoryAndPutsAFailedLinkBack) {
    // Header, then a directory of one entry at 8 whose link leads to 100.
    std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
    bytes.resize(bytes.size() + 12, 0);
    for (uint8_t b : {100, 0, 0, 0}) bytes.push_back(b);
    const std::string path = fileOf(bytes);
    // Opened for reading and writing because the reader and the writer below share this handle,
    // and with it one file position.
    OpenFile file(path, KERNEL_O_RDWR);
    ASSERT_GE(file.Handle, 0);
    FileReader reader = {file.Handle, uint32_t(bytes.size()), TIFF_LITTLE_ENDIAN};

    uint32_t link = 8;
    // The entry count takes 2 bytes at 8 and the entry 12 bytes from 10, so the link sits at 22.
    // skipDirectory replaces the passed offset with the 100 stored there.
    ASSERT_EQ(skipDirectory(&reader, &link), SUCCESS);
    EXPECT_EQ(link, 100u);
    link = 4;  // below 8: the chain has ended, nothing to skip
    EXPECT_EQ(skipDirectory(&reader, &link), SUCCESS);
    EXPECT_EQ(link, 4u);
    // Bytes 24 and 25 are the zero upper half of the stored 100, read here as a count of 0. The
    // link would then start at 24 + 2 = 26, which is the file's size.
    link = 24;  // no entries there, and its link would lie past the end of the file
    EXPECT_EQ(skipDirectory(&reader, &link), ERROR_FILE_READ);

    FileWriter writer = {file.Handle, TIFF_LITTLE_ENDIAN, 0};
    kernelTestReset();
    kernelTestFailNth(KERNEL_FAULT_WRITE, 1, 2);  // half a link
    // The last argument is the old link, written back when the new one fails. The fault hits just
    // the first write, so the restoring write goes through. Without it the link would mix new and
    // old bytes and lead nowhere useful.
    EXPECT_EQ(replaceLink(&writer, 22, 0x01020304u, 100), ERROR_FILE_WRITE);
    kernelTestReset();
    uint32_t kept = 0;
    ASSERT_EQ(readU32At(&reader, 22, &kept), SUCCESS);
    EXPECT_EQ(kept, 100u);
    ASSERT_EQ(replaceLink(&writer, 22, 200, 100), SUCCESS);
    ASSERT_EQ(readU32At(&reader, 22, &kept), SUCCESS);
    EXPECT_EQ(kept, 200u);
}

TEST(DirectoryEntries, PaddedValuesAndStripArraysLandWhereTheEntriesSay) {
    const std::string path = testfiles::uniquePath("entries", ".bin");
    const uint32_t counts[3] = {10, 20, 30};
    const uint16_t shorts[3] = {0x0102, 0x0304, 0x0506};
    {
        OpenFile file(path, KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC);
        ASSERT_GE(file.Handle, 0);
        FileWriter writer = {file.Handle, TIFF_BIG_ENDIAN, 0};
        ASSERT_EQ(writePadded(&writer, "abc", 3), SUCCESS);
        EXPECT_EQ(writer.Position, 4u);  // odd length: one zero byte after it
        // The three SHORTs add 6 bytes to the 4 before them. The field type tells the writer the
        // width of a value, and so what to swap for a big-endian file.
        ASSERT_EQ(writeTypedValues(&writer, shorts, 3, FIELD_SHORT), SUCCESS);
        EXPECT_EQ(writer.Position, 10u);
        // Writes two arrays of three 32-bit numbers, offsets first and then counts: 10 + 12 + 12 =
        // 34. The offsets assume the strip data follows at once, so nothing may be written in
        // between.
        ASSERT_EQ(writeStripArrays(&writer, counts, 3), SUCCESS);
        EXPECT_EQ(writer.Position, 34u);
    }
    const std::vector<uint8_t> bytes = testfiles::readFile(path);
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(bytes[3], 0);
    EXPECT_EQ(readU16(bytes.data() + 4, TIFF_BIG_ENDIAN), 0x0102u);
    EXPECT_EQ(readU16(bytes.data() + 8, TIFF_BIG_ENDIAN), 0x0506u);
    // The strips start right after both arrays, each after the one before.
    const uint32_t offsets[3] = {34, 44, 64};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readU32(bytes.data() + 10 + 4 * i, TIFF_BIG_ENDIAN), offsets[i]) << i;
        EXPECT_EQ(readU32(bytes.data() + 22 + 4 * i, TIFF_BIG_ENDIAN), counts[i]) << i;
    }
}

}  // namespace
