// Numbers in a file's byte order, directory entry conversion, and the checked
// reads, seeks and writes every part of the filter goes through.
#include "filter/structure/file_io.h"

#include <bit>

#include "tiffilter/kernel_services.h"

// Entries converted from a file are compared field by field as host numbers,
// and converted entries are written as they lie in memory: both need the host
// to be little-endian, as TIFF's 'I' order is.
static_assert(std::endian::native == std::endian::little);

namespace {

// The shift is done in int, so the cast is what drops the bits above 16: 0x1234 gives 0x123400 |
// 0x12, cut to 0x3412.
uint16_t swap16(uint16_t value) {
    return static_cast<uint16_t>(value << 8 | value >> 8);
}

uint32_t swap32(uint32_t value) {
    return value << 24 | (value & 0xFF00u) << 8 | (value >> 8 & 0xFF00u) | value >> 24;
}

constexpr uint32_t SEEK_LIMIT = INT32_MAX;  // the kernel's seek takes a signed offset

}  // namespace

uint16_t readU16(const uint8_t* bytes, char byteOrder) {
    // The number is put together byte by byte, so `bytes` needs no alignment. Any order other than
    // 'M' is taken as little-endian.
    if (byteOrder == TIFF_BIG_ENDIAN) return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t readU32(const uint8_t* bytes, char byteOrder) {
    if (byteOrder == TIFF_BIG_ENDIAN) {
        // Each byte is widened first: as a plain int, a top byte of 0x80 or more shifted by 24
        // would not fit in the signed type.
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               uint32_t(bytes[3]);
    }
    return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 |
           uint32_t(bytes[0]);
}

// Only the low 16 bits are stored and the rest is dropped silently: 0x12345 goes out as 0x2345.
void putU16(uint8_t* out, uint32_t value, char byteOrder) {
    if (byteOrder == TIFF_BIG_ENDIAN) {
        out[0] = uint8_t(value >> 8);
        out[1] = uint8_t(value);
    } else {
        out[0] = uint8_t(value);
        out[1] = uint8_t(value >> 8);
    }
}

void putU32(uint8_t* out, uint32_t value, char byteOrder) {
    if (byteOrder == TIFF_BIG_ENDIAN) {
        out[0] = uint8_t(value >> 24);
        out[1] = uint8_t(value >> 16);
        out[2] = uint8_t(value >> 8);
        out[3] = uint8_t(value);
    } else {
        out[0] = uint8_t(value);
        out[1] = uint8_t(value >> 8);
        out[2] = uint8_t(value >> 16);
        out[3] = uint8_t(value >> 24);
    }
}

void swapSampleBytes16(uint8_t* bytes, uint32_t count) {
    // Testing i + 1 keeps the pair inside the buffer: with count 5 the pairs 0-1 and 2-3 are
    // exchanged and byte 4 stays.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        const uint8_t first = bytes[i];
        bytes[i] = bytes[i + 1];
        bytes[i + 1] = first;
    }
}

void convertEntryOrder(DirectoryEntry* entry, char byteOrder, EntryDirection direction) {
    if (byteOrder != TIFF_BIG_ENDIAN) return;
    // Type and count decide the value's layout: read them in host order.
    const uint16_t type =
        direction == ENTRY_FROM_FILE ? swap16(entry->FieldType) : entry->FieldType;
    // Both must be taken before the swaps below. On the way to the file the entry is still in host
    // order here; afterwards a count of 1 would read as 0x01000000 and choose the wrong branch.
    const uint32_t count = direction == ENTRY_FROM_FILE ? swap32(entry->Count) : entry->Count;
    entry->Tag = swap16(entry->Tag);
    entry->FieldType = swap16(entry->FieldType);
    entry->Count = swap32(entry->Count);
    const bool shorts = type == FIELD_SHORT || type == FIELD_SSHORT;
    const bool bytes =
        type == FIELD_BYTE || type == FIELD_ASCII || type == FIELD_SBYTE || type == FIELD_UNDEFINED;
    // One SHORT of 5 in an 'M' file is the bytes 00 05 00 00, loaded as 0x00000500. Swapping the
    // low half gives 5, while a 32-bit swap would give 0x00050000.
    if (shorts && count <= 2) {
        // Each 16-bit value in its own half: the first in the low half.
        const uint32_t raw = entry->Value;
        entry->Value = uint32_t(swap16(static_cast<uint16_t>(raw))) |
                       uint32_t(swap16(static_cast<uint16_t>(raw >> 16))) << 16;
    } else if (!(bytes && count <= 4)) {
        // Also reached by three or more SHORTs and by five or more bytes, whose field holds an
        // offset instead of the values.
        entry->Value = swap32(entry->Value);
    }
    // Bytes that fit stay in file order.
}

int32_t measureFile(int32_t file, uint32_t* size) {
    const int32_t end = kernelSeekFile(file, 0, KERNEL_SEEK_END);
    if (end < 0) return ERROR_FILE_SEEK;
    *size = static_cast<uint32_t>(end);
    return SUCCESS;
}

bool valuesFitFile(uint32_t offset, uint64_t count, uint32_t valueSize, uint32_t fileSize) {
    const uint64_t bytes = count * valueSize;  // count < 2^32, size <= 8: no overflow
    // The sum needs 64 bits: offset 0xFFFFFFF0 plus 0x20 bytes would wrap to 0x10 and seem to fit.
    // A range that ends exactly at fileSize fits.
    return uint64_t(offset) + bytes <= fileSize;
}

int32_t seekFileTo(int32_t file, uint32_t offset) {
    // Past this limit the cast below would turn the offset negative.
    if (offset > SEEK_LIMIT) return ERROR_FILE_SEEK;
    const int32_t at = kernelSeekFile(file, static_cast<int32_t>(offset), KERNEL_SEEK_SET);
    return at == static_cast<int32_t>(offset) ? SUCCESS : ERROR_FILE_SEEK;
}

namespace {

// readAt; with a known position the seek is skipped where the file already is.
int32_t readFrom(const FileReader* reader, int64_t* position, uint32_t offset, void* buffer,
                 uint32_t count) {
    // Comes before the range checks, so an empty read succeeds at any offset and leaves both the
    // file and *position as they were.
    if (count == 0) return SUCCESS;
    if (offset > SEEK_LIMIT) return ERROR_FILE_SEEK;
    if (!valuesFitFile(offset, count, 1, reader->Size)) return ERROR_FILE_READ;
    // The comparison is made in 64 bits, so -1 matches no offset and forces a seek. Without a
    // position the seek is made for every read.
    if (!position || *position != offset) {
        // Set to unknown before the seek, so that a failed seek cannot leave a stale position that
        // a later read would trust.
        if (position) *position = -1;
        const int32_t placed = seekFileTo(reader->File, offset);
        if (placed != SUCCESS) return placed;
    }
    const int32_t got = kernelReadFile(reader->File, buffer, count);
    // The sign is tested first, because a negative result cast to unsigned becomes a huge count.
    const bool whole = got >= 0 && static_cast<uint32_t>(got) == count;
    // 512 bytes read at 1024 leave 1536. After a failed or short read the position is unknown, and
    // the next read seeks again.
    if (position) *position = whole ? int64_t{offset} + count : -1;
    return whole ? SUCCESS : ERROR_FILE_READ;
}

}  // namespace

int32_t readAt(const FileReader* reader, uint32_t offset, void* buffer, uint32_t count) {
    return readFrom(reader, nullptr, offset, buffer, count);
}

int32_t readSomeFrom(const FileReader* reader, int64_t* position, uint32_t offset, void* buffer,
                     uint32_t count, uint32_t* got) {
    *got = 0;
    // This test also keeps the subtraction below from wrapping when offset is past Size.
    if (offset >= reader->Size || count == 0) return SUCCESS;
    const uint32_t held = reader->Size - offset;
    // With Size 1000, offset 900 and count 512, held is 100 and 100 bytes are read. The request is
    // cut here because readFrom refuses a range past the end.
    const uint32_t wanted = count < held ? count : held;
    const int32_t result = readFrom(reader, position, offset, buffer, wanted);
    // After a failure *got stays 0, even if the kernel put some bytes into the buffer.
    if (result == SUCCESS) *got = wanted;
    return result;
}

int32_t readSomeAt(const FileReader* reader, uint32_t offset, void* buffer, uint32_t count,
                   uint32_t* got) {
    return readSomeFrom(reader, nullptr, offset, buffer, count, got);
}

int32_t filePosition(int32_t file, uint32_t* position) {
    const int32_t at = kernelSeekFile(file, 0, KERNEL_SEEK_CUR);
    if (at < 0) return ERROR_FILE_SEEK;
    *position = static_cast<uint32_t>(at);
    return SUCCESS;
}

int32_t readU16At(const FileReader* reader, uint32_t offset, uint32_t* value) {
    uint8_t bytes[2];
    const int32_t result = readAt(reader, offset, bytes, sizeof bytes);
    // *value is set only on success, so a caller must check the result before using it.
    if (result == SUCCESS) *value = readU16(bytes, reader->ByteOrder);
    return result;
}

int32_t readU32At(const FileReader* reader, uint32_t offset, uint32_t* value) {
    uint8_t bytes[4];
    const int32_t result = readAt(reader, offset, bytes, sizeof bytes);
    if (result == SUCCESS) *value = readU32(bytes, reader->ByteOrder);
    return result;
}

int32_t writeAll(int32_t file, const void* bytes, uint32_t count) {
    if (count == 0) return SUCCESS;
    const int32_t written = kernelWriteFile(file, bytes, count);
    return written >= 0 && uint32_t(written) == count ? SUCCESS : ERROR_FILE_WRITE;
}

int32_t seekWriter(FileWriter* writer, uint32_t offset) {
    const int32_t result = seekFileTo(writer->File, offset);
    // Position follows only a seek that landed on the offset.
    if (result == SUCCESS) writer->Position = offset;
    return result;
}

int32_t writeBytes(FileWriter* writer, const void* bytes, uint32_t count) {
    const int32_t result = writeAll(writer->File, bytes, count);
    // A failed or short write does not advance Position, so after an error it need not match the
    // file until seekWriter succeeds.
    if (result == SUCCESS) writer->Position += count;
    return result;
}

int32_t writeU16(FileWriter* writer, uint32_t value) {
    uint8_t bytes[2];
    putU16(bytes, value, writer->ByteOrder);
    return writeBytes(writer, bytes, sizeof bytes);
}

int32_t writeU32(FileWriter* writer, uint32_t value) {
    uint8_t bytes[4];
    putU32(bytes, value, writer->ByteOrder);
    return writeBytes(writer, bytes, sizeof bytes);
}

int32_t writeU32Array(FileWriter* writer, const uint32_t* values, uint32_t count) {
    ValueChunk chunk;
    // Bytes can stay uninitialized, since only the first Fill bytes are ever written.
    chunk.Fill = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t result = chunkPutU32(writer, &chunk, values[i]);
        if (result != SUCCESS) return result;
    }
    // Writes the remainder: of 200 values, 128 went out as a full 512-byte chunk and 72 are left,
    // 288 bytes. With nothing left, writeAll returns without a kernel call.
    return chunkFlush(writer, &chunk);
}

int32_t writeU32At(FileWriter* writer, uint32_t offset, uint32_t value) {
    const int32_t result = seekWriter(writer, offset);
    if (result != SUCCESS) return result;
    return writeU32(writer, value);
}

int32_t chunkPutU32(FileWriter* writer, ValueChunk* chunk, uint32_t value) {
    // There is room for four bytes as long as Fill starts at 0 and grows only here: it stays a
    // multiple of 4 and is flushed on reaching 512.
    putU32(chunk->Bytes + chunk->Fill, value, writer->ByteOrder);
    chunk->Fill += 4;
    if (chunk->Fill < sizeof chunk->Bytes) return SUCCESS;
    return chunkFlush(writer, chunk);
}

int32_t chunkFlush(FileWriter* writer, ValueChunk* chunk) {
    const uint32_t fill = chunk->Fill;
    // Cleared before the write, so the chunk is empty even when the write fails; those values are
    // not kept for another try.
    chunk->Fill = 0;
    return writeBytes(writer, chunk->Bytes, fill);
}
