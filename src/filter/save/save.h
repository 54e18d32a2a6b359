// Image saving: the save driver, the row encoders, the directory writer and
// page placement. What other folders may call from the save side.
#pragma once

#include <cstdint>

#include "filter/structure/chain_cache.h"
#include "filter/structure/structure.h"
#include "tiffilter/filter.h"

// ---- The kernel's bitmap codes the save reads ---------------------------------

// BitmapDescriptor.ViewTransform and ColorOrder: the VIEW_* and
// COLOR_ORDER_* codes of tiffilter/kernel_services.h.

// ---- Save driver ----------------------------------------------------------

// Saves one page of the request. A result code.
int32_t saveImage(SaveRequest* request);

// ---- Row encoders ----------------------------------------------------------

struct ThreadState;

// One page on its way into strips: what the driver hands a row encoder and
// what the encoder keeps from row to row. The driver frees Buffer; an
// encoder's Release gives back anything else it took (Coder).
struct EncoderJob {
    int32_t File;           // at the first strip once the directory is written
    TiffDirectory* Record;  // working record (the LZW coder's buffer fields)
    int32_t Width;          // pixels per row
    uint32_t BytesPerRow;
    int32_t RowsPerStrip;
    int32_t StripCount;
    uint32_t* ByteCounts;  // per strip; encoders that compress store the final counts
    uint8_t* Buffer;       // the encoder's output buffer, from kernelAlloc
    uint32_t BufferSize;
    uint32_t Fill;        // bytes waiting in Buffer
    uint32_t StripStart;  // where the current strip begins in Buffer
    uint32_t SlotRoom;    // bytes a row may take where RowSlot puts it, conversions included
    int32_t PendingRows;  // rows of the current strip encoded so far
    int32_t Strip;        // index of the current strip
    void* Coder;          // the encoder's own state
    ThreadState* Thread;  // for encoders that work through the thread's record
    bool BlackFirst;      // entry 0 of the converted palette is black (bilevel encoders)
};

// One row of the encoder table: a compression and the three steps that write
// a page's rows in it. Start runs after the directory is written, EncodeRow
// once per row in file order (the row may be changed in place), Finish after
// the last row. Release, when set, runs on every path once Start was called.
struct RowEncoder {
    int32_t Format;        // the save format code it serves (compression only)
    uint32_t Compression;  // TIFF Compression value written
    // Rows per strip for rows of `bytesPerRow` bytes in a page of `height`.
    int32_t (*StripRows)(uint32_t bytesPerRow, int32_t height);
    int32_t (*Start)(EncoderJob* job);
    int32_t (*EncodeRow)(EncoderJob* job, uint8_t* row);
    int32_t (*Finish)(EncoderJob* job);
    void (*Release)(EncoderJob* job);
    // The strip tables get their final byte counts after the rows.
    bool PatchStripTables;
    // A bilevel page written WhiteIsZero, with the colour map white then black,
    // whatever the converted palette says.
    bool WhiteIsZero = false;
    // The T4Options value of the page (Group 3 and Group 4 pages only).
    uint32_t T4Options = 0;
    // Encoders that obtain the rows themselves (the fax codec): set, it runs
    // instead of the kernel's conversion and the row steps, writes the page's
    // one strip at the file's position and stores its length in ByteCounts[0].
    int32_t (*WritePage)(SaveRequest* request, EncoderJob* job) = nullptr;
    // Where the next row is to be delivered and converted, SlotRoom bytes, so
    // that EncodeRow finds it in place; null: the kernel's row buffer.
    uint8_t* (*RowSlot)(EncoderJob* job) = nullptr;
};

// Rows and strips collect in an encoder's buffer until it holds this many
// bytes, then go to the file in one write.
constexpr uint32_t SAVE_WRITE_BLOCK = 256 * 1024;

// The encoder of a format reduced to its compression (FORMAT_TIFF,
// FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS, the CCITT formats); null when the
// format has none.
const RowEncoder* findRowEncoder(int32_t format);

// ---- CCITT: modified Huffman rows and the fax codec's pages -------------------

// Modified Huffman: one row per strip; encoded rows are written in batches.
int32_t mhStripRows(uint32_t bytesPerRow, int32_t height);
int32_t mhStart(EncoderJob* job);
int32_t mhRow(EncoderJob* job, uint8_t* row);
int32_t mhFinish(EncoderJob* job);
void mhRelease(EncoderJob* job);
// Group 3 1-D, Group 3 2-D and Group 4 pages through faxEncode.
int32_t faxG3Page(SaveRequest* request, EncoderJob* job);
int32_t faxG3TwoDimensionalPage(SaveRequest* request, EncoderJob* job);
int32_t faxG4Page(SaveRequest* request, EncoderJob* job);

// ---- PackBits and YCbCr ---------------------------------------------------

// Encodes `length` bytes of `row` with PackBits and appends them at *cursor,
// which is advanced past the encoded bytes. The caller provides room for
// length + ceil(length / 128) bytes; bytes of that room past the encoded
// ones may be overwritten.
void packBitsEncodeRow(uint8_t** cursor, const uint8_t* row, uint32_t length);

// Converts `width` pixels of blue, green, red in place into YCbCr 4:2:2 units
// of four bytes (Y left, Y right, Cb, Cr): 4 * ceil(width / 2) bytes.
void convertRowToYCbCr(uint8_t* row, int32_t width);

// ---- Horizontal differencing (Predictor 2) ------------------------------------

// Whether rows of this depth can be saved differenced: 8-bit samples (8, 24
// and 32 bits, CMYK included) and 16-bit grey.
bool predictorApplies(int32_t bitsPerPixel);

// Replaces each sample of a row of `bytes` bytes, from the second pixel on,
// with its difference from the same sample of the pixel before: `stride`
// samples per pixel of 8 bits, or of 16 bits in host order (`wide`).
void differenceRow(uint8_t* row, uint32_t bytes, uint32_t stride, bool wide);

// ---- Modified Huffman --------------------------------------------------------

struct T4Code;

// The modified Huffman encoder of one page.
struct MhEncoder {
    uint8_t* Output;      // one encoded row: OutputCapacity bytes, set by the caller
    int32_t BytesPerRow;  // ceil(Width / 8)
    uint16_t BitBuffer;   // bits of the byte being filled, from the top
    int16_t FreeBits;     // bits still free in it; 8 when empty
    int32_t Width;
    const uint8_t* WhiteRuns;  // leading bits of a byte that are white
    const uint8_t* BlackRuns;  // leading bits of a byte that are black
    uint32_t OutputLength;     // bytes of the current row; the caller zeroes it per row
    uint32_t OutputCapacity;   // 8 * BytesPerRow: no run is added once it is reached
};

// Prepares the encoder for a page of `width` pixels; keeps Output. Without
// `invert` white is bit value 0, with it bit value 1.
void mhStartEncoder(MhEncoder* encoder, int32_t width, bool invert);
// Encodes the rows of BytesPerRow bytes in `length` bytes, each padded to a
// byte boundary, appending to Output. Returns 1.
int32_t mhEncodeRow(MhEncoder* encoder, const uint8_t* row, uint32_t length);
// Emits the make-up and terminating codes of one run.
void mhPutRun(MhEncoder* encoder, int32_t run, const T4Code* codes);
// Length of the run from pixel `start` (in the byte at *cursor) towards `end`,
// counted with `table`; leaves *cursor on the byte where the run ends.
int32_t mhFindRun(const uint8_t** cursor, int32_t start, int32_t end, const uint8_t* table);

// ---- LZW ------------------------------------------------------------------

constexpr int32_t LZW_HASH_SIZE = 16384;  // a power of two, at most a quarter full
constexpr uint32_t LZW_EMPTY_SLOT = 0xFFFFFFFFu;
constexpr int32_t LZW_TABLE_LIMIT = 4094;
constexpr uint32_t LZW_JUMP_GENERATIONS = 1u << 20;
constexpr int32_t LZW_PAIRS = 1 << 16;
constexpr uint32_t LZW_PAIR_GENERATIONS = 1u << 4;
constexpr uint32_t LZW_BUFFER_SIZE = 61440;
constexpr uint32_t LZW_BUFFER_FLOOR = 1024;
// Runs of one byte value in tables of long strings: codes of b^k kept in
// pieces of LZW_RUN_PIECE codes; a table needs at most one piece per byte
// value plus one per LZW_RUN_PIECE - 1 codes.
constexpr int32_t LZW_RUN_PIECE = 64;
constexpr int32_t LZW_RUN_PIECES = 256 + LZW_TABLE_LIMIT / (LZW_RUN_PIECE - 1) + 1;

struct LzwEncoderState {
    int32_t Prefix;          // -1: no string matched yet (start of the strip)
    uint32_t MatchedLength;  // the length of Prefix's string, less one
    uint16_t CodeWidth;
    int32_t LargestCode;
    int32_t BitPosition;
    int32_t NextCode;
    int32_t CheckPoint;
    int32_t Ratio;
    int32_t InputCount;
    int32_t OutputCount;
    // Tables of short strings (ShortStrings) keep strings of two bytes by
    // their bytes (first byte below the second): the table's generation
    // (4 bits) above the string's code (12 bits), entries of earlier
    // generations unused; per code from LZW_FIRST_CODE its first longer
    // string, as its last byte above its code (12 bits), LZW_EMPTY_SLOT when
    // there is none; and only further strings in Slots, listed in Used.
    // Tables of long strings keep their strings in Slots, except runs
    // (RunStrings) and first extensions (ChildStrings), kept apart below;
    // those without first extensions keep their two-byte strings in Pairs,
    // as tables of short strings do.
    uint16_t Pairs[LZW_PAIRS];
    uint32_t PairGeneration;  // of the current table, 1 to LZW_PAIR_GENERATIONS - 1
    uint32_t FirstChildren[LZW_TABLE_LIMIT];
    // Open addressing: a slot holds the string's key (its byte and prefix
    // code, 20 bits) above its code (12 bits); LZW_EMPTY_SLOT when unused.
    uint32_t Slots[LZW_HASH_SIZE];
    uint16_t Used[LZW_TABLE_LIMIT];
    uint32_t UsedCount;
    // Per code: the code of its string without the last byte.
    uint16_t Prefixes[LZW_TABLE_LIMIT];
    // Per code: four bytes (bits 0 to 31, in memory order) that extend its
    // string to the string of code bits 32 to 43, learnt while the table
    // generation was bits 44 to 63: entries of earlier tables fail the check.
    uint64_t Jumps[LZW_TABLE_LIMIT];
    uint32_t JumpGeneration;  // of the current table, 1 to LZW_JUMP_GENERATIONS - 1
    bool ShortStrings;        // the table is built by the loop for short strings
    // The loop for long strings: strings of one byte value repeated (b^k,
    // k >= 2) are kept here and not in Slots. RunEntries[b] is the number of
    // them the table holds for b, the largest k less one; the code of b^k is
    // RunCodes[RunPieces[b][k / LZW_RUN_PIECE]][k % LZW_RUN_PIECE], pieces
    // handed out in order from RunPiecesUsed. RunLength is k when Prefix is
    // b^k with b = RunByte, 0 otherwise.
    uint16_t RunEntries[256];
    uint16_t RunPieces[256][LZW_TABLE_LIMIT / LZW_RUN_PIECE + 1];
    uint16_t RunCodes[LZW_RUN_PIECES][LZW_RUN_PIECE];
    uint32_t RunPiecesUsed;
    uint32_t RunLength;
    uint32_t RunByte;
    bool RunStrings;  // the table keeps runs apart (the loop for long strings)
    // The loop for long strings, in tables with ChildStrings: per code, its
    // first longer string as its last byte above its code (12 bits),
    // LZW_EMPTY_SLOT when there is none; only further strings go into Slots.
    // Set for every code the table makes, and for the single bytes when a
    // table starts.
    uint32_t LongChildren[LZW_TABLE_LIMIT];
    bool ChildStrings;  // the table keeps first extensions in LongChildren
};

// The encoder writes through the working record's buffer: ReadBuffer (address),
// ReadFill (capacity) and ReadCount (bytes pending), flushing to
// ThreadState.FileHandle and counting the bytes in ThreadState.ByteCount.
int32_t lzwStartStrip(TiffDirectory* record, LzwEncoderState** state);
int32_t LZWEncode(TiffDirectory* record, const uint8_t* bytes, uint32_t length,
                  LzwEncoderState* state);
int32_t lzwPutCode(TiffDirectory* record, int32_t code, LzwEncoderState* state);
void lzwResetTable(LzwEncoderState* state);
int32_t lzwFinishStrip(TiffDirectory* record, LzwEncoderState* state);

// ---- Directory writer -------------------------------------------------------

constexpr uint32_t LAYOUT_NEW_FILE = 0x1u;
constexpr uint32_t LAYOUT_CMYK = 0x2u;
constexpr uint32_t LAYOUT_YCBCR = 0x4u;
constexpr uint32_t LAYOUT_EXIF = 0x8u;
constexpr uint32_t LAYOUT_GRAY = 0x20u;
constexpr uint32_t LAYOUT_PREDICTOR = 0x40u;  // rows differenced: Predictor 2

// Text tags of the comment slots 0 to 9.
constexpr int32_t TEXT_SLOTS = 10;

// Writes the directory of a new page and all its values at the file's position
// (the header first for a new file). colourMap holds 256 red, green, blue
// triplets or is null. On success the file is at the start of the first strip.
int32_t writeDirectory(int32_t file, int32_t width, int32_t height, int32_t bitsPerPixel,
                       const uint8_t* colourMap, int32_t stripCount, const uint32_t* byteCounts,
                       int32_t rowsPerStrip, int32_t compression, int32_t viewTransform,
                       int32_t xResolution, int32_t yResolution, uint32_t layoutFlags,
                       FileHeader* header, const CommentTable* comments, const FileOptions* options,
                       const UserTag* userTags, uint32_t nextLink);

// Writes the 8-byte header of a new little-endian file at the writer's
// position, its link to the first directory being `firstLink`; the directory
// itself is to follow at offset 8, which `header` records.
int32_t writeNewFileHeader(FileWriter* writer, FileHeader* header, uint32_t firstLink);
// Writes the header (new files), the entry count, leaves room for the
// entries and writes the next link, at the writer's position.
int32_t writeHeaderAndSkeleton(FileWriter* writer, int32_t entryCount, uint32_t layoutFlags,
                               FileHeader* header, uint32_t nextLink);
// False for the tags the writer sets itself and for values it cannot write.
bool isUserTagWritable(const UserTag* tag);
// The entry of a caller's tag; values that do not fit in it are written at
// the writer's position.
int32_t writeUserTag(FileWriter* writer, DirectoryEntry* entry, const UserTag* tag);
// Entries built in host order into big-endian file order.
void swapEntries(DirectoryEntry* entries, int32_t count);

// ---- Page placement ---------------------------------------------------------

// Where a new page goes. linkPosition is the file offset of the 4-byte link
// that must lead to the new directory once the page is complete (0 for a new
// file, whose header already points at offset 8).
struct SavePlacement {
    int32_t File;
    uint32_t FileLength;  // length of the existing file before the save, 0 for a new one
    FileHeader Header;
    uint32_t DirectoryPosition;  // 0 for a new file (directory at 8)
    int32_t NewFile;
    uint32_t NextLink;  // the new directory's own next link
    uint32_t LinkPosition;
    uint32_t OldLink;   // value the link held before the save
    ChainTicket Chain;  // what the chain cache knows of the file for this save
};

// Opens or creates the file and finds where the new page is linked; the chain
// itself is not changed until linkNewPage. An existing non-empty file that is
// not a TIFF file gives ERROR_FILE_FORMAT and stays untouched.
int32_t openForSave(const char* fileName, SavePlacement* placement, FileOptions* options,
                    uint32_t saveFlags);
// Makes the chain lead to the finished page: rewrites the one link of an
// existing file. A new file needs nothing.
int32_t linkNewPage(const SavePlacement* placement);
// Puts the final strip positions and byte counts into the directory at
// directoryPosition (0: the first directory). 1, or a negative result code.
int32_t patchStripTables(int32_t file, const uint32_t* byteCounts, int32_t stripCount,
                         uint32_t directoryPosition);
