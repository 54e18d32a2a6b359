// The directory writer: entries per page kind, values out of line, text and
// user tags, strip tables, both byte orders.
#include "filter/save/save.h"
#include "save_support.h"

using savetest::Bytes;
using savetest::Page;
using savetest::TiffFile;

namespace {

// Writes single TIFF directories through writeDirectory into a scratch file, reads the file back
// and compares the entries and their values with what the settings call for. A test fills in a
// DirectoryJob, whose defaults describe a 40 by 30 page of 24 bits in three strips, and calls
// write, which runs the writer and returns the parsed file. Result and EndPosition are set by that
// call, so they mean nothing before it. No pixel data is stored, so a file ends where its first
// strip would begin.
struct DirectoryJob {
    int32_t Width = 40;
    int32_t Height = 30;
    int32_t Bits = 24;
    const uint8_t* ColourMap = nullptr;
    // 40 pixels of 3 bytes in 10 rows make 1200 bytes, and three such strips cover the 30 rows.
    // The counts reach the writer as plain numbers with no pixels behind them, so jobs that change
    // only Bits can keep them.
    std::vector<uint32_t> ByteCounts{1200, 1200, 1200};
    int32_t RowsPerStrip = 10;
    int32_t Compression = 1;
    int32_t View = 0;
    uint32_t Layout = 0;
    CommentTable Comments{};
    FileOptions Options{};
    const UserTag* UserTags = nullptr;
    bool BigEndian = false;

    // Position of the file after the write, where the first strip begins.
    int32_t EndPosition = -1;
    int32_t Result = 0;

    // Creates the file anew or truncates it, so one job can be written repeatedly into the same
    // scratch directory. The handle is closed before the file is loaded again by name.
    TiffFile write(const savetest::Scratch& scratch) {
        std::string name = scratch.path("dir.tif");
        int32_t file = kernelOpenFile(
            name.c_str(), KERNEL_O_BINARY | KERNEL_O_RDWR | KERNEL_O_CREAT | KERNEL_O_TRUNC,
            KERNEL_S_IWRITE);
        EXPECT_GE(file, 0);
        FileHeader header{};
        // The new-file flag goes into a copy, so the job's own Layout stays as the test set it and
        // a later write starts from the same settings.
        uint32_t layout = Layout;
        if (BigEndian) {
            // An existing big-endian file whose first directory comes at 8.
            const uint8_t prefix[8] = {'M', 'M', 0, 42, 0, 0, 0, 8};
            // These eight bytes move the file position to 8, the same offset that the last four of
            // them name as the first directory.
            EXPECT_EQ(kernelWriteFile(file, prefix, 8), 8);
            header.ByteOrder = 'M';
        } else {
            layout |= LAYOUT_NEW_FILE;
        }
        // 300 and 200 are the horizontal and vertical resolution, which come back as the fractions
        // 300/1 and 200/1 in tags 282 and 283.
        Result = writeDirectory(file, Width, Height, Bits, ColourMap, int32_t(ByteCounts.size()),
                                ByteCounts.data(), RowsPerStrip, Compression, View, 300, 200,
                                layout, &header, &Comments, &Options, UserTags, 0);
        // A seek by zero from the current position moves nothing and only reports where the writer
        // stopped, so it has to come before the close.
        EndPosition = kernelSeekFile(file, 0, KERNEL_SEEK_CUR);
        kernelCloseFile(file);
        return savetest::loadTiff(name);
    }
};

// Keeps the order of the entries, so comparing the result with a list checks the ascending order
// TIFF demands as well as which tags are present.
std::vector<uint16_t> tags(const Page& page) {
    std::vector<uint16_t> out;
    for (const auto& e : page.Entries) out.push_back(e.Tag);
    return out;
}

// The length includes the terminating zero, as TIFF counts ASCII values: "abc" gives 4 and just
// fits the four value bytes of an entry.
void setText(CommentTable* table, int slot, const char* text) {
    table->Values[slot] = text;
    table->Lengths[slot] = uint32_t(strlen(text) + 1);
}

TEST(DirectoryWriter, UncompressedRgbPageWithSeveralStrips) {
    savetest::Scratch scratch;
    DirectoryJob job;
    TiffFile file = job.write(scratch);
    ASSERT_EQ(job.Result, SUCCESS);
    ASSERT_EQ(file.Pages.size(), 1u);
    const Page& page = file.Pages[0];
    EXPECT_EQ(page.Offset, 8u);
    EXPECT_EQ(tags(page), (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 273, 274, 277, 278,
                                                 279, 282, 283, 284, 296}));
    const savetest::Entry* bits = page.find(258);
    EXPECT_EQ(bits->Count, 3u);
    // 24 bits are stored as three samples of 8. Three shorts take 6 bytes, too many for the entry,
    // so this also reads a value stored out of line.
    EXPECT_EQ(file.values(*bits), (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(file.value(page, 277), 3u);
    EXPECT_EQ(file.value(page, 262), 2u);
    EXPECT_EQ(file.value(page, 254), 0u);
    EXPECT_EQ(file.value(page, 274), 1u);
    EXPECT_EQ(file.values(*page.find(282)), (std::vector<uint32_t>{300, 1}));
    EXPECT_EQ(file.values(*page.find(283)), (std::vector<uint32_t>{200, 1}));
    EXPECT_EQ(file.value(page, 296), 2u);
    // Arrays after all values; the strips begin right after them.
    auto offsets = file.values(*page.find(273));
    auto counts = file.values(*page.find(279));
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(counts, job.ByteCounts);
    // Three strips need three offsets of 4 bytes, so the byte counts start 12 bytes after the
    // offsets, and the first strip starts 24 bytes after them.
    EXPECT_EQ(page.find(279)->Value, page.find(273)->Value + 12);
    EXPECT_EQ(offsets[0], page.find(273)->Value + 24);
    EXPECT_EQ(offsets[1], offsets[0] + 1200);
    EXPECT_EQ(offsets[2], offsets[1] + 1200);
    EXPECT_EQ(uint32_t(job.EndPosition), offsets[0]);
    // The writer leaves the strips to its caller, so the file ends exactly where the first offset
    // points.
    EXPECT_EQ(file.Data.size(), offsets[0]);
    // Every value begins on a word boundary.
    for (const auto& e : page.Entries) {
        // Up to 4 bytes sit in the entry itself, where Value is the data and may well be odd. Only
        // larger values make it a file position that has to be even.
        if (TiffFile::typeSize(e.Type) * e.Count > 4) {
            EXPECT_EQ(e.Value % 2, 0u) << e.Tag;
        }
    }
}

// Photometric interpretation, samples and the tags each page kind adds.
TEST(DirectoryWriter, PageKinds) {
    // Only the first two entries matter to the 1 bit cases: white then black here, the reverse in
    // the next map. The first must give photometric 0 (zero is white), the second 1 (zero is
    // black).
    uint8_t whiteFirst[768] = {255, 255, 255, 0, 0, 0};
    uint8_t blackFirst[768] = {0, 0, 0, 255, 255, 255};
    struct Case {
        const char* Name;
        int32_t Bits;
        const uint8_t* Map;
        uint32_t Layout;
        uint32_t Photometric;
        // CMYK pages have one sample more than the input pixel has bytes: 24 bits give 4 samples,
        // and 32 bits give 5, the last being the extra one that tag 338 describes.
        uint32_t Samples;
        std::vector<uint32_t> BitsPerSample;
        std::vector<uint16_t> Extra;  // tags the kind adds to the base list
    } cases[] = {
        {"1 bit, entry 0 white", 1, whiteFirst, 0, 0, 1, {1}, {}},
        {"1 bit, entry 0 black", 1, blackFirst, 0, 1, 1, {1}, {}},
        {"4 bit palette", 4, whiteFirst, 0, 3, 1, {4}, {320}},
        {"8 bit without map", 8, nullptr, 0, 1, 1, {8}, {}},
        {"12 bit gray", 12, nullptr, LAYOUT_GRAY, 1, 1, {12}, {}},
        {"16 bit colour", 16, nullptr, 0, 2, 1, {16}, {}},
        {"32 bit RGB", 32, nullptr, 0, 2, 4, {8, 8, 8, 8}, {338}},
        {"24 bit CMYK", 24, nullptr, LAYOUT_CMYK, 5, 4, {8, 8, 8, 8}, {}},
        {"32 bit CMYK", 32, nullptr, LAYOUT_CMYK, 5, 5, {8, 8, 8, 8, 8}, {338}},
        {"YCbCr", 24, nullptr, LAYOUT_YCBCR, 6, 3, {8, 8, 8}, {530, 531, 532}},
    };
    for (const Case& c : cases) {
        savetest::Scratch scratch;
        DirectoryJob job;
        job.Bits = c.Bits;
        job.ColourMap = c.Map;
        job.Layout = c.Layout;
        TiffFile file = job.write(scratch);
        ASSERT_EQ(job.Result, SUCCESS) << c.Name;
        const Page& page = file.Pages.at(0);
        EXPECT_EQ(file.value(page, 262), c.Photometric) << c.Name;
        EXPECT_EQ(file.value(page, 277), c.Samples) << c.Name;
        EXPECT_EQ(file.values(*page.find(258)), c.BitsPerSample) << c.Name;
        std::vector<uint16_t> expected{254, 256, 257, 258, 259, 262, 273, 274,
                                       277, 278, 279, 282, 283, 284, 296};
        for (uint16_t tag : c.Extra) expected.push_back(tag);
        // The extra tags used so far all lie above 296 in rising order, so the sort changes
        // nothing yet. It keeps the expected list right for a case that adds a lower tag.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tags(page), expected) << c.Name;
        if (page.find(338)) {
            // RGB + alpha says so; CMYK + alpha stays unspecified, as Pillow reads only that.
            EXPECT_EQ(file.value(page, 338), (c.Layout & LAYOUT_CMYK) ? 0u : 2u) << c.Name;
        }
        if (c.Layout & LAYOUT_YCBCR) {
            // Chroma is halved across and kept in full down the page, which is 4:2:2 subsampling.
            // The 2 in tag 531 means cosited samples.
            EXPECT_EQ(file.values(*page.find(530)), (std::vector<uint32_t>{2, 1}));
            EXPECT_EQ(file.value(page, 531), 2u);
            // Six fractions, a black and white pair for each component: 0 to 255 for luma, 128 to
            // 255 for both chroma components.
            EXPECT_EQ(file.values(*page.find(532)),
                      (std::vector<uint32_t>{0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1}));
        }
    }
}

// ColorMap: all reds, then all greens, then all blues, each as c * 257 (255
// is 65535), in the file's byte order.
TEST(DirectoryWriter, ColorMapInBothByteOrders) {
    uint8_t map[768];
    for (int i = 0; i < 256; ++i) {
        // Each channel follows its own rule, so swapped channels or entries left interleaved would
        // show. Red equals the index except at entry 0, which is 255 to put the largest value at
        // the very start.
        map[3 * i] = uint8_t(i == 0 ? 255 : i);
        map[3 * i + 1] = uint8_t(7);
        map[3 * i + 2] = uint8_t(255 - i);
    }
    for (bool bigEndian : {false, true}) {
        savetest::Scratch scratch;
        DirectoryJob job;
        job.Bits = 8;
        job.ColourMap = map;
        job.BigEndian = bigEndian;
        TiffFile file = job.write(scratch);
        ASSERT_EQ(job.Result, SUCCESS);
        const Page& page = file.Pages.at(0);
        EXPECT_EQ(file.value(page, 262), 3u);
        auto values = file.values(*page.find(320));
        ASSERT_EQ(values.size(), 768u);
        EXPECT_EQ(values[0], 65535u);
        EXPECT_EQ(values[5], 5u * 257);
        // Each channel fills 256 places, so 256 + 9 is the green of entry 9, which is 7. Likewise
        // 512 + 1 is the blue of entry 1: 255 - 1 = 254.
        EXPECT_EQ(values[256 + 9], 7u * 257);
        EXPECT_EQ(values[512 + 1], 254u * 257);
        EXPECT_EQ(values[512], 65535u);
    }
}

TEST(DirectoryWriter, TextTagsInlineAndOutOfLine) {
    const char* texts[TEXT_SLOTS] = {"Ann Artist", "(c) 2026", "2026:12:22 10:00:00", "abc",
                                     "host",       "Maker",    "Model Five",          "doc",
                                     "page one",   "tiffilter"};
    // The tag expected for each text slot. Slot order is not tag order (315 comes first, 33432
    // second), so copying the slots out in turn would fail the sorted check below.
    const uint16_t slotTags[TEXT_SLOTS] = {315, 33432, 306, 270, 316, 271, 272, 269, 285, 305};
    for (bool bigEndian : {false, true}) {
        savetest::Scratch scratch;
        DirectoryJob job;
        job.BigEndian = bigEndian;
        for (int slot = 0; slot < TEXT_SLOTS; ++slot) setText(&job.Comments, slot, texts[slot]);
        TiffFile file = job.write(scratch);
        ASSERT_EQ(job.Result, SUCCESS);
        const Page& page = file.Pages.at(0);
        auto list = tags(page);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        // The 15 tags of a plain RGB page and the 10 texts.
        EXPECT_EQ(list.size(), 25u);
        for (int slot = 0; slot < TEXT_SLOTS; ++slot) {
            const savetest::Entry* e = page.find(slotTags[slot]);
            ASSERT_NE(e, nullptr) << slotTags[slot];
            EXPECT_EQ(e->Type, 2);
            EXPECT_EQ(e->Count, strlen(texts[slot]) + 1);
            // Tag, type and count fill the first 8 bytes of an entry, so a short text starts at
            // offset 8 within it. "abc" and "doc" take this path with 4 bytes each; "host" needs 5
            // and is stored elsewhere.
            uint32_t at = e->Count <= 4 ? e->Position + 8 : e->Value;
            std::string stored(reinterpret_cast<const char*>(file.Data.data() + at), e->Count);
            // Building the expected string with the explicit count takes in the terminating zero,
            // so that byte is compared too.
            EXPECT_EQ(stored, std::string(texts[slot], e->Count)) << slotTags[slot];
        }
        // "abc" and its zero are held in the entry in file order.
        const savetest::Entry* inline4 = page.find(270);
        // The bytes must be the same in both byte orders: text is not a number, and swapping it
        // would store it reversed.
        EXPECT_EQ(Bytes(file.Data.begin() + inline4->Position + 8,
                        file.Data.begin() + inline4->Position + 12),
                  (Bytes{'a', 'b', 'c', 0}));
    }
}

TEST(DirectoryWriter, UserTagsFilteredSortedAndRestored) {
    // The two bytes of each short differ, as do the four of each long, so a missing or doubled
    // swap changes the value read back.
    uint16_t shorts[3] = {0x0102, 0x0304, 0x0506};
    uint32_t longs[2] = {0x11223344, 0x55667788};
    uint8_t bytes[5] = {1, 2, 3, 4, 5};
    uint16_t one = 0xBEEF;
    // The tags form a linked list built from its tail, so each one points to the tag declared
    // before it. This tag and 317 have a valid type, count and data, so only their numbers can be
    // why they are left out.
    UserTag skipped305{305, FIELD_ASCII, 2, bytes, nullptr};
    UserTag skipped317{317, FIELD_SHORT, 1, &one, &skipped305};
    UserTag noCount{40000, FIELD_SHORT, 0, &one, &skipped317};
    UserTag noData{40001, FIELD_SHORT, 1, nullptr, &noCount};
    // The three tags from 40000 to 40002 each have one defect: no count, no data, or type 13,
    // which is not among the twelve types of TIFF 6.0.
    UserTag badType{40002, 13, 1, &one, &noData};
    UserTag oddBytes{700, FIELD_BYTE, 5, bytes, &badType};
    UserTag inlineShort{41000, FIELD_SHORT, 1, &one, &oddBytes};
    UserTag threeShorts{33000, FIELD_SHORT, 3, shorts, &inlineShort};
    // Head of the list. From here the usable tags come as 500, 33000, 41000, 700, so the writer
    // has to sort them and merge them with its own.
    UserTag twoLongs{500, FIELD_LONG, 2, longs, &threeShorts};

    // Both rounds pass the same arrays, so values left swapped by one call would show in the
    // checks after it.
    for (bool bigEndian : {false, true}) {
        savetest::Scratch scratch;
        DirectoryJob job;
        job.Bits = 32;  // ExtraSamples 338 sits below 500 and 700
        job.BigEndian = bigEndian;
        setText(&job.Comments, 1, "(c)");  // Copyright 33432 above 33000
        job.UserTags = &twoLongs;
        TiffFile file = job.write(scratch);
        ASSERT_EQ(job.Result, SUCCESS);
        const Page& page = file.Pages.at(0);
        EXPECT_EQ(tags(page),
                  (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 273, 274,   277,   278,  279,
                                         282, 283, 284, 296, 338, 500, 700, 33000, 33432, 41000}));
        EXPECT_EQ(file.values(*page.find(33000)), (std::vector<uint32_t>{0x0102, 0x0304, 0x0506}));
        EXPECT_EQ(file.values(*page.find(500)), (std::vector<uint32_t>{0x11223344, 0x55667788}));
        EXPECT_EQ(file.values(*page.find(700)), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(file.value(page, 41000), 0xBEEFu);
        // The caller's values read the same after the call.
        EXPECT_EQ(shorts[0], 0x0102);
        EXPECT_EQ(shorts[2], 0x0506);
        EXPECT_EQ(longs[1], 0x55667788u);
        EXPECT_EQ(one, 0xBEEF);
    }
}

// One strip: StripOffsets holds the position after the last value (here the
// ColorMap), StripByteCounts the strip's size, and no arrays are written.
TEST(DirectoryWriter, OneStripHasNoArrays) {
    uint8_t map[768] = {};
    savetest::Scratch scratch;
    DirectoryJob job;
    job.Bits = 8;
    job.ColourMap = map;
    // At 8 bits a pixel is one byte, so 40 by 30 pixels make one strip of 1200 bytes.
    job.ByteCounts = {1200};
    job.RowsPerStrip = 30;
    TiffFile file = job.write(scratch);
    ASSERT_EQ(job.Result, SUCCESS);
    const Page& page = file.Pages.at(0);
    const savetest::Entry* colourMap = page.find(320);
    // The ColorMap has 768 two-byte values, 1536 bytes in all. With one strip the entry holds the
    // strip's position itself, not the position of an array.
    EXPECT_EQ(page.find(273)->Value, colourMap->Value + 1536);
    EXPECT_EQ(page.find(279)->Value, 1200u);
    EXPECT_EQ(file.Data.size(), colourMap->Value + 1536);
    EXPECT_EQ(uint32_t(job.EndPosition), file.Data.size());
}

TEST(DirectoryWriter, ExifOptionDropsNewSubfileTypeAndViewsSetOrientation) {
    savetest::Scratch scratch;
    DirectoryJob job;
    job.Options.Flags = FOPT_EXIF;
    job.View = 8;
    TiffFile file = job.write(scratch);
    ASSERT_EQ(job.Result, SUCCESS);
    EXPECT_EQ(file.Pages.at(0).find(254), nullptr);
    EXPECT_EQ(file.value(file.Pages.at(0), 274), 8u);
    // The same job is written again without the flag. View 8 gave orientation 8, but view 4 has to
    // give 6, so the view is mapped to an orientation and not copied.
    job.Options.Flags = 0;
    job.View = 4;
    file = job.write(scratch);
    EXPECT_EQ(file.value(file.Pages.at(0), 274), 6u);
}

}  // namespace
