// findChanges against a pixel-by-pixel reference: random rows (noise, text-like
// runs, all white, all black) of many widths, with garbage after the width,
// read from buffers of exactly the row's bytes, both colour senses.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fax/codec/row_coding.h"

using namespace fax;

namespace {

std::vector<uint32_t> referenceChanges(const std::vector<uint8_t>& row, uint32_t width,
                                       uint8_t invert) {
    std::vector<uint32_t> changes;
    int colour = 0;
    for (uint32_t x = 0; x < width; ++x) {
        const int pixel = ((row[x / 8] ^ invert) >> (7 - x % 8)) & 1;
        if (pixel != colour) changes.push_back(x);
        colour = pixel;
    }
    return changes;
}

std::vector<uint8_t> randomRow(std::mt19937& random, uint32_t width, int shape) {
    std::vector<uint8_t> row((width + 7) / 8);
    switch (shape) {
        case 0:  // noise
            for (auto& b : row) b = uint8_t(random());
            break;
        case 1:  // runs of 1 to 70 pixels
        {
            int colour = int(random() % 2);
            for (uint32_t x = 0; x < width;) {
                const uint32_t run = 1 + random() % 70;
                for (uint32_t k = x; k < x + run && k < width; ++k)
                    if (colour) row[k / 8] = uint8_t(row[k / 8] | (0x80 >> (k % 8)));
                x += run;
                colour ^= 1;
            }
            break;
        }
        case 2:  // all black
            for (auto& b : row) b = 0xFF;
            break;
        default:  // all white
            break;
    }
    // Bits after the width must not count.
    if (width % 8) row.back() = uint8_t(row.back() | (random() & (0xFFu >> (width % 8))));
    return row;
}

}  // namespace

TEST(FaxRowChanges, FindChangesMatchesPixelByPixelReference) {
    std::mt19937 random(20261223);
    std::vector<uint32_t> widths = {1728, 2480, 4096, 5000};
    for (uint32_t w = 1; w <= 200; ++w) widths.push_back(w);
    for (const uint32_t width : widths) {
        for (int trial = 0; trial < 8; ++trial) {
            const std::vector<uint8_t> row = randomRow(random, width, trial % 4);
            for (const uint8_t invert : {uint8_t(0), uint8_t(0xFF)}) {
                const std::vector<uint32_t> expected = referenceChanges(row, width, invert);
                std::vector<uint32_t> changes(changeListSize(width), 0xDEADBEEF);
                const uint32_t count = findChanges(row.data(), width, invert, changes.data());
                ASSERT_EQ(count, expected.size()) << "width " << width << " trial " << trial;
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), changes.begin()))
                    << "width " << width << " trial " << trial << " invert " << int(invert);
            }
        }
    }
}
