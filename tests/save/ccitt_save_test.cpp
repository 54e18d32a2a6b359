// Bilevel CCITT pages: the modified Huffman encoder's exact codes, and pages
// written in every CCITT format and bit order read back pixel-exact by libtiff
// and Pillow.
#include "fax/t4/t4_codes.h"
#include "filter/save/save.h"
#include "save_support.h"

using savetest::Bytes;
using savetest::SaveJob;
using savetest::SourceImage;

namespace {

// The bytes of code bits given as a string, padded with zeros.
Bytes bitBytes(const std::string& bits) {
    Bytes out;
    int n = 0;
    for (char c : bits) {
        // Spaces only set the codes apart for the reader and take no bit position.
        if (c == ' ') continue;
        if (n % 8 == 0) out.push_back(0);
        // The first bit lands in the highest place of its byte: "10011" becomes 0x98.
        if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
        ++n;
    }
    return out;
}

Bytes encodeRow(const Bytes& row, int32_t width, bool invert) {
    Bytes output(8 * row.size());
    MhEncoder encoder;
    encoder.Output = output.data();
    mhStartEncoder(&encoder, width, invert);
    encoder.OutputLength = 0;
    // A fatal assertion cannot be used in a function that returns a value, so a failed encode is
    // recorded and the bytes written so far are still compared.
    EXPECT_EQ(mhEncodeRow(&encoder, row.data(), uint32_t(row.size())), SUCCESS);
    output.resize(encoder.OutputLength);
    return output;
}

// A row of `width` pixels, white (0) except the black pixels from `black`.
Bytes bilevelRow(int32_t width, const std::vector<std::pair<int32_t, int32_t>>& black) {
    Bytes row(size_t((width + 7) / 8), 0);
    // Each pair is half-open: {5, 19} in a row of 24 blackens pixels 5 to 18, giving the bytes 07
    // FF E0.
    for (auto [from, to] : black) {
        for (int32_t x = from; x < to; ++x) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    }
    return row;
}

// The codes of a row alternate between white and black and start with white, so a row that begins
// black needs a white run of 0 first. A run above 63 is split into make-up codes and one
// terminating code, which is written even when nothing is left: 2624 is 2560 + 64 + 0, and 5200 is
// 2560 + 2560 + 64 + 16.
TEST(ModifiedHuffmanEncoder, WorkedRows) {
    const std::string white0 = "00110101", makeup2560 = "000000011111";
    struct Case {
        const char* What;
        int32_t Width;
        Bytes Row;
        bool Invert;
        std::string Codes;
    } cases[] = {
        {"8 white: white 8 alone, no black code", 8, {0x00}, false, "10011"},
        {"first pixel black: white 0 first", 8, {0x80}, false, white0 + "010 1111"},
        {"ends black", 8, {0x0F}, false, "1011 011"},
        {"white 2600: make-up 2560, terminating 40", 2600, bilevelRow(2600, {}), false,
         makeup2560 + "00101001"},
        {"white 2624: make-up 2560, 64, terminating 0", 2624, bilevelRow(2624, {}), false,
         makeup2560 + "11011" + white0},
        {"white 5200: make-up 2560 twice, 64, terminating 16", 5200, bilevelRow(5200, {}), false,
         makeup2560 + makeup2560 + "11011 101010"},
        {"black 1800 after white 3: extended make-up 1792, black 8", 1803,
         bilevelRow(1803, {{3, 1803}}), false, "1000 00000001000 000101"},
        {"inverted: an all-zero row is white 0, black 8", 8, {0x00}, true, white0 + "000101"},
        {"runs across bytes from mid-byte starts", 24, bilevelRow(24, {{5, 19}}), false,
         "1100 00000111 1100"},
    };
    for (const Case& c : cases) {
        // Whole bytes are compared, so the zero bits that pad the last code are checked too.
        EXPECT_EQ(encodeRow(c.Row, c.Width, c.Invert), bitBytes(c.Codes)) << c.What;
    }
    // Rows given together are each padded to a byte.
    const Bytes two = {0x00, 0x80};
    // The first row fills one byte, 0x98, and the second gives 35 5E. Without the padding the
    // second row's code would start inside the first byte and make it 0x99.
    Bytes expected = bitBytes("10011");
    const Bytes second = bitBytes(white0 + "010 1111");
    expected.insert(expected.end(), second.begin(), second.end());
    Bytes output(16);
    MhEncoder encoder;
    encoder.Output = output.data();
    mhStartEncoder(&encoder, 8, false);
    // With a width of 8 each row is one byte, so a byte count of 2 means two rows in one call.
    mhEncodeRow(&encoder, two.data(), 2);
    output.resize(encoder.OutputLength);
    EXPECT_EQ(output, expected);
}

TEST(ModifiedHuffmanEncoder, FindRunCountsFromAnyBit) {
    const uint8_t* table = nullptr;
    MhEncoder encoder;
    // Nothing is encoded here; the encoder is started only to get its table of white runs.
    encoder.Output = nullptr;
    mhStartEncoder(&encoder, 64, false);
    table = encoder.WhiteRuns;
    const Bytes row = {0x00, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Bits 31 to 39 of the row are set and the others are clear. A run stops at the first set bit
    // or at End, whichever comes first, and the cursor is left on byte (Start + Run) / 8. From 3
    // the run is 28 and the cursor 31 / 8 = 3; from 40 to 128 it is 88 and the cursor is 16, one
    // past the last byte.
    struct Case {
        int32_t Start, End, Run;
        size_t CursorAfter;
    } cases[] = {
        {0, 128, 31, 3}, {3, 128, 28, 3}, {0, 20, 20, 2}, {40, 128, 88, 16}, {40, 41, 1, 5}};
    for (const Case& c : cases) {
        // The cursor has to enter on the byte that holds bit Start.
        const uint8_t* cursor = row.data() + c.Start / 8;
        EXPECT_EQ(mhFindRun(&cursor, c.Start, c.End, table), c.Run) << c.Start << "-" << c.End;
        EXPECT_EQ(size_t(cursor - row.data()), c.CursorAfter) << c.Start << "-" << c.End;
    }
}

// A 1-bit page of strokes, rules and blank margins.
SourceImage documentImage(int32_t width, int32_t height, bool blackFirst) {
    SourceImage image;
    image.Width = width;
    image.Height = height;
    image.BitsPerPixel = 1;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(size_t((width + 7) / 8), 0);
        for (int32_t x = 0; x < width; ++x) {
            const bool margin = x < 6 || x >= width - 6 || y < 3;
            const bool ink = !margin && ((x * 7 + y * 3) % 23 < 4 || y % 17 == 5 || x == y);
            // Ink is bit 1 normally and bit 0 when black comes first. The palette below is swapped
            // to match, so both variants show the same black strokes on white and differ only in
            // their stored bits.
            if (ink != blackFirst) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        }
        image.Rows.push_back(row);
    }
    const uint8_t first = blackFirst ? 0 : 255;
    image.Palette[0] = PaletteEntry{first, first, first, 0};
    image.Palette[1] =
        PaletteEntry{uint8_t(255 - first), uint8_t(255 - first), uint8_t(255 - first), 0};
    return image;
}

// The grey levels (0 black, 255 white) the page stands for, as hex.
std::string expectedGreys(const SourceImage& image) {
    std::string hex;
    // Two hex digits and the terminating zero have to fit.
    char byte[4];
    for (const Bytes& row : image.Rows) {
        for (int32_t x = 0; x < image.Width; ++x) {
            const uint32_t index = (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
            // The palette entries are grey, so red alone gives the level. Lower-case digits match
            // what Python's hex() prints.
            snprintf(byte, sizeof byte, "%02x", image.Palette[index].Red);
            hex += byte;
        }
    }
    return hex;
}

TEST(CcittSave, EveryFormatAndBitOrderReadsBackInLibtiffAndPillow) {
    PEER_REQUIRE("pillow");
    PEER_REQUIRE("tiffcp");
    struct Format {
        int32_t Code;
        uint32_t Compression;
        // Bit 0 of T4Options marks two-dimensional coding, which is why only the Group 3 2-D row
        // expects 1.
        uint32_t T4Options;
    } formats[] = {{FORMAT_CCITT, 2, 0},
                   {FORMAT_CCITT_G3_1D, 3, 0},
                   {FORMAT_CCITT_G3_2D, 3, 1},
                   {FORMAT_CCITT_G4, 4, 0}};
    for (const Format& f : formats) {
        for (bool reversed : {false, true}) {
            for (bool blackFirst : {false, true}) {
                SCOPED_TRACE(testing::Message() << "format " << f.Code << (reversed ? " LSB" : "")
                                                << (blackFirst ? " black first" : ""));
                savetest::Scratch scratch;
                // 203 is not a multiple of 8: a row takes 26 bytes and leaves 5 spare bits, which
                // must not be read as pixels.
                SourceImage image = documentImage(203, 61, blackFirst);
                SaveJob job(&image, scratch.path("fax.tif"), f.Code);
                if (reversed) job.Request.Options.Flags |= FOPT_REVERSE_BITS;
                ASSERT_EQ(job.save(), SUCCESS);

                const savetest::TiffFile file = savetest::loadTiff(job.Name);
                ASSERT_EQ(file.Pages.size(), 1u);
                const auto& page = file.Pages[0];
                EXPECT_EQ(file.value(page, 259), f.Compression);
                // This holds for both palette orders, so a black-first image has to be stored with
                // its bit meaning turned round.
                EXPECT_EQ(file.value(page, 262), 0u);  // WhiteIsZero
                if (f.Compression != 2) {
                    EXPECT_EQ(file.value(page, 292), f.T4Options);
                    // Tag 266 is FillOrder, where 2 means that the lowest bit of a byte comes
                    // first.
                    EXPECT_EQ(file.value(page, 266), reversed ? 2u : 1u);
                }

                const std::string expected = expectedGreys(image);
                savetest::Run pil =
                    savetest::runPillow(job.Name, "im.convert('L').tobytes().hex()");
                ASSERT_EQ(pil.Status, 0) << pil.Out;
                // A plain comparison keeps a mismatch from printing two strings of 203 * 61 * 2 =
                // 24766 digits.
                EXPECT_TRUE(pil.Out == expected) << "Pillow";

                // libtiff decodes the strip without a complaint.
                const std::string plain = scratch.path("plain.tif");
                // Asking for an uncompressed copy forces libtiff to decode the fax data.
                savetest::Run copy = savetest::tiffcp("-c none", job.Name, plain);
                EXPECT_EQ(copy.Status, 0) << copy.Out;
                // libtiff can report bad fax codes and still exit with 0, so the text is searched
                // for its decoder names, which contain "Fax". The search is case-sensitive, so the
                // name fax.tif does not match.
                EXPECT_EQ(copy.Out.find("Fax"), std::string::npos) << copy.Out;
                // The copy holds no fax codes any more, so this compares libtiff's decoding and
                // not Pillow's.
                savetest::Run back = savetest::runPillow(plain, "im.convert('L').tobytes().hex()");
                EXPECT_TRUE(back.Out == expected) << "libtiff";
            }
        }
    }
}

TEST(CcittSave, ConversionAndCodecFailuresAreReturned) {
    for (int32_t format : {FORMAT_CCITT, FORMAT_CCITT_G3_1D, FORMAT_CCITT_G4}) {
        savetest::Scratch scratch;
        SourceImage image = documentImage(40, 20, false);
        // The failure comes at row 7 of 20, after conversion has begun, and save must hand back
        // the source's own value.
        image.FailRow = 7;
        SaveJob job(&image, scratch.path("f.tif"), format);
        EXPECT_EQ(job.save(), image.FailValue) << format;
        // The second job uses the same image, so the row failure is switched off first; the -5 can
        // then come only from the start.
        image.FailRow = -1;
        image.StartResult = -5;
        SaveJob refused(&image, scratch.path("g.tif"), format);
        EXPECT_EQ(refused.save(), -5) << format;
    }
}

}  // namespace
