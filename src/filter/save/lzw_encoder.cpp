// LZW encoding (TIFF Compression 5) of a page's single strip: codes of 9 to 12
// bits, most significant bit first, the width growing one code early. Strings
// live in an open-addressing hash table; the table restarts when it is full or
// when the compression ratio stops improving.
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t CHECK_GAP = 10000;
constexpr int32_t NO_PREFIX = -1;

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
        if (state->BitPosition % 8) record->ReadBuffer[0] = record->ReadBuffer[whole];
    }
    state->BitPosition %= 8;
    record->ReadCount = (state->BitPosition + 7) / 8;
    return SUCCESS;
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

}  // namespace

void lzwResetTable(LzwEncoderState* state) {
    for (int32_t i = 0; i < LZW_HASH_SIZE; ++i) state->HashKeys[i] = -1;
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
    return SUCCESS;
}

int32_t lzwPutCode(TiffDirectory* record, int32_t code, LzwEncoderState* state) {
    int32_t width = state->CodeWidth;
    if (state->BitPosition + width > state->BitLimit) {
        int32_t result = flushWholeBytes(record, state);
        if (result != SUCCESS) return result;
    }
    uint8_t* buffer = record->ReadBuffer;
    int32_t position = state->BitPosition;
    int32_t left = width;
    while (left > 0) {
        int32_t byte = position / 8;
        int32_t used = position % 8;
        int32_t room = 8 - used;
        int32_t take = left < room ? left : room;
        uint32_t bits = (uint32_t(code) >> (left - take)) & ((1u << take) - 1);
        uint8_t placed = uint8_t(bits << (room - take));
        buffer[byte] = used ? uint8_t(buffer[byte] | placed) : placed;
        position += take;
        left -= take;
    }
    state->OutputCount += width;
    state->BitPosition = position;
    record->ReadCount = (position + 7) / 8;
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
    for (; at < length; ++at) {
        int32_t c = bytes[at];
        state->InputCount++;
        int32_t key = (c << 12) + state->Prefix;
        int32_t h = (c << 5) ^ state->Prefix;
        if (state->HashKeys[h] == key) {
            state->Prefix = state->HashCodes[h];
            continue;
        }
        if (state->HashKeys[h] != -1) {
            int32_t step = h == 0 ? 1 : LZW_HASH_SIZE - h;
            bool found = false;
            for (;;) {
                h -= step;
                if (h < 0) h += LZW_HASH_SIZE;
                if (state->HashKeys[h] == key) {
                    found = true;
                    break;
                }
                if (state->HashKeys[h] == -1) break;
            }
            if (found) {
                state->Prefix = state->HashCodes[h];
                continue;
            }
        }
        // A string the table does not hold yet: emit what matched and learn it.
        int32_t result = lzwPutCode(record, state->Prefix, state);
        if (result != SUCCESS) return result;
        state->HashKeys[h] = key;
        state->HashCodes[h] = uint16_t(state->NextCode);
        state->NextCode++;
        state->Prefix = c;
        if (state->NextCode == LZW_TABLE_LIMIT) {
            result = restartTable(record, state);
            if (result != SUCCESS) return result;
        } else if (state->NextCode > state->LargestCode) {
            state->CodeWidth++;
            state->LargestCode = (1 << state->CodeWidth) - 1;
        } else if (state->InputCount >= state->CheckPoint) {
            state->CheckPoint = state->InputCount + CHECK_GAP;
            int32_t ratio;
            if (state->OutputCount <= 0) {
                ratio = 0x7FFFFFFF;
            } else if (state->InputCount <= 0x7FFFFF) {
                ratio = int32_t((int64_t(state->InputCount) * 256) / state->OutputCount);
            } else {
                int32_t scaled = state->OutputCount >> 8;
                ratio = scaled == 0 ? 0x7FFFFFFF : state->InputCount / scaled;
            }
            if (ratio > state->Ratio) {
                state->Ratio = ratio;
            } else {
                result = restartTable(record, state);
                if (result != SUCCESS) return result;
            }
        }
    }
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
