// Compression 32773 (PackBits): unit rows decoded from a read-ahead window.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/short_copies.h"
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "tiffilter/kernel_services.h"

namespace {

// Makes at least one byte available; false when the file has no more.
bool ensureInput(PackBitsInput* input) {
    if (input->Position < input->Fill) return true;
    if (input->Exhausted) return false;
    uint32_t got = 0;
    const int32_t read =
        readSomeAt(input->File, input->Offset, input->Buffer, PACKBITS_READ_AHEAD, &got);
    input->Position = 0;
    if (read != SUCCESS || got == 0) {
        if (read != SUCCESS) input->Failure = read;
        input->Fill = 0;
        input->Exhausted = true;
        return false;
    }
    input->Offset += got;
    input->Fill = got;
    // FillOrder 2 reverses the compressed bytes, before they are decoded.
    if (input->ReverseBits) reverseBits(input->Buffer, input->Fill);
    return true;
}

// Starts reading at `offset`: from the window where it holds that byte
// (strips usually follow one another), else the window is refilled from there.
void restartInput(PackBitsInput* input, uint32_t offset) {
    const uint32_t windowStart = input->Offset - input->Fill;
    if (offset >= windowStart && offset < input->Offset) {
        input->Position = offset - windowStart;
        return;
    }
    input->Position = 0;
    input->Fill = 0;
    input->Offset = offset;
    input->Exhausted = false;
}

constexpr uint32_t LONGEST_RUN = 128;
// Bytes at the start of every run stored without a branch on its kind or
// length: a run longer than that branches to copy the rest, and at 32 that
// is rare enough in photographic rows to be predicted.
constexpr uint32_t HEAD = 32;

#if defined(__SSE2__)
using Piece = __m128i;
inline Piece loadPiece(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void storePiece(uint8_t* p, Piece v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline Piece repeatedPiece(uint8_t value) {
    return _mm_set1_epi8(char(value));
}
#else
struct Piece {
    uint64_t Low, High;
};
inline Piece loadPiece(const uint8_t* p) {
    Piece v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void storePiece(uint8_t* p, Piece v) {
    std::memcpy(p, &v, 16);
}
inline Piece repeatedPiece(uint8_t value) {
    const uint64_t word = value * 0x0101010101010101ull;
    return {word, word};
}
#endif

// The bytes of a run past its first HEAD (`count` > HEAD), in 16-byte pieces
// whose last one ends where the run ends: nothing past the run is written
// and nothing past the literal's bytes is read.
inline void storeRunRest(uint8_t* out, const uint8_t* data, uint32_t count, bool repeat) {
    if (repeat) {
        const Piece value = repeatedPiece(data[0]);
        for (uint32_t i = HEAD; i + 16 < count; i += 16) storePiece(out + i, value);
        storePiece(out + count - 16, value);
    } else {
        for (uint32_t i = HEAD; i + 16 < count; i += 16) storePiece(out + i, loadPiece(data + i));
        storePiece(out + count - 16, loadPiece(data + count - 16));
    }
}

// What a header byte means to the decoding loops, looked up rather than
// computed, which takes fewer instructions a run (the loops are bound by
// the instructions they issue): the bytes the run decodes to, and all ones
// for a repeat. Header 128 (no operation) is given a count past HEAD, as
// the loops take it where they take runs longer than HEAD.
struct RunKind {
    uint32_t Count;
    int32_t RepeatMask;
};

struct RunKinds {
    RunKind Kind[256];
};

constexpr RunKinds makeRunKinds() {
    RunKinds kinds = {};
    for (uint32_t header = 0; header < 256; ++header) {
        const bool repeat = header >= 128;
        kinds.Kind[header] = {repeat ? 257 - header : header + 1, repeat ? -1 : 0};
    }
    kinds.Kind[128].Count = LONGEST_RUN + 1;
    return kinds;
}

constexpr RunKinds RUN_KINDS = makeRunKinds();

#if defined(__SSE2__)
// Every byte of the piece equal to its first.
inline Piece firstByteRepeated(Piece v) {
    const __m128i pairs = _mm_unpacklo_epi8(v, v);
    return _mm_shuffle_epi32(_mm_shufflelo_epi16(pairs, 0), 0);
}
inline Piece maskPiece(int32_t allOnesOrZero) {
    return _mm_set1_epi32(allOnesOrZero);
}
// `a` where `mask` is all ones, `b` where it is all zeros.
inline Piece selectPiece(Piece mask, Piece a, Piece b) {
    return _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(a, b), mask));
}
#else
inline Piece firstByteRepeated(Piece v) {
    return repeatedPiece(uint8_t(v.Low));
}
inline Piece maskPiece(int32_t allOnesOrZero) {
    const uint64_t word = uint64_t(int64_t(allOnesOrZero));
    return {word, word};
}
inline Piece selectPiece(Piece mask, Piece a, Piece b) {
    return {b.Low ^ ((a.Low ^ b.Low) & mask.Low), b.High ^ ((a.High ^ b.High) & mask.High)};
}
#endif

// Stores a run whose data (a literal's bytes, a repeat's byte) is at `data`
// and which ends at least HEAD bytes before the row's end, with the longest
// literal's bytes readable at `data`. The first HEAD bytes of every run are
// stored without a branch on its kind (a repeat or a literal) or length,
// which short runs of mixed kinds would mispredict; the bytes stored past a
// run lie inside the row and are overwritten by the runs that follow (or by
// the zeros of a row the input leaves short). Runs longer than HEAD are
// left to storeRunRest.
inline void storeRunHead(uint8_t* out, const uint8_t* data, RunKind kind) {
    const Piece first = loadPiece(data);
    const Piece second = loadPiece(data + 16);
    const Piece value = firstByteRepeated(first);
    const Piece mask = maskPiece(kind.RepeatMask);
    storePiece(out, selectPiece(mask, value, first));
    storePiece(out + 16, selectPiece(mask, value, second));
}

// Where the run whose header is at `from` ends: the next header's address
// is on the decoding loops' critical path, and a select between the two
// places it can be (after a literal, after a repeat) makes the shortest
// chain from the header's load. The compiler turns a plain condition into a
// branch, which header kinds mixed at random mispredict.
inline const uint8_t* nextHeader(const uint8_t* from, uint32_t header) {
    // As integers: the place after a literal is formed for a repeat too,
    // where it may lie past the window.
    uintptr_t next = reinterpret_cast<uintptr_t>(from) + 2;
#if defined(__x86_64__)
    const uintptr_t afterLiteral = next + header;
    asm("cmpl $128, %[header]\n\tcmovb %[afterLiteral], %[next]"
        : [next] "+r"(next)
        : [header] "r"(header), [afterLiteral] "r"(afterLiteral)
        : "cc");
#else
    next += header & ((header >> 7) - 1);
#endif
    return reinterpret_cast<const uint8_t*>(next);
}

// Stores the run whose header is at `*from` (at most `*room` bytes; its
// longest literal's bytes readable) and steps past it; false (nothing done)
// for a longer run.
__attribute__((always_inline)) inline bool takeUncutRun(const uint8_t** from, uint8_t** out,
                                                        uint32_t* room) {
    const uint32_t header = **from;
    const RunKind kind = RUN_KINDS.Kind[header];
    if (__builtin_expect(kind.Count > *room, 0)) return false;
    storeRunHead(*out, *from + 1, kind);
    if (__builtin_expect(kind.Count > HEAD, 0)) {
        if (header == 128) {  // no operation
            ++*from;
            return true;
        }
        storeRunRest(*out, *from + 1, kind.Count, header > 128);
    }
    *from = nextHeader(*from, header);
    *out += kind.Count;
    *room -= kind.Count;
    return true;
}

// Decodes runs while each ends at least HEAD bytes before the row's end and
// its header lies far enough inside the window for the longest literal's
// bytes; stops at the first run that does not (the caller takes it).
uint32_t decodeUncutRuns(uint8_t* row, uint32_t rowBytes, uint32_t done, uint32_t* at,
                         const uint8_t* buffer, uint32_t fill) {
    if (rowBytes - done < HEAD || fill < 1 + LONGEST_RUN) return done;
    const uint8_t* const last = buffer + (fill - 1 - LONGEST_RUN);
    const uint8_t* from = buffer + *at;
    uint8_t* out = row + done;
    uint32_t room = rowBytes - done - HEAD;  // bytes of the row past the next run's HEAD
    while (from <= last && takeUncutRun(&from, &out, &room)) {
    }
    *at = uint32_t(from - buffer);
    return uint32_t(out - row);
}

// Decodes whole runs straight from the window while a run with its longest
// literal's bytes lies inside the window; runs longer than the rest of the
// row are cut there, as the byte-wise path cuts them. Returns the compressed
// bytes consumed.
uint32_t decodeWholeRuns(uint8_t* row, uint32_t rowBytes, uint32_t* produced,
                         PackBitsInput* input) {
    const uint8_t* const buffer = input->Buffer;
    const uint32_t start = input->Position;
    const uint32_t fill = input->Fill;
    uint32_t at = start;
    uint32_t done = *produced;
    while (done < rowBytes && at + 1 + LONGEST_RUN <= fill) {
        done = decodeUncutRuns(row, rowBytes, done, &at, buffer, fill);
        if (done >= rowBytes || at + 1 + LONGEST_RUN > fill) break;
        const uint32_t header = buffer[at];
        const uint32_t left = rowBytes - done;
        if (header > 128) {
            uint32_t copies = 257 - header;
            if (copies > left) copies = left;
            fillShort(row + done, buffer[at + 1], copies);
            at += 2;
            done += copies;
        } else if (header < 128) {
            const uint32_t literal = header + 1;
            const uint32_t keep = literal < left ? literal : left;
            copyShort(row + done, buffer + at + 1, keep);
            at += 1 + literal;
            done += keep;
        } else {
            at += 1;  // 128: no operation
        }
    }
    input->Position = at;
    *produced = done;
    return at - start;
}

// Decodes the rest of a unit row of which `produced` bytes are decoded
// already; returns the compressed bytes consumed. When the input runs out the
// rest of the row is zero.
uint32_t decodeRowFrom(uint8_t* row, uint32_t rowBytes, uint32_t produced, PackBitsInput* input) {
    uint32_t consumed = 0;
    while (produced < rowBytes) {
        consumed += decodeWholeRuns(row, rowBytes, &produced, input);
        if (produced >= rowBytes) break;
        if (!ensureInput(input)) break;
        const uint32_t header = input->Buffer[input->Position++];
        ++consumed;
        if (header == 128) continue;
        if (header > 128) {
            if (!ensureInput(input)) break;
            const uint8_t value = input->Buffer[input->Position++];
            ++consumed;
            uint32_t copies = 257 - header;
            if (copies > rowBytes - produced) copies = rowBytes - produced;
            std::memset(row + produced, value, copies);
            produced += copies;
            continue;
        }
        // A literal run: its bytes are consumed even where the row ends first.
        uint32_t literal = header + 1;
        while (literal > 0) {
            if (!ensureInput(input)) break;
            uint32_t take = input->Fill - input->Position;
            if (take > literal) take = literal;
            uint32_t keep = rowBytes - produced;
            if (keep > take) keep = take;
            std::memcpy(row + produced, input->Buffer + input->Position, keep);
            produced += keep;
            input->Position += take;
            consumed += take;
            literal -= take;
        }
        if (literal > 0) break;
    }
    if (produced < rowBytes) std::memset(row + produced, 0, rowBytes - produced);
    return consumed;
}

// Blocks of strips at most this large are decoded two at a time, the next
// block's rows into a buffer of their own.
constexpr uint32_t AHEAD_BYTES_LIMIT = 64 * 1024;

// Decodes the runs of two unit rows that start at `*atA` and `*atB` of one
// window side by side, as decodeUncutRuns decodes one row: the two header
// chains do not depend on each other, so the processor overlaps them. Stops
// where either row comes to a run that decodeUncutRuns would stop at;
// `*doneA` and `*doneB` are the bytes of each row decoded.
void decodeUncutRunPairs(uint8_t* rowA, uint32_t* doneA, uint32_t* atA, uint8_t* rowB,
                         uint32_t* doneB, uint32_t* atB, uint32_t rowBytes, const uint8_t* buffer,
                         uint32_t fill) {
    *doneA = *doneB = 0;
    if (rowBytes < HEAD || fill < 1 + LONGEST_RUN) return;
    const uint8_t* const last = buffer + (fill - 1 - LONGEST_RUN);
    const uint8_t* fromA = buffer + *atA;
    const uint8_t* fromB = buffer + *atB;
    uint8_t* outA = rowA;
    uint8_t* outB = rowB;
    uint32_t roomA = rowBytes - HEAD, roomB = rowBytes - HEAD;
    while (fromA <= last && fromB <= last) {
        if (!takeUncutRun(&fromA, &outA, &roomA)) break;
        if (!takeUncutRun(&fromB, &outB, &roomB)) break;
    }
    *atA = uint32_t(fromA - buffer);
    *atB = uint32_t(fromB - buffer);
    *doneA = uint32_t(outA - rowA);
    *doneB = uint32_t(outB - rowB);
}

// Rows of the block after the one being read, decoded from the same window.
struct RowsAhead {
    uint8_t* Rows;      // Capacity bytes; null when blocks are not decoded ahead
    uint32_t Capacity;  // bytes of Rows
    bool Held;          // Rows hold block Block, RowCount unit rows
    uint32_t Block;
    uint32_t RowCount;
    uint32_t EndPosition;  // window position after the block's last row
};

struct PackBitsRows {
    PackBitsInput Input;
    StripList List;
    const StripGeometry* Geometry;
    uint8_t* Row;
    uint64_t RowRoom;
    RowsAhead Ahead;
};

// Each strip or tile is decoded from its own start; where the list holds
// fewer strips than the page needs, decoding runs on.
int32_t startTile(void* state, uint32_t block, uint32_t column, const BlockSpan*) {
    auto* s = static_cast<PackBitsRows*>(state);
    s->Ahead.Held = false;
    const int32_t strip = stripIndex(s->Geometry, block, column);
    if (strip > 0) {
        const uint32_t offset = stripOffset(&s->List, strip);
        if (offset != 0) restartInput(&s->Input, offset);
    }
    return SUCCESS;
}

int32_t nextRow(void* state, const BlockSpan*, uint32_t, uint8_t** row, uint64_t* room) {
    auto* s = static_cast<PackBitsRows*>(state);
    s->Ahead.Held = false;
    decodePackBitsRow(s->Row, s->Geometry->UnitRowBytes, &s->Input);
    if (s->Input.Failure != 0) return s->Input.Failure;
    *row = s->Row;
    *room = s->RowRoom;
    return SUCCESS;
}

bool takesRows(void*, uint32_t, const BlockSpan*) {
    return true;
}

// Hands over the rows of `block` where the previous block's reading decoded
// them ahead (the walk reads the next block straight after; any other use of
// the input drops them); the input then stands where decoding them in turn
// would have left it. False (nothing done) otherwise.
bool takeRowsAhead(PackBitsRows* s, uint32_t block, const BlockSpan* span, uint8_t* rows,
                   uint32_t stride) {
    RowsAhead& ahead = s->Ahead;
    const bool held = ahead.Held && ahead.Block == block && ahead.RowCount == span->Rows;
    ahead.Held = false;
    if (!held) return false;
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    for (uint32_t r = 0; r < span->Rows; ++r) {
        uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
        std::memcpy(row, ahead.Rows + static_cast<uint64_t>(r) * rowBytes, rowBytes);
        clearRowPadding(row, rowBytes, stride);
    }
    s->Input.Position = ahead.EndPosition;
    return true;
}

// Sets up decoding block + 1 beside `block`: where its strip starts from an
// offset of its own that the window holds, *next is its span and *input
// reads it from the window. That input never refills the window (the block
// being read owns it): a row that needs bytes past the window ends the
// decoding ahead, and the block is then read in turn as usual.
bool startRowsAhead(const PackBitsRows* s, uint32_t block, BlockSpan* next, PackBitsInput* input) {
    const StripGeometry* g = s->Geometry;
    if (!s->Ahead.Rows || g->TileColumns != 1 || !describeBlock(g, block + 1, next)) return false;
    if (static_cast<uint64_t>(next->Rows) * g->UnitRowBytes > s->Ahead.Capacity) return false;
    const int32_t strip = stripIndex(g, block + 1, 0);
    if (strip <= 0) return false;
    const uint32_t offset = stripOffset(&s->List, strip);
    const uint32_t windowStart = s->Input.Offset - s->Input.Fill;
    if (offset == 0 || offset < windowStart || offset >= s->Input.Offset) return false;
    *input = s->Input;
    input->Position = offset - windowStart;
    input->Exhausted = true;  // no refill
    return true;
}

// Decodes the rest of a row of the block ahead, `produced` bytes of which
// are decoded; false when the row reached the window's end, so that the
// window's owner would have refilled it here.
bool finishRowAhead(uint8_t* row, uint32_t rowBytes, uint32_t produced, PackBitsInput* input) {
    decodeRowFrom(row, rowBytes, produced, input);
    return input->Position < input->Fill;
}

// Each row is decoded straight into its lent row, the rest of which is
// cleared. Where the next block lies in the window, its rows are decoded
// beside this block's, a run of each by turns, and handed over when it is
// read.
int32_t readRows(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows, uint32_t stride,
                 uint32_t* done) {
    auto* s = static_cast<PackBitsRows*>(state);
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    *done = 0;
    if (takeRowsAhead(s, block, span, rows, stride)) {
        *done = span->Rows;
        return SUCCESS;
    }
    startTile(state, block, 0, span);
    BlockSpan next;
    PackBitsInput ahead;
    bool pairing = startRowsAhead(s, block, &next, &ahead);
    for (uint32_t r = 0; r < span->Rows; ++r) {
        uint8_t* row = rows + static_cast<uint64_t>(r) * stride;
        if (pairing && r < next.Rows) {
            uint8_t* rowAhead = s->Ahead.Rows + static_cast<uint64_t>(r) * rowBytes;
            uint32_t produced = 0, producedAhead = 0;
            decodeUncutRunPairs(row, &produced, &s->Input.Position, rowAhead, &producedAhead,
                                &ahead.Position, rowBytes, s->Input.Buffer, s->Input.Fill);
            decodeRowFrom(row, rowBytes, produced, &s->Input);
            // A refill of the window took the bytes the row ahead reads.
            pairing = s->Input.Offset == ahead.Offset && s->Input.Fill == ahead.Fill &&
                      finishRowAhead(rowAhead, rowBytes, producedAhead, &ahead);
        } else {
            decodePackBitsRow(row, rowBytes, &s->Input);
        }
        if (s->Input.Failure != 0) return s->Input.Failure;
        clearRowPadding(row, rowBytes, stride);
        *done = r + 1;
    }
    for (uint32_t r = span->Rows; pairing && r < next.Rows; ++r) {
        pairing = finishRowAhead(s->Ahead.Rows + static_cast<uint64_t>(r) * rowBytes, rowBytes, 0,
                                 &ahead);
    }
    if (pairing) {
        s->Ahead.Held = true;
        s->Ahead.Block = block + 1;
        s->Ahead.RowCount = next.Rows;
        s->Ahead.EndPosition = ahead.Position;
    }
    return SUCCESS;
}

}  // namespace

uint32_t decodePackBitsRow(uint8_t* row, uint32_t rowBytes, PackBitsInput* input) {
    return decodeRowFrom(row, rowBytes, 0, input);
}

int32_t readPackBitsStrips(int32_t file, uintptr_t contextValue, BitmapDescriptor* bitmap,
                           FltRowCallback callback, TiffDirectory* directory, uint32_t fileRowBytes,
                           uintptr_t userValue, bool clampSigned, bool bigEndian) {
    UnitRowReader reader;
    int32_t result = openUnitRowReader(&reader, directory, bitmap, fileRowBytes, callback,
                                       contextValue, userValue, bigEndian, clampSigned);
    if (result != SUCCESS) return result;
    // Only the bytes a read or a decode put there are ever looked at. One
    // allocation holds the window and the rows of a block decoded ahead.
    const uint64_t blockBytes =
        static_cast<uint64_t>(reader.Geometry.RowsPerBlock) * reader.Geometry.UnitRowBytes;
    const uint32_t aheadBytes = blockBytes <= AHEAD_BYTES_LIMIT ? uint32_t(blockBytes) : 0;
    auto* readAhead = static_cast<uint8_t*>(kernelAlloc(PACKBITS_READ_AHEAD + aheadBytes));
    if (!readAhead) {
        closeUnitRowReader(&reader);
        return ERROR_NO_MEMORY;
    }

    const FileReader input = pageReader(file, directory, bigEndian);
    PackBitsRows rows = {};
    rows.Input = {&input, readAhead, 0, 0, directory->FillOrder != FILL_MSB_FIRST, false, 0};
    rows.List = directoryStrips(directory);
    rows.Geometry = &reader.Geometry;
    rows.Row = reader.Row;
    rows.RowRoom = reader.RowRoom;
    rows.Ahead.Rows = aheadBytes != 0 ? readAhead + PACKBITS_READ_AHEAD : nullptr;
    rows.Ahead.Capacity = aheadBytes;
    const uint32_t firstOffset = stripOffset(&rows.List, 0);
    if (firstOffset != 0) {
        restartInput(&rows.Input, firstOffset);
    } else {
        rows.Input.Exhausted = true;  // no strip data at all: rows of zeros
    }

    const UnitRowSource source = {&rows, startTile, nextRow, nullptr, takesRows, readRows};
    result = enableRowBatch(&reader.Output);
    if (result == SUCCESS)
        result = finishRowBatch(&reader.Output, walkUnitRows(&reader.Output, &source));
    kernelFree(readAhead);
    closeUnitRowReader(&reader);
    return result;
}
