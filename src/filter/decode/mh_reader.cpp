// Compression 2 (CCITT modified Huffman as TIFF 6.0 defines it): ITU-T T.4
// one-dimensional run-length codes without EOL codes, every row starting on a
// byte boundary. Each code is found with one lookup of the next 13 bits in a
// table per colour; black runs are written a byte at a time where they cover
// whole bytes.
//
// The strips and tiles are walked, and the input buffer filled, by
// mh_strips.cpp.
#include <cstring>

#include "fax/t4/t4_codes.h"
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t LOOKUP_BITS = 13;
constexpr uint32_t LOOKUP_SIZE = 1u << LOOKUP_BITS;

// Each entry holds the run of the code the 13 bits begin with (make-up runs
// being 64 or more) above its length in the low 4 bits; 0 where no code of
// the colour begins. A make-up code followed by a terminating code of 1 to
// 63 within the 13 bits (the margins of a page) is one entry of their whole
// run and both lengths: a run that is 64 or more and not a multiple of 64
// is complete.
void fillLookup(uint16_t* lookup, const T4Code* codes) {
    std::memset(lookup, 0, LOOKUP_SIZE * sizeof(uint16_t));
    auto fill = [&](uint32_t value, uint32_t length, uint32_t run) {
        const uint32_t spread = LOOKUP_BITS - length;
        const uint16_t entry = uint16_t(run << MH_LENGTH_BITS | length);
        uint16_t* first = lookup + (value << spread);
        for (uint32_t k = 0; k < (1u << spread); ++k) first[k] = entry;
    };
    for (int i = 0; i < T4_RUN_CODES; ++i) fill(codes[i].Value, codes[i].Length, t4EntryRun(i));
    for (int m = T4_FIRST_MAKEUP; m < T4_RUN_CODES; ++m) {
        for (int t = 1; t < T4_FIRST_MAKEUP; ++t) {
            const uint32_t length = uint32_t(codes[m].Length) + codes[t].Length;
            if (length > LOOKUP_BITS) continue;
            fill(uint32_t(codes[m].Value) << codes[t].Length | codes[t].Value, length,
                 t4EntryRun(m) + uint32_t(t));
        }
    }
}

// Whether an entry's run ends its run: a terminating code, or a make-up code
// with its terminating code.
inline bool completesRun(uint32_t part) {
    return part < T4_FIRST_MAKEUP || part % 64 != 0;
}

// Entries of the pair table: a white terminating code followed by a black
// terminating code, both within the 13 bits: white run, black run, and the
// two codes' length (0: the bits begin no such pair).
constexpr uint32_t PAIR_RUN_BITS = 6;
constexpr uint32_t PAIR_LENGTH_SHIFT = 2 * PAIR_RUN_BITS;

void fillPairs(uint16_t* pairs) {
    std::memset(pairs, 0, LOOKUP_SIZE * sizeof(uint16_t));
    for (int w = 0; w < T4_FIRST_MAKEUP; ++w) {
        const T4Code& white = T4_WHITE_CODES[w];
        for (int b = 0; b < T4_FIRST_MAKEUP; ++b) {
            const T4Code& black = T4_BLACK_CODES[b];
            const uint32_t length = uint32_t(white.Length) + black.Length;
            if (length > LOOKUP_BITS) continue;
            const uint32_t spread = LOOKUP_BITS - length;
            const uint32_t value = uint32_t(white.Value) << black.Length | black.Value;
            const uint16_t entry =
                uint16_t(length << PAIR_LENGTH_SHIFT | uint32_t(b) << PAIR_RUN_BITS | uint32_t(w));
            uint16_t* first = pairs + (value << spread);
            for (uint32_t k = 0; k < (1u << spread); ++k) first[k] = entry;
        }
    }
}

// Writes the black runs of one MSB-first row into a row cleared first, a
// 64-bit word at a time: the word being built stays in a register and is
// stored after every run, so the row always holds it and moving on to a
// later word needs no store. A run of less than 64 is set without a branch
// on where it falls (in one word or across two). The row must have room for
// ceil(Limit / 64) words.
struct RowWriter {
    uint8_t* Row;
    uint64_t Limit;  // bits of the row that may be set
    uint64_t Word;   // first column of the word being built, a multiple of 64
    uint64_t Bits;   // its bits, the first column in the most significant bit
};

inline void startRow(RowWriter& w) {
    std::memset(w.Row, 0, size_t((w.Limit + 63) / 64 * 8));
}

inline void storeWord(const RowWriter& w) {
    const uint64_t bytes = __builtin_bswap64(w.Bits);
    std::memcpy(w.Row + w.Word / 8, &bytes, sizeof bytes);
}

// Sets `count` (below 64) bits from `start`, which lies in the word being
// built or after it; the run ends within Limit.
inline void putShortBlack(RowWriter& w, uint64_t start, uint64_t count) {
    const uint64_t word = start & ~uint64_t(63);
    const uint64_t offset = start & 63;
    const uint64_t end = offset + count;  // 0 to 126, from the word's start
    const uint64_t keep = uint64_t(0) - uint64_t(word == w.Word);
    const uint64_t clear = end < 64 ? ~uint64_t(0) >> end : 0;  // bits past the run
    w.Bits = (w.Bits & keep) | ((~uint64_t(0) >> offset) & ~clear);
    w.Word = word;
    storeWord(w);
    // The rest of a run that reaches into the next word: that word is built
    // from it (a run within the word stores its own word once more).
    const bool spills = end > 64;
    const uint64_t rest = ~(~uint64_t(0) >> ((end - 64) & 63));
    w.Bits = spills ? rest : w.Bits;
    w.Word = spills ? word + 64 : word;
    storeWord(w);
}

// `Clip`: the row's runs may pass `Limit` (a page whose strip width exceeds
// its row length); otherwise they end within it.
template <bool Clip>
inline void putBlack(RowWriter& w, uint64_t start, uint64_t count) {
    if (Clip) {
        if (start >= w.Limit) return;
        if (count > w.Limit - start) count = w.Limit - start;
    }
    // Long runs (rules across the page) in pieces.
    for (; count >= 64; start += 63, count -= 63) putShortBlack(w, start, 63);
    putShortBlack(w, start, count);
}

// The decoder's view of the input: the bytes of ThreadState.Buffer from
// `next` to `end`, and the bits already taken into the window.
struct BitInput {
    ThreadState* Thread;
    MhDecoder* Decoder;
    uint32_t Next;
    uint32_t End;
};

// Refills a streamed strip's buffer from the file; false when nothing more
// can be read.
bool refillStream(BitInput* in) {
    ThreadState* thread = in->Thread;
    MhDecoder* decoder = in->Decoder;
    if (thread->StripMode != 1 || decoder->exhausted) return false;
    const uint32_t got = readMhInput(decoder, thread->Buffer, thread->BufferSize);
    if (got == 0) {
        decoder->exhausted = true;
        return false;
    }
    in->Next = 0;
    in->End = got;
    return true;
}

// Tops the window up to more than 56 bits with one load of eight bytes, when
// they are at hand (false near the end of the buffered data). Bits loaded
// beyond the count are the stream's own next bits, which the next load puts
// in the same place.
inline bool fillWindowAtOnce(const uint8_t* data, uint32_t& next, uint32_t end, uint64_t& window,
                             uint32_t& bits) {
    if (next + 8 > end) return false;
    uint64_t bytes;
    std::memcpy(&bytes, data + next, sizeof bytes);
    window |= __builtin_bswap64(bytes) >> bits;
    const uint32_t taken = (63 - bits) >> 3;
    next += taken;
    bits += taken * 8;
    return true;
}

// The read position of one row's decoding, held in locals that row stores
// cannot reach; the BitInput is brought up to date around refills.
struct Cursor {
    const uint8_t* Data;
    uint32_t Next;
    uint32_t End;
};

// Tops the window up to more than 56 bits where the input allows, refilling
// a streamed strip's buffer byte by byte near its end.
inline void fillWindow(BitInput* in, Cursor& c, uint64_t& window, uint32_t& bits) {
    if (fillWindowAtOnce(c.Data, c.Next, c.End, window, bits)) return;
    in->Next = c.Next;
    in->End = c.End;
    while (bits <= 56) {
        if (in->Next == in->End && !refillStream(in)) break;
        window |= uint64_t(in->Thread->Buffer[in->Next++]) << (56 - bits);
        bits += 8;
    }
    c.Data = in->Thread->Buffer;
    c.Next = in->Next;
    c.End = in->End;
}

// Reads the codes of one run (make-up codes, then the terminating code) with
// `lookup`; false when the bits begin no code or the data ends. Away from the
// end of the buffered data the window is topped up with every code, beside
// the lookup (which needs only the bits at hand); near it, byte by byte with
// the end in view.
inline bool readRun(BitInput* in, Cursor& c, const uint16_t* lookup, uint64_t& window,
                    uint32_t& bits, uint64_t& run) {
    for (;;) {
        uint32_t entry;
        uint32_t length;
        if (bits >= LOOKUP_BITS && c.Next + 8 <= c.End) {
            entry = lookup[window >> (64 - LOOKUP_BITS)];
            fillWindowAtOnce(c.Data, c.Next, c.End, window, bits);
            length = entry & ((1u << MH_LENGTH_BITS) - 1);
            if (length == 0) return false;
        } else {
            if (bits < LOOKUP_BITS) fillWindow(in, c, window, bits);
            entry = lookup[window >> (64 - LOOKUP_BITS)];
            length = entry & ((1u << MH_LENGTH_BITS) - 1);
            if (length == 0 || length > bits) return false;
        }
        window <<= length;
        bits -= length;
        const uint32_t part = entry >> MH_LENGTH_BITS;
        run += part;
        if (completesRun(part)) return true;
    }
}

// Decodes one row; true when it is complete.
template <bool Clip>
bool decodeRow(MhDecoder* decoder, BitInput* in, uint8_t* row) {
    const uint64_t width = decoder->width;
    const uint16_t* const pairs = decoder->pairLookup;
    const uint16_t* const whites = decoder->whiteLookup;
    const uint16_t* const blacks = decoder->blackLookup;
    RowWriter writer = {row, uint64_t(decoder->bytesPerRow) * 8, 0, 0};
    startRow(writer);
    Cursor c = {in->Thread->Buffer, in->Next, in->End};
    uint64_t window = decoder->window;
    uint32_t bits = decoder->windowBits;
    uint64_t column = 0;
    bool complete = false;
    bool realign = true;
    // Runs alternate white, black, white, ...; the row is complete once a
    // terminating code brings it to its width.
    // Takes the pair `pair` (the lookup of the next bits), if it is one; a
    // pair that reaches the width (once a row) is read run by run below.
    auto takePair = [&](uint32_t pair) {
        const uint32_t white = pair & ((1u << PAIR_RUN_BITS) - 1);
        const uint32_t black = (pair >> PAIR_RUN_BITS) & ((1u << PAIR_RUN_BITS) - 1);
        if (pair == 0 || column + white + black >= width) return false;
        const uint32_t length = pair >> PAIR_LENGTH_SHIFT;
        window <<= length;
        bits -= length;
        column += white;
        putBlack<Clip>(writer, column, black);
        column += black;
        return true;
    };
    for (;;) {
        // Short white and black runs, the bulk of a text page, in one lookup.
        // The window is topped up beside it to more than 56 bits, which last
        // for a second pair (13 bits at most each).
        if (bits >= LOOKUP_BITS && c.Next + 8 <= c.End) {
            const uint32_t pair = pairs[window >> (64 - LOOKUP_BITS)];
            fillWindowAtOnce(c.Data, c.Next, c.End, window, bits);
            if (takePair(pair)) {
                takePair(pairs[window >> (64 - LOOKUP_BITS)]);
                continue;
            }
        }
        uint64_t run = 0;
        if (!readRun(in, c, whites, window, bits, run)) break;
        if (column + run > width) {
            // An overlong run ends the row unwritten; the next row is read
            // from right after it.
            complete = true;
            realign = false;
            break;
        }
        column += run;
        if (column == width) {
            complete = true;
            break;
        }
        run = 0;
        if (!readRun(in, c, blacks, window, bits, run)) break;
        if (column + run > width) {
            complete = true;
            realign = false;
            break;
        }
        putBlack<Clip>(writer, column, run);
        column += run;
        if (column == width) {
            complete = true;
            break;
        }
    }
    if (complete && realign) {
        // The next row starts at the byte after the one holding the last code bit.
        window <<= bits % 8;
        bits -= bits % 8;
    }
    in->Next = c.Next;
    in->End = c.End;
    decoder->window = window;
    decoder->windowBits = bits;
    return complete;
}

}  // namespace

int32_t initMhDecoder(MhDecoder* decoder) {
    decoder->whiteCodes = T4_WHITE_CODES;
    decoder->blackCodes = T4_BLACK_CODES;
    // One block: the white, black and pair tables.
    auto* tables = static_cast<uint16_t*>(kernelAlloc(3 * LOOKUP_SIZE * sizeof(uint16_t)));
    if (!tables) return ERROR_NO_MEMORY;
    decoder->whiteLookup = tables;
    decoder->blackLookup = tables + LOOKUP_SIZE;
    decoder->pairLookup = tables + 2 * LOOKUP_SIZE;
    fillLookup(decoder->whiteLookup, T4_WHITE_CODES);
    fillLookup(decoder->blackLookup, T4_BLACK_CODES);
    fillPairs(decoder->pairLookup);
    return SUCCESS;
}

int32_t decodeMhRows(MhDecoder* decoder, int32_t count) {
    ThreadState* thread = decoder->thread ? decoder->thread : getThreadState();
    if (!thread || !thread->Buffer) return 0;
    BitInput in = {thread, decoder, decoder->inputPos, decoder->inputPos + thread->ByteCount};
    int32_t done = 0;
    uint8_t* row = decoder->rowBuffer;
    // Rows wider than their bytes (a hostile strip width) are cut at the bytes.
    const bool clip = decoder->width > uint64_t(decoder->bytesPerRow) * 8;
    while (done < count &&
           (clip ? decodeRow<true>(decoder, &in, row) : decodeRow<false>(decoder, &in, row))) {
        ++done;
        row += decoder->bytesPerRow;
    }
    decoder->inputPos = in.Next;
    thread->ByteCount = in.End - in.Next;
    return done;
}
