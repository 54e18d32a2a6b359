// faxEncode's exact output on small pages, and how it takes its rows, bit order
// and palette from the request.
#include <gtest/gtest.h>

#include <random>

#include "../support/temp_files.h"
#include "fax_fixture.h"

using namespace faxtest;

namespace {

// A page of one colour, 0 for white and 1 for black. The factors are widened before they are
// multiplied, so the product is not formed in 32-bit signed arithmetic.
Page uniform(int32_t width, int32_t height, uint8_t value) {
    return Page{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), value)};
}

// Group 3 1-D coding the plain way: every row an EOL, then the runs measured
// pixel by pixel, white first, each as make-up codes and a terminating code.
std::vector<uint8_t> referenceEncode1D(const Page& page) {
    BitString bits;
    for (int32_t y = 0; y < page.Height; ++y) {
        bits.eol();
        // Each row starts over in white, whatever colour the row above ended in.
        int colour = 0;
        uint32_t run = 0;
        for (int32_t x = 0; x < page.Width; ++x) {
            // When pixel 0 is black, this fires with run still 0 and writes the white run of 0 the
            // coding needs. Pixels 0 0 1 give white 2 here and black 1 after the loop.
            if (page.at(x, y) != colour) {
                bits.run(colour, run);
                colour ^= 1;
                run = 0;
            }
            ++run;
        }
        // The last run has no colour change to end it, so it is written once the row is done.
        bits.run(colour, run);
    }
    // The rows follow each other without padding; only the end of the strip is filled up to a
    // whole byte.
    return bits.align().Bytes;
}

// Pixels at random, each black with probability 1 / `sparseness`.
Page noisePage(int32_t width, int32_t height, uint32_t sparseness, uint32_t seed) {
    // The generator's sequence is fixed by the standard, so a seed gives the same page on each run
    // and a failure can be repeated.
    std::mt19937 random(seed);
    Page page{width, height, std::vector<uint8_t>(size_t(width) * size_t(height), 0)};
    for (auto& pixel : page.Pixels) pixel = random() % sparseness == 0;
    return page;
}

}  // namespace

TEST(FaxEncode, ExactCodes) {
    // One black pixel and 15 white ones: the expected codes are white 0, black 1, white 15.
    Page firstBlack = uniform(16, 1, 0);
    firstBlack.Pixels[0] = 1;
    const struct {
        const char* Name;
        Page Source;
        int32_t Mode;
        BitString Expected;
    } cases[] = {
        {"white row of 8: the white code alone", uniform(8, 1, 0), FAX_MODE_G3_1D,
         BitString().eol().bits("10011")},
        {"first pixel black: white run of 0 first", firstBlack, FAX_MODE_G3_1D,
         BitString().eol().bits("00110101 010").run(0, 15)},
        {"white 2600: make-up 2560, terminating 40", uniform(2600, 1, 0), FAX_MODE_G3_1D,
         BitString().eol().bits("000000011111 00101001")},
        {"white 2624: 2560, 64, 0", uniform(2624, 1, 0), FAX_MODE_G3_1D,
         BitString().eol().bits("000000011111 11011 00110101")},
        {"white 5200: 2560 twice, 64, 16", uniform(5200, 1, 0), FAX_MODE_G3_1D,
         BitString().eol().bits("000000011111 000000011111 11011 101010")},
        {"black row: white 0, black make-up and terminating", uniform(100, 1, 1), FAX_MODE_G3_1D,
         BitString().eol().run(0, 0).run(1, 100)},
        {"2-D: a 1-D row, then V0 rows", uniform(30, 3, 0), FAX_MODE_G3_2D,
         BitString().eol().bits("1").run(0, 30).eol().bits("0 1").eol().bits("0 1")},
        {"Group 4: V0 rows and EOFB", uniform(100, 3, 0), FAX_MODE_G4,
         BitString().bits("1 1 1").eol().eol()},
        {"Group 4: horizontal mode, then V0",
         [] {
             Page p = uniform(20, 2, 0);
             // Both rows are black from 5 to 8. Row 0 takes horizontal mode with white 5 and black
             // 4, then one V0 for the end of the row. Row 1 has its changes at 5, 9 and the end
             // straight below those of row 0, so it adds three V0 bits, which makes four in all.
             for (int x = 5; x < 9; ++x) p.Pixels[x] = p.Pixels[20 + x] = 1;
             return p;
         }(),
         FAX_MODE_G4, BitString().bits("001").run(0, 5).run(1, 4).bits("1 1 1 1").eol().eol()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Copied because align() changes the bits and the case is const.
        BitString expected = c.Expected;
        expected.align();
        // The codes stand for colours, not for bit values, so swapping the palette must leave the
        // strip unchanged.
        for (bool zeroIsWhite : {true, false}) {
            std::vector<uint8_t> strip;
            ASSERT_EQ(encode(c.Source, c.Mode, zeroIsWhite, false, &strip), SUCCESS);
            EXPECT_EQ(strip, expected.Bytes) << "zeroIsWhite " << zeroIsWhite;
        }
    }
}

TEST(FaxEncode, BitOrderOneReversesEveryByte) {
    const Page page = textPage(333, 40, 8);
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
        std::vector<uint8_t> plain, reversed;
        ASSERT_EQ(encode(page, mode, true, false, &plain), SUCCESS);
        ASSERT_EQ(encode(page, mode, true, true, &reversed), SUCCESS);
        // Equal sizes have to be settled first, as the loop indexes both strips by the length of
        // one.
        ASSERT_EQ(plain.size(), reversed.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            uint8_t r = 0;
            // Bit k goes to bit 7 - k, so 0x01 is expected as 0x80.
            for (int k = 0; k < 8; ++k)
                if (plain[i] & (1 << k)) r = uint8_t(r | (0x80 >> k));
            ASSERT_EQ(reversed[i], r) << "byte " << i;
        }
    }
}

TEST(FaxEncode, WritesAtTheFilePositionAndReportsTheCount) {
    BitmapDescriptor bitmap{};
    ASSERT_EQ(kernelNewImage(&bitmap, 64, 2, 1), SUCCESS);
    // Entry 0 is white, so rows of zero bits count as white and each takes a single V0 bit.
    const PaletteEntry palette[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
    bitmap.Palette = kernelCreatePalette(palette, 2);
    bitmap.Colors = 2;
    SaveRequest request{};
    // The encoder takes its rows through these callbacks, so a request needs all three set even
    // for a plain bitmap.
    request.Bitmap = &bitmap;
    request.StartCallback = kernelSaveStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = kernelSaveEnd;
    const std::string path = testfiles::uniquePath("positioned", ".bin");
    // The file is filled with 0xAB beforehand, so that a write outside the expected four bytes
    // shows. It is then opened without a truncating flag, which keeps the 100 bytes.
    testfiles::writeFile(path, std::vector<uint8_t>(100, 0xAB));
    const int32_t file =
        kernelOpenFile(path.c_str(), KERNEL_O_BINARY | KERNEL_O_RDWR, KERNEL_S_IWRITE);
    ASSERT_GE(file, 0);
    ASSERT_EQ(kernelSeekFile(file, 40, KERNEL_SEEK_SET), 40);
    uint32_t count = 0;
    EXPECT_EQ(faxEncode(&request, file, &bitmap, 1, FAX_MODE_G4, 0, 0, 0, &count, 0, 0, 0),
              SUCCESS);
    kernelCloseFile(file);
    kernelFreeImage(&bitmap);
    const std::vector<uint8_t> bytes = testfiles::readFile(path);
    // V0, V0, EOFB: 26 bits in 4 bytes; the bytes around them untouched.
    EXPECT_EQ(count, 4u);
    // The strip overwrites bytes in the middle, so the file must neither grow nor shrink.
    ASSERT_EQ(bytes.size(), 100u);
    EXPECT_EQ(bytes[39], 0xAB);
    // Two V0 bits and two EOLs of 12 bits put ones at bits 0, 1, 13 and 25. That gives 0xC0, 0x04,
    // 0x00 and 0x40, the last six bits being padding.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 44),
              (std::vector<uint8_t>{0xC0, 0x04, 0x00, 0x40}));
    EXPECT_EQ(bytes[44], 0xAB);
}

namespace {

// Refuses the conversion before any row exists: it hands out no row buffer and returns an error
// that the encoder has to pass on.
int32_t failingStart(BitmapDescriptor*, BitmapDescriptor*, int32_t, uint32_t*, uint8_t** row,
                     int32_t, uintptr_t, uintptr_t, ConversionInfo*) {
    *row = nullptr;
    return ERROR_BITS_PER_PIXEL;
}

// The end callback has no parameter for a caller's own data, so the count lives here and the test
// must clear it before encoding.
int32_t endCalls = 0;
int32_t countingEnd(BitmapDescriptor*, BitmapDescriptor*, uint32_t*, uint8_t**, ConversionInfo*) {
    ++endCalls;
    return SUCCESS;
}

}  // namespace

TEST(FaxEncode, ConversionFailureIsReturnedAndTheConversionEnded) {
    BitmapDescriptor bitmap{};
    ASSERT_EQ(kernelNewImage(&bitmap, 8, 1, 1), SUCCESS);
    SaveRequest request{};
    request.Bitmap = &bitmap;
    request.StartCallback = failingStart;
    request.RowCallback = kernelSaveRow;
    request.EndCallback = countingEnd;
    uint32_t count = 0;
    endCalls = 0;
    // The file handle is -1 because the start callback fails before there is anything to write.
    EXPECT_EQ(faxEncode(&request, -1, &bitmap, 1, FAX_MODE_G3_1D, 0, 0, 0, &count, 0, 0, 0),
              ERROR_BITS_PER_PIXEL);
    // The end callback must run exactly once even though the start callback failed.
    EXPECT_EQ(endCalls, 1);
    // The start callback would still fail with ERROR_BITS_PER_PIXEL, so getting the other code
    // shows that the mode's refusal takes precedence.
    EXPECT_EQ(faxEncode(&request, -1, &bitmap, 1, 70, 0, 0, 0, &count, 0, 0, 0),
              ERROR_FEATURE_NOT_SUPPORTED);
    kernelFreeImage(&bitmap);
}

TEST(FaxEncode, RoundTripsThroughTheDecoder) {
    // The widths lie below a byte, on both sides of 64, where make-up codes begin, at 1728, the
    // last make-up that differs by colour, and beyond it.
    for (int32_t width : {1, 7, 63, 64, 65, 1728, 2481}) {
        const Page page = textPage(width, 64, uint32_t(width));
        for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
            std::vector<uint8_t> strip;
            // Even widths use one palette and odd widths the other, so both go through the round
            // trip without doubling the cases.
            ASSERT_EQ(encode(page, mode, width % 2 == 0, false, &strip), SUCCESS);
            const DecodeRun run = decodeStrip(strip, mode, width, page.Height);
            ASSERT_EQ(run.Result, SUCCESS);
            EXPECT_TRUE(run.Decoded == page) << "width " << width << " mode " << mode;
        }
    }
}

// The codec's 1-D rows (changes found a word at a time, joined codes, a
// word-wide bit writer) against the plain coder: text pages, noise dense
// enough to pass the output buffer's size several times, runs past every
// make-up code, both palettes.
TEST(FaxEncode, OneDimensionalCodingMatchesPixelByPixelReference) {
    // With sparseness 2 half the pixels are black and runs are short; with 2000 a row of 6000
    // holds about three black pixels, which leaves long white runs. A uniform row of 5300 needs
    // 2560 twice, then 128 and 52.
    const Page pages[] = {
        textPage(2481, 300, 7),        textPage(1728, 200, 8),   noisePage(2000, 400, 2, 9),
        noisePage(1000, 100, 30, 10),  noisePage(64, 50, 3, 11), noisePage(7, 40, 2, 12),
        noisePage(6000, 20, 2000, 13), uniform(5300, 3, 1),      uniform(5300, 3, 0),
    };
    for (const Page& page : pages) {
        // The reference works on colours and knows no palette, so one result serves both settings.
        const std::vector<uint8_t> expected = referenceEncode1D(page);
        for (bool zeroIsWhite : {true, false}) {
            std::vector<uint8_t> strip;
            ASSERT_EQ(encode(page, FAX_MODE_G3_1D, zeroIsWhite, false, &strip), SUCCESS);
            // Compared as a whole, so that a mismatch reports the width and palette instead of
            // listing the bytes of both strips.
            EXPECT_TRUE(strip == expected)
                << "width " << page.Width << " zeroIsWhite " << zeroIsWhite;
        }
    }
}
