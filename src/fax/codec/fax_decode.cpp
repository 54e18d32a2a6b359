// faxDecode: reads a Group 3 or Group 4 page strip by strip through the kernel's
// file services and hands its rows to the row callback as run-length rows
// (ROW_RUNS): per row a 32-bit run count, then 16-bit runs, white first.
//
// Decoding accepts what writers produce: EOLs with or without fill bits, a
// leading EOL or none, RTC or EOFB at the end, FillOrder 2. A damaged row
// keeps what decoded and is white from there on; a Group 3 strip goes on at
// the next EOL, a Group 4 strip (no EOLs to resynchronise on) is white from
// there on. Every row of the bitmap is delivered once, top to bottom. Where
// the row callback lends bitmap rows (FAX_ROW_TARGETS), the rows of a strip
// are written straight into them as bit rows and handed over from there.
#include <cstring>

#include "fax/codec/bit_reader.h"
#include "fax/codec/codec_memory.h"
#include "fax/codec/codec_tables.h"
#include "fax/codec/row_coding.h"
#include "tiffilter/fax.h"

namespace fax {

namespace {

constexpr int32_t FLAG_INVERT = 4;        // PhotometricInterpretation is not WhiteIsZero
constexpr int32_t FLAG_FILL_ORDER = 8;    // FillOrder 2: bits least significant first
constexpr uint32_t RUN_LIMIT = 0xFFFF;    // longest run a 16-bit run field holds
constexpr int32_t FLAG_ROW_TARGETS = 64;  // the row callback takes ROW_TARGET calls
constexpr uint32_t MIN_OUTPUT_BYTES = 64 * 1024;
// Most bytes of bitmap rows asked for in one ROW_TARGET call (at least a row).
constexpr uint64_t LEND_BYTES = 4u << 20;

// Gathers run-length rows and hands them to the row callback in batches.
struct RowSink {
    uintptr_t Context;
    BitmapDescriptor* Bitmap;
    FltRowCallback Callback;
    uintptr_t UserValue;
    int32_t Height;
    uint32_t Width;  // pixels of a delivered row; changes beyond it are dropped
    bool Invert;     // code white as black: a leading white run of 0
    uint8_t* Buffer;
    uint32_t Capacity;
    uint32_t RowBytesMax;  // most bytes one row can take
    uint32_t Used = 0;
    int32_t FirstRow = 0;  // bitmap row of the first buffered row
    int32_t Rows = 0;      // rows buffered
    // Lent bitmap rows (Lends: ask for them; a declined call ends the
    // asking). Lent rows start at FirstRow; LentDone of LentRows are written.
    bool Lends = false;
    uint8_t* Lent = nullptr;
    int32_t LentRows = 0;
    int32_t LentDone = 0;
};

inline uint8_t* putRun(uint8_t* p, uint32_t run, uint32_t& count) {
    while (run > RUN_LIMIT) {
        const uint16_t parts[2] = {uint16_t(RUN_LIMIT), 0};
        std::memcpy(p, parts, 4);
        p += 4;
        count += 2;
        run -= RUN_LIMIT;
    }
    const uint16_t r = uint16_t(run);
    std::memcpy(p, &r, 2);
    ++count;
    return p + 2;
}

int32_t flush(RowSink& s) {
    if (s.Rows == 0) return SUCCESS;
    uint32_t flags = ROW_BASE | ROW_RUNS;
    if (s.FirstRow == 0) flags |= ROW_FIRST;
    if (s.FirstRow + s.Rows >= s.Height) flags |= ROW_LAST;
    const int32_t result =
        s.Callback(s.Context, s.Bitmap, s.Buffer, flags, s.FirstRow, s.Rows, s.UserValue);
    s.FirstRow += s.Rows;
    s.Rows = 0;
    s.Used = 0;
    return result;
}

// Hands over the lent rows written so far (unless the load has stopped:
// `deliver` false) and clears those lent but not handed over.
int32_t handOverLent(RowSink& s, bool deliver = true) {
    if (!s.Lent) return SUCCESS;
    const uint64_t stride = s.Bitmap->BytesPerLine;
    const int32_t count = deliver ? s.LentDone : 0;
    if (count < s.LentRows)
        std::memset(s.Lent + stride * uint64_t(count), 0,
                    size_t(stride * uint64_t(s.LentRows - count)));
    uint8_t* rows = s.Lent;
    s.Lent = nullptr;
    s.LentRows = 0;
    s.LentDone = 0;
    if (count == 0) return SUCCESS;
    uint32_t flags = ROW_BASE;
    if (s.FirstRow == 0) flags |= ROW_FIRST;
    if (s.FirstRow + count >= s.Height) flags |= ROW_LAST;
    const int32_t result =
        s.Callback(s.Context, s.Bitmap, rows, flags, s.FirstRow, count, s.UserValue);
    s.FirstRow += count;
    return result;
}

// Asks for the memory of the next rows, at most `rows`; false when declined.
bool lendRows(RowSink& s, int32_t rows) {
    const uint64_t stride = s.Bitmap->BytesPerLine;
    const uint64_t most = stride > 0 && stride < LEND_BYTES ? LEND_BYTES / stride : 1;
    if (uint64_t(rows) > most) rows = int32_t(most);
    const int32_t first = s.FirstRow + s.Rows;
    RowTarget target = {nullptr, 0, 0};
    const int32_t asked = s.Callback(s.Context, s.Bitmap, reinterpret_cast<uint8_t*>(&target),
                                     ROW_BASE | ROW_TARGET, first, rows, s.UserValue);
    // Rows handed over together lie BytesPerLine apart: other memory is declined.
    if (asked != SUCCESS || !target.Pixels || target.Stride != stride) {
        s.Lends = false;
        return false;
    }
    s.Lent = target.Pixels;
    s.LentRows = rows;
    s.LentDone = 0;
    return true;
}

// Appends one row given by its changes; passes the batch on when full.
int32_t emitRow(RowSink& s, const uint32_t* changes, uint32_t count) {
    if (s.Capacity - s.Used < s.RowBytesMax) {
        const int32_t result = flush(s);
        if (result != SUCCESS) return result;
    }
    uint8_t* start = s.Buffer + s.Used;
    uint8_t* p = start + 4;
    uint32_t runs = 0;
    uint32_t previous = 0;
    if (s.Invert) p = putRun(p, 0, runs);
    if (s.Width <= RUN_LIMIT) {
        // No run needs splitting: eight runs at a time, each a change minus
        // the one before (changes[-1] is the list's guard slot, 0), without a
        // test per run. Changes only grow, so those left of the width are a
        // prefix. Lists and the output have room for the overrun.
        uint32_t kept = count;
        while (kept > 0 && changes[kept - 1] >= s.Width) --kept;
        for (uint32_t i = 0; i < kept; i += 8) {
            const uint32_t* at = changes + i;
            const uint32_t* before = at - 1;
            uint16_t block[8];
            for (uint32_t j = 0; j < 8; ++j) block[j] = uint16_t(at[j] - before[j]);
            std::memcpy(p + 2 * uint64_t(i), block, sizeof block);
        }
        p += 2 * uint64_t(kept);
        runs += kept;
        previous = changes[int64_t(kept) - 1];
    } else {
        for (uint32_t i = 0; i < count && changes[i] < s.Width; ++i) {
            p = putRun(p, changes[i] - previous, runs);
            previous = changes[i];
        }
    }
    p = putRun(p, s.Width - previous, runs);
    std::memcpy(start, &runs, 4);
    s.Used += uint32_t(p - start);
    ++s.Rows;
    return SUCCESS;
}

// Takes row `row` of a strip of `rows`: into lent rows where the callback
// lends them, else into the batch of run-length rows.
int32_t putRow(RowSink& s, const uint32_t* changes, uint32_t count, int32_t row, int32_t rows) {
    if (!s.Lent && s.Lends) {
        // Rows gathered before go first.
        const int32_t flushed = flush(s);
        if (flushed != SUCCESS) return flushed;
        lendRows(s, rows - row);
    }
    if (!s.Lent) return emitRow(s, changes, count);
    const uint64_t stride = s.Bitmap->BytesPerLine;
    writeChangeRow(s.Lent + stride * uint64_t(s.LentDone), stride, changes, count, s.Width,
                   s.Invert);
    ++s.LentDone;
    return s.LentDone == s.LentRows ? handOverLent(s) : SUCCESS;
}

// Skips fill bits and one EOL when the input holds them here. 1: an EOL was
// consumed; 0: none here (nothing consumed); -1: only zero bits remain.
int skipEol(BitReader& in) {
    in.need();
    if (in.peek(11) != 0) return 0;
    // Eleven zeros start no row code: this is fill and an EOL, or the end.
    for (;;) {
        in.need();
        if (in.remaining() <= 0) return -1;
        const int zeros = in.Bits ? __builtin_clzll(in.Bits) : 64;
        if (zeros < 32) {
            in.consume(zeros + 1);
            return in.remaining() >= 0 ? 1 : -1;
        }
        in.consume(32);
    }
}

// Moves to the next EOL without consuming it. False when there is none.
bool findEol(BitReader& in) {
    for (;;) {
        in.need();
        if (in.remaining() < 12) return false;
        if (in.peek(11) == 0) return true;
        in.consume(1);
    }
}

struct PageState {
    int32_t Mode;
    uint32_t CodeWidth;  // pixels of a coded row
    uint32_t* Reference;
    uint32_t* Current;
    uint32_t ReferenceCount;
};

// Decodes up to `rows` rows of one strip or tile and hands each to `consume`
// (changes, count, row index); rows it cannot decode are white.
template <typename Consume>
int32_t decodeStrip(PageState& page, const uint8_t* data, uint32_t size, int32_t rows,
                    Consume&& consume) {
    BitReader in(data, size);
    const uint32_t width = page.CodeWidth;
    // Every strip starts afresh: its first two-dimensional row refers to white.
    page.ReferenceCount = 0;
    sealChanges(page.Reference, 0, width);
    bool ended = false;
    bool sawEol = false;
    for (int32_t r = 0; r < rows; ++r) {
        DecodedRow row{page.Current};
        RowStatus status = ROW_NONE;
        if (!ended && in.remaining() > 0) {
            bool twoD = page.Mode == FAX_MODE_G4;
            if (page.Mode != FAX_MODE_G4) {
                int eol = skipEol(in);
                // Once the strip has shown EOLs, every row starts at one: bits
                // before it (an overlong row's last codes) are skipped.
                if (eol == 0 && sawEol) eol = findEol(in) ? skipEol(in) : -1;
                if (eol == 1) sawEol = true;
                if (eol < 0) {
                    ended = true;
                } else {
                    // The tag bit after an EOL tells 1-D (1) from 2-D (0).
                    if (page.Mode == FAX_MODE_G3_2D && (eol == 1 || r > 0)) {
                        in.need();
                        twoD = in.peek(1) == 0;
                        in.consume(1);
                    }
                    // Another EOL straight after one: return to control (RTC).
                    if (eol == 1 && skipEol(in) != 0) ended = true;
                }
            }
            if (!ended) {
                status = twoD ? decodeRow2D(in, width, page.Reference, page.ReferenceCount, row)
                              : decodeRow1D(in, width, row);
                if (status == ROW_NONE) ended = true;
            }
        }
        if (status == ROW_DAMAGED) {
            closeDamagedRow(row);
            // Group 3 resumes at the next EOL; Group 4 has nothing to resume on.
            if (page.Mode == FAX_MODE_G4 || !findEol(in)) ended = true;
        } else if (status == ROW_NONE) {
            row.Count = 0;
        }
        const int32_t result = consume(row.Changes, row.Count, r);
        if (result != SUCCESS) return result;
        sealChanges(row.Changes, row.Count, width);
        page.Current = page.Reference;
        page.Reference = row.Changes;
        page.ReferenceCount = row.Count;
    }
    return SUCCESS;
}

uint32_t clampedCount(const FaxStripTable* strips, int32_t k, uint32_t fileSize) {
    const uint32_t offset = strips->StripOffsets[k];
    if (offset >= fileSize) return 0;
    const uint32_t count = strips->StripByteCounts[k];
    return count < fileSize - offset ? count : fileSize - offset;
}

void reverseBytes(uint8_t* data, uint32_t size) {
    const uint8_t* reversed = codecTables().Reversed;
    for (uint32_t i = 0; i < size; ++i) data[i] = reversed[data[i]];
}

int32_t checkArguments(const FaxDecodeFormat* format, const FaxStripTable* strips,
                       const BitmapDescriptor* bitmap, FltRowCallback rowCallback) {
    if (!format || !strips || !bitmap || !rowCallback) return ERROR_INVALID_PARAMETER;
    if (format->Mode != FAX_MODE_G3_1D && format->Mode != FAX_MODE_G3_2D &&
        format->Mode != FAX_MODE_G4)
        return ERROR_FEATURE_NOT_SUPPORTED;
    if (format->Width <= 0 || format->Height < 0 || strips->StripCount < 0 ||
        (strips->StripCount > 0 && (!strips->StripOffsets || !strips->StripByteCounts)))
        return ERROR_INVALID_PARAMETER;
    return SUCCESS;
}

// Where the strips or tiles are and how the page is cut into them.
struct PageLayout {
    int32_t File;
    const FaxStripTable* Strips;
    bool FillOrder2;
    uint32_t FileSize;
    uint32_t Largest;  // largest strip after clamping to the file
    uint32_t Width;
    uint32_t CodeWidth;  // pixels of one coded row: the strip or tile width
    int32_t Height;
    int32_t RowsPerStrip;
    bool Tiled;
    uint32_t Across;  // tile columns
    uint64_t Stride;  // bytes of one bit row of the tile block
};

// The file's size bounds every strip: counts beyond it are clamped before
// the input buffer is sized by the largest.
int32_t measureLayout(int32_t file, const FaxDecodeFormat* format, const FaxStripTable* strips,
                      PageLayout* layout) {
    const int32_t end = kernelSeekFile(file, 0, KERNEL_SEEK_END);
    if (end < 0) return ERROR_FILE_SEEK;
    PageLayout& l = *layout;
    l.File = file;
    l.Strips = strips;
    l.FillOrder2 = (format->Flags & FLAG_FILL_ORDER) != 0;
    l.FileSize = uint32_t(end);
    l.Largest = 0;
    for (int32_t k = 0; k < strips->StripCount; ++k) {
        const uint32_t count = clampedCount(strips, k, l.FileSize);
        if (count > l.Largest) l.Largest = count;
    }
    l.Width = uint32_t(format->Width);
    l.CodeWidth = strips->StripWidth > 0 ? uint32_t(strips->StripWidth) : l.Width;
    l.Height = format->Height;
    l.RowsPerStrip = strips->RowsPerStrip > 0 ? strips->RowsPerStrip : l.Height;
    // Tiled pages: tile columns side by side, merged through a block of bit rows.
    l.Tiled = l.CodeWidth < l.Width;
    l.Across = l.Tiled ? (l.Width + l.CodeWidth - 1) / l.CodeWidth : 1;
    l.Stride = (uint64_t(l.Width) + 63) / 64 * 8;
    return SUCCESS;
}

// The working memory of one decode.
struct DecodeBuffers {
    KernelBlocks Blocks;
    uint8_t* Input = nullptr;
    uint32_t* Reference = nullptr;  // change lists, past their guard slot
    uint32_t* Current = nullptr;
    uint8_t* Output = nullptr;
    uint64_t OutputBytes = 0;
    uint64_t RowBytesMax = 0;
    uint8_t* Block = nullptr;  // tiled pages only
};

int32_t takeBuffers(const PageLayout& l, DecodeBuffers* b) {
    // On a tiled page the lists also take the changes of whole merged rows,
    // so they hold the page's width (tile columns are narrower than it). An
    // untiled list holds the changes of one coded row only; every such change
    // costs at least one coded bit of its strip (past the data the reader
    // gives zero bits, which start no code), so a strip's bits bound it as
    // well as the row's width does: one tile far wider than its page cannot
    // size the lists.
    const uint64_t codedChanges = uint64_t(l.Largest) * 8 + 64;
    const uint32_t listWidth =
        l.Tiled ? l.Width : uint32_t(l.CodeWidth < codedChanges ? l.CodeWidth : codedChanges);
    const int32_t blockRows = l.RowsPerStrip < l.Height ? l.RowsPerStrip : l.Height;
    // Each list has a guard slot in front, read when a row has no change yet.
    const uint64_t listBytes = (changeListSize(listWidth) + 1) * sizeof(uint32_t);
    // Worst row: a run per pixel, a leading run of 0, and splits of long runs;
    // plus the overrun of eight-run blocks.
    b->RowBytesMax = 4 + 2 * (uint64_t(listWidth) + 2 + 2 * (l.Width / RUN_LIMIT + 1)) + 16;
    b->OutputBytes = b->RowBytesMax > MIN_OUTPUT_BYTES ? b->RowBytesMax : MIN_OUTPUT_BYTES;
    b->Input = b->Blocks.take<uint8_t>(0, uint64_t(l.Largest) + 8);
    auto* referenceList = b->Blocks.take<uint32_t>(1, listBytes);
    auto* currentList = b->Blocks.take<uint32_t>(2, listBytes);
    b->Output = b->Blocks.take<uint8_t>(3, b->OutputBytes);
    if (l.Tiled) b->Block = b->Blocks.take<uint8_t>(4, l.Stride * uint64_t(blockRows));
    if (!b->Input || !referenceList || !currentList || !b->Output || (l.Tiled && !b->Block))
        return ERROR_NO_MEMORY;
    // Guard slots 0, and no unset entry for block copies to carry along.
    std::memset(referenceList, 0, size_t(listBytes));
    std::memset(currentList, 0, size_t(listBytes));
    b->Reference = referenceList + 1;
    b->Current = currentList + 1;
    return SUCCESS;
}

// Reads strip or tile k into `input`; its size in `*size`.
int32_t readBlock(const PageLayout& l, int64_t k, uint8_t* input, uint32_t* size) {
    *size = k < l.Strips->StripCount ? clampedCount(l.Strips, int32_t(k), l.FileSize) : 0;
    if (*size == 0) return SUCCESS;
    const uint32_t offset = l.Strips->StripOffsets[k];
    if (kernelSeekFile(l.File, int32_t(offset), KERNEL_SEEK_SET) != int32_t(offset))
        return ERROR_FILE_SEEK;
    if (kernelReadFile(l.File, input, *size) != int32_t(*size)) return ERROR_FILE_READ;
    if (l.FillOrder2) reverseBytes(input, *size);
    return SUCCESS;
}

// One strip of `rows` rows, straight to the sink.
int32_t decodeStripRows(const PageLayout& l, PageState& page, DecodeBuffers& b, RowSink& sink,
                        int64_t k, int32_t rows) {
    uint32_t size;
    int32_t result = readBlock(l, k, b.Input, &size);
    if (result == SUCCESS)
        result = decodeStrip(page, b.Input, size, rows,
                             [&](const uint32_t* changes, uint32_t count, int32_t r) {
                                 return putRow(sink, changes, count, r, rows);
                             });
    const int32_t handed = handOverLent(sink, result == SUCCESS);
    if (result == SUCCESS) result = handed;
    if (result == SUCCESS) result = flush(sink);
    return result;
}

// One row of tiles: each tile painted into the block of bit rows, then the
// block's rows turned back into changes for the sink.
int32_t decodeTileRows(const PageLayout& l, PageState& page, DecodeBuffers& b, RowSink& sink,
                       int64_t k, int32_t rows) {
    std::memset(b.Block, 0, size_t(l.Stride * uint64_t(rows)));
    for (uint32_t c = 0; c < l.Across; ++c, ++k) {
        uint32_t size;
        int32_t result = readBlock(l, k, b.Input, &size);
        if (result != SUCCESS) return result;
        const uint32_t left = c * l.CodeWidth;
        result = decodeStrip(page, b.Input, size, rows,
                             [&](const uint32_t* changes, uint32_t count, int32_t r) {
                                 paintChanges(b.Block + l.Stride * uint64_t(r), l.Width, left,
                                              changes, count, l.CodeWidth);
                                 return SUCCESS;
                             });
        if (result != SUCCESS) return result;
    }
    for (int32_t r = 0; r < rows; ++r) {
        const uint32_t count = findChanges(b.Block + l.Stride * uint64_t(r), l.Width, 0, b.Current);
        const int32_t result = emitRow(sink, b.Current, count);
        if (result != SUCCESS) return result;
    }
    return flush(sink);
}

}  // namespace

}  // namespace fax

extern "C" FAX_API int32_t faxDecode(const LoadRequest* /*request*/, int32_t file,
                                     const FaxDecodeFormat* format, const FaxStripTable* strips,
                                     uintptr_t contextValue, BitmapDescriptor* bitmap,
                                     FltRowCallback rowCallback, int32_t /*one*/,
                                     uintptr_t userValue) {
    using namespace fax;
    int32_t result = checkArguments(format, strips, bitmap, rowCallback);
    if (result != SUCCESS) return result;
    if (format->Height == 0) return SUCCESS;

    PageLayout layout;
    result = measureLayout(file, format, strips, &layout);
    if (result != SUCCESS) return result;
    DecodeBuffers buffers;
    result = takeBuffers(layout, &buffers);
    if (result != SUCCESS) return result;

    PageState page{format->Mode, layout.CodeWidth, buffers.Reference, buffers.Current, 0};
    RowSink sink{contextValue,
                 bitmap,
                 rowCallback,
                 userValue,
                 layout.Height,
                 layout.Width,
                 (format->Flags & FLAG_INVERT) != 0,
                 buffers.Output,
                 uint32_t(buffers.OutputBytes),
                 uint32_t(buffers.RowBytesMax)};
    // Bit rows are written into lent rows only where they are the bitmap's.
    sink.Lends = (format->Flags & FLAG_ROW_TARGETS) && !layout.Tiled && bitmap->BitsPerPixel == 1;

    int64_t k = 0;  // next strip or tile
    for (int64_t row = 0; row < layout.Height; row += layout.RowsPerStrip) {
        const int64_t left = layout.Height - row;
        const int32_t rows = int32_t(layout.RowsPerStrip < left ? layout.RowsPerStrip : left);
        result = layout.Tiled ? decodeTileRows(layout, page, buffers, sink, k, rows)
                              : decodeStripRows(layout, page, buffers, sink, k, rows);
        if (result != SUCCESS) return result;
        k += layout.Across;
    }
    return SUCCESS;
}
