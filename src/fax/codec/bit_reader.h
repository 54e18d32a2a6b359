// Reads coded bits most significant first through a 64-bit window. Past the
// end of the data the window fills with zero bits (no T.4 code is all zeros,
// so a decoder meets an invalid code there); remaining() tells how many real
// bits are left, negative once the decoder has used padding.
#pragma once

#include <cstdint>
#include <cstring>

namespace fax {

struct BitReader {
    const uint8_t* Next;
    const uint8_t* End;
    uint64_t Bits = 0;    // the window, first bit at the top
    int Count = 0;        // bits of the window that are loaded
    int64_t Padding = 0;  // zero bits loaded after the end of the data

    BitReader(const uint8_t* data, uint32_t size) : Next(data), End(data + size) {}

    // Loads whole bytes until the window holds at least 57 bits. The fast path
    // loads eight bytes at once; bits below Count are already the next data
    // bits or zeros, so or-ing them in again changes nothing. It does not
    // test Count: a decoder may call it beside a lookup of bits already at
    // hand, which it does not delay.
    void refill() {
        if (__builtin_expect(End - Next >= 8, 1)) {
            uint64_t word;
            std::memcpy(&word, Next, 8);
            Bits |= __builtin_bswap64(word) >> Count;
            Next += (63 - Count) >> 3;
            Count |= 56;
            return;
        }
        while (Count <= 56) {
            if (Next == End) {
                Padding += 64 - Count;
                Count = 64;
                return;
            }
            Bits |= uint64_t(*Next++) << (56 - Count);
            Count += 8;
        }
    }
    // At least 32 bits in the window afterwards.
    void need() {
        if (Count < 32) refill();
    }
    uint32_t peek(int n) const { return uint32_t(Bits >> (64 - n)); }
    void consume(int n) {
        Bits <<= n;
        Count -= n;
    }
    int64_t remaining() const { return (End - Next) * 8 + Count - Padding; }
};

}  // namespace fax
