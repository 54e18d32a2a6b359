// The shared T.4 code tables against the values ITU-T T.4 publishes
// (tables 1/T.4 to 4/T.4), and the property every decoder relies on: no code
// of a colour is the prefix of another.
#include <gtest/gtest.h>

#include <string>

#include "fax/t4/t4_codes.h"

namespace {

// Walks from the top bit of the code's Length down to bit 0, so leading zeros are kept: Value 1
// with Length 3 gives "001", not "1".
std::string bitsOf(T4Code code) {
    std::string text;
    for (int i = code.Length - 1; i >= 0; --i) text += (code.Value >> i) & 1 ? '1' : '0';
    return text;
}

}  // namespace

TEST(T4Codes, MatchPublishedValues) {
    const struct {
        int Colour;  // 0 white, 1 black
        uint32_t Run;
        const char* Bits;
    } cases[] = {
        {0, 0, "00110101"},
        {0, 1, "000111"},
        {0, 8, "10011"},
        {0, 29, "00000010"},
        {0, 63, "00110100"},
        {0, 64, "11011"},
        {0, 640, "01100111"},
        {0, 1664, "011000"},
        {0, 1728, "010011011"},
        {1, 0, "0000110111"},
        {1, 1, "010"},
        {1, 2, "11"},
        {1, 19, "00001100111"},
        {1, 63, "000001100111"},
        {1, 64, "0000001111"},
        {1, 512, "0000001101100"},
        {1, 1728, "0000001100101"},
        // Extended make-up codes, shared by both colours.
        {0, 1792, "00000001000"},
        {1, 1792, "00000001000"},
        {0, 1984, "000000010010"},
        {1, 2240, "000000010110"},
        {0, 2560, "000000011111"},
        {1, 2560, "000000011111"},
    };
    for (const auto& c : cases) {
        const T4Code* codes = c.Colour ? T4_BLACK_CODES : T4_WHITE_CODES;
        // Runs below 64 have a terminating code of their own; the larger runs in the table are
        // multiples of 64 and go through the make-up index. t4EntryRun must then lead back from
        // the index to the same run.
        const int index = c.Run < 64 ? t4TerminatingIndex(c.Run) : t4MakeupIndex(c.Run);
        EXPECT_EQ(bitsOf(codes[index]), c.Bits) << "colour " << c.Colour << " run " << c.Run;
        EXPECT_EQ(t4EntryRun(index), c.Run);
    }
    EXPECT_EQ(bitsOf(T4_EOL), "000000000001");
    EXPECT_EQ(bitsOf(T4_MODE_CODES[T4_MODE_PASS]), "0001");
    EXPECT_EQ(bitsOf(T4_MODE_CODES[T4_MODE_HORIZONTAL]), "001");
    EXPECT_EQ(bitsOf(T4_MODE_CODES[T4_MODE_V0]), "1");
    EXPECT_EQ(bitsOf(T4_MODE_CODES[T4_MODE_VR3]), "0000011");
    EXPECT_EQ(bitsOf(T4_MODE_CODES[T4_MODE_VL2]), "000010");
}

TEST(T4Codes, EachColourIsAPrefixCodeWithinThirteenBits) {
    for (const T4Code* codes : {T4_WHITE_CODES, T4_BLACK_CODES}) {
        std::vector<std::string> all;
        for (int i = 0; i < T4_RUN_CODES; ++i) {
            ASSERT_GE(codes[i].Length, 2);
            ASSERT_LE(codes[i].Length, 13);
            // A value that needs more bits than Length would lose its top bits in bitsOf, and the
            // prefix check below would compare the wrong text.
            ASSERT_LT(codes[i].Value, 1u << codes[i].Length);
            all.push_back(bitsOf(codes[i]));
        }
        // EOL joins the set, so that no run code can begin an EOL and EOL can begin no run code.
        all.push_back(bitsOf(T4_EOL));
        for (size_t a = 0; a < all.size(); ++a) {
            for (size_t b = 0; b < all.size(); ++b) {
                if (a != b) {
                    // rfind with position 0 can match only at the start, so a result of 0 means
                    // all[a] is a prefix of all[b]. Both orders of a pair are tried, and two equal
                    // codes fail as well.
                    EXPECT_NE(all[b].rfind(all[a], 0), 0u) << all[a] << " / " << all[b];
                }
            }
        }
    }
    // 64 terminating codes and the 27 make-up codes for 64 to 1728 come to 91, so the extended
    // codes shared by both colours are compared from there.
    for (int i = 91; i < T4_RUN_CODES; ++i) {
        EXPECT_EQ(T4_WHITE_CODES[i].Value, T4_BLACK_CODES[i].Value);
        EXPECT_EQ(T4_WHITE_CODES[i].Length, T4_BLACK_CODES[i].Length);
    }
}
