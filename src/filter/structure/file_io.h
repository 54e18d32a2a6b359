// The filter's one way to the bytes of a file: numbers in a file's byte
// order, the conversion of a directory entry between file and host order, a
// reader bounded by the file's size that reads at explicit offsets, and a
// writer that puts numbers, arrays of numbers and links in the file's order.
//
// Which code a failure gets, for every caller:
//   - a seek the kernel cannot make (it fails, lands elsewhere, or the offset
//     lies past 2 GiB - 1, which the kernel's 32-bit seek cannot reach):
//     ERROR_FILE_SEEK;
//   - a read that fails, comes up short, or would run past the file's size
//     (the file does not hold the bytes its structure points at):
//     ERROR_FILE_READ; a range past the size is refused without a kernel call;
//   - a write that fails or comes up short: ERROR_FILE_WRITE.
// ERROR_FILE_FORMAT is for bytes that were read and do not make sense. A caller
// whose answer is one code for every failure (the header check answers
// ERROR_FILE_FORMAT, the directory parser answers 0) maps the code where it
// calls, once; everywhere else the code goes up unchanged.
#pragma once

#include <cstdint>

#include "filter/structure/tiff_names.h"
#include "tiffilter/codes.h"

// One 12-byte directory entry. In host order once converted from the file
// (numbers little-endian, as the host is), in file order before writing.
struct DirectoryEntry {
    uint16_t Tag;
    uint16_t FieldType;
    uint32_t Count;
    uint32_t Value;  // the value itself when it fits in 4 bytes, else its offset
};
static_assert(sizeof(DirectoryEntry) == 12);

// ---- Numbers in a file's byte order ('I' little-endian, 'M' big-endian) ------

uint16_t readU16(const uint8_t* bytes, char byteOrder);
uint32_t readU32(const uint8_t* bytes, char byteOrder);
void putU16(uint8_t* out, uint32_t value, char byteOrder);
void putU32(uint8_t* out, uint32_t value, char byteOrder);

// Exchanges the two bytes of every 16-bit sample of `count` bytes (a last odd
// byte stays): 16-bit samples between big-endian files and the host's rows.
void swapSampleBytes16(uint8_t* bytes, uint32_t count);

// Which way convertEntryOrder works.
enum EntryDirection { ENTRY_FROM_FILE, ENTRY_TO_FILE };

// Converts one entry between a file's byte order and the host's, in place.
// The field type and count decide how the value field is turned: up to two
// SHORT or SSHORT values each in their half, up to four bytes of a byte type
// not at all, anything else as one 32-bit number. Nothing changes for 'I'.
void convertEntryOrder(DirectoryEntry* entry, char byteOrder, EntryDirection direction);

// ---- Reading ---------------------------------------------------------------------

// A file open for reading, with its size and byte order. Every read names its
// offset; none goes past Size.
struct FileReader {
    int32_t File;
    uint32_t Size;
    char ByteOrder;
};

// The size of the file (the kernel's seek to its end). SUCCESS or
// ERROR_FILE_SEEK. The file's position is left at its end.
int32_t measureFile(int32_t file, uint32_t* size);

// True when `count` values of `valueSize` bytes starting at `offset` lie
// inside a file of `fileSize` bytes (computed in 64 bits).
bool valuesFitFile(uint32_t offset, uint64_t count, uint32_t valueSize, uint32_t fileSize);

// Reads exactly `count` bytes at `offset` (a count of 0 reads nothing and
// succeeds). Afterwards the file is at offset + count. SUCCESS,
// ERROR_FILE_SEEK or ERROR_FILE_READ by the rule above.
int32_t readAt(const FileReader* reader, uint32_t offset, void* buffer, uint32_t count);
int32_t readU16At(const FileReader* reader, uint32_t offset, uint32_t* value);
int32_t readU32At(const FileReader* reader, uint32_t offset, uint32_t* value);

// Reads up to `count` bytes at `offset`, as many as the file holds there, into
// *got (0 at or past the end): for windows over strip data, whose end the
// file may cut. SUCCESS, or ERROR_FILE_SEEK or ERROR_FILE_READ when the
// kernel fails.
int32_t readSomeAt(const FileReader* reader, uint32_t offset, void* buffer, uint32_t count,
                   uint32_t* got);
// readSomeAt for a caller that is the one user of the file while it reads:
// *position is where the caller's last read left the file (-1 unknown); the
// seek is skipped when the read starts there, and *position is updated.
int32_t readSomeFrom(const FileReader* reader, int64_t* position, uint32_t offset, void* buffer,
                     uint32_t count, uint32_t* got);

// Moves the file to `offset`, which may be the size itself (the end). SUCCESS
// or ERROR_FILE_SEEK.
int32_t seekFileTo(int32_t file, uint32_t offset);
// The file's position, for the callers that are handed a file already placed.
// SUCCESS or ERROR_FILE_SEEK.
int32_t filePosition(int32_t file, uint32_t* position);

// ---- Writing -----------------------------------------------------------------------

// A file open for writing and the offset of its position. Writes go to the
// position and move it on.
struct FileWriter {
    int32_t File;
    char ByteOrder;
    uint32_t Position;
};

// Writes exactly `count` bytes. SUCCESS or ERROR_FILE_WRITE.
int32_t writeAll(int32_t file, const void* bytes, uint32_t count);

// Moves the writer (and the file) to `offset`. SUCCESS or ERROR_FILE_SEEK.
int32_t seekWriter(FileWriter* writer, uint32_t offset);
int32_t writeBytes(FileWriter* writer, const void* bytes, uint32_t count);
int32_t writeU16(FileWriter* writer, uint32_t value);
int32_t writeU32(FileWriter* writer, uint32_t value);
// `count` 32-bit values in the file's order, written in chunks.
int32_t writeU32Array(FileWriter* writer, const uint32_t* values, uint32_t count);
// A 4-byte link (or any 32-bit value) at `offset`; the writer is then just
// past it.
int32_t writeU32At(FileWriter* writer, uint32_t offset, uint32_t value);

// Collects 32-bit values in the file's order and writes them in chunks, for
// arrays whose values are computed as they are written.
struct ValueChunk {
    uint8_t Bytes[512];
    uint32_t Fill;
};
// Adds one value, writing the chunk when it is full. SUCCESS or ERROR_FILE_WRITE.
int32_t chunkPutU32(FileWriter* writer, ValueChunk* chunk, uint32_t value);
// Writes what the chunk holds. SUCCESS or ERROR_FILE_WRITE.
int32_t chunkFlush(FileWriter* writer, ValueChunk* chunk);
