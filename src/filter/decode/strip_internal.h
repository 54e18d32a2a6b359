// What the strip readers share among themselves: the page geometry, the row
// output, the one walk over a page, the read window and strip cursor of the
// uncompressed reader, the byte-level row steps, the PackBits row decoder, the
// LZW decoder and the predictor. Nothing outside decode/ (and its tests)
// includes this header.
#pragma once

#include <cstdint>

#include "filter/structure/structure.h"

// ---- Geometry ----------------------------------------------------------------

// The walk of one page: blocks (a strip, or a row of tiles), tile columns and
// unit rows (one stored row; one row of sampling units for YCbCr, covering V
// page rows).
struct StripGeometry {
    bool Tiled;   // StripWidth differs from the bitmap's Width
    bool Planar;  // PlanarConfiguration 2: the bitmap holds the planes one below the other
    bool Ycc;     // PhotometricInterpretation 6
    uint32_t Width;
    uint32_t Height;
    uint32_t BytesPerLine;
    uint32_t StripWidth;
    uint32_t H;  // YCbCr subsampling (1 and 1 for other pages)
    uint32_t V;
    uint32_t UnitRowBytes;  // stored bytes of one unit row
    uint32_t RowsPerBlock;
    uint32_t TileColumns;
    uint32_t Blocks;
    uint32_t BlocksPerPlane;  // planar pages
    uint32_t StoredLength;    // planar pages: rows of one plane
    uint32_t TileRowBytes;    // bytes one tile contributes to a bitmap row
    uint32_t TileBufferRows;  // rows of the tile-row buffer (a block never delivers more)
};

// The page rows one block holds.
struct BlockSpan {
    uint32_t FirstRow;  // bitmap row of the block's first row
    uint32_t Rows;      // rows of the block that lie inside the bitmap (at least 1)
    uint32_t PlaneRow;  // page row of the first row within its plane (FirstRow when not planar)
};

// Fills the geometry. SUCCESS, or ERROR_FEATURE_NOT_SUPPORTED for a layout that
// cannot be walked (no strip width, tiles without a length, YCbCr not 24-bit or
// with a subsampling other than 1, 2 or 4).
int32_t computeStripGeometry(const TiffDirectory* directory, const BitmapDescriptor* bitmap,
                             uint32_t fileRowBytes, StripGeometry* geometry);
// Describes block k; false when it starts past the bitmap's last row.
bool describeBlock(const StripGeometry* geometry, uint32_t block, BlockSpan* span);

// Index in the strip list of block k, tile column c (INT32_MAX when beyond any list).
int32_t stripIndex(const StripGeometry* geometry, uint32_t block, uint32_t column);

// The strip (or tile) list of a page as the readers walk it.
struct StripList {
    const uint32_t* Offsets;  // Count values (then 0), or null
    const uint32_t* Counts;   // Count values (then 0), or null
    int32_t Count;
    uint32_t FileSize;
};

StripList directoryStrips(const TiffDirectory* directory);
// Offset of strip i; 0 (no strip) when the list does not hold it or it lies
// outside the file.
uint32_t stripOffset(const StripList* list, int64_t index);
// Byte count of strip i, never reaching past the end of the file; 0 for
// strips the list does not hold.
uint32_t clampedStripBytes(const StripList* list, int64_t index);
// The largest clamped strip byte count.
uint32_t largestClampedStrip(const StripList* list);

// Allocates `size` bytes (64-bit request) zero-filled; null when it cannot.
uint8_t* allocateZeroed(uint64_t size);

// Hands a block of rows to the row callback with the flags of the row contract
// (plus `kind`: ROW_SPAN when `rows` is a RowSpan).
int32_t deliverRows(uintptr_t contextValue, BitmapDescriptor* bitmap, FltRowCallback callback,
                    uint8_t* rows, uint32_t firstRow, uint32_t rowCount, uintptr_t userValue,
                    uint32_t kind = 0);

// Copies one converted unit row (`sourceBytes` usable bytes) into row `row` of
// the tile-row buffer at tile column `column`, cut at the bitmap row's end.
void copyTileRow(const StripGeometry* geometry, uint8_t* tileBuffer, uint32_t row, uint32_t column,
                 const uint8_t* source, uint64_t sourceBytes);

// ---- Row output ------------------------------------------------------------------

// Where a reader's converted unit rows go: straight to the row callback; for
// tiles, as spans of bitmap rows when the callback takes them (DIR_TILE_SPANS),
// else into the tile-row buffer that is handed over once a row of tiles is done.
struct RowOutput {
    const StripGeometry* Geometry;
    TiffDirectory* Directory;
    BitmapDescriptor* Bitmap;
    FltRowCallback Callback;
    uintptr_t ContextValue;
    uintptr_t UserValue;
    bool BigEndian;
    bool ClampSigned;
    bool Spans;  // tiled pages handed over a tile's rows at a time
    // Memory the reader leaves as it is until a tile's rows are done (null:
    // none): the rows of one tile converted there go over as one span.
    const uint8_t* SteadyBegin;
    const uint8_t* SteadyEnd;
    const uint8_t* HeldRows;  // rows of the current tile not yet handed over
    uint64_t HeldRoom;        // usable bytes from the last of them on
    uint32_t HeldFirstRow;
    uint32_t HeldCount;
    uint32_t HeldColumn;
    uint8_t* TileBuffer;  // other tiled pages: TileBufferRows rows of BytesPerLine
    uint8_t* YccBuffer;   // YCbCr pages: V converted rows, YccStride apart
    uint64_t YccBytes;
    uint32_t YccStride;
    // Pages whose rows grow when converted (narrow RGB samples to 24-bit
    // RGB): each unit row is converted here, not where the reader left it.
    uint8_t* WideBuffer;
    uint64_t WideBytes;
    // convertUnitRow would leave every row as stored (unitRowsNeedNoConversion).
    bool Unchanged;
    // Pages of short rows (enableRowBatch): consecutive rows gathered here
    // and handed to the callback together, BatchCapacity rows at most.
    uint8_t* Batch;
    uint32_t BatchCapacity;
    uint32_t BatchFirst;  // bitmap row of Batch's first row
    uint32_t BatchRows;   // rows gathered, not yet delivered
    // Strip pages whose stored rows fit bitmap rows and are converted in
    // place, for a callback that lends bitmap rows (DIR_ROW_TARGETS): readers
    // that can write a block's rows straight into the lent rows do so
    // (writeLentBlock), and the rows are converted there.
    bool Lending;
    // Tiled pages whose rows need no conversion, for such a callback: a
    // source that can (ReadsTiles) writes each row of tiles into lent rows.
    bool LendingTiles;
};

// Bytes a unit-row buffer needs so that every step and every delivery from it
// stays inside it.
uint64_t unitRowRoom(const StripGeometry* geometry);
// Sets up the output and allocates its buffers; applies the signed-sample
// switch (forced on for signed YCbCr pages; clears BMP_SIGNED when on) and
// stores 1 into YCbCrSubsamplingV for pages that are not YCbCr. SUCCESS or
// ERROR_NO_MEMORY (nothing left allocated).
int32_t openRowOutput(RowOutput* output, const StripGeometry* geometry, TiffDirectory* directory,
                      BitmapDescriptor* bitmap, FltRowCallback callback, uintptr_t contextValue,
                      uintptr_t userValue, bool bigEndian, bool clampSigned);
void closeRowOutput(RowOutput* output);
// Converts the unit row at `row` (in place; `rowRoom` bytes are usable there)
// that starts `rowInBlock` page rows into block `span`, tile column `column`,
// and delivers it or places it in the tile-row buffer. Returns 1 to go on or
// the callback's stopping value.
int32_t emitUnitRow(RowOutput* output, uint8_t* row, uint64_t rowRoom, const BlockSpan* span,
                    uint32_t rowInBlock, uint32_t column);
// Hands over the rows held back for the current tile; SUCCESS when none are.
int32_t flushTileRows(RowOutput* output);
// Hands over the tile-row buffer of a finished block (tiled pages).
int32_t emitTileBlock(RowOutput* output, const BlockSpan* span);
// Strip pages with short rows: emitUnitRow gathers consecutive rows and
// delivers them in one call, which costs less than a call per row. SUCCESS
// (also for pages that are not batched) or ERROR_NO_MEMORY. The reader ends
// its walk with finishRowBatch.
int32_t enableRowBatch(RowOutput* output);
// Delivers the rows still gathered and frees the batch. `result` is the
// walk's: where it failed after rows were gathered, a callback that stops on
// those rows decides the result, as it would have when they went one by one.
int32_t finishRowBatch(RowOutput* output, int32_t result);

// What the uncompressed and PackBits readers open before their walk: the
// page's geometry, its row output and one zeroed unit-row buffer. Output
// points at Geometry, so the record stays where it was opened.
struct UnitRowReader {
    StripGeometry Geometry;
    RowOutput Output;
    uint64_t RowRoom;  // unitRowRoom of the geometry
    uint8_t* Row;      // RowRoom bytes
};

// Computes the geometry, opens the row output and allocates the row buffer.
// SUCCESS, the geometry's refusal, or ERROR_NO_MEMORY (nothing left allocated).
int32_t openUnitRowReader(UnitRowReader* reader, TiffDirectory* directory, BitmapDescriptor* bitmap,
                          uint32_t fileRowBytes, FltRowCallback callback, uintptr_t contextValue,
                          uintptr_t userValue, bool bigEndian, bool clampSigned);
void closeUnitRowReader(UnitRowReader* reader);

// ---- The walk over a page ------------------------------------------------------

// What a reader hands the walk: how each strip or tile starts and how each of
// its unit rows is had. The walk converts, delivers and assembles the rows.
struct UnitRowSource {
    void* State;
    // Before the rows of block `block`, tile column `column`. A result code.
    int32_t (*StartTile)(void* state, uint32_t block, uint32_t column, const BlockSpan* span);
    // The unit row that starts `rowInBlock` page rows into the block: sets
    // *row (null passes over the row) and *room, the usable bytes there. A
    // result code.
    int32_t (*NextRow)(void* state, const BlockSpan* span, uint32_t rowInBlock, uint8_t** row,
                       uint64_t* room);
    // After the rows of a block are delivered; may be null.
    void (*EndBlock)(void* state, const BlockSpan* span);
    // Strip pages whose output is Lending; both null for readers that
    // cannot. Whether the rows of block `block` can be written into lent
    // rows (asked before StartTile; answering changes nothing).
    bool (*TakesRows)(void* state, uint32_t block, const BlockSpan* span) = nullptr;
    // Starts block `block` and writes its span->Rows rows at `rows`,
    // `stride` bytes apart, every byte of each row as the walk would hand it
    // over (padding included, nothing past the last row); *done is set to
    // the rows complete, all of them on SUCCESS. A result code.
    int32_t (*ReadRows)(void* state, uint32_t block, const BlockSpan* span, uint8_t* rows,
                        uint32_t stride, uint32_t* done) = nullptr;
    // TakesRows and ReadRows also take the blocks of tiled pages whose
    // output is LendingTiles (a block is then a row of tiles).
    bool ReadsTiles = false;
};

// Clears the bytes of a lent row past its stored bytes (bitmap rows are
// padded to 4 bytes: a few at most, not worth a call).
inline void clearRowPadding(uint8_t* row, uint32_t rowBytes, uint32_t stride) {
    for (uint32_t i = rowBytes; i < stride; ++i) row[i] = 0;
}

// Asks the callback to lend the rows of block `span` and has the source
// write them there (ReadRows), then hands over the rows complete; lent rows
// not handed over are cleared to zero. *lent is false when the callback
// declined (nothing was done). 1 to go on, or the first other result of the
// source or the callback.
int32_t writeLentBlock(RowOutput* output, const UnitRowSource* source, uint32_t block,
                       const BlockSpan* span, bool* lent);

// Walks the blocks, tile columns and unit rows of the output's geometry,
// handing every row the source gives to emitUnitRow and every finished row of
// tiles to emitTileBlock. SUCCESS, or the first other result of a hook or the
// row callback.
int32_t walkUnitRows(RowOutput* output, const UnitRowSource* source);

// A reader bounded by the page's file size, in the page's byte order.
FileReader pageReader(int32_t file, const TiffDirectory* directory, bool bigEndian);

// ---- Byte-level row steps ------------------------------------------------------

// 12-bit samples (big-endian packed as stored) to the bitmap's 12-bit layout.
void repack12BitRow(uint8_t* row, uint32_t byteCount);
// 16-bit samples to their most significant byte, packed to the front.
void reduce16BitSamples(uint8_t* row, uint32_t byteCount, bool bigEndian);
// The steps that bring one stored unit row to the bitmap's layout, then the row
// conversions (extra samples, signed clamp, CMYK, CIELab). YCbCr is left to the
// caller, which owns the output buffer.
void convertUnitRow(uint8_t* row, const StripGeometry* geometry, const TiffDirectory* directory,
                    const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned);
// True when convertUnitRow leaves every row as stored and a stored unit row is
// exactly one bitmap row: such rows can be delivered from wherever they lie.
// True when convertUnitRow leaves every row as stored and a stored unit row
// is at most one bitmap row (the rest of the bitmap row is padding).
bool unitRowsNeedNoConversion(const StripGeometry* geometry, const TiffDirectory* directory,
                              const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned);
bool unitRowsPassUnchanged(const StripGeometry* geometry, const TiffDirectory* directory,
                           const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned);

// ---- Uncompressed strips ---------------------------------------------------------

// A window of the file of Capacity bytes, refilled where a read falls outside
// it. Its reads are the only ones on the file while it is in use.
struct ReadWindow {
    const FileReader* File;
    int64_t Position;   // where the window's last read left the file; -1 unknown
    uint32_t Start;     // file offset of Bytes[0]
    uint32_t Fill;      // bytes the window holds
    uint32_t Capacity;  // bytes Bytes has room for
    uint8_t* Bytes;
};

// Copies up to `count` bytes at `offset` into `destination`, as many as the
// file holds there, into *got: from the window, or straight from the file for
// pieces larger than a quarter of it. SUCCESS, or the file layer's code when the
// kernel fails.
int32_t windowRead(ReadWindow* window, uint32_t offset, uint8_t* destination, uint32_t count,
                   uint32_t* got);
// True when the window holds the `count` bytes at `offset`.
bool windowHolds(const ReadWindow* window, uint32_t offset, uint32_t count);
// Refills the window from `offset` unless it holds the `count` bytes there;
// the bytes must lie inside the file and count be at most Capacity. SUCCESS,
// or the file layer's code (the window is then empty).
int32_t windowFill(ReadWindow* window, uint32_t offset, uint32_t count);

// Position of the uncompressed reader in the strip list.
struct StripCursor {
    uint32_t BytesLeft;  // bytes of the current strip not yet taken
    int32_t Next;        // index of the strip to move to next
    uint32_t Position;   // file offset of the current strip's next byte
};

// Takes up to `wanted` bytes of the current strip, at file offset *at,
// moving to the next strip first when the current one is used up (or, at a
// block start, holds at most one stray byte). Returns the bytes taken, 0 when
// the strip list is exhausted.
uint32_t takeStripBytes(const StripList* list, StripCursor* cursor, uint32_t wanted,
                        bool blockStart, uint32_t* at);
// Reads (or, with `skip`, passes over) up to `wanted` bytes of the current
// strip, moving to the next strip first when the current one is used up (or,
// at a block start, holds at most one stray byte). Returns the bytes read or
// skipped; 0 when the strip list is exhausted, a negative value when a read
// fails.
int32_t readStripBytes(ReadWindow* file, const StripList* list, StripCursor* cursor,
                       uint32_t wanted, uint8_t* destination, bool skip, bool blockStart);

// ---- PackBits ------------------------------------------------------------------

constexpr uint32_t PACKBITS_READ_AHEAD = 256 * 1024;

// The read-ahead window of the PackBits reader.
struct PackBitsInput {
    const FileReader* File;
    uint8_t* Buffer;    // PACKBITS_READ_AHEAD bytes
    uint32_t Position;  // next byte to take
    uint32_t Fill;      // bytes the buffer holds
    bool ReverseBits;   // FillOrder 2: reverse the compressed bytes as they are read
    bool Exhausted;     // a refill found nothing more to read
    uint32_t Offset;    // file offset of the next refill
    // 0, or the file layer's code of a refill that failed.
    int32_t Failure = 0;
};

// Decodes one unit row of `rowBytes` bytes; returns the compressed bytes
// consumed. When the input runs out the rest of the row is zero.
uint32_t decodePackBitsRow(uint8_t* row, uint32_t rowBytes, PackBitsInput* input);

// ---- Modified Huffman ------------------------------------------------------------

struct T4Code;
struct ThreadState;

constexpr uint32_t MH_BUFFER_START = 31744;  // window of a streamed single strip
constexpr uint32_t MH_LENGTH_BITS = 4;       // lookup entries: run << 4 | code length

// The decoder of one compression 2 page. Input comes from the calling
// thread's ThreadState: Buffer, ByteCount bytes from inputPos on, refilled
// by readMhInput when StripMode is 1 (one strip streamed).
struct MhDecoder {
    uint8_t* rowBuffer;  // decoded rows, bytesPerRow apart, then 8 bytes of room
    uint32_t inputPos;   // read position in the input buffer
    uint32_t bytesPerRow;
    const T4Code* whiteCodes;
    const T4Code* blackCodes;
    // 8192 entries each: the next 13 bits -> run << MH_LENGTH_BITS | code
    // length of the code they begin with, 0 when they begin none.
    uint16_t* whiteLookup;  // one allocation holds all three tables
    uint16_t* blackLookup;
    // A white and a black terminating code together within the 13 bits: white
    // run, black run (6 bits each) and their length above them; 0 for none.
    uint16_t* pairLookup;
    uint32_t width;  // pixels per row
    bool reverse;    // FillOrder 2: bytes are bit-reversed as they are read
    // Bits taken from the input but not yet used, most significant first;
    // they carry over from call to call with the read position.
    uint64_t window;
    uint32_t windowBits;
    bool exhausted;  // nothing more is to be read into the buffer
    const FileReader* file;
    uint32_t fileOffset;  // file offset of the next byte to read into the buffer
    ThreadState* thread;  // the calling thread's block, when the caller has it at hand
    int32_t readFailure;  // 0, or the file layer's code of a read that failed
};

// Points the decoder at the code tables and builds its lookup tables.
// SUCCESS or ERROR_NO_MEMORY (nothing left allocated).
int32_t initMhDecoder(MhDecoder* decoder);
// Decodes up to `count` rows into rowBuffer; returns the rows completed. The
// row after the last complete one holds what decoded of it.
int32_t decodeMhRows(MhDecoder* decoder, int32_t count);
// Reads up to `count` bytes of the page's data at fileOffset into `buffer`,
// bit-reversed for FillOrder 2, and moves fileOffset past them. Returns the
// bytes read: 0 at the end of the file or when the read fails, which ends the
// strip's data either way; a failed read is kept in readFailure.
uint32_t readMhInput(MhDecoder* decoder, uint8_t* buffer, uint32_t count);

// ---- LZW -----------------------------------------------------------------------

constexpr uint16_t LZW_PENDING = 1;
constexpr uint16_t LZW_OLD_STYLE = 2;
// Codes are at most LZW_MAX_CODE_WIDTH bits wide, so the table holds at most
// this many codes; once it is full no entry is added until the next Clear.
constexpr int32_t LZW_TABLE_SIZE = 1 << LZW_MAX_CODE_WIDTH;
// Entry n's string is at most n - 256 bytes long (each entry extends an
// earlier one by a byte), and a code that names the entry being made is one
// byte longer than the previous string: no string is longer than this.
constexpr uint32_t LZW_STACK_BYTES = LZW_TABLE_SIZE - LZW_FIRST_CODE + 2;
constexpr uint32_t LZW_BUFFER_START = 61440;
constexpr uint32_t LZW_HISTORY_BYTES = 1u << 17;
constexpr uint32_t LZW_INPUT_SLACK = 8;  // zeroed bytes after the data of every fill

// One table entry. Where points at the string's first byte in the
// destination of the current lzwDecode call (literals: at the decoder's own
// copy of the 256 bytes) and is valid while Stamp equals that call's epoch;
// such a string is copied from there instead of walked along its prefixes.
struct LzwEntry {
    const uint8_t* Where;
    uint16_t Stamp;
    uint16_t Length;
    int16_t Prefix;  // the entry whose string this one extends (itself for one byte)
    uint8_t Last;    // the string's last byte
    uint8_t First;   // and its first
};

struct LzwDecoder {
    int32_t prevCode;
    uint16_t status;
    uint16_t codeWidth;
    int32_t maxCode;
    int32_t bitPos;
    int32_t bitLimit;
    int32_t nextCode;
    int32_t firstByte;
    uint16_t epoch;
    uint8_t* stackTop;
    // One spare entry at the end: written, never read, once the table is full.
    LzwEntry entry[LZW_TABLE_SIZE + 1];
    uint8_t literals[256];
    uint8_t stack[LZW_STACK_BYTES];
    // Calls much smaller than this (the rows of a streamed strip) decode into
    // the history and are copied out, so strings of earlier calls still stand
    // somewhere. historyCurrent: the epoch has not moved since the history
    // was emptied.
    uint32_t historyFill;
    bool historyCurrent;
    // Nothing decoded since the reset: no string of an earlier call is needed.
    bool fresh;
    // keepLzwOutput is on: the end of the last call's destination, where a
    // call that goes on decodes straight in (null: none yet).
    bool outputKept;
    uint8_t* keptEnd;
    uint8_t history[LZW_HISTORY_BYTES];
    // The loop for the common codes of the next call, chosen from the bytes
    // per code of the call before (strings long enough have a loop of their
    // own), and the bit position where the current call began.
    int32_t callBitPos;
    bool longStrings;
};

// Prepares the decoder for a new strip whose first bytes are in ReadBuffer,
// allocating it first when *decoder is null. SUCCESS or ERROR_NO_MEMORY.
int32_t resetLzwDecoder(TiffDirectory* directory, LzwDecoder** decoder);
// Produces exactly `count` bytes; past the end of the data the low byte of the
// last string's first byte. Returns 1.
int32_t lzwDecode(TiffDirectory* directory, uint8_t* destination, uint32_t count,
                  LzwDecoder* decoder);
// `units` units of `unitBytes` (together at most 2^32 - 1 bytes) decoded as
// that many lzwDecode calls of one unit each, one after another, would decode
// them, up to the first of those calls that would end early: decoding stops
// in it (EOI, or the data is used up: the rest of the unit is filled as
// lzwDecode fills it), or a read of the strip fails while it is decoded
// (ReadFailure, 0 before the call, is set; the unit's bytes are undefined).
// Bytes after that unit are undefined. Returns its index (`units` when every
// unit is whole); a call that goes on from this one starts after that unit.
uint32_t lzwDecodeUnits(TiffDirectory* directory, uint8_t* destination, uint32_t units,
                        uint32_t unitBytes, LzwDecoder* decoder);
// On: until it is turned off, the caller leaves every byte lzwDecode writes
// as it was written, so a call whose destination directly follows the
// previous call's bytes decodes straight into it and takes the strings of
// earlier calls from where they stand. After turning it on or off, the next
// call does not go on from the calls before.
void keepLzwOutput(LzwDecoder* decoder, bool on);
// For tests: the bytes a one-strip page is decoded into one row after
// another for lent rows, and the bytes decoded before they are taken into
// the lent rows (0: the reader's own choice).
void setLzwStreamBlocks(uint32_t run, uint32_t take);
// 1 when a code can be read at bitPos (refilling a streamed strip's window
// through the calling thread's ThreadState), 0 when the strip's data is used up.
int32_t refillLzwInput(TiffDirectory* directory, LzwDecoder* decoder);
// The next code, or LZW_EOI when no more data can be had.
int32_t readLzwCode(TiffDirectory* directory, LzwDecoder* decoder);

// ---- Horizontal predictor ----------------------------------------------------------

// Each output byte is the input byte plus the same byte of the previous output
// pixel, modulo 256; the first pixel is copied.
// The undo routines use byte shuffles (SSSE3) where the processor has them;
// false keeps them to SSE2 (for tests of that path).
void allowPredictorShuffles(bool allowed);
void undoPredictor8(int32_t pixelCount, const uint8_t* source, uint8_t* destination);
void undoPredictor24(int32_t pixelCount, const uint8_t* source, uint8_t* destination);
void undoPredictor32(int32_t pixelCount, const uint8_t* source, uint8_t* destination);
void undoPredictor40(int32_t pixelCount, const uint8_t* source, uint8_t* destination);
// Three 5-bit fields of a 16-bit little-endian pixel, each modulo 32; bit 15
// is copied from the input.
void undoPredictor555(int32_t pixelCount, const uint8_t* source, uint8_t* destination);
// 8-bit samples, `samplesPerPixel` per pixel.
void undoPredictorBytes(int32_t pixelCount, int32_t samplesPerPixel, const uint8_t* source,
                        uint8_t* destination);
// 16-bit samples in the file's byte order, `samplesPerPixel` per pixel.
void undoPredictorWords(int32_t pixelCount, int32_t samplesPerPixel, bool bigEndian,
                        const uint8_t* source, uint8_t* destination);
// Undoes Predictor 2 over one stored unit row of `rowBytes` bytes by the page's
// sample layout; false when the layout has no predictor rule (the row is then
// left as decoded and `destination` untouched).
bool undoPredictorRow(const TiffDirectory* directory, const StripGeometry* geometry, bool bigEndian,
                      const uint8_t* source, uint8_t* destination, uint32_t rowBytes);
