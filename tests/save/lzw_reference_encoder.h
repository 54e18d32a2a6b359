// A plain LZW encoder with the save side's rules, kept as the reference the
// encoder's fast paths are checked against: strings in a std::map, codes
// written a bit at a time, the compression ratio checked every 10000 input
// bytes once the width is settled, the table restarted when it reaches 4094
// codes or the ratio stops improving.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace savetest {

// The reference's table after a row: what the encoder's state holds then.
struct ReferenceLzwTable {
    int32_t Input, Output, CheckPoint, Ratio, NextCode;
    uint32_t Width;
    bool operator==(const ReferenceLzwTable&) const = default;
};

// With `tables`, the table after every row is appended to it.
inline std::vector<uint8_t> referenceLzwEncode(const std::vector<std::vector<uint8_t>>& rows,
                                               std::vector<ReferenceLzwTable>* tables = nullptr) {
    std::vector<uint8_t> out;
    uint64_t bits = 0;
    auto put = [&](uint32_t code, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            if (bits % 8 == 0) out.push_back(0);
            if ((code >> i) & 1) out.back() |= uint8_t(0x80 >> (bits % 8));
            ++bits;
        }
    };
    std::map<std::pair<int32_t, uint8_t>, int32_t> table;
    int32_t next = 258, prefix = -1, ratio = 0, input = 0, output = 0, checkPoint = 10000;
    uint32_t width = 9;
    auto emit = [&](int32_t code) {
        put(uint32_t(code), width);
        output += int32_t(width);
    };
    auto restart = [&]() {
        table.clear();
        next = 258;
        ratio = input = output = 0;
        emit(256);
        width = 9;
    };
    for (const auto& row : rows) {
        for (uint8_t byte : row) {
            ++input;
            if (prefix < 0) {
                emit(256);
                prefix = byte;
                continue;
            }
            const auto found = table.find({prefix, byte});
            if (found != table.end()) {
                prefix = found->second;
                continue;
            }
            emit(prefix);
            table[{prefix, byte}] = next++;
            prefix = byte;
            if (next == 4094) {
                restart();
            } else if (next > (1 << width) - 1) {
                ++width;
            } else if (input >= checkPoint) {
                checkPoint = input + 10000;
                const int32_t now =
                    output <= 0 ? 0x7FFFFFFF
                                : (input <= 0x7FFFFF
                                       ? int32_t(int64_t(input) * 256 / output)
                                       : ((output >> 8) == 0 ? 0x7FFFFFFF : input / (output >> 8)));
                if (now > ratio) {
                    ratio = now;
                } else {
                    restart();
                }
            }
        }
        if (tables) tables->push_back({input, output, checkPoint, ratio, next, width});
    }
    if (prefix >= 0) emit(prefix);
    emit(257);
    return out;
}

}  // namespace savetest
