// LZW encoding (TIFF Compression 5) of a page's single strip: codes of 9 to 12
// bits, most significant bit first, the width growing one code early. Strings
// live in an open-addressing hash table; the table restarts when it is full or
// when the compression ratio stops improving. The hot state stays in locals
// while a row is encoded and codes are stored four bytes at a time.
//
// Long matches (flat areas) skip four input bytes at a time: every new string
// of five bytes or more teaches the string four bytes shorter that those four
// bytes lead to it. The table holds every prefix of its strings, so following
// such a jump gives the match that byte-by-byte lookups would give.
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t CHECK_GAP = 10000;
constexpr int32_t NO_PREFIX = -1;
constexpr uint32_t CODE_BITS = 12;

// Writes the whole bytes of the buffer to the strip's file and keeps a partial
// last byte at the start of the buffer.
int32_t flushWholeBytes(TiffDirectory* record, LzwEncoderState* state) {
    ThreadState* thread = getThreadState();
    if (!thread) return ERROR_NO_MEMORY;
    uint32_t whole = uint32_t(state->BitPosition) / 8;
    if (whole > 0) {
        const int32_t written = writeAll(thread->FileHandle, record->ReadBuffer, whole);
        if (written != SUCCESS) return written;
        thread->ByteCount += whole;
        // The partial byte (or none: a zero) starts the buffer again.
        record->ReadBuffer[0] = state->BitPosition % 8 ? record->ReadBuffer[whole] : 0;
    }
    state->BitPosition %= 8;
    record->ReadCount = (state->BitPosition + 7) / 8;
    return SUCCESS;
}

// Four bytes are stored at the code's first byte, so a code goes into the
// buffer only while they fit; otherwise the whole bytes are flushed first.
inline bool codeFits(const TiffDirectory* record, int32_t bitPosition) {
    return (bitPosition >> 3) + 4 <= record->ReadFill;
}

// Places a code of `width` bits, most significant bit first, at bitPosition:
// the partial byte there keeps its high bits, the bytes after it are
// overwritten. Every store leaves zeros after the code's last bit, and the
// byte at the position is one of the last store's (or a zero the buffer
// starts with), so the partial byte has nothing to clear.
inline void placeCode(uint8_t* buffer, int32_t bitPosition, uint32_t code, uint32_t width) {
    uint8_t* p = buffer + (bitPosition >> 3);
    const uint32_t used = uint32_t(bitPosition) & 7;
    const uint32_t word = (uint32_t(p[0]) << 24) | (code << (32 - width - used));
    p[0] = uint8_t(word >> 24);
    p[1] = uint8_t(word >> 16);
    p[2] = uint8_t(word >> 8);
    p[3] = uint8_t(word);
}

// Empties the table and signals it with a Clear code at the width in use; the
// codes after it start again at 9 bits.
int32_t restartTable(TiffDirectory* record, LzwEncoderState* state) {
    lzwResetTable(state);
    int32_t result = lzwPutCode(record, LZW_CLEAR, state);
    state->CodeWidth = 9;
    state->LargestCode = 511;
    return result;
}

// Every CHECK_GAP input bytes: true when the compression ratio (input per
// output bit, scaled by 256) stopped improving, which restarts the table.
bool ratioStoppedImproving(LzwEncoderState* state) {
    state->CheckPoint = state->InputCount + CHECK_GAP;
    int32_t ratio;
    if (state->OutputCount <= 0) {
        ratio = 0x7FFFFFFF;
    } else if (state->InputCount <= 0x7FFFFF) {
        ratio = int32_t((int64_t(state->InputCount) * 256) / state->OutputCount);
    } else {
        const int32_t scaled = state->OutputCount >> 8;
        ratio = scaled == 0 ? 0x7FFFFFFF : state->InputCount / scaled;
    }
    if (ratio > state->Ratio) {
        state->Ratio = ratio;
        return false;
    }
    return true;
}

// The slot of the string `key` (its byte above its prefix code): where it
// is, or the empty slot where it goes. Linear probing from a multiplicative
// hash of the key: simpler hashes of byte and prefix cluster on pictures of
// few grey levels.
inline uint32_t hashOf(uint32_t key) {
    return (key * 0x9E3779B1u) >> (32 - 14);
}
static_assert(LZW_HASH_SIZE == 1 << 14, "hashOf gives 14 bits");

inline uint32_t findSlot(const uint32_t* slots, uint32_t key, uint32_t h) {
    while ((slots[h] >> CODE_BITS) != key && slots[h] != LZW_EMPTY_SLOT) {
        h = (h + 1) & uint32_t(LZW_HASH_SIZE - 1);
    }
    return h;
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

constexpr uint64_t LENGTH_ONE = 1ull << 48;

}  // namespace

void lzwResetTable(LzwEncoderState* state) {
    std::memset(state->Slots, 0xFF, sizeof state->Slots);
    // Entries from the first free code on are written when they are made.
    for (int32_t c = 0; c < 256; ++c) {
        state->Ancestors[c] = LENGTH_ONE;
        state->Jumps[c] = 0;
    }
    state->NextCode = LZW_FIRST_CODE;
    state->Ratio = 0;
    state->InputCount = 0;
    state->OutputCount = 0;
}

int32_t lzwStartStrip(TiffDirectory* record, LzwEncoderState** state) {
    if (!*state) {
        *state = static_cast<LzwEncoderState*>(kernelAlloc(sizeof(LzwEncoderState)));
        if (!*state) return ERROR_NO_MEMORY;
    }
    LzwEncoderState* s = *state;
    s->CheckPoint = CHECK_GAP;
    s->CodeWidth = 9;
    s->LargestCode = 511;
    lzwResetTable(s);
    s->BitPosition = 0;
    s->BitLimit = record->ReadFill * 8 - 11;
    s->Prefix = NO_PREFIX;
    record->ReadCount = 0;
    if (record->ReadFill > 0) record->ReadBuffer[0] = 0;
    return SUCCESS;
}

int32_t lzwPutCode(TiffDirectory* record, int32_t code, LzwEncoderState* state) {
    const int32_t width = state->CodeWidth;
    if (!codeFits(record, state->BitPosition)) {
        int32_t result = flushWholeBytes(record, state);
        if (result != SUCCESS) return result;
    }
    placeCode(record->ReadBuffer, state->BitPosition, uint32_t(code), uint32_t(width));
    state->OutputCount += width;
    state->BitPosition += width;
    record->ReadCount = (state->BitPosition + 7) / 8;
    return SUCCESS;
}

int32_t LZWEncode(TiffDirectory* record, const uint8_t* bytes, uint32_t length,
                  LzwEncoderState* state) {
    uint32_t at = 0;
    if (state->Prefix == NO_PREFIX) {
        if (length == 0) return SUCCESS;
        int32_t result = lzwPutCode(record, LZW_CLEAR, state);
        if (result != SUCCESS) return result;
        state->Prefix = bytes[0];
        state->InputCount++;
        at = 1;
    }
    uint32_t* const slots = state->Slots;
    uint64_t* const ancestors = state->Ancestors;
    uint64_t* const jumps = state->Jumps;
    uint8_t* const buffer = record->ReadBuffer;
    // The hot state lives in locals; the input count is kept as the position
    // where counting started, and the state is brought up to date before
    // anything that reads it.
    int32_t prefix = state->Prefix;
    int32_t countBase = state->InputCount - int32_t(at);
    int32_t bitPosition = state->BitPosition;
    uint32_t width = state->CodeWidth;
    int32_t nextCode = state->NextCode;
    int32_t outputCount = state->OutputCount;
    // Jumps are tried while the strings made are long: where they are short
    // (noisy pictures) the tries would nearly all fail.
    bool longMatches = true;
    auto sync = [&]() {
        state->BitPosition = bitPosition;
        state->NextCode = nextCode;
        state->OutputCount = outputCount;
        record->ReadCount = (bitPosition + 7) / 8;
    };
    auto reload = [&]() {
        bitPosition = state->BitPosition;
        width = state->CodeWidth;
        nextCode = state->NextCode;
        outputCount = state->OutputCount;
        countBase = -int32_t(at) - 1;
    };
    for (; at < length; ++at) {
        while (longMatches && at + 4 <= length) {
            const uint64_t jump = jumps[prefix];
            if (uint32_t(jump) != load32(bytes + at) || (jump >> 32) == 0) break;
            prefix = int32_t(jump >> 32);
            at += 4;
        }
        if (at >= length) break;
        const uint32_t c = bytes[at];
        const uint32_t key = (c << CODE_BITS) + uint32_t(prefix);
        const uint32_t h = hashOf(key);
        const uint32_t slot = slots[h];
        if ((slot >> CODE_BITS) == key) {
            prefix = int32_t(slot & 0xFFF);
            continue;
        }
        const uint32_t place = slot == LZW_EMPTY_SLOT ? h : findSlot(slots, key, h);
        if (slots[place] != LZW_EMPTY_SLOT) {
            prefix = int32_t(slots[place] & 0xFFF);
            continue;
        }
        // A string the table does not hold yet: emit what matched and learn it.
        if (!codeFits(record, bitPosition)) {
            sync();
            const int32_t result = flushWholeBytes(record, state);
            if (result != SUCCESS) return result;
            bitPosition = state->BitPosition;
        }
        placeCode(buffer, bitPosition, uint32_t(prefix), width);
        bitPosition += int32_t(width);
        outputCount += int32_t(width);
        slots[place] = (key << CODE_BITS) | uint32_t(nextCode);
        // The new string is the last `made` input bytes up to `at`.
        const uint64_t above = ancestors[prefix];
        const uint64_t made = (above >> 48) + 1;
        ancestors[nextCode] = (made << 48) | ((above & 0xFFFFFFFFu) << 16) | uint32_t(prefix);
        jumps[nextCode] = 0;
        longMatches = made > 4;
        if (made >= 5 && at >= 3) {
            jumps[(above >> 32) & 0xFFFF] = (uint64_t(nextCode) << 32) | load32(bytes + at - 3);
        }
        ++nextCode;
        prefix = int32_t(c);
        const int32_t inputCount = countBase + int32_t(at) + 1;
        bool restart = nextCode == LZW_TABLE_LIMIT;
        if (!restart && nextCode > state->LargestCode) {
            ++width;
            state->CodeWidth = uint16_t(width);
            state->LargestCode = (1 << width) - 1;
        } else if (!restart && inputCount >= state->CheckPoint) {
            sync();
            state->InputCount = inputCount;
            restart = ratioStoppedImproving(state);
        }
        if (restart) {
            sync();
            const int32_t result = restartTable(record, state);
            if (result != SUCCESS) return result;
            reload();
        }
    }
    sync();
    state->InputCount = countBase + int32_t(length);
    state->Prefix = prefix;
    return SUCCESS;
}

int32_t lzwFinishStrip(TiffDirectory* record, LzwEncoderState* state) {
    int32_t result;
    if (state->Prefix != NO_PREFIX) {
        result = lzwPutCode(record, state->Prefix, state);
        if (result != SUCCESS) return result;
        state->Prefix = NO_PREFIX;
    }
    result = lzwPutCode(record, LZW_EOI, state);
    if (result != SUCCESS) return result;
    ThreadState* thread = getThreadState();
    if (!thread) return ERROR_NO_MEMORY;
    uint32_t pending = uint32_t(record->ReadCount);
    if (pending > 0) {
        const int32_t written = writeAll(thread->FileHandle, record->ReadBuffer, pending);
        if (written != SUCCESS) return written;
        thread->ByteCount += pending;
    }
    state->BitPosition = 0;
    record->ReadCount = 0;
    return SUCCESS;
}
