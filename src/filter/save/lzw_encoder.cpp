// LZW encoding (TIFF Compression 5) of a page's single strip: codes of 9 to 12
// bits, most significant bit first, the width growing one code early. The
// table restarts when it is full or when the compression ratio stops
// improving. The hot state stays in locals while a row is encoded.
//
// Each table is built by one of two loops, chosen at its start by the string
// length of the table before it:
// - long strings (flat areas, palettes, greys, bilevel pages): two-byte
//   strings found directly by their bytes, longer ones in one
//   open-addressing hash, codes placed four bytes at a time; after tables of
//   strings of 4 bytes or more, runs of one byte value are kept apart by
//   their length and matched a whole run at a time; after tables of 32
//   bytes or more, a string's first extension beside it instead of the
//   two-byte strings;
// - short strings (photos, noise: most strings one or two bytes): two-byte
//   strings found directly by their bytes, a string's first extension beside
//   it, only further extensions in the hash; codes gathered in a 64-bit word;
//   the one-or-two-byte steps taken by a walk that loads the next step's
//   pair before it decides.
// Both give the same codes; the choice only decides the speed.
//
// Long matches (flat areas, in tables that keep first extensions) skip four
// input bytes at a time: every new long string teaches the string four bytes
// shorter that those four bytes lead to it. The table holds every prefix of
// its strings, so following such a jump gives the match that byte-by-byte
// lookups would give.
#include <emmintrin.h>

#include <bit>
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t CHECK_GAP = 10000;
constexpr int32_t NO_PREFIX = -1;
constexpr uint32_t CODE_BITS = 12;
constexpr uint32_t CODE_MASK = (1u << CODE_BITS) - 1;
// Jumps are learnt and tried after a string of more than this many bytes was
// matched: below that (photos, noisy pictures) the tries would mostly fail,
// each failure a mispredicted branch, and the learning costs three loads.
constexpr int32_t LONG_MATCH = 8;
// Tables whose strings average fewer bytes than this are followed by a table
// of the loop for short strings.
constexpr int32_t SHORT_STRINGS = 2;
// Tables of long strings keep runs of one byte value apart when the strings
// of the table before averaged at least this many bytes: below that (grey
// photos) most runs are of two or three bytes, and taking them apart costs
// more than the hash probes it saves.
constexpr int32_t RUN_STRINGS = 4;
// Tables of long strings keep each string's first extension beside it when
// the strings of the table before averaged at least this many bytes (flat
// pictures): then most strings have one extension and the lookup needs no
// hash; for shorter strings the failed first tries cost more.
constexpr int32_t CHILD_STRINGS = 32;
// The loop for long strings: where a new string goes when it is a pair.
constexpr uint32_t PAIR_PLACE = LZW_HASH_SIZE + 1;
static_assert(LZW_BUFFER_FLOOR >= 64, "the short-string loop keeps 56 bytes of room");

// Writes the whole bytes of the buffer to the strip's file and keeps a partial
// last byte at the start of the buffer.
[[gnu::noinline]] int32_t flushWholeBytes(TiffDirectory* record, LzwEncoderState* state) {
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

// After an entry is made: the width grows when the next code needs another
// bit, and every CHECK_GAP input bytes the compression ratio is checked. A
// full table or a ratio that stopped improving restarts the table.
// Kept out of line, as the flush is: inlined, they crowd the encoding loop's
// locals out of registers.
[[gnu::noinline]] int32_t afterNewEntry(TiffDirectory* record, LzwEncoderState* state) {
    bool restart = state->NextCode == LZW_TABLE_LIMIT;
    if (!restart && state->NextCode > state->LargestCode) {
        ++state->CodeWidth;
        state->LargestCode = (1 << state->CodeWidth) - 1;
    } else if (!restart && state->InputCount >= state->CheckPoint) {
        restart = ratioStoppedImproving(state);
    }
    return restart ? restartTable(record, state) : SUCCESS;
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

// The encoding loop's bit writer: codes gather in Bits, whose low Pending
// bits (fewer than 32) are not stored yet, and go to Out four bytes at a time,
// big-endian. store() writes the pending bits as placeCode leaves a code:
// followed by zeros, Out's bytes from the bit position on included.
struct BitCursor {
    uint8_t* Out;
    uint32_t Pending;
    uint64_t Bits;

    void put(uint32_t code, uint32_t width) {
        Bits = (Bits << width) | code;
        Pending += width;
        if (Pending >= 32) {
            Pending -= 32;
            store32(uint32_t(Bits >> Pending));
            Out += 4;
        }
    }
    void store() { store32(Pending ? uint32_t(Bits << (32 - Pending)) : 0); }
    void store32(uint32_t word) {
        word = __builtin_bswap32(word);
        std::memcpy(Out, &word, sizeof word);
    }
    int32_t position(const uint8_t* buffer) const {
        return int32_t(Out - buffer) * 8 + int32_t(Pending);
    }
};

inline BitCursor cursorAt(uint8_t* buffer, int32_t bitPosition) {
    BitCursor cursor;
    cursor.Out = buffer + (bitPosition >> 3);
    cursor.Pending = uint32_t(bitPosition) & 7;
    cursor.Bits = cursor.Pending ? uint64_t(cursor.Out[0] >> (8 - cursor.Pending)) : 0;
    return cursor;
}

// The index of the pair of bytes (first, second) in Pairs, for both loops:
// the first byte low, as a 16-bit load of the two gives it.
inline uint32_t pairIndex(uint32_t first, uint32_t second) {
    return first | second << 8;
}
static_assert(std::endian::native == std::endian::little, "pairAt loads pairIndex");

inline uint32_t pairAt(const uint8_t* p) {
    uint16_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Where walkPairs stopped.
enum class PairStop {
    Limit,   // fewer than three bytes before its limit
    Entry,   // a new entry reached the code limit
    Longer,  // a known string of two bytes that has extensions
};

struct PairWalk {
    const uint8_t* In;
    uint32_t Prefix;
    int32_t NextCode;
    BitCursor Cursor;
};

// The steps of the loop for short strings while the string matched so far
// is one byte (walk.Prefix, the byte before walk.In). Each step looks its
// two-byte extension up among the pairs: unknown, the byte's code is emitted
// and the pair learnt (one byte taken); known, the pair's code is emitted
// and the pair's string learns its extension by the byte after it (two
// bytes), beside the string when it has none yet, else in the hash.
//
// Which of the two a step takes follows the picture's noise, and no
// predictor guesses it, so the step is kept cheap to mispredict: the pair
// the next step needs after one byte is loaded before the decision, both
// sides are short, and the steps are counted in codes so that one compare
// ends them. (Loading the pair after two bytes ahead as well measured
// slower: most steps take one byte, and the second load competes for the
// cache; so did deciding without a branch, whose loads then wait on each
// other.) A known string whose extension by the next byte may be known too (its
// first extension is that byte, or the hash slot is taken) stops the walk;
// the caller's general loop follows it.
//
// Stops with walk.In at the byte that ended the new entry's string when the
// entry reached codeLimit (Entry); with walk.Prefix the code of the known
// two-byte string and walk.In after it (Longer); otherwise when fewer than
// three bytes remain before `limit` (Limit). Requires three bytes before
// `limit`; the codes emitted fit the buffer as the caller's chunks ensure.
[[gnu::noinline]] PairStop walkPairs(LzwEncoderState* state, PairWalk& walk, const uint8_t* limit,
                                     int32_t codeLimit, uint32_t pairStamp, uint32_t width) {
    // The tables as arrays of the state: addressed from the state pointer,
    // they take no register of their own.
    auto& pairs = state->Pairs;
    auto& firstChildren = state->FirstChildren;
    auto& prefixes = state->Prefixes;
    const uint8_t* in = walk.In;
    uint32_t nextCode = uint32_t(walk.NextCode);
    BitCursor cursor = walk.Cursor;
    // The pair at `in` and its entry.
    uint32_t here = pairIndex(walk.Prefix, *in);
    uint32_t pair = pairs[here];
    // The value of nextCode after the entry that calls for afterNewEntry.
    const uint32_t entryEnd = nextCode < uint32_t(codeLimit) ? uint32_t(codeLimit) : nextCode + 1;
    PairStop stop = PairStop::Limit;
    while (in + 2 < limit) {
        // A step takes at most two bytes: this many fit before the limit.
        const uint32_t fit = nextCode + uint32_t(limit - in - 1) / 2;
        const uint32_t stepsEnd = fit < entryEnd ? fit : entryEnd;
        do {
            const uint32_t ahead = pairAt(in);
            const uint32_t pairAhead = pairs[ahead];
            if ((pair ^ pairStamp) <= CODE_MASK) {
                const uint32_t code = pair & CODE_MASK;
                const uint32_t next = ahead >> 8;
                const uint32_t child = firstChildren[code];
                if (child == LZW_EMPTY_SLOT) {
                    firstChildren[code] = next << CODE_BITS | nextCode;
                } else {
                    const uint32_t key = (next << CODE_BITS) + code;
                    const uint32_t h = hashOf(key);
                    if ((child >> CODE_BITS) == next || state->Slots[h] != LZW_EMPTY_SLOT) {
                        walk.Prefix = code;
                        ++in;
                        stop = PairStop::Longer;
                        goto stopped;
                    }
                    state->Slots[h] = key << CODE_BITS | nextCode;
                    state->Used[state->UsedCount++] = uint16_t(h);
                }
                prefixes[nextCode] = uint16_t(code);
                cursor.put(code, width);
                here = pairAt(in + 1);
                pair = pairs[here];
                in += 2;
            } else {
                const uint32_t byte = here & 0xFF;
                const uint32_t made = pairStamp | nextCode;
                prefixes[nextCode] = uint16_t(byte);
                cursor.put(byte, width);
                pairs[here] = uint16_t(made);
                // The pair just learnt may be the next one ("aaa").
                pair = ahead == here ? made : pairAhead;
                here = ahead;
                in += 1;
            }
        } while (++nextCode != stepsEnd);
        if (nextCode == entryEnd) {
            // The last step's string ended at the byte before `in`.
            --in;
            stop = PairStop::Entry;
            break;
        }
    }
    walk.Prefix = here & 0xFF;
stopped:
    walk.In = in;
    walk.NextCode = int32_t(nextCode);
    walk.Cursor = cursor;
    return stop;
}

// The number of bytes equal to `value` from p on, at most `available`:
// sixteen bytes a compare.
inline uint32_t runAhead(const uint8_t* p, uint32_t available, uint8_t value) {
    const __m128i wanted = _mm_set1_epi8(char(value));
    uint32_t n = 0;
    for (; n + 16 <= available; n += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n));
        const uint32_t equal = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
        if (equal != 0xFFFF) return n + uint32_t(__builtin_ctz(~equal));
    }
    while (n < available && p[n] == value) ++n;
    return n;
}

// Tables that keep runs apart hash a string from its prefix code by a
// shift and from its byte by a multiply: the byte's part is ready before
// the prefix code, which comes from the lookup before, so a lookup waits
// one instruction on the previous one instead of a multiply. Four slots a
// code keep the strings of consecutive codes with the same byte apart.
// (Grey pictures, whose strings have many extensions, do no better with it.)
inline uint32_t runTableHashOf(uint32_t prefix, uint32_t c) {
    return ((prefix << 2) ^ ((c * 0x9E3779B1u) >> 18)) & uint32_t(LZW_HASH_SIZE - 1);
}
static_assert(LZW_HASH_SIZE == 4 << CODE_BITS, "runTableHashOf spreads the codes over the slots");

// The code of the string of `length` (at least 2) bytes `value`.
inline uint32_t runCodeOf(const LzwEncoderState* state, uint32_t value, uint32_t length) {
    return state->RunCodes[state->RunPieces[value][length / LZW_RUN_PIECE]][length % LZW_RUN_PIECE];
}

// The loop for tables of long strings: encodes the input from bytes[0]
// after the string state->Prefix; stops early (*used bytes) where a table
// restart chose another loop or another kind of table.
//
// In tables that keep runs apart (Runs), strings of one byte value repeated
// are kept by their length and not in the hash: while the string matched so
// far is such a run and the input goes on with its byte, the run ahead is
// counted at once and matched against the longest run the table holds.
// Every string that starts with two equal bytes is matched that way, so the
// hash is never asked for a run. Tables with Children keep each string's
// first extension beside it and try jumps; the others keep their two-byte
// strings in Pairs.
template <bool Runs, bool Children>
int32_t encodeLongStrings(TiffDirectory* record, const uint8_t* bytes, uint32_t length,
                          LzwEncoderState* state, uint32_t* used) {
    uint32_t at = 0;
    uint32_t* const slots = state->Slots;
    uint16_t* const prefixes = state->Prefixes;
    uint64_t* const jumps = state->Jumps;
    uint16_t* const runEntries = state->RunEntries;
    uint32_t* const children = state->LongChildren;
    uint16_t* const pairs = state->Pairs;
    uint8_t* const buffer = record->ReadBuffer;
    // The hot state lives in locals (stores into the buffer could alias the
    // state's fields), as few as carry it: the counts are kept as offsets
    // from the input and bit positions, and the width growth, the full table
    // and the ratio check as one code limit and one input position. The
    // state is brought up to date before anything that reads it.
    int32_t prefix = state->Prefix;
    int32_t bitPosition = state->BitPosition;
    uint32_t width = state->CodeWidth;
    int32_t nextCode = state->NextCode;
    int32_t countBase = state->InputCount - int32_t(at);
    int32_t outputBase = state->OutputCount - bitPosition;
    // Tables without first extensions keep their two-byte strings by their
    // bytes, as the loop for short strings does (Pairs, under this table's
    // generation): the lookup of a string's second byte needs no hash, and
    // its index comes from the input alone.
    uint32_t pairStamp = state->PairGeneration << CODE_BITS;
    int32_t codeLimit, checkAt;
    auto setLimits = [&]() {
        codeLimit = state->LargestCode < LZW_TABLE_LIMIT ? state->LargestCode + 1 : LZW_TABLE_LIMIT;
        checkAt = state->CheckPoint - countBase - 1;
    };
    setLimits();
    // Where the string matched so far starts in the input (before it, when
    // it began in an earlier call).
    int32_t matchStart = int32_t(at) - int32_t(state->MatchedLength) - 1;
    // The string matched so far is runLength bytes runByte, or no run (0).
    uint32_t runLength = prefix < 256 ? 1 : state->RunLength;
    uint32_t runByte = prefix < 256 ? uint32_t(prefix) : state->RunByte;
    // Jumps are tried while the strings made are long, and only in tables
    // of very long strings: elsewhere most tries fail, each failure a load
    // and often a mispredicted branch.
    bool longMatches = Children;
    int32_t result = SUCCESS;
    // Emits the code of the string matched before the byte at `at`.
    auto putCode = [&](uint32_t code) {
        if (!codeFits(record, bitPosition)) {
            state->BitPosition = bitPosition;
            result = flushWholeBytes(record, state);
            if (result != SUCCESS) return false;
            outputBase += bitPosition - state->BitPosition;
            bitPosition = state->BitPosition;
        }
        placeCode(buffer, bitPosition, code, width);
        bitPosition += int32_t(width);
        return true;
    };
    // After an entry whose string ended at `at`: width, full table and ratio
    // check. False on a write error or when a restart chose the other loop.
    auto afterEntry = [&]() {
        state->BitPosition = bitPosition;
        state->NextCode = nextCode;
        state->OutputCount = outputBase + bitPosition;
        state->InputCount = countBase + int32_t(at) + 1;
        result = afterNewEntry(record, state);
        if (result != SUCCESS) return false;
        bitPosition = state->BitPosition;
        width = state->CodeWidth;
        nextCode = state->NextCode;
        outputBase = state->OutputCount - bitPosition;
        countBase = state->InputCount - int32_t(at) - 1;
        pairStamp = state->PairGeneration << CODE_BITS;
        setLimits();
        // A restart may have chosen another loop for the new table.
        if (state->ShortStrings || state->RunStrings != Runs || state->ChildStrings != Children) {
            ++at;
            return false;
        }
        return true;
    };
    while (at < length) {
        if (Runs && runLength != 0 && bytes[at] == runByte) {
            // The run goes on for `ahead` bytes from `at`.
            uint32_t ahead = runAhead(bytes + at, length - at, uint8_t(runByte));
            for (;;) {
                const uint32_t longest = runEntries[runByte] + 1u;
                if (runLength + ahead <= longest) {
                    runLength += ahead;
                    at += ahead;
                    prefix = int32_t(runCodeOf(state, runByte, runLength));
                    break;
                }
                // The longest run matches; the next byte of the run makes a
                // string the table does not hold yet.
                at += longest - runLength;
                ahead -= longest - runLength;
                const uint32_t code = longest == 1 ? runByte : runCodeOf(state, runByte, longest);
                if (!putCode(code)) goto done;
                const uint32_t made = longest + 1;
                uint16_t* const pieces = state->RunPieces[runByte];
                if (made == 2 || made % LZW_RUN_PIECE == 0) {
                    pieces[made / LZW_RUN_PIECE] = uint16_t(state->RunPiecesUsed++);
                }
                state->RunCodes[pieces[made / LZW_RUN_PIECE]][made % LZW_RUN_PIECE] =
                    uint16_t(nextCode);
                runEntries[runByte] = uint16_t(longest);
                prefixes[nextCode] = uint16_t(code);
                if (Children) children[nextCode] = LZW_EMPTY_SLOT;
                ++nextCode;
                prefix = int32_t(runByte);
                runLength = 1;
                matchStart = int32_t(at);
                if ((nextCode >= codeLimit || int32_t(at) >= checkAt) && !afterEntry()) {
                    goto done;
                }
                ++at;
                if (--ahead == 0) break;
            }
            matchStart = int32_t(at) - int32_t(runLength);
            if (at >= length) break;
        }
        runLength = 0;
        // Follow the table along the input until a string it does not hold.
        // place: the hash slot for the new string, LZW_HASH_SIZE for the
        // first extension beside its prefix, PAIR_PLACE for a pair (whose
        // index in Pairs is then the key).
        uint32_t c, key, place;
        if (!Children && prefix < 256) {
            c = bytes[at];
            key = pairIndex(uint32_t(prefix), c);
            const uint32_t pair = pairs[key];
            if ((pair & ~CODE_MASK) != pairStamp) {
                place = PAIR_PLACE;
                goto learn;
            }
            prefix = int32_t(pair & CODE_MASK);
            if (++at >= length) goto done;
        }
        for (;;) {
            if (longMatches) {
                while (at + 4 <= length) {
                    const uint64_t jump = jumps[prefix];
                    if (uint32_t(jump) != load32(bytes + at) ||
                        (jump >> 44) != state->JumpGeneration) {
                        break;
                    }
                    prefix = int32_t(jump >> 32) & 0xFFF;
                    at += 4;
                }
                if (at >= length) goto done;
            }
            // A string's first extension sits beside it; further ones are
            // in the hash.
            c = bytes[at];
            key = (c << CODE_BITS) + uint32_t(prefix);
            if (Children) {
                const uint32_t child = children[prefix];
                if ((child >> CODE_BITS) == c) {
                    prefix = int32_t(child & CODE_MASK);
                    if (++at >= length) goto done;
                    continue;
                }
                if (child == LZW_EMPTY_SLOT) {
                    place = LZW_HASH_SIZE;
                    break;
                }
            }
            const uint32_t h = Runs ? runTableHashOf(uint32_t(prefix), c) : hashOf(key);
            const uint32_t slot = slots[h];
            if ((slot >> CODE_BITS) == key) {
                prefix = int32_t(slot & CODE_MASK);
                if (++at >= length) goto done;
                continue;
            }
            place = slot == LZW_EMPTY_SLOT ? h : findSlot(slots, key, h);
            if (slots[place] == LZW_EMPTY_SLOT) break;
            prefix = int32_t(slots[place] & CODE_MASK);
            if (++at >= length) goto done;
        }
    learn:
        // A string the table does not hold yet: emit what matched and learn it.
        if (!putCode(uint32_t(prefix))) break;
        if (!Children && place == PAIR_PLACE) {
            pairs[key] = uint16_t(pairStamp | uint32_t(nextCode));
        } else if (Children && place == LZW_HASH_SIZE) {
            children[prefix] = (c << CODE_BITS) | uint32_t(nextCode);
        } else {
            slots[place] = (key << CODE_BITS) | uint32_t(nextCode);
        }
        prefixes[nextCode] = uint16_t(prefix);
        if (Children) children[nextCode] = LZW_EMPTY_SLOT;
        // The new string is the input from matchStart to `at`; the one four
        // bytes shorter is three prefixes up from the matched one.
        const int32_t matched = int32_t(at) - matchStart;
        longMatches = Children && matched > LONG_MATCH;
        if (longMatches && at >= 3) {
            const uint32_t shorter = prefixes[prefixes[prefixes[prefix]]];
            jumps[shorter] = (uint64_t(state->JumpGeneration) << 44) | (uint64_t(nextCode) << 32) |
                             load32(bytes + at - 3);
        }
        ++nextCode;
        prefix = int32_t(c);
        runLength = 1;
        runByte = c;
        matchStart = int32_t(at);
        if ((nextCode >= codeLimit || int32_t(at) >= checkAt) && !afterEntry()) break;
        ++at;
    }
done:
    state->BitPosition = bitPosition;
    state->NextCode = nextCode;
    state->OutputCount = outputBase + bitPosition;
    record->ReadCount = (bitPosition + 7) / 8;
    if (result != SUCCESS) return result;
    if (at > length) at = length;
    state->InputCount = countBase + int32_t(at);
    state->Prefix = prefix;
    state->MatchedLength = uint32_t(int32_t(at) - matchStart - 1);
    state->RunLength = runLength;
    state->RunByte = runByte;
    *used = at;
    return SUCCESS;
}

// The loop for tables of short strings, as encodeLongStrings.
int32_t encodeShortStrings(TiffDirectory* record, const uint8_t* bytes, uint32_t length,
                           LzwEncoderState* state, uint32_t* used) {
    // The tables as arrays of the state: addressed from the state pointer,
    // they take no register of their own.
    auto& pairs = state->Pairs;
    auto& firstChildren = state->FirstChildren;
    auto& slots = state->Slots;
    auto& prefixes = state->Prefixes;
    auto& jumps = state->Jumps;
    uint8_t* const buffer = record->ReadBuffer;
    const uint8_t* const end = bytes + length;
    // The hot state lives in locals (stores into the buffer could alias the
    // state's fields), as few as carry it. The input and output counts are
    // kept as offsets from the input pointer and the bit position; the width
    // growth, the full table and the ratio check are one code limit (the
    // limit drops to the next code once the ratio check is due); the buffer
    // is flushed between chunks of input whose codes surely fit. The state
    // is brought up to date before anything that reads it.
    const uint8_t* in = bytes;
    int32_t prefix = state->Prefix;
    uint32_t width = state->CodeWidth;
    int32_t nextCode = state->NextCode;
    uint32_t pairStamp = state->PairGeneration << CODE_BITS;
    int32_t countBase = state->InputCount;
    int32_t outputBase = state->OutputCount - state->BitPosition;
    BitCursor cursor = cursorAt(buffer, state->BitPosition);
    // Where the string matched so far starts in the input (before it, when
    // it began in an earlier call).
    const uint8_t* matchStart = in - state->MatchedLength - 1;
    // Jumps are tried while the strings made are long.
    bool longMatches = true;
    int32_t result = SUCCESS;
    bool switched = false;
    int32_t codeLimit = 0;
    const uint8_t* checkAt = nullptr;
    // Codes not made yet start without extensions, which keeps a store out
    // of every new entry: the codes up to the limit are cleared when the
    // call starts, when the limit grows and when the table restarts (a
    // check of the ratio changes neither; nothing else writes there).
    int32_t clearedTo = 0;
    auto setLimits = [&](bool restarted) {
        codeLimit = state->LargestCode < LZW_TABLE_LIMIT ? state->LargestCode + 1 : LZW_TABLE_LIMIT;
        if (restarted || codeLimit != clearedTo) {
            std::memset(firstChildren + nextCode, 0xFF,
                        sizeof firstChildren[0] * uint32_t(codeLimit - nextCode));
            clearedTo = codeLimit;
        }
        // The first new entry at or after this input position checks the ratio.
        const int32_t check = state->CheckPoint - countBase - 1;
        checkAt = bytes + (check < 0 ? 0 : check < int32_t(length) ? check : int32_t(length));
        if (in >= checkAt && check < int32_t(length)) codeLimit = nextCode;
    };
    setLimits(true);
    // Width changes, a full table or a ratio check, out of line; `in` is at
    // the byte that ended the entry's string. False on a write error or
    // when a restart chose the other loop.
    auto afterEntry = [&]() {
        cursor.store();
        state->BitPosition = cursor.position(buffer);
        state->NextCode = nextCode;
        state->OutputCount = outputBase + state->BitPosition;
        state->InputCount = countBase + int32_t(in - bytes) + 1;
        result = afterNewEntry(record, state);
        if (result != SUCCESS) return false;
        cursor = cursorAt(buffer, state->BitPosition);
        width = state->CodeWidth;
        // A restart starts the codes again (an entry was just made).
        const bool restarted = state->NextCode < nextCode;
        nextCode = state->NextCode;
        pairStamp = state->PairGeneration << CODE_BITS;
        outputBase = state->OutputCount - state->BitPosition;
        countBase = state->InputCount - int32_t(in - bytes) - 1;
        setLimits(restarted);
        // A restart may have chosen the other loop for the new table.
        switched = !state->ShortStrings;
        return !switched;
    };
    // Makes the entry of the string `prefix` extended by one byte, whose
    // code has just been emitted; the caller files it where lookups find it.
    auto newEntry = [&]() {
        prefixes[nextCode] = uint16_t(prefix);
        ++nextCode;
    };
    while (in < end) {
        // Every byte makes at most two codes (its string's and a Clear) of
        // at most 12 bits, three bytes; the eight bytes kept back take the
        // pending bits' store. The buffer holds at least LZW_BUFFER_FLOOR
        // bytes, so a flush always leaves room.
        const int32_t room = record->ReadFill - int32_t(cursor.Out - buffer) - 8;
        if (room < 3 * 16) {
            cursor.store();
            const int32_t before = cursor.position(buffer);
            state->BitPosition = before;
            result = flushWholeBytes(record, state);
            if (result != SUCCESS) break;
            outputBase += before - state->BitPosition;
            cursor = cursorAt(buffer, state->BitPosition);
            continue;
        }
        const uint8_t* chunkEnd = end - in > room / 3 ? in + room / 3 : end;
        if (in < checkAt && chunkEnd > checkAt) chunkEnd = checkAt;
        while (in < chunkEnd) {
            if (!longMatches) {
                if (prefix < 256 && in + 2 < chunkEnd) {
                    PairWalk walk{in, uint32_t(prefix), nextCode, cursor};
                    const PairStop stop =
                        walkPairs(state, walk, chunkEnd, codeLimit, pairStamp, width);
                    in = walk.In;
                    prefix = int32_t(walk.Prefix);
                    nextCode = walk.NextCode;
                    cursor = walk.Cursor;
                    if (stop == PairStop::Entry) {
                        if (!afterEntry()) goto done;
                        ++in;
                        continue;
                    }
                    if (stop == PairStop::Longer) matchStart = in - 2;
                }
                // Strings of one byte find their two-byte extension directly.
                // Most strings of photos and noise end here or one byte later.
                while (prefix < 256) {
                    const uint32_t c = *in;
                    const uint32_t index = pairIndex(uint32_t(prefix), c);
                    const uint32_t pair = pairs[index];
                    if ((pair & ~CODE_MASK) == pairStamp) {
                        // Two bytes matched: a string without extensions
                        // ends at the next byte.
                        const uint32_t code = pair & CODE_MASK;
                        if (in + 1 >= chunkEnd || firstChildren[code] != LZW_EMPTY_SLOT) {
                            prefix = int32_t(code);
                            matchStart = in - 1;
                            ++in;
                            break;
                        }
                        ++in;
                        const uint32_t next = *in;
                        cursor.put(code, width);
                        firstChildren[code] = (next << CODE_BITS) | uint32_t(nextCode);
                        prefix = int32_t(code);
                        newEntry();
                        prefix = int32_t(next);
                        if (nextCode >= codeLimit && !afterEntry()) goto done;
                        if (++in >= chunkEnd) goto chunkDone;
                        continue;
                    }
                    cursor.put(uint32_t(prefix), width);
                    pairs[index] = uint16_t(pairStamp | uint32_t(nextCode));
                    newEntry();
                    prefix = int32_t(c);
                    if (nextCode >= codeLimit && !afterEntry()) goto done;
                    if (++in >= chunkEnd) goto chunkDone;
                }
                if (in >= chunkEnd) break;
            }
            if (longMatches) {
                while (in + 4 <= chunkEnd) {
                    const uint64_t jump = jumps[prefix];
                    if (uint32_t(jump) != load32(in) || (jump >> 44) != state->JumpGeneration)
                        break;
                    prefix = int32_t(jump >> 32) & 0xFFF;
                    in += 4;
                }
                if (in >= chunkEnd) break;
            }
            const uint32_t c = *in;
            // Where the new entry goes when the lookup fails: a pair or a
            // slot of 32 bits.
            uint16_t* pairPlace = nullptr;
            uint32_t* place = nullptr;
            uint32_t key = c;
            if (prefix < 256) {
                pairPlace = &pairs[pairIndex(uint32_t(prefix), c)];
                if ((*pairPlace & ~CODE_MASK) == pairStamp) {
                    prefix = int32_t(*pairPlace & CODE_MASK);
                    ++in;
                    continue;
                }
            } else {
                // A string's first extension sits beside it; further ones
                // are in the hash.
                place = &firstChildren[prefix];
                const uint32_t child = *place;
                if ((child >> CODE_BITS) == c) {
                    prefix = int32_t(child & CODE_MASK);
                    ++in;
                    continue;
                }
                if (child != LZW_EMPTY_SLOT) {
                    key = (c << CODE_BITS) + uint32_t(prefix);
                    const uint32_t h = hashOf(key);
                    const uint32_t slot = slots[h];
                    if ((slot >> CODE_BITS) == key) {
                        prefix = int32_t(slot & CODE_MASK);
                        ++in;
                        continue;
                    }
                    const uint32_t found = slot == LZW_EMPTY_SLOT ? h : findSlot(slots, key, h);
                    if (slots[found] != LZW_EMPTY_SLOT) {
                        prefix = int32_t(slots[found] & CODE_MASK);
                        ++in;
                        continue;
                    }
                    place = &slots[found];
                    state->Used[state->UsedCount++] = uint16_t(found);
                }
            }
            // A string the table does not hold yet: emit what matched and learn it.
            cursor.put(uint32_t(prefix), width);
            if (pairPlace) {
                *pairPlace = uint16_t(pairStamp | uint32_t(nextCode));
            } else {
                *place = (key << CODE_BITS) | uint32_t(nextCode);
            }
            // The new string is the input from matchStart to `in`; the one
            // four bytes shorter is three prefixes up from the matched one.
            longMatches = in - matchStart > LONG_MATCH;
            if (longMatches && in - bytes >= 3) {
                const uint32_t shorter = prefixes[prefixes[prefixes[prefix]]];
                jumps[shorter] = (uint64_t(state->JumpGeneration) << 44) |
                                 (uint64_t(nextCode) << 32) | load32(in - 3);
            }
            newEntry();
            prefix = int32_t(c);
            matchStart = in;
            if (nextCode >= codeLimit && !afterEntry()) goto done;
            ++in;
        }
    chunkDone:
        // The ratio check is due at the next new entry.
        if (in == checkAt && in < end) codeLimit = nextCode;
    }
done:
    if (switched) ++in;
    cursor.store();
    const int32_t bitPosition = cursor.position(buffer);
    state->BitPosition = bitPosition;
    state->NextCode = nextCode;
    state->OutputCount = outputBase + bitPosition;
    record->ReadCount = (bitPosition + 7) / 8;
    if (result != SUCCESS) return result;
    state->InputCount = countBase + int32_t(in - bytes);
    state->Prefix = prefix;
    // A code below 256 is a string of one byte.
    state->MatchedLength = prefix < 256 ? 0 : uint32_t(in - matchStart - 1);
    *used = uint32_t(in - bytes);
    return SUCCESS;
}

}  // namespace

void lzwResetTable(LzwEncoderState* state) {
    if (state->ShortStrings) {
        for (uint32_t i = 0; i < state->UsedCount; ++i)
            state->Slots[state->Used[i]] = LZW_EMPTY_SLOT;
    } else {
        std::memset(state->Slots, 0xFF, sizeof state->Slots);
    }
    state->UsedCount = 0;
    std::memset(state->RunEntries, 0, sizeof state->RunEntries);
    std::memset(state->LongChildren, 0xFF, 256 * sizeof state->LongChildren[0]);
    state->RunPiecesUsed = 0;
    state->RunLength = 0;
    state->RunByte = 0;
    // The next table is built by the loop for short strings when the last
    // one's strings averaged under SHORT_STRINGS bytes.
    const int32_t codes = state->NextCode - LZW_FIRST_CODE;
    state->ShortStrings = codes > 0 && state->InputCount < SHORT_STRINGS * codes;
    state->RunStrings = codes <= 0 || state->InputCount >= RUN_STRINGS * codes;
    state->ChildStrings = codes > 0 && state->InputCount >= CHILD_STRINGS * codes;
    // Pairs and jumps of earlier tables are told apart by their generation;
    // when the generations wrap, they are all cleared.
    if (++state->PairGeneration == LZW_PAIR_GENERATIONS) {
        std::memset(state->Pairs, 0, sizeof state->Pairs);
        state->PairGeneration = 1;
    }
    if (++state->JumpGeneration == LZW_JUMP_GENERATIONS) {
        std::memset(state->Jumps, 0, sizeof state->Jumps);
        state->JumpGeneration = 1;
    }
    state->NextCode = LZW_FIRST_CODE;
    state->Ratio = 0;
    state->InputCount = 0;
    state->OutputCount = 0;
}

int32_t lzwStartStrip(TiffDirectory* record, LzwEncoderState** state) {
    if (!*state) {
        LzwEncoderState* made = static_cast<LzwEncoderState*>(kernelAlloc(sizeof(LzwEncoderState)));
        if (!made) return ERROR_NO_MEMORY;
        std::memset(made->Pairs, 0, sizeof made->Pairs);
        made->PairGeneration = 0;
        std::memset(made->Slots, 0xFF, sizeof made->Slots);
        made->UsedCount = 0;
        std::memset(made->Jumps, 0, sizeof made->Jumps);
        made->JumpGeneration = 0;
        made->ShortStrings = false;
        made->NextCode = LZW_FIRST_CODE;
        made->InputCount = 0;
        *state = made;
    }
    LzwEncoderState* s = *state;
    s->CheckPoint = CHECK_GAP;
    s->CodeWidth = 9;
    s->LargestCode = 511;
    lzwResetTable(s);
    s->BitPosition = 0;
    s->Prefix = NO_PREFIX;
    s->MatchedLength = 0;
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
    if (state->Prefix == NO_PREFIX) {
        if (length == 0) return SUCCESS;
        int32_t result = lzwPutCode(record, LZW_CLEAR, state);
        if (result != SUCCESS) return result;
        state->Prefix = bytes[0];
        state->MatchedLength = 0;
        state->InputCount++;
        ++bytes;
        --length;
    }
    while (length > 0) {
        uint32_t used = 0;
        int32_t result;
        if (state->ShortStrings) {
            result = encodeShortStrings(record, bytes, length, state, &used);
        } else if (state->ChildStrings) {
            result = encodeLongStrings<true, true>(record, bytes, length, state, &used);
        } else if (state->RunStrings) {
            result = encodeLongStrings<true, false>(record, bytes, length, state, &used);
        } else {
            result = encodeLongStrings<false, false>(record, bytes, length, state, &used);
        }
        if (result != SUCCESS) return result;
        bytes += used;
        length -= used;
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
