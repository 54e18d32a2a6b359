// faxEncode: codes a bilevel bitmap as one strip of T.4 one-dimensional coding
// (an EOL before every row), T.4 two-dimensional coding (EOL and tag bit before
// every row, a one-dimensional row every K rows) or T.6 (no EOLs, EOFB at the
// end), writing it at the file's position. The rows come from the request's
// save conversions at 1 bit per pixel; white is coded as white whatever index
// the conversion's palette gives it.
#include <cstring>

#include "fax/codec/codec_memory.h"
#include "fax/codec/codec_tables.h"
#include "fax/codec/row_coding.h"
#include "fax/t4/t4_codes.h"
#include "tiffilter/fax.h"

namespace fax {

namespace {

constexpr int TWO_D_K = 4;  // rows per one-dimensional row in two-dimensional Group 3
constexpr uint64_t MIN_OUTPUT_BYTES = 64 * 1024;

// Collects codes most significant bit first in a 64-bit word, the first
// pending bit at the top; a flush stores the whole word, whole bytes move on
// and the rest stays pending. put() flushes once 32 bits are pending (the
// short codes of 2-D rows); the 1-D rows add a white and a black run's codes
// and flush after each pair, with no branch on the pending count. The output
// needs 8 bytes of room past its end.
struct BitWriter {
    uint8_t* Out;
    uint64_t Pending = 0;  // the top `Bits` bits are not written yet
    int Bits = 0;          // below 32 between put() calls, below 8 after flush()

    void put(T4Code code) { put(code.Value, code.Length); }
    void put(uint32_t value, int length) {
        add(value, length);
        if (Bits >= 32) flush();
    }
    // Adds a code of 1 to 32 bits; at most 64 bits may be pending.
    void add(uint32_t value, int length) {
        Bits += length;
        Pending |= uint64_t(value) << (64 - Bits);
    }
    void flush() {
        const uint64_t word = __builtin_bswap64(Pending);
        std::memcpy(Out, &word, 8);
        Out += Bits >> 3;
        Pending <<= Bits & ~7;
        Bits &= 7;
    }
    // Writes what is pending, the last byte filled with zero bits.
    void align() {
        const uint64_t word = __builtin_bswap64(Pending);
        std::memcpy(Out, &word, 8);
        Out += (Bits + 7) >> 3;
        Pending = 0;
        Bits = 0;
    }
};

inline void putRun(BitWriter& w, const T4Code* codes, uint32_t run) {
    while (run >= T4_MAX_MAKEUP + 64) {
        w.put(codes[t4MakeupIndex(T4_MAX_MAKEUP)]);
        run -= T4_MAX_MAKEUP;
    }
    if (run >= 64) {
        w.put(codes[t4MakeupIndex(run & ~63u)]);
        run &= 63;
    }
    w.put(codes[t4TerminatingIndex(run)]);
}

// A run's make-up and terminating codes joined into one code, for every run
// one make-up code covers: one write per run in one-dimensional rows.
struct JoinedCode {
    uint32_t Value;
    uint32_t Length;
};
constexpr uint32_t JOINED_RUNS = T4_MAX_MAKEUP + 64;

struct JoinedCodes {
    JoinedCode White[JOINED_RUNS];
    JoinedCode Black[JOINED_RUNS];
};

void joinCodes(JoinedCode* joined, const T4Code* codes) {
    for (uint32_t run = 0; run < JOINED_RUNS; ++run) {
        const T4Code last = codes[t4TerminatingIndex(run & 63)];
        if (run < 64) {
            joined[run] = {last.Value, last.Length};
            continue;
        }
        const T4Code makeup = codes[t4MakeupIndex(run & ~63u)];
        joined[run] = {uint32_t(makeup.Value) << last.Length | last.Value,
                       uint32_t(makeup.Length + last.Length)};
    }
}

const JoinedCodes& joinedCodes() {
    static const JoinedCodes tables = [] {
        JoinedCodes t;
        joinCodes(t.White, T4_WHITE_CODES);
        joinCodes(t.Black, T4_BLACK_CODES);
        return t;
    }();
    return tables;
}

// Adds a run's codes: for runs below JOINED_RUNS a single code, left for the
// caller to flush; longer runs flush after each extra make-up code.
inline void putJoinedRun(BitWriter& w, const JoinedCode* joined, const T4Code* codes,
                         uint32_t run) {
    while (run >= JOINED_RUNS) {
        const T4Code makeup = codes[t4MakeupIndex(T4_MAX_MAKEUP)];
        w.add(makeup.Value, makeup.Length);
        w.flush();
        run -= T4_MAX_MAKEUP;
    }
    w.add(joined[run].Value, int(joined[run].Length));
}

// The change list carries its sentinels, so changes[count] is `width`. A
// white and a black run's codes (at most 20 and 25 bits) go out with one
// flush: below 8 bits are pending before each pair, so at most 52 after it.
void encodeRow1D(BitWriter& w, const uint32_t* changes, uint32_t count, uint32_t width) {
    const JoinedCodes& joined = joinedCodes();
    w.flush();
    uint32_t previous = 0;
    uint32_t i = 0;
    for (; i < count; i += 2) {
        putJoinedRun(w, joined.White, T4_WHITE_CODES, changes[i] - previous);
        putJoinedRun(w, joined.Black, T4_BLACK_CODES, changes[i + 1] - changes[i]);
        w.flush();
        previous = changes[i + 1];
    }
    if (i == count) {
        putJoinedRun(w, joined.White, T4_WHITE_CODES, width - previous);
        w.flush();
    }
}

// Two-dimensional coding of a row against the reference row (T.4 4.2.1.3).
// Both lists carry their sentinels.
void encodeRow2D(BitWriter& w, const uint32_t* ref, uint32_t refCount, const uint32_t* cur,
                 uint32_t width) {
    static constexpr T4Mode vertical[] = {T4_MODE_VL3, T4_MODE_VL2, T4_MODE_VL1, T4_MODE_V0,
                                          T4_MODE_VR1, T4_MODE_VR2, T4_MODE_VR3};
    uint32_t a0 = 0;
    uint32_t ai = 0;  // index of a1 in the current row's list
    uint32_t bi = 0;  // index of b1 in the reference list
    int colour = 0;
    for (;;) {
        const uint32_t a1 = cur[ai];
        const uint32_t b1 = ref[bi];
        const uint32_t b2 = ref[bi + 1];
        if (b2 < a1) {
            w.put(T4_MODE_CODES[T4_MODE_PASS]);
            a0 = b2;
            bi = settleB1(ref, refCount, bi + 2, a0, width);
            continue;
        }
        const int64_t d = int64_t(a1) - int64_t(b1);
        if (d >= -3 && d <= 3) {
            w.put(T4_MODE_CODES[vertical[d + 3]]);
            a0 = a1;
            if (a0 >= width) return;
            ++ai;
            colour ^= 1;
            bi = bi > 0 && ref[bi - 1] > a0 ? bi - 1 : bi + 1;
            bi = settleB1(ref, refCount, bi, a0, width);
            continue;
        }
        const uint32_t a2 = cur[ai + 1];
        w.put(T4_MODE_CODES[T4_MODE_HORIZONTAL]);
        putRun(w, colour ? T4_BLACK_CODES : T4_WHITE_CODES, a1 - a0);
        putRun(w, colour ? T4_WHITE_CODES : T4_BLACK_CODES, a2 - a1);
        a0 = a2;
        if (a0 >= width) return;
        ai += 2;
        bi = settleB1(ref, refCount, bi, a0, width);
    }
}

// White is index 0 unless the conversion's palette shows index 0 darker
// than index 1 (or black when both are equally dark).
bool zeroIsBlack(const ConversionInfo& info) {
    auto luminance = [](const PaletteEntry& e) {
        return 299u * e.Red + 587u * e.Green + 114u * e.Blue;
    };
    const uint32_t l0 = luminance(info.Palette[0]);
    const uint32_t l1 = luminance(info.Palette[1]);
    return l0 < l1 || (l0 == l1 && info.Palette[0].Red == 0);
}

struct Output {
    int32_t File;
    bool Reverse;  // bits least significant first
    uint8_t* Buffer;
    uint64_t Written = 0;

    int32_t write(BitWriter& w) {
        const uint32_t size = uint32_t(w.Out - Buffer);
        if (Reverse) {
            const uint8_t* reversed = codecTables().Reversed;
            for (uint32_t i = 0; i < size; ++i) Buffer[i] = reversed[Buffer[i]];
        }
        if (size > 0 && kernelWriteFile(File, Buffer, size) != int32_t(size))
            return ERROR_FILE_WRITE;
        Written += size;
        w.Out = Buffer;
        return SUCCESS;
    }
};

// Codes one row in `mode`: Group 3 rows start with an EOL, and in 2-D coding
// every TWO_D_K-th row is coded 1-D, as the tag bit after the EOL says.
void encodeRow(BitWriter& w, int32_t mode, int32_t r, const uint32_t* reference,
               uint32_t referenceCount, const uint32_t* current, uint32_t count, uint32_t width) {
    switch (mode) {
        case FAX_MODE_G3_1D:
            w.put(T4_EOL);
            encodeRow1D(w, current, count, width);
            break;
        case FAX_MODE_G3_2D:
            w.put(T4_EOL);
            if (r % TWO_D_K == 0) {
                w.put(T4Code{1, 1});
                encodeRow1D(w, current, count, width);
            } else {
                w.put(T4Code{0, 1});
                encodeRow2D(w, reference, referenceCount, current, width);
            }
            break;
        default:
            encodeRow2D(w, reference, referenceCount, current, width);
            break;
    }
}

int32_t encodePage(SaveRequest* request, int32_t file, BitmapDescriptor* bitmap, int32_t mode,
                   uint32_t* saveFlags, uintptr_t data1, uintptr_t data2,
                   BitmapDescriptor* rowDescriptor, uint8_t* rowBuffer, ConversionInfo* info,
                   bool reverse, uint32_t* byteCount) {
    if (rowDescriptor->Width <= 0 || bitmap->Height <= 0 || !rowBuffer)
        return ERROR_INVALID_PARAMETER;
    const uint32_t width = uint32_t(rowDescriptor->Width);
    const int32_t height = bitmap->Height;
    const uint8_t invert = zeroIsBlack(*info) ? 0xFF : 0x00;

    // Worst row: EOL and tag, then at most 12 bits per two pixels (two runs of
    // one in horizontal mode) and a few codes more.
    const uint64_t rowBudget = 2 * uint64_t(width) + 64;
    const uint64_t outputBytes =
        2 * rowBudget > MIN_OUTPUT_BYTES ? 2 * rowBudget : MIN_OUTPUT_BYTES;
    const uint64_t listBytes = changeListSize(width) * sizeof(uint32_t);
    KernelBlocks blocks;
    auto* reference = blocks.take<uint32_t>(0, listBytes);
    auto* current = reference ? blocks.take<uint32_t>(1, listBytes) : nullptr;
    auto* buffer = current ? blocks.take<uint8_t>(2, outputBytes) : nullptr;
    if (!buffer) return ERROR_NO_MEMORY;

    uint32_t referenceCount = 0;
    sealChanges(reference, 0, width);
    BitWriter w{buffer};
    Output out{file, reverse, buffer};

    for (int32_t r = 0; r < height; ++r) {
        const int32_t got = request->RowCallback(bitmap, rowDescriptor, rowBuffer, r, 1, *saveFlags,
                                                 data1, data2, info);
        if (got != SUCCESS) return got < SUCCESS ? got : ERROR_INVALID_PARAMETER;
        const uint32_t count = findChanges(rowBuffer, width, invert, current);
        sealChanges(current, count, width);

        if (uint64_t(buffer + outputBytes - w.Out) < rowBudget) {
            const int32_t result = out.write(w);
            if (result != SUCCESS) return result;
        }
        encodeRow(w, mode, r, reference, referenceCount, current, count, width);
        uint32_t* swap = reference;
        reference = current;
        current = swap;
        referenceCount = count;
    }
    if (mode == FAX_MODE_G4) {
        w.put(T4_EOL);
        w.put(T4_EOL);
    }
    w.align();
    const int32_t result = out.write(w);
    if (result != SUCCESS) return result;
    if (out.Written > UINT32_MAX) return ERROR_FILE_WRITE;
    *byteCount = uint32_t(out.Written);
    return SUCCESS;
}

}  // namespace

}  // namespace fax

extern "C" FAX_API int32_t faxEncode(SaveRequest* request, int32_t file, BitmapDescriptor* bitmap,
                                     int32_t /*one*/, int32_t mode, uint32_t saveFlags,
                                     uintptr_t callbackData1, uintptr_t callbackData2,
                                     uint32_t* byteCount, int32_t bitOrder, int32_t /*zero1*/,
                                     int32_t /*zero2*/) {
    if (!request || !bitmap || !byteCount || !request->StartCallback || !request->RowCallback ||
        !request->EndCallback)
        return ERROR_INVALID_PARAMETER;
    if (mode != FAX_MODE_G3_1D && mode != FAX_MODE_G3_2D && mode != FAX_MODE_G4)
        return ERROR_FEATURE_NOT_SUPPORTED;
    *byteCount = 0;
    BitmapDescriptor rowDescriptor{};
    uint8_t* rowBuffer = nullptr;
    ConversionInfo info{};
    uint32_t flags = saveFlags;
    int32_t result = request->StartCallback(bitmap, &rowDescriptor, 1, &flags, &rowBuffer, 1,
                                            callbackData1, callbackData2, &info);
    if (result == SUCCESS) {
        result = fax::encodePage(request, file, bitmap, mode, &flags, callbackData1, callbackData2,
                                 &rowDescriptor, rowBuffer, &info, bitOrder == 1, byteCount);
    } else if (result > SUCCESS) {
        result = ERROR_INVALID_PARAMETER;
    }
    request->EndCallback(bitmap, &rowDescriptor, &flags, &rowBuffer, &info);
    return result;
}
