// Building blocks of a directory being written: the list of entries, the
// values written out of line beside it (padded to even offsets), rationals,
// typed value arrays and the two strip arrays. The directory writer, the
// EXIF and GPS writers and the strip table patch share them.
#pragma once

#include <cstdint>

#include "filter/structure/file_io.h"

// Entries of one directory, in host order until they are written.
struct EntryList {
    DirectoryEntry* Entries;
    int32_t Count;
    int32_t Capacity;
};

// Appends an entry; null when the list is full.
DirectoryEntry* addEntry(EntryList* list, uint16_t tag, uint16_t type, uint32_t count,
                         uint32_t value);

// Sorts the entries by tag, keeping the order of equal tags.
void sortEntries(EntryList* list);

// Turns a run of values of one field type between little- and big-endian
// order in place (each half of a rational on its own; bytes stay).
void swapTypedValues(uint8_t* bytes, uint32_t size, uint32_t type);

// Bytes per value of a TIFF field type, 0 for an unknown type.
uint32_t fieldTypeSize(uint32_t type);

// Writes the bytes, then a zero byte when their length is odd, so that the
// next value starts on a word boundary (TIFF 6.0). SUCCESS or ERROR_FILE_WRITE.
int32_t writePadded(FileWriter* writer, const void* bytes, uint32_t size);

// Writes `rationals` numerator and denominator pairs (at most 6), padded.
int32_t writeRationals(FileWriter* writer, const uint32_t* values, int32_t rationals);

// Writes `count` values of field type `type` given in little-endian order,
// in the file's order and padded; the caller's values are converted through a
// copy and never change.
int32_t writeTypedValues(FileWriter* writer, const void* values, uint32_t count, uint32_t type);

// Writes the StripOffsets array, then the StripByteCounts array, at the
// writer's position; the strips follow both arrays, each right after the one
// before.
int32_t writeStripArrays(FileWriter* writer, const uint32_t* byteCounts, int32_t stripCount);

// Writes the offsets of `stripCount` strips that follow one another from
// `firstStrip` on, at the writer's position.
int32_t writeStripOffsets(FileWriter* writer, uint32_t firstStrip, const uint32_t* byteCounts,
                          int32_t stripCount);
