// The LZW decoder of TIFF 6.0 (codes packed from the most significant bit,
// width switched one code early) that also reads old-style streams (codes
// packed from the least significant bit, no early switch) and tolerates code
// widths beyond 12 bits.
//
// Strings are written straight into the destination from their last byte to
// their first by following the prefix chain; the table keeps the length of
// every string, so a string that does not fit the bytes still wanted goes to
// the pending stack instead. Every table entry's prefix is a code below the
// entry itself, so a chain always ends, and no code from the stream is used
// as an index before it is known to be a table entry.
#include <cstring>

#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t STACK_ROOM = LZW_STACK_BYTES + 1;  // longest string produced

int32_t maxCodeFor(uint32_t width, bool oldStyle) {
    return static_cast<int32_t>((1u << width) - (oldStyle ? 1u : 2u));
}

// `width` bits at bitPos: the window has zeroed slack after its data, so the
// four bytes read are always inside the buffer.
inline uint32_t peekBits(const uint8_t* buffer, int32_t bitPos, uint32_t width, bool oldStyle) {
    const uint8_t* p = buffer + (bitPos >> 3);
    const uint32_t shift = static_cast<uint32_t>(bitPos) & 7;
    if (oldStyle) {
        const uint32_t word = p[0] | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24);
        return (word >> shift) & ((1u << width) - 1);
    }
    const uint32_t word = (static_cast<uint32_t>(p[0]) << 24) |
                          (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
                          p[3];
    return (word << shift) >> (32 - width);
}

// True when `code` names a string: a literal or an entry of the table below
// nextCode.
inline bool knownCode(int32_t code, int32_t nextCode) {
    return (code >= 0 && code < 256) || (code >= LZW_FIRST_CODE && code < nextCode);
}

// Writes the last `count` bytes of the string of `code` so that they end
// just before `end`; count never exceeds the string's length.
inline void writeString(const LzwDecoder* decoder, int32_t code, uint8_t* end, uint32_t count) {
    int32_t c = code;
    for (uint32_t i = 1; i < count; ++i) {
        *--end = decoder->suffix[c];
        c = decoder->prefix[c];
    }
    *--end = decoder->suffix[c];
}

}  // namespace

int32_t resetLzwDecoder(TiffDirectory* directory, LzwDecoder** decoderPlace) {
    LzwDecoder* decoder = *decoderPlace;
    if (!decoder) {
        decoder = static_cast<LzwDecoder*>(kernelAlloc(sizeof(LzwDecoder)));
        if (!decoder) return ERROR_NO_MEMORY;
        std::memset(decoder, 0, sizeof(*decoder));
        *decoderPlace = decoder;
    }
    decoder->status &= static_cast<uint16_t>(~LZW_PENDING);
    decoder->codeWidth = 9;
    for (int32_t i = 0; i < 256; ++i) {
        decoder->suffix[i] = static_cast<uint8_t>(i);
        decoder->prefix[i] = static_cast<int16_t>(i);
        decoder->length[i] = 1;
    }
    decoder->nextCode = LZW_FIRST_CODE;
    decoder->bitPos = 0;
    decoder->bitLimit = directory->ReadFill * 8 - 12;
    decoder->stackTop = decoder->stack + STACK_ROOM;
    decoder->prevCode = -1;
    decoder->firstByte = -1;
    const uint8_t* input = directory->ReadBuffer;
    const bool oldStyle = input && input[0] == 0 && (input[1] & 1) != 0;
    if (oldStyle) {
        decoder->status |= LZW_OLD_STYLE;
    } else {
        decoder->status &= static_cast<uint16_t>(~LZW_OLD_STYLE);
    }
    decoder->status &= static_cast<uint16_t>(~LZW_WIDEN);
    decoder->maxCode = maxCodeFor(9, oldStyle);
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
    if (got < 0) got = 0;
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
    const uint32_t code = peekBits(directory->ReadBuffer, decoder->bitPos, decoder->codeWidth,
                                   (decoder->status & LZW_OLD_STYLE) != 0);
    decoder->bitPos += decoder->codeWidth;
    return static_cast<int32_t>(code);
}

int32_t lzwDecode(TiffDirectory* directory, uint8_t* destination, uint32_t count, LzwDecoder* d) {
    uint8_t* out = destination;
    uint8_t* const end = destination + count;
    uint8_t* const stackEnd = d->stack + STACK_ROOM;
    if (d->status & LZW_PENDING) {
        uint32_t pending = static_cast<uint32_t>(stackEnd - d->stackTop);
        if (pending > count) pending = count;
        std::memcpy(out, d->stackTop, pending);
        out += pending;
        d->stackTop += pending;
        if (d->stackTop == stackEnd) d->status &= static_cast<uint16_t>(~LZW_PENDING);
        if (out == end) return 1;
    }
    const bool oldStyle = (d->status & LZW_OLD_STYLE) != 0;
    const uint8_t* input = directory->ReadBuffer;
    int32_t prev = d->prevCode;
    int32_t first = d->firstByte;
    // The decoder's hot fields live in locals while the loop runs: the bytes
    // written through `out` could alias them, which would force a reload of
    // each after every store. They go back to the decoder before a refill and
    // at the end.
    int32_t bitPos = d->bitPos;
    int32_t bitLimit = d->bitLimit;
    uint32_t codeWidth = d->codeWidth;
    int32_t nextCode = d->nextCode;
    int32_t maxCode = d->maxCode;
    bool widen = (d->status & LZW_WIDEN) != 0;
    int16_t* const prefix = d->prefix;
    uint8_t* const suffix = d->suffix;
    uint16_t* const lengths = d->length;
    uint32_t* const stamp = d->stamp;
    uint32_t* const offset = d->offset;
    if (++d->epoch == 0) {
        std::memset(d->stamp, 0, sizeof d->stamp);
        d->epoch = 1;
    }
    const uint32_t epoch = d->epoch;
    // Where the previous code's string starts in this call's destination, or
    // null when it is not there (written to the pending stack, or before
    // this call).
    uint8_t* prevString = nullptr;

// Reads the next code of `width` bits into `target`; leaves the loop when the
// strip's data is used up.
#define LZW_READ(target, width)                                                  \
    do {                                                                         \
        if (bitPos > bitLimit) {                                                 \
            d->bitPos = bitPos;                                                  \
            if (!refillLzwInput(directory, d)) goto done;                        \
            input = directory->ReadBuffer;                                       \
            bitPos = d->bitPos;                                                  \
            bitLimit = d->bitLimit;                                              \
        }                                                                        \
        target = static_cast<int32_t>(peekBits(input, bitPos, width, oldStyle)); \
        bitPos += static_cast<int32_t>(width);                                   \
    } while (0)

    while (out < end) {
        int32_t code;
        LZW_READ(code, codeWidth);
        if (code == LZW_EOI) break;
        if (code != LZW_CLEAR && widen) {
            int32_t bit;
            LZW_READ(bit, 1u);
            code = code * 2 + bit;
            if (code == LZW_EOI) break;
            ++codeWidth;
            maxCode = maxCodeFor(codeWidth, oldStyle);
            widen = false;
        }
        if (code == LZW_CLEAR) {
            codeWidth = 9;
            nextCode = LZW_FIRST_CODE;
            maxCode = maxCodeFor(9, oldStyle);
            LZW_READ(code, 9u);
            if (code == LZW_EOI) break;
            prevString = out;
            *out++ = static_cast<uint8_t>(code);
            widen = false;
            first = code;
            prev = code;
            continue;
        }

        // The string of the code; a code not yet in the table (the one being
        // made, or beyond it in damaged data) stands for the previous string
        // plus that string's first byte. Strings longer than the stack keep
        // their last STACK_ROOM bytes.
        uint32_t length;
        int32_t chainCode;
        bool extraByte;
        if (code < nextCode) {
            length = lengths[code];
            chainCode = code;
            extraByte = false;
        } else {
            length = (knownCode(prev, nextCode) ? lengths[prev] : 0u) + 1;
            chainCode = prev;
            extraByte = true;
        }
        if (length > STACK_ROOM) length = STACK_ROOM;
        const uint32_t room = static_cast<uint32_t>(end - out);
        uint8_t* const thisString = out;
        if (!extraByte && length <= room && stamp[code] == epoch) {
            // The string stands earlier in this destination, wholly before
            // `out` (an entry's string ends at most one byte into the string
            // that followed it): copy it forward.
            const uint8_t* from = destination + offset[code];
            for (uint32_t i = 0; i < length; ++i) out[i] = from[i];
            first = from[0];
            out += length;
        } else {
            uint8_t* stringEnd = length <= room ? out + length : stackEnd;
            uint8_t* stringStart = stringEnd - length;
            if (extraByte) {
                stringEnd[-1] = static_cast<uint8_t>(first);
                if (length > 1) writeString(d, chainCode, stringEnd - 1, length - 1);
            } else {
                writeString(d, chainCode, stringEnd, length);
            }
            first = *stringStart;
            if (length <= room) {
                out += length;
            } else {
                std::memcpy(out, stringStart, room);
                out += room;
                d->stackTop = stringStart + room;
                d->status |= LZW_PENDING;
            }
        }
        // Only a whole string in the destination can serve later entries.
        uint8_t* const stringHere = length <= room ? thisString : nullptr;

        // The new entry: previous string plus this string's first byte. With no
        // previous string (the first code of a strip that does not begin with
        // a Clear code) there is nothing to add; a previous code that names no
        // string gives a one-byte entry.
        if (nextCode < LZW_TABLE_END && prev != -1) {
            const int32_t entry = nextCode;
            suffix[entry] = static_cast<uint8_t>(first);
            if (knownCode(prev, nextCode)) {
                prefix[entry] = static_cast<int16_t>(prev);
                lengths[entry] = static_cast<uint16_t>(lengths[prev] + 1);
            } else {
                prefix[entry] = static_cast<int16_t>(entry);
                lengths[entry] = 1;
            }
            // The new string is the previous one followed by this string's
            // first byte, so it starts where the previous string was written,
            // provided that string was whole and the entry is its extension.
            if (prevString && lengths[entry] > 1 && prevString + lengths[entry] - 1 == stringHere) {
                stamp[entry] = epoch;
                offset[entry] = static_cast<uint32_t>(prevString - destination);
            } else {
                stamp[entry] = 0;
            }
            ++nextCode;
            if (nextCode > maxCode) {
                ++codeWidth;
                if (codeWidth >= 13) {
                    --codeWidth;
                    widen = true;
                }
                maxCode = maxCodeFor(codeWidth, oldStyle);
            }
        }
        prev = code;
        prevString = stringHere;
    }
#undef LZW_READ
done:
    d->bitPos = bitPos;
    d->codeWidth = static_cast<uint16_t>(codeWidth);
    d->nextCode = nextCode;
    d->maxCode = maxCode;
    if (widen) {
        d->status |= LZW_WIDEN;
    } else {
        d->status &= static_cast<uint16_t>(~LZW_WIDEN);
    }
    d->prevCode = prev;
    d->firstByte = first;
    if (out < end) std::memset(out, first & 0xFF, static_cast<size_t>(end - out));
    return 1;
}
