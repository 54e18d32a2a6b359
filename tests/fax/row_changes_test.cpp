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

namespace {

// The bytes of a row as the pixels its changes give, one by one: pixel x is
// black after an odd number of changes at or left of it (swapped by
// `invert`), pixels from the width on and padding bytes are 0.
std::vector<uint8_t> referenceRow(const std::vector<uint32_t>& changes, uint64_t rowBytes,
                                  uint64_t width, bool invert) {
    std::vector<uint8_t> row(rowBytes, 0);
    if (width > rowBytes * 8) width = rowBytes * 8;
    size_t next = 0;
    int colour = invert ? 1 : 0;
    for (uint64_t x = 0; x < width; ++x) {
        while (next < changes.size() && changes[next] <= x) {
            colour ^= 1;
            ++next;
        }
        if (colour) row[x / 8] = uint8_t(row[x / 8] | (0x80 >> (x % 8)));
    }
    return row;
}

}  // namespace

// writeChangeRow writes every byte of its row and nothing past it: rows of
// random, text-like, empty and full change lists (changes at 0, at the
// width and beyond it), widths around word edges and rows with padding
// bytes, into memory prefilled with garbage and guarded behind the row.
TEST(FaxRowChanges, WriteChangeRowMatchesPixelByPixelReference) {
    std::mt19937 random(20261224);
    std::vector<uint32_t> widths = {1728, 1760, 2480, 4096, 5000, 70000};
    for (uint32_t w = 1; w <= 200; ++w) widths.push_back(w);
    constexpr size_t GUARD = 24;
    for (const uint32_t width : widths) {
        for (int trial = 0; trial < 10; ++trial) {
            std::vector<uint32_t> changes;
            if (trial < 4) {
                changes = referenceChanges(randomRow(random, width, trial), width, 0);
            } else {
                // Sparse or dense increasing changes, some at or past the width.
                const uint32_t gap = trial % 2 ? 1 + random() % 9 : 1 + random() % 200;
                for (uint32_t x = random() % 3 == 0 ? 0 : random() % gap; x < width + 130;
                     x += 1 + random() % gap)
                    changes.push_back(x);
                // Lists only grow; one may end with a change at the width.
                if (trial == 9) {
                    while (!changes.empty() && changes.back() >= width) changes.pop_back();
                    changes.push_back(width);
                }
            }
            for (const bool invert : {false, true}) {
                for (const uint64_t extra : {0, 1, 5, 8}) {
                    const uint64_t rowBytes = (width + 7) / 8 + extra;
                    // A bitmap row may also be narrower than the width says.
                    const uint64_t pixels = extra == 5 ? width + 3 : width;
                    const std::vector<uint8_t> expected =
                        referenceRow(changes, rowBytes, pixels, invert);
                    std::vector<uint8_t> memory(rowBytes + GUARD);
                    for (auto& b : memory) b = uint8_t(random());
                    const std::vector<uint8_t> guard(memory.end() - GUARD, memory.end());
                    std::vector<uint32_t> list = changes;
                    list.resize(list.size() + CHANGE_SLACK, 0xFFFFFFFF);
                    writeChangeRow(memory.data(), rowBytes, list.data(), uint32_t(changes.size()),
                                   pixels, invert);
                    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin()))
                        << "width " << width << " trial " << trial << " invert " << invert
                        << " extra " << extra;
                    ASSERT_TRUE(std::equal(guard.begin(), guard.end(), memory.end() - GUARD))
                        << "written past the row: width " << width << " trial " << trial;
                }
            }
        }
    }
}
