// The modified Huffman encoder of TIFF Compression 2: each row is coded as
// ITU-T T.4 one-dimensional runs, white first, without EOL codes, and padded
// to a byte boundary. Runs are measured a byte at a time (eight bytes at a
// time across uniform stretches) with tables of leading bits.
#include <cstring>

#include "fax/t4/t4_codes.h"
#include "filter/save/save.h"

namespace {

// Both tables are indexed by a byte value and count from the most significant bit, giving 0 to 8:
// 0x1F has Zeros 3 and Ones 0, while 0xFF has Zeros 0 and Ones 8.
struct LeadingBits {
    uint8_t Zeros[256];
    uint8_t Ones[256];
};

constexpr LeadingBits makeLeadingBits() {
    LeadingBits t{};
    for (int b = 0; b < 256; ++b) {
        uint8_t zeros = 0;
        while (zeros < 8 && !(b & (0x80 >> zeros))) ++zeros;
        uint8_t ones = 0;
        while (ones < 8 && (b & (0x80 >> ones))) ++ones;
        t.Zeros[b] = zeros;
        t.Ones[b] = ones;
    }
    return t;
}

constexpr LeadingBits LEADING = makeLeadingBits();

// Once the output is full, further bytes are dropped and OutputLength stays equal to
// OutputCapacity, which is how mhEncodeRow notices and stops.
inline void putByte(MhEncoder* encoder, uint8_t byte) {
    if (encoder->OutputLength < encoder->OutputCapacity) {
        encoder->Output[encoder->OutputLength++] = byte;
    }
}

// Appends a code of `length` bits, most significant first.
inline void putCode(MhEncoder* encoder, uint32_t value, int32_t length) {
    // Fills the current byte with the top bits of the code and carries the rest over. With 3 bits
    // free, the 5-bit code 10110 puts 101 into this byte and leaves 10 for the top of the next.
    while (length > encoder->FreeBits) {
        length -= encoder->FreeBits;
        putByte(encoder, uint8_t(encoder->BitBuffer | (value >> length)));
        value &= (1u << length) - 1;
        encoder->BitBuffer = 0;
        encoder->FreeBits = 8;
    }
    encoder->FreeBits = int16_t(encoder->FreeBits - length);
    encoder->BitBuffer = uint16_t(encoder->BitBuffer | (value << encoder->FreeBits));
    // Flushing at zero keeps FreeBits between 1 and 8 from one call to the next, so 8 means that
    // no bits are pending.
    if (encoder->FreeBits == 0) {
        putByte(encoder, uint8_t(encoder->BitBuffer));
        encoder->BitBuffer = 0;
        encoder->FreeBits = 8;
    }
}

}  // namespace

// Output must be set before the call, as it is the one field that survives the clearing. Inverting
// swaps the two tables and leaves the pixels untouched.
void mhStartEncoder(MhEncoder* encoder, int32_t width, bool invert) {
    uint8_t* output = encoder->Output;
    std::memset(encoder, 0, sizeof(*encoder));
    encoder->Output = output;
    encoder->Width = width > 0 ? width : 0;
    encoder->BytesPerRow = (encoder->Width + 7) / 8;
    encoder->FreeBits = 8;
    encoder->WhiteRuns = invert ? LEADING.Ones : LEADING.Zeros;
    encoder->BlackRuns = invert ? LEADING.Zeros : LEADING.Ones;
    encoder->OutputCapacity = 8 * uint32_t(encoder->BytesPerRow);
}

// Returns the length of the run at bit `start`, clipped to `end`, and leaves the cursor on the
// byte where the next run begins. With the Zeros table, start 5, end 20 and bytes 00 0F, it counts
// 3 + 4 = 7 and stops on the second byte.
int32_t mhFindRun(const uint8_t** cursor, int32_t start, int32_t end, const uint8_t* table) {
    const uint8_t* p = *cursor;
    int32_t remaining = end - start;
    int32_t run = 0;
    const int32_t s = start % 8;
    if (remaining > 0 && s != 0) {
        int32_t t = table[uint8_t(*p << s)];
        // The shift brings in zero bits that the Zeros table counts too: a zero byte at s = 5
        // reads as 8, but only 3 pixels are left in it.
        if (t > 8 - s) t = 8 - s;
        if (t > remaining) t = remaining;
        // The run ends inside this byte, so the cursor stays put for the next call.
        if (s + t < 8) return t;
        ++p;
        remaining -= t;
        run = t;
    }
    // The byte value a whole byte of this run has.
    const uint8_t uniform = table[0] == 8 ? 0x00 : 0xFF;
    uint64_t word;
    std::memset(&word, uniform, sizeof word);
    while (remaining >= 64) {
        uint64_t next;
        std::memcpy(&next, p, sizeof next);
        // A mismatch leaves p at the start of these eight bytes, and the byte loop below finds
        // where the run ends.
        if (next != word) break;
        p += 8;
        run += 64;
        remaining -= 64;
    }
    while (remaining >= 8) {
        const int32_t t = table[*p];
        run += t;
        remaining -= t;
        if (t < 8) {
            *cursor = p;
            return run;
        }
        ++p;
    }
    // The row's last partial byte: padding bits beyond the width may match the run and must not be
    // counted.
    if (remaining > 0) {
        const int32_t t = table[*p];
        run += t < remaining ? t : remaining;
    }
    *cursor = p;
    return run;
}

// A terminating code always closes the run, even for a remainder of 0. With T4_MAX_MAKEUP at 2560,
// a run of 5200 becomes 2560 + 2560 + 64 + 16.
void mhPutRun(MhEncoder* encoder, int32_t run, const T4Code* codes) {
    while (run >= int32_t(T4_MAX_MAKEUP + 64)) {
        const T4Code& code = codes[t4MakeupIndex(T4_MAX_MAKEUP)];
        putCode(encoder, code.Value, code.Length);
        run -= int32_t(T4_MAX_MAKEUP);
    }
    if (run >= 64) {
        const T4Code& code = codes[t4MakeupIndex(uint32_t(run))];
        putCode(encoder, code.Value, code.Length);
        run %= 64;
    }
    const T4Code& code = codes[t4TerminatingIndex(uint32_t(run))];
    putCode(encoder, code.Value, code.Length);
}

// `length` may span several rows; a trailing piece shorter than BytesPerRow is not coded, and a
// zero width codes nothing.
int32_t mhEncodeRow(MhEncoder* encoder, const uint8_t* row, uint32_t length) {
    const int32_t width = encoder->Width;
    const uint32_t step = uint32_t(encoder->BytesPerRow);
    for (uint32_t done = 0; step > 0 && done + step <= length; done += step) {
        const uint8_t* cursor = row + done;
        int32_t position = 0;
        while (position < width && encoder->OutputLength < encoder->OutputCapacity) {
            // A row that begins with black yields a white run of 0, which is still coded because
            // the colours alternate from white.
            const int32_t white = mhFindRun(&cursor, position, width, encoder->WhiteRuns);
            position += white;
            mhPutRun(encoder, white, T4_WHITE_CODES);
            if (position >= width || encoder->OutputLength >= encoder->OutputCapacity) break;
            const int32_t black = mhFindRun(&cursor, position, width, encoder->BlackRuns);
            position += black;
            mhPutRun(encoder, black, T4_BLACK_CODES);
        }
        // The unused low bits of BitBuffer are already zero, so writing it out pads the row with
        // zeros and the next row starts on a fresh byte.
        if (encoder->FreeBits != 8) {
            putByte(encoder, uint8_t(encoder->BitBuffer));
            encoder->BitBuffer = 0;
            encoder->FreeBits = 8;
        }
    }
    return SUCCESS;
}
