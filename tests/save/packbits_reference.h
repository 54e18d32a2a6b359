// A plain PackBits row encoder, byte by byte, kept as the reference the
// save side's encoder is checked against.
#pragma once

#include <cstdint>
#include <vector>

namespace savetest {

inline std::vector<uint8_t> referencePackBits(const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out;
    const size_t length = row.size();
    size_t at = 0;
    while (at < length) {
        const size_t remaining = length - at;
        const uint8_t* p = row.data() + at;
        if (remaining >= 3 && p[0] == p[1] && p[1] == p[2]) {
            size_t n = 3;
            while (n < 128 && n < remaining && p[n] == p[0]) ++n;
            out.push_back(uint8_t(1 - int(n)));
            out.push_back(p[0]);
            at += n;
            continue;
        }
        // A literal run: pairs stay inside it, three equal bytes end it.
        const size_t header = out.size();
        out.push_back(0);
        out.push_back(p[0]);
        size_t n = 1;
        while (n < remaining && n < 128) {
            if (remaining - n == 1) {
                out.push_back(p[n++]);
            } else if (p[n] == p[n + 1]) {
                if (n + 2 < remaining && p[n + 2] == p[n]) break;
                out.push_back(p[n++]);
                if (n < 128) out.push_back(p[n++]);
            } else {
                out.push_back(p[n++]);
            }
        }
        out[header] = uint8_t(n - 1);
        at += n;
    }
    return out;
}

}  // namespace savetest
