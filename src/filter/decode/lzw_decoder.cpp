// The LZW decoder of TIFF 6.0 (codes packed from the most significant bit,
// width switched one code early) that also reads old-style streams (codes
// packed from the least significant bit, no early switch).
//
// Codes stay at most 12 bits wide. Once the table is full no entry is added
// until the next Clear: writers that go on sending 12-bit codes past that
// point (as compress(1) does) are read as they were written.
//
// Every entry knows where its string already stands in the destination of
// the current call, so most codes are one copy from there: a new entry is
// the previous string plus one byte, and that string stands just before the
// current one. Small calls (the rows of a streamed strip) decode into the
// decoder's own history and are copied out, so the strings of earlier calls
// still stand there. The first call after a reset needs no earlier string,
// and a call that goes on right after the previous call's bytes, which the
// caller keeps as written, finds them there: both decode straight into their
// destination whatever their size. A string that stands nowhere (a larger
// earlier call wrote it, or it went to the pending stack) is walked along
// its prefixes once and then stands where it was written. A string that does not
// fit the bytes still wanted goes to the pending stack. Every entry's prefix
// is a code below the entry itself, so a walk always ends, and no code from
// the stream is used as an index before it is known to be a table entry.
//
// The common codes go through one of two loops, chosen for each call from
// the call before: small calls of long strings (a bilevel page's strips)
// through decodeLongStrings, all others through decodeCommonCodes.
#include <cstddef>
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t COPY_CHUNK = 16;

int32_t maxCodeFor(uint32_t width, bool oldStyle) {
    return static_cast<int32_t>((1u << width) - (oldStyle ? 1u : 2u));
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline uint64_t bigEndian64(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(word);
#else
    return word;
#endif
}

inline uint64_t littleEndian64(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return word;
#else
    return __builtin_bswap64(word);
#endif
}

// `width` bits at bitPos. A code is read only at bitPos <= ReadFill * 8 - 12
// and every fill has 8 zeroed bytes after its data, so the 8 bytes loaded are
// always inside the buffer.
template <bool OldStyle>
inline uint32_t peekBits(const uint8_t* buffer, int32_t bitPos, uint32_t width) {
    const uint64_t word = load64(buffer + (bitPos >> 3));
    const uint32_t shift = static_cast<uint32_t>(bitPos) & 7;
    if (OldStyle) {
        return static_cast<uint32_t>(littleEndian64(word) >> shift) & ((1u << width) - 1);
    }
    return static_cast<uint32_t>((bigEndian64(word) << shift) >> (64 - width));
}

// True when `code` names a string: a literal or an entry of the table below
// nextCode.
inline bool knownCode(int32_t code, int32_t nextCode) {
    return (code >= 0 && code < 256) || (code >= LZW_FIRST_CODE && code < nextCode);
}

// Copies `length` bytes in 16-byte chunks, writing up to 15 bytes past them.
// Every byte of the source string precedes `out`, so the chunks read it
// before any store reaches it. The one exception is the code being defined,
// whose last byte is its own first byte: the caller stores that byte again.
inline void copyChunk(uint8_t* out, const uint8_t* from) {
    uint8_t chunk[COPY_CHUNK];
    std::memcpy(chunk, from, COPY_CHUNK);
    std::memcpy(out, chunk, COPY_CHUNK);
}

inline void copyInChunks(uint8_t* out, const uint8_t* from, uint32_t length) {
    copyChunk(out, from);
    if (__builtin_expect(length <= COPY_CHUNK, 1)) return;
    for (uint32_t i = COPY_CHUNK; i < length; i += COPY_CHUNK) copyChunk(out + i, from + i);
}

// An entry's fields but its position as one 64-bit value: Stamp in bits 0
// to 15, Length 16 to 31, Prefix 32 to 47, Last 48 to 55, First 56 to 63.
// On little-endian hosts that is the entry's own layout, so an entry is
// read and written in two 8-byte moves: one entry is made for nearly every
// code, and separate field stores would outnumber the rest of its work.
constexpr uint64_t LENGTH_ONE = 1ull << 16;
constexpr uint64_t STAMP_LENGTH_FIRST = 0xFF000000FFFFFFFFull;

inline uint64_t packFields(uint16_t stamp, uint32_t length, int32_t prefix, uint8_t last,
                           uint8_t first) {
    return uint64_t(stamp) | (uint64_t(length & 0xFFFF) << 16) |
           (uint64_t(uint16_t(prefix)) << 32) | (uint64_t(last) << 48) | (uint64_t(first) << 56);
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
static_assert(offsetof(LzwEntry, Stamp) == 8 && offsetof(LzwEntry, Length) == 10 &&
                  offsetof(LzwEntry, Prefix) == 12 && offsetof(LzwEntry, Last) == 14 &&
                  offsetof(LzwEntry, First) == 15 && sizeof(LzwEntry) == 16,
              "LzwEntry is its position and its packed fields");
#endif

inline uint64_t loadFields(const LzwEntry& e) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t fields;
    std::memcpy(&fields, reinterpret_cast<const uint8_t*>(&e) + 8, sizeof fields);
    return fields;
#else
    return packFields(e.Stamp, e.Length, e.Prefix, e.Last, e.First);
#endif
}

inline void storeEntry(LzwEntry* e, const uint8_t* where, uint64_t fields) {
    e->Where = where;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(reinterpret_cast<uint8_t*>(e) + 8, &fields, sizeof fields);
#else
    e->Stamp = uint16_t(fields);
    e->Length = uint16_t(fields >> 16);
    e->Prefix = int16_t(uint16_t(fields >> 32));
    e->Last = uint8_t(fields >> 48);
    e->First = uint8_t(fields >> 56);
#endif
}

// The decoding state of one lzwDecode call, in locals while the loops run:
// the bytes written through `out` could alias the decoder's fields.
struct Run {
    uint8_t* out;
    uint8_t* end;
    const uint8_t* input;
    int32_t bitPos;
    int32_t bitLimit;
    uint32_t width;
    int32_t nextCode;
    int32_t maxCode;
    int32_t prev;
    int32_t first;  // first byte of the previous string
    // Where the previous string stands in this call's destination, whole;
    // null when it does not (or the previous code names no string).
    const uint8_t* prevWhere;
    uint32_t prevLength;
    uint16_t epoch;
    bool oldStyle;
};

// After an entry is added: the width grows when the next code no longer fits,
// up to 12 bits; a full table stops the growth.
inline void growWidth(Run& r, bool oldStyle) {
    if (r.nextCode <= r.maxCode) return;
    if (r.width < static_cast<uint32_t>(LZW_MAX_CODE_WIDTH)) {
        ++r.width;
        r.maxCode = maxCodeFor(r.width, oldStyle);
    } else {
        r.maxCode = LZW_TABLE_SIZE;
    }
}

constexpr size_t ENTRY_BYTES = sizeof(LzwEntry);
constexpr size_t FULL_TABLE = size_t(LZW_TABLE_SIZE) * ENTRY_BYTES;

// The table position past which the width grows (the spare entry once the
// table is full), as a byte offset.
template <bool OldStyle>
inline size_t growthLimit(uint32_t width) {
    return size_t(maxCodeFor(width, OldStyle)) * ENTRY_BYTES;
}

// The bits from bitPos on: the next code in the top bits (standard streams)
// or the bottom bits (old-style). At least 57 of them are the stream's, so
// four codes of up to 12 bits come out of one load. Like peekBits it loads
// 8 bytes from bitPos's byte on, which stays inside the buffer for any
// bitPos up to 12 bits past the limit (ReadFill * 8).
template <bool OldStyle>
inline uint64_t bitWindow(const uint8_t* buffer, int32_t bitPos) {
    const uint64_t word = load64(buffer + (bitPos >> 3));
    const uint32_t shift = static_cast<uint32_t>(bitPos) & 7;
    return OldStyle ? littleEndian64(word) >> shift : bigEndian64(word) << shift;
}

// Takes the next Width-bit code off the window.
template <bool OldStyle, uint32_t Width>
inline uint32_t takeCode(uint64_t& bits) {
    uint32_t code;
    if (OldStyle) {
        code = static_cast<uint32_t>(bits) & ((1u << Width) - 1);
        bits >>= Width;
    } else {
        code = static_cast<uint32_t>(bits >> (64 - Width));
        bits <<= Width;
    }
    // One window shifted code by code: left to itself the compiler keeps a
    // shifted copy of it for every code of a group, a register each.
    asm("" : "+r"(bits));
    return code;
}

// The state of the common-code loop. Its functions are all inlined into
// decodeCommonCodes, so the fields live in registers there.
struct CommonLoop {
    uint8_t* table;
    uint8_t* out;
    // Where the previous string stands: the bytes from prevWhere to out.
    const uint8_t* prevWhere;
    // Below roomy no string needs a room check.
    const uint8_t* roomy;
    const uint8_t* end;
    // The next entry but its last byte: the previous string's length plus
    // one, its code as the prefix and its first byte. Its stamp is the
    // call's epoch.
    uint64_t carried;
    // The entry the next code defines (the spare entry once the table is
    // full).
    uint8_t* made;
};

// Writes the string of `code` (`fields`, standing at `from`) and makes the
// next entry; false, with nothing done, when the string may not fit the
// room left. Being: `code` is the code being defined, whose last byte is
// its first. On a full table (Full) every entry goes to the spare entry and
// `made` stays.
template <bool Full, bool Being>
__attribute__((always_inline)) inline bool putString(CommonLoop& s, uint32_t code, uint64_t fields,
                                                     const uint8_t* from) {
    const uint32_t length = uint32_t(fields >> 16) & 0xFFFF;
    if (__builtin_expect(s.out >= s.roomy, 0) &&
        length + (COPY_CHUNK - 1) > static_cast<size_t>(s.end - s.out))
        return false;
    const uint64_t firstByte = fields >> 56;
    // The new entry stands where the previous string does.
    storeEntry(reinterpret_cast<LzwEntry*>(s.made), s.prevWhere, s.carried | (firstByte << 48));
    copyInChunks(s.out, from, length);
    if (Being) s.out[length - 1] = uint8_t(firstByte);
    s.carried = ((fields & STAMP_LENGTH_FIRST) + LENGTH_ONE) | (uint64_t(code) << 32);
    s.prevWhere = s.out;
    s.out += length;
    if (!Full) s.made += ENTRY_BYTES;
    return true;
}

// One common code: a string that stands in this destination (or the code
// being defined) with room for the chunked copy. False, with nothing done,
// for any other code.
template <bool Full>
__attribute__((always_inline)) inline bool commonCode(CommonLoop& s, uint32_t code) {
    const uint8_t* const at = s.table + size_t(code) * ENTRY_BYTES;
    if (__builtin_expect(at < s.made, 1)) {
        const LzwEntry* entry = reinterpret_cast<const LzwEntry*>(at);
        const uint64_t fields = loadFields(*entry);
        // Clear and EOI are never stamped.
        if (__builtin_expect(uint16_t(fields) != uint16_t(s.carried), 0)) return false;
        return putString<Full, false>(s, code, fields, entry->Where);
    }
    // The code being made: the previous string plus its first byte.
    if (at != s.made) return false;
    return putString<Full, true>(s, code, s.carried | ((s.carried >> 56) << 48), s.prevWhere);
}

// Up to `codes` common codes of Width bits from *bitPos on, all of them
// before the bit limit and before the width grows, four codes from each
// window load. The next window is loaded a group ahead and the table lines
// the next entries go to are fetched ahead: a code's work waits on neither
// (a table line is written long after it left the first-level cache).
// Returns the codes decoded; *bitPos is then at the first code not handled.
template <bool OldStyle, uint32_t Width, bool Full>
__attribute__((always_inline)) inline uint32_t commonCodesAtWidth(CommonLoop& s,
                                                                  const uint8_t* input,
                                                                  int32_t* bitPos, uint32_t codes) {
    constexpr uint32_t GROUP = 4;
    static_assert(GROUP * Width + 7 <= 64, "a window holds a group of codes");
    const int32_t start = *bitPos;
    // Groups start at start up to lastGroup, single codes then up to stop.
    const int32_t lastGroup =
        start + int32_t((codes / GROUP) * GROUP * Width) - int32_t(GROUP * Width);
    const int32_t stop = start + int32_t(codes * Width);
    int32_t pos = start;
    uint64_t nextBits = bitWindow<OldStyle>(input, pos);
    for (; pos <= lastGroup; pos += int32_t(GROUP * Width)) {
        uint64_t bits = nextBits;
        nextBits = bitWindow<OldStyle>(input, pos + int32_t(GROUP * Width));
        // At most 16 entries past the spare one: still inside the decoder.
        __builtin_prefetch(s.made + 16 * ENTRY_BYTES, 1);
#pragma GCC unroll 4
        for (uint32_t i = 0; i < GROUP; ++i) {
            if (!commonCode<Full>(s, takeCode<OldStyle, Width>(bits))) {
                pos += int32_t(i * Width);
                *bitPos = pos;
                return uint32_t(pos - start) / Width;
            }
        }
    }
    for (; pos < stop; pos += int32_t(Width)) {
        uint64_t bits = bitWindow<OldStyle>(input, pos);
        if (!commonCode<Full>(s, takeCode<OldStyle, Width>(bits))) break;
    }
    *bitPos = pos;
    return uint32_t(pos - start) / Width;
}

template <bool OldStyle>
uint32_t commonCodes(CommonLoop& s, const uint8_t* input, int32_t* bitPos, uint32_t width,
                     bool full, uint32_t codes) {
    switch (width) {
        case 9:
            return commonCodesAtWidth<OldStyle, 9, false>(s, input, bitPos, codes);
        case 10:
            return commonCodesAtWidth<OldStyle, 10, false>(s, input, bitPos, codes);
        case 11:
            return commonCodesAtWidth<OldStyle, 11, false>(s, input, bitPos, codes);
        default:
            return full ? commonCodesAtWidth<OldStyle, 12, true>(s, input, bitPos, codes)
                        : commonCodesAtWidth<OldStyle, 12, false>(s, input, bitPos, codes);
    }
}

// The common codes: a string that stands in this destination (or the code
// being defined, when the previous string does), with room for the chunked
// copy, and a Clear followed by a literal. Returns at the first code it does
// not handle, without consuming it. The codes go in stretches of one width
// that end at the bit limit or where the width grows, so no code in a
// stretch checks either.
template <bool OldStyle>
void decodeCommonCodes(LzwDecoder* d, Run& run) {
    if (!run.prevWhere) return;
    const uint8_t* const input = run.input;
    const int32_t bitLimit = run.bitLimit;
    int32_t bitPos = run.bitPos;
    uint32_t width = run.width;
    CommonLoop s;
    s.table = reinterpret_cast<uint8_t*>(d->entry);
    s.out = run.out;
    s.prevWhere = run.prevWhere;
    s.end = run.end;
    s.carried = packFields(run.epoch, uint32_t(run.out - run.prevWhere) + 1, run.prev, 0,
                           static_cast<uint8_t>(run.first));
    constexpr size_t MARGIN = LZW_STACK_BYTES + COPY_CHUNK;
    s.roomy = static_cast<size_t>(run.end - run.out) > MARGIN ? run.end - MARGIN : run.out;
    s.made = s.table + size_t(run.nextCode) * ENTRY_BYTES;
    // Past limit the width grows.
    size_t limit = size_t(run.maxCode) * ENTRY_BYTES;
    while (bitPos <= bitLimit) {
        uint32_t codes = uint32_t(bitLimit - bitPos) / width + 1;
        const size_t made = size_t(s.made - s.table);
        const bool full = made == FULL_TABLE && limit == FULL_TABLE;
        if (!full) {
            const size_t beforeGrowth = (limit - made) / ENTRY_BYTES + 1;
            if (beforeGrowth < codes) codes = uint32_t(beforeGrowth);
        }
        if (commonCodes<OldStyle>(s, input, &bitPos, width, full, codes) == codes) {
            if (size_t(s.made - s.table) > limit) {
                // The next code no longer fits: up to 12 bits the width
                // grows; then the table fills, and past its end each entry
                // goes to the spare entry.
                if (width < uint32_t(LZW_MAX_CODE_WIDTH)) {
                    ++width;
                    limit = growthLimit<OldStyle>(width);
                } else if (limit < FULL_TABLE) {
                    limit = FULL_TABLE;
                } else {
                    s.made = s.table + FULL_TABLE;
                }
            }
            continue;
        }
        // A Clear followed by a literal restarts the table here; anything
        // else goes the general way.
        if (peekBits<OldStyle>(input, bitPos, width) != LZW_CLEAR || s.out >= s.roomy) break;
        const int32_t after = bitPos + int32_t(width);
        if (after > bitLimit) break;
        const uint32_t literal = peekBits<OldStyle>(input, after, LZW_MIN_CODE_WIDTH);
        if (literal >= 256) break;
        bitPos = after + LZW_MIN_CODE_WIDTH;
        width = LZW_MIN_CODE_WIDTH;
        s.made = s.table + size_t(LZW_FIRST_CODE) * ENTRY_BYTES;
        limit = growthLimit<OldStyle>(LZW_MIN_CODE_WIDTH);
        *s.out = static_cast<uint8_t>(literal);
        s.prevWhere = s.out;
        ++s.out;
        s.carried = packFields(run.epoch, 2, int32_t(literal), 0, uint8_t(literal));
    }
    run.bitPos = bitPos;
    run.width = width;
    run.nextCode = int32_t(size_t(s.made - s.table) / ENTRY_BYTES);
    run.maxCode = int32_t(limit / ENTRY_BYTES);
    run.prev = int32_t((s.carried >> 32) & 0xFFFF);
    run.first = uint8_t(s.carried >> 56);
    run.out = s.out;
    run.prevWhere = s.prevWhere;
    run.prevLength = static_cast<uint32_t>(s.out - s.prevWhere);
}

// Stores 16 copies of `byte` at `out`.
inline void fillChunk(uint8_t* out, uint64_t byte) {
    const uint64_t run = byte * 0x0101010101010101ull;
    std::memcpy(out, &run, sizeof run);
    std::memcpy(out + sizeof run, &run, sizeof run);
}

// The code of `width` bits at bitPos as peekBits reads it, the shift (old
// style: the mask) for the width kept by the caller.
template <bool OldStyle>
inline uint32_t peekCode(const uint8_t* buffer, size_t bitPos, uint64_t widthShift) {
    const uint64_t word = load64(buffer + (bitPos >> 3));
    const uint32_t shift = static_cast<uint32_t>(bitPos) & 7;
    if (OldStyle) return static_cast<uint32_t>((littleEndian64(word) >> shift) & widthShift);
    return static_cast<uint32_t>((bigEndian64(word) << shift) >> widthShift);
}

template <bool OldStyle>
constexpr uint64_t widthShiftFor(uint32_t width) {
    return OldStyle ? (uint64_t(1) << width) - 1 : 64 - width;
}

// The common codes of a table whose strings are long (palette pictures,
// pages, flat areas) but a Clear, which ends the loop so that the
// next table chooses its own loop. In pictures of runs a code names the entry
// being defined about once in five codes, and such codes come in a row while
// a run of one byte value grows: the previous string plus its first byte,
// code after code, so each is some earlier string X followed by copies of
// that byte. Copying X from where it stood before the row began, and storing
// the copies of the byte from a register, spares each such code a load of the
// string written just before it, which would wait for those recent stores
// (their bytes straddle the 16-byte loads differently) and cost about as much
// as the rest of the code. Returns at the first code it does not handle,
// without consuming it.
// Out of line, so that the common codes' loop in lzwDecode is compiled as if
// this one were not there.
template <bool OldStyle>
__attribute__((noinline)) void decodeLongStrings(LzwDecoder* d, Run& run) {
    if (!run.prevWhere || run.bitPos > run.bitLimit) return;
    uint8_t* const table = reinterpret_cast<uint8_t*>(d->entry);
    const uint8_t* const input = run.input;
    const uint16_t epoch = run.epoch;
    const size_t bitLimit = size_t(run.bitLimit);
    size_t bitPos = size_t(run.bitPos);
    uint32_t width = run.width;
    uint64_t widthShift = widthShiftFor<OldStyle>(width);
    uint8_t* out = run.out;
    const uint8_t* prevWhere = run.prevWhere;
    // The previous string: xLength bytes that stand at xFrom, then copies of
    // its first byte up to its length (out - prevWhere).
    const uint8_t* xFrom = prevWhere;
    uint32_t xLength = uint32_t(out - prevWhere);
    uint64_t carried = packFields(epoch, uint32_t(out - prevWhere) + 1, run.prev, 0,
                                  static_cast<uint8_t>(run.first));
    // Below roomy no string needs a room check. The codes of a width name
    // entries below 1 << width, whose strings are shorter by 256 bytes (each
    // entry extends an earlier one by a byte, the first the literals), so the
    // margin grows with the width: small calls (a bilevel page's strips) take
    // most of their codes without the check.
    auto roomyFor = [&](uint32_t w) {
        const size_t margin = (size_t(1) << w) - 256 + COPY_CHUNK;
        return static_cast<size_t>(run.end - out) > margin ? run.end - margin : out;
    };
    const uint8_t* roomy = roomyFor(width);
    size_t made = size_t(run.nextCode) * ENTRY_BYTES;
    size_t limit = size_t(run.maxCode) * ENTRY_BYTES;
    // What every code ends with once its bytes are written: the next entry's
    // fields but its last byte, and the table and the width moving on.
    auto advance = [&](uint32_t code, uint64_t fields, uint32_t length) {
        carried = ((fields & STAMP_LENGTH_FIRST) + LENGTH_ONE) | (uint64_t(code) << 32);
        prevWhere = out;
        out += length;
        made += ENTRY_BYTES;
        if (__builtin_expect(made > limit, 0)) {
            if (width < uint32_t(LZW_MAX_CODE_WIDTH)) {
                ++width;
                widthShift = widthShiftFor<OldStyle>(width);
                limit = growthLimit<OldStyle>(width);
                roomy = roomyFor(width);
            } else if (limit < size_t(LZW_TABLE_SIZE) * ENTRY_BYTES) {
                limit = size_t(LZW_TABLE_SIZE) * ENTRY_BYTES;
            } else {
                made = size_t(LZW_TABLE_SIZE) * ENTRY_BYTES;
            }
        }
    };
    auto fits = [&](uint32_t length) {
        return __builtin_expect(out < roomy, 1) ||
               length + (COPY_CHUNK - 1) <= static_cast<size_t>(run.end - out);
    };
    do {
        const uint32_t code = peekCode<OldStyle>(input, bitPos, widthShift);
        const size_t at = size_t(code) * ENTRY_BYTES;
        if (__builtin_expect(at < made, 1)) {
            const LzwEntry* const entry = reinterpret_cast<const LzwEntry*>(table + at);
            const uint64_t fields = loadFields(*entry);
            // Clear and EOI are never stamped.
            const uint32_t length = uint32_t(fields >> 16) & 0xFFFF;
            if (__builtin_expect(uint16_t(fields) != epoch, 0) || !fits(length)) break;
            bitPos += width;
            storeEntry(reinterpret_cast<LzwEntry*>(table + made), prevWhere,
                       carried | ((fields >> 56) << 48));
            xFrom = entry->Where;
            xLength = length;
            copyInChunks(out, xFrom, length);
            advance(code, fields, length);
        } else {
            // The code being defined: the previous string plus its first
            // byte, so its copied part and one more copy of that byte.
            if (at != made) break;
            const uint64_t firstByte = carried >> 56;
            const uint64_t fields = carried | (firstByte << 48);
            const uint32_t length = uint32_t(fields >> 16) & 0xFFFF;
            if (!fits(length)) break;
            bitPos += width;
            storeEntry(reinterpret_cast<LzwEntry*>(table + made), prevWhere, fields);
            copyInChunks(out, xFrom, xLength);
            for (uint32_t i = xLength; i < length; i += COPY_CHUNK) fillChunk(out + i, firstByte);
            advance(code, fields, length);
        }
    } while (bitPos <= bitLimit);
    run.bitPos = int32_t(bitPos);
    run.width = width;
    run.nextCode = int32_t(made / ENTRY_BYTES);
    run.maxCode = int32_t(limit / ENTRY_BYTES);
    run.prev = int32_t((carried >> 32) & 0xFFFF);
    run.first = uint8_t(carried >> 56);
    run.out = out;
    run.prevWhere = prevWhere;
    run.prevLength = static_cast<uint32_t>(out - prevWhere);
}

// A call of at most LONG_STRING_CALL bytes whose codes wrote at least
// LONG_STRING_BYTES bytes per code has the next call's common codes decoded
// by decodeLongStrings: calls that small (a bilevel page's strips) lie within
// decodeCommonCodes' room margin, so there every code checks the room, and
// strings that long repeat runs, where the code being defined comes often.
// Larger calls, and shorter strings (noise, photographs, grey pictures with
// and without the predictor), go faster through decodeCommonCodes, which
// takes its codes four at a time and goes on through a Clear. Codes are
// counted as the bits read over the widest width, and only over calls that
// read at least CALL_BITS_SEEN bits without a refill of the input between.
constexpr uint32_t LONG_STRING_BYTES = 8;
constexpr int32_t CALL_BITS_SEEN = 32 * LZW_MAX_CODE_WIDTH;
constexpr uint32_t LONG_STRING_CALL = LZW_STACK_BYTES + COPY_CHUNK;

// Reads the next code of `width` bits, refilling a streamed strip's window;
// false when the strip's data is used up.
bool readCode(TiffDirectory* directory, LzwDecoder* d, Run& r, uint32_t width, int32_t* code) {
    if (r.bitPos > r.bitLimit) {
        d->bitPos = r.bitPos;
        if (!refillLzwInput(directory, d)) return false;
        r.input = directory->ReadBuffer;
        r.bitPos = d->bitPos;
        r.bitLimit = d->bitLimit;
    }
    *code = static_cast<int32_t>(r.oldStyle ? peekBits<true>(r.input, r.bitPos, width)
                                            : peekBits<false>(r.input, r.bitPos, width));
    r.bitPos += static_cast<int32_t>(width);
    return true;
}

// Writes the `length` bytes of the string of `code` from `start` on, walking
// its prefixes from the last byte back. In the destination (`settle`) every
// entry passed then stands at `start`: they all begin with the same bytes.
void walkString(LzwDecoder* d, int32_t code, uint8_t* start, uint32_t length, bool settle,
                uint16_t epoch) {
    uint8_t* p = start + length;
    int32_t c = code;
    for (uint32_t i = 0; i < length; ++i) {
        LzwEntry& e = d->entry[c];
        *--p = e.Last;
        if (settle && c >= LZW_FIRST_CODE) {
            e.Where = start;
            e.Stamp = epoch;
        }
        c = e.Prefix;
    }
}

// Writes the string of known code `code` (not Clear or EOI), `length` bytes,
// at `start`: copied where it stands, walked otherwise.
void placeKnownString(LzwDecoder* d, const Run& r, int32_t code, uint8_t* start, uint32_t length,
                      bool settle) {
    const LzwEntry& e = d->entry[code];
    if (e.Stamp == r.epoch) {
        std::memcpy(start, e.Where, length);
    } else {
        walkString(d, code, start, length, settle, r.epoch);
    }
}

// Adds the entry for the string just written, whose first byte is
// `firstByte`. A previous code that names no string gives a one-byte entry;
// with no previous code (a strip that does not begin with Clear) or a full
// table nothing is added.
void addEntry(LzwDecoder* d, Run& r, uint8_t firstByte) {
    if (r.nextCode >= LZW_TABLE_SIZE || r.prev == -1) return;
    const int32_t n = r.nextCode;
    LzwEntry& added = d->entry[n];
    added.Last = firstByte;
    if (knownCode(r.prev, n)) {
        added.Prefix = static_cast<int16_t>(r.prev);
        added.Length = static_cast<uint16_t>(d->entry[r.prev].Length + 1);
        added.First = d->entry[r.prev].First;
    } else {
        added.Prefix = static_cast<int16_t>(n);
        added.Length = 1;
        added.First = firstByte;
    }
    added.Where = r.prevWhere;
    added.Stamp = r.prevWhere ? r.epoch : uint16_t{0};
    ++r.nextCode;
    growWidth(r, r.oldStyle);
}

// Clear: the table restarts at 9 bits and the code after it is written as a
// byte (its low byte, for a code that is no literal). False when the data
// ends or that code is EOI.
bool restartTable(TiffDirectory* directory, LzwDecoder* d, Run& r) {
    r.width = LZW_MIN_CODE_WIDTH;
    r.nextCode = LZW_FIRST_CODE;
    r.maxCode = maxCodeFor(LZW_MIN_CODE_WIDTH, r.oldStyle);
    int32_t code;
    if (!readCode(directory, d, r, LZW_MIN_CODE_WIDTH, &code) || code == LZW_EOI) return false;
    *r.out = static_cast<uint8_t>(code);
    r.prevWhere = code < 256 ? r.out : nullptr;
    r.prevLength = 1;
    ++r.out;
    r.first = code;
    r.prev = code;
    return true;
}

// Any one code, in the general way. False when decoding stops in this call:
// EOI, or the data is used up.
bool decodeAnyCode(TiffDirectory* directory, LzwDecoder* d, Run& r) {
    int32_t code;
    if (!readCode(directory, d, r, r.width, &code) || code == LZW_EOI) return false;
    if (code == LZW_CLEAR) return restartTable(directory, d, r);
    // A code not yet in the table (the one being made, or beyond it in
    // damaged data) stands for the previous string plus that string's first
    // byte.
    const bool inTable = code < r.nextCode;
    const bool prevKnown = knownCode(r.prev, r.nextCode);
    const uint32_t length =
        inTable ? d->entry[code].Length : (prevKnown ? d->entry[r.prev].Length : 0u) + 1;
    const uint32_t room = static_cast<uint32_t>(r.end - r.out);
    const bool whole = length <= room;
    uint8_t* const start = whole ? r.out : d->stack + LZW_STACK_BYTES - length;
    if (inTable) {
        placeKnownString(d, r, code, start, length, whole);
    } else {
        start[length - 1] = static_cast<uint8_t>(r.first);
        if (r.prevWhere) {
            std::memcpy(start, r.prevWhere, length - 1);
        } else if (length > 1) {
            placeKnownString(d, r, r.prev, start, length - 1, whole);
        }
    }
    const uint8_t firstByte = *start;
    uint8_t* const at = r.out;
    if (whole) {
        r.out += length;
    } else {
        std::memcpy(r.out, start, room);
        r.out += room;
        d->stackTop = start + room;
        d->status |= LZW_PENDING;
    }
    addEntry(d, r, firstByte);
    r.first = firstByte;
    r.prev = code;
    r.prevWhere = whole && knownCode(code, r.nextCode) ? at : nullptr;
    r.prevLength = length;
    return true;
}

// Hands out what the pending stack still holds; returns the bytes written.
uint32_t drainPending(LzwDecoder* d, uint8_t* out, uint32_t count) {
    if (!(d->status & LZW_PENDING)) return 0;
    uint8_t* const stackEnd = d->stack + LZW_STACK_BYTES;
    uint32_t pending = static_cast<uint32_t>(stackEnd - d->stackTop);
    if (pending > count) pending = count;
    std::memcpy(out, d->stackTop, pending);
    d->stackTop += pending;
    if (d->stackTop == stackEnd) d->status &= static_cast<uint16_t>(~LZW_PENDING);
    return pending;
}

// Starts a call: a new epoch, under which only the literals stand anywhere.
uint16_t nextEpoch(LzwDecoder* d) {
    if (++d->epoch == 0) {
        for (LzwEntry& e : d->entry) e.Stamp = 0;
        d->epoch = 1;
    }
    for (int32_t i = 0; i < 256; ++i) d->entry[i].Stamp = d->epoch;
    return d->epoch;
}

}  // namespace

int32_t resetLzwDecoder(TiffDirectory* directory, LzwDecoder** decoderPlace) {
    LzwDecoder* decoder = *decoderPlace;
    if (!decoder) {
        decoder = static_cast<LzwDecoder*>(kernelAlloc(sizeof(LzwDecoder)));
        if (!decoder) return ERROR_NO_MEMORY;
        std::memset(decoder, 0, sizeof(*decoder));
        for (int32_t i = 0; i < 256; ++i) {
            decoder->literals[i] = static_cast<uint8_t>(i);
            LzwEntry& e = decoder->entry[i];
            e.Where = &decoder->literals[i];
            e.Length = 1;
            e.Last = static_cast<uint8_t>(i);
            e.First = static_cast<uint8_t>(i);
            e.Prefix = static_cast<int16_t>(i);
        }
        nextEpoch(decoder);
        *decoderPlace = decoder;
    }
    decoder->status &= static_cast<uint16_t>(~LZW_PENDING);
    decoder->codeWidth = LZW_MIN_CODE_WIDTH;
    decoder->nextCode = LZW_FIRST_CODE;
    decoder->bitPos = 0;
    decoder->bitLimit = directory->ReadFill * 8 - 12;
    decoder->stackTop = decoder->stack + LZW_STACK_BYTES;
    decoder->historyCurrent = false;
    decoder->fresh = true;
    decoder->keptEnd = nullptr;
    decoder->prevCode = -1;
    decoder->firstByte = -1;
    const uint8_t* input = directory->ReadBuffer;
    const bool oldStyle = input && input[0] == 0 && (input[1] & 1) != 0;
    if (oldStyle) {
        decoder->status |= LZW_OLD_STYLE;
    } else {
        decoder->status &= static_cast<uint16_t>(~LZW_OLD_STYLE);
    }
    decoder->maxCode = maxCodeFor(LZW_MIN_CODE_WIDTH, oldStyle);
    return SUCCESS;
}

int32_t refillLzwInput(TiffDirectory* directory, LzwDecoder* decoder) {
    if (decoder->bitPos <= decoder->bitLimit) return 1;
    uint32_t left = static_cast<uint32_t>(directory->ReadLeft);
    if (left == 0) return 0;
    ThreadState* thread = getThreadState();
    if (!thread || !thread->Buffer || thread->BufferSize <= 4 || directory->ReadCount < 4) {
        directory->ReadLeft = 0;
        return 0;
    }
    uint8_t* buffer = thread->Buffer;
    // The last 4 bytes move to the front, so a code that straddles the end of
    // the window survives the refill.
    decoder->bitPos -= (directory->ReadCount - 4) * 8;
    uint32_t wanted = thread->BufferSize - 4;
    if (wanted > left) wanted = left;
    left -= wanted;
    std::memmove(buffer, buffer + directory->ReadCount - 4, 4);
    int32_t got = kernelReadFile(thread->FileHandle, buffer + 4, wanted);
    if (got < 0) {
        // A failed read, not the end of the file: the load ends with it.
        directory->ReadFailure = ERROR_FILE_READ;
        got = 0;
        left = 0;
    }
    // A read that comes up short means the file ends here.
    if (static_cast<uint32_t>(got) < wanted) left = 0;
    directory->ReadLeft = static_cast<int32_t>(left);
    if (directory->FillOrder != 1) reverseBits(buffer + 4, static_cast<uint32_t>(got));
    directory->ReadCount = got + 4;
    directory->ReadFill = got + 4;
    std::memset(buffer + directory->ReadCount, 0, LZW_INPUT_SLACK);
    decoder->bitLimit = directory->ReadFill * 8 - 12;
    return 1;
}

int32_t readLzwCode(TiffDirectory* directory, LzwDecoder* decoder) {
    if (!refillLzwInput(directory, decoder)) return LZW_EOI;
    const uint8_t* input = directory->ReadBuffer;
    const uint32_t code = (decoder->status & LZW_OLD_STYLE)
                              ? peekBits<true>(input, decoder->bitPos, decoder->codeWidth)
                              : peekBits<false>(input, decoder->bitPos, decoder->codeWidth);
    decoder->bitPos += decoder->codeWidth;
    return static_cast<int32_t>(code);
}

namespace {

// Where a call's bytes are decoded: straight into the destination (a new
// epoch, or the same one for a call that goes on from the previous call's
// bytes or the first call after a reset, whose table holds only entries it
// makes itself), or, for a call much smaller than the history, into the
// history after what earlier calls left there (a new epoch only when it is
// emptied).
uint8_t* decodeTarget(LzwDecoder* d, uint8_t* destination, uint32_t wanted, bool viaHistory,
                      bool sameEpoch, uint16_t* epoch) {
    if (!viaHistory) {
        d->historyCurrent = false;
        *epoch = sameEpoch ? d->epoch : nextEpoch(d);
        return destination;
    }
    if (!d->historyCurrent || d->historyFill + wanted > LZW_HISTORY_BYTES) {
        *epoch = nextEpoch(d);
        d->historyFill = 0;
        d->historyCurrent = true;
    } else {
        *epoch = d->epoch;
    }
    return d->history + d->historyFill;
}

}  // namespace

void keepLzwOutput(LzwDecoder* decoder, bool on) {
    decoder->outputKept = on;
    decoder->keptEnd = nullptr;
}

namespace {

// lzwDecode, and with Units lzwDecodeUnits: the `count` bytes are units of
// `unit` bytes, decoded as one call each would decode them, up to the first
// of those calls that would end early, whose index it returns (`count /
// unit` when none does). Each kind has the loops and helpers inlined, as a
// single caller had them: with two callers they were left out of line and
// LZW loads of noise in strips measured 3% slower.
template <bool Units>
__attribute__((flatten)) uint32_t decodeCall(TiffDirectory* directory, uint8_t* destination,
                                             uint32_t count, LzwDecoder* d, uint32_t unit) {
    const uint32_t units = Units ? count / unit : 0;
    // Every string of the current epoch stands in the history or in memory
    // written since the epoch began, which is kept where the call goes on.
    const bool goesOn = d->outputKept && d->keptEnd && d->keptEnd == destination;
    const uint32_t drained = drainPending(d, destination, count);
    if (drained == count && drained > 0) {
        // Only the bytes of a call that goes on may be gone on from.
        if (d->outputKept) d->keptEnd = goesOn ? destination + count : nullptr;
        return units;
    }
    if (d->outputKept) d->keptEnd = destination + count;
    const uint32_t wanted = count - drained;
    d->callBitPos = d->bitPos;
    const bool viaHistory = !d->fresh && !goesOn && wanted <= LZW_HISTORY_BYTES / 4;
    const bool sameEpoch = goesOn || d->fresh;
    d->fresh = false;
    Run r;
    r.out = decodeTarget(d, destination + drained, wanted, viaHistory, sameEpoch, &r.epoch);
    r.end = r.out + wanted;
    uint8_t* const target = r.out;
    r.input = directory->ReadBuffer;
    r.bitPos = d->bitPos;
    r.bitLimit = d->bitLimit;
    r.width = d->codeWidth;
    r.nextCode = d->nextCode;
    r.maxCode = d->maxCode;
    r.prev = d->prevCode;
    r.first = d->firstByte;
    r.prevWhere = nullptr;
    r.prevLength = 0;
    r.oldStyle = (d->status & LZW_OLD_STYLE) != 0;
    // In units, a read that fails ends the unit being decoded.
    const bool failedBefore = directory->ReadFailure != 0;
    uint8_t* readFailedAt = nullptr;
    while (r.out < r.end) {
        if (r.oldStyle) {
            d->longStrings ? decodeLongStrings<true>(d, r) : decodeCommonCodes<true>(d, r);
        } else {
            d->longStrings ? decodeLongStrings<false>(d, r) : decodeCommonCodes<false>(d, r);
        }
        uint8_t* const at = r.out;
        if (r.out >= r.end || !decodeAnyCode(directory, d, r)) break;
        if (Units && !failedBefore && directory->ReadFailure != 0) {
            readFailedAt = at;
            break;
        }
    }
    d->bitPos = r.bitPos;
    d->codeWidth = static_cast<uint16_t>(r.width);
    d->nextCode = r.nextCode;
    d->maxCode = r.maxCode;
    d->prevCode = r.prev;
    d->firstByte = r.first;
    const int32_t bits = d->bitPos - d->callBitPos;
    if (bits >= CALL_BITS_SEEN) {
        d->longStrings = wanted <= LONG_STRING_CALL && uint64_t(wanted) * LZW_MAX_CODE_WIDTH >=
                                                           uint64_t(bits) * LONG_STRING_BYTES;
    }
    // The unit decoding stopped in, counted in the destination.
    uint32_t stopped = units;
    if (Units && (readFailedAt || r.out < r.end)) {
        const uint8_t* const stop = readFailedAt ? readFailedAt : r.out;
        stopped = (drained + static_cast<uint32_t>(stop - target)) / unit;
        uint8_t* const unitEnd = target - drained + static_cast<uint64_t>(stopped + 1) * unit;
        if (!readFailedAt) r.end = unitEnd;
        // A call that goes on continues after the unit.
        if (d->outputKept) d->keptEnd = destination + static_cast<uint64_t>(stopped + 1) * unit;
    }
    if (r.out < r.end) std::memset(r.out, r.first & 0xFF, static_cast<size_t>(r.end - r.out));
    if (viaHistory) {
        std::memcpy(destination + drained, target, wanted);
        d->historyFill += wanted;
    }
    return stopped;
}

}  // namespace

int32_t lzwDecode(TiffDirectory* directory, uint8_t* destination, uint32_t count, LzwDecoder* d) {
    decodeCall<false>(directory, destination, count, d, 0);
    return 1;
}

uint32_t lzwDecodeUnits(TiffDirectory* directory, uint8_t* destination, uint32_t units,
                        uint32_t unitBytes, LzwDecoder* d) {
    if (units == 0 || unitBytes == 0) return 0;
    return decodeCall<true>(directory, destination, units * unitBytes, d, unitBytes);
}
