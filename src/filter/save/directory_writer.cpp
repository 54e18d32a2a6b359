// The image file directory of a new page: header (new files), entry count,
// entries and every value that does not fit in an entry, laid out in front of
// the strip data. Entries are built in memory in little-endian layout and
// written in one piece once all values are in the file.
#include <bit>
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

static_assert(std::endian::native == std::endian::little,
              "directory entries are built in little-endian memory layout");

namespace {

// Comment slot and tag of each text field, in ascending tag order.
struct TextTag {
    int32_t Slot;
    uint16_t Tag;
};

// Tags at or below 273 (StripOffsets), between 273 and 296, and above it.
constexpr TextTag TEXT_BEFORE_STRIPS[] = {{7, 269}, {3, 270}, {5, 271}, {6, 272}};
constexpr TextTag TEXT_PAGE_NAME = {8, 285};
constexpr TextTag TEXT_AFTER_UNIT[] = {{9, 305}, {2, 306}, {0, 315}, {4, 316}};
constexpr TextTag TEXT_COPYRIGHT = {1, 33432};

// Writes values sequentially from a known position.
struct ValueWriter {
    int32_t File;
    char ByteOrder;
    uint32_t Position;
};

// Writes the bytes followed by a zero byte when their length is odd.
int32_t writePadded(ValueWriter* writer, const void* bytes, uint32_t size) {
    int32_t result = writeAll(writer->File, bytes, size);
    if (result != SUCCESS) return result;
    writer->Position += size;
    if (size % 2) {
        const uint8_t zero = 0;
        result = writeAll(writer->File, &zero, 1);
        if (result != SUCCESS) return result;
        writer->Position += 1;
    }
    return SUCCESS;
}

// Writes rationals (numerator, denominator pairs) in the file's byte order.
int32_t writeRationals(ValueWriter* writer, const uint32_t* values, int32_t rationals) {
    uint8_t bytes[6 * 8];
    for (int32_t i = 0; i < 2 * rationals; ++i) putU32(bytes + 4 * i, values[i], writer->ByteOrder);
    return writePadded(writer, bytes, uint32_t(8 * rationals));
}

bool textPresent(const CommentTable* comments, int32_t slot) {
    return comments && comments->Values[slot] != nullptr;
}

bool isFaxCompression(int32_t compression) {
    return compression == 3 || compression == 4;
}

int32_t photometricFor(int32_t bitsPerPixel, const uint8_t* colourMap, uint32_t layoutFlags) {
    if (bitsPerPixel == 1) return colourMap && colourMap[0] != 0 ? 0 : 1;
    if (bitsPerPixel <= 8) return colourMap ? 3 : 1;
    if (layoutFlags & LAYOUT_CMYK) return 5;
    if (layoutFlags & LAYOUT_YCBCR) return 6;
    if (layoutFlags & LAYOUT_GRAY) return 1;
    return 2;
}

int32_t samplesFor(int32_t bitsPerPixel, uint32_t layoutFlags) {
    int32_t cmyk = (layoutFlags & LAYOUT_CMYK) ? 1 : 0;
    if (bitsPerPixel == 24) return 3 + cmyk;
    if (bitsPerPixel == 32) return 4 + cmyk;
    return 1;
}

bool hasColourMap(int32_t bitsPerPixel, const uint8_t* colourMap) {
    return colourMap && bitsPerPixel >= 2 && bitsPerPixel <= 8;
}

// Tags the writer sets itself or reserves for its own use.
bool isReservedTag(uint32_t tag) {
    if (tag >= 254 && tag <= 259) return true;
    if (tag >= 269 && tag <= 274) return true;
    if (tag >= 277 && tag <= 279) return true;
    if (tag >= 282 && tag <= 285) return true;
    if (tag >= 315 && tag <= 317) return true;
    if (tag >= 320 && tag <= 325) return true;
    if (tag >= 529 && tag <= 532) return true;
    switch (tag) {
        case 262:
        case 266:
        case 292:
        case 293:
        case 296:
        case 305:
        case 306:
        case 338:
        case 33432:
        case 34665:
        case 34853:
            return true;
        default:
            return false;
    }
}

// Converts a run of values of one field type from little-endian to big-endian.
void toBigEndian(uint8_t* bytes, uint32_t size, uint32_t type) {
    uint32_t unit = 1;
    switch (type) {
        case FIELD_SHORT:
        case FIELD_SSHORT:
            unit = 2;
            break;
        case FIELD_LONG:
        case FIELD_SLONG:
        case FIELD_FLOAT:
        case FIELD_RATIONAL:
        case FIELD_SRATIONAL:
            unit = 4;  // each half of a rational on its own
            break;
        case FIELD_DOUBLE:
            unit = 8;
            break;
        default:
            return;
    }
    for (uint32_t at = 0; at + unit <= size; at += unit) {
        for (uint32_t i = 0; i < unit / 2; ++i) {
            uint8_t t = bytes[at + i];
            bytes[at + i] = bytes[at + unit - 1 - i];
            bytes[at + unit - 1 - i] = t;
        }
    }
}

struct EntryList {
    DirectoryEntry* Entries;
    int32_t Count;
    int32_t Capacity;
};

DirectoryEntry* addEntry(EntryList* list, uint16_t tag, uint16_t type, uint32_t count,
                         uint32_t value) {
    if (list->Count >= list->Capacity) return nullptr;
    DirectoryEntry* entry = &list->Entries[list->Count++];
    entry->Tag = tag;
    entry->FieldType = type;
    entry->Count = count;
    entry->Value = value;
    return entry;
}

// A text entry: inline when it fits in four bytes, else written at the
// writer's position.
int32_t addText(EntryList* list, ValueWriter* writer, const CommentTable* comments, TextTag text) {
    if (!textPresent(comments, text.Slot)) return SUCCESS;
    uint32_t length = comments->Lengths[text.Slot];
    DirectoryEntry* entry = addEntry(list, text.Tag, FIELD_ASCII, length, 0);
    if (!entry) return ERROR_INVALID_PARAMETER;
    if (length <= 4) {
        std::memcpy(&entry->Value, comments->Values[text.Slot], length);
        return SUCCESS;
    }
    entry->Value = writer->Position;
    return writePadded(writer, comments->Values[text.Slot], length);
}

// Writes the StripOffsets array, then the StripByteCounts array, at the
// writer's position. The strips begin right after both arrays.
int32_t writeStripArrays(ValueWriter* writer, const uint32_t* byteCounts, int32_t stripCount) {
    uint8_t chunk[512];
    const uint32_t perChunk = sizeof(chunk) / 4;
    uint32_t offset = writer->Position + 8 * uint32_t(stripCount);
    for (int32_t pass = 0; pass < 2; ++pass) {
        uint32_t filled = 0;
        for (int32_t i = 0; i < stripCount; ++i) {
            uint32_t value = byteCounts[i];
            if (pass == 0) {
                value = offset;
                offset += byteCounts[i];
            }
            putU32(chunk + 4 * filled, value, writer->ByteOrder);
            if (++filled == perChunk || i + 1 == stripCount) {
                int32_t result = writeAll(writer->File, chunk, 4 * filled);
                if (result != SUCCESS) return result;
                writer->Position += 4 * filled;
                filled = 0;
            }
        }
    }
    return SUCCESS;
}

}  // namespace

int32_t writeAll(int32_t file, const void* bytes, uint32_t count) {
    if (count == 0) return SUCCESS;
    int32_t written = kernelWriteFile(file, bytes, count);
    return written >= 0 && uint32_t(written) == count ? SUCCESS : ERROR_FILE_WRITE;
}

uint32_t fieldTypeSize(uint32_t type) {
    switch (type) {
        case FIELD_BYTE:
        case FIELD_ASCII:
        case FIELD_SBYTE:
        case FIELD_UNDEFINED:
            return 1;
        case FIELD_SHORT:
        case FIELD_SSHORT:
            return 2;
        case FIELD_LONG:
        case FIELD_SLONG:
        case FIELD_FLOAT:
            return 4;
        case FIELD_RATIONAL:
        case FIELD_SRATIONAL:
        case FIELD_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

bool isUserTagWritable(const UserTag* tag) {
    if (isReservedTag(tag->Tag)) return false;
    uint32_t size = fieldTypeSize(tag->Type);
    if (size == 0 || tag->Count == 0 || tag->Data == nullptr) return false;
    // Values must fit in the 32-bit offsets of classic TIFF.
    return uint64_t(tag->Count) * size <= 0x7FFFFFFFu;
}

int32_t writeUserTag(int32_t file, DirectoryEntry* entry, const UserTag* tag, bool bigEndian,
                     uint32_t* position) {
    uint32_t size = tag->Count * fieldTypeSize(tag->Type);
    entry->Tag = tag->Tag;
    entry->FieldType = tag->Type;
    entry->Count = tag->Count;
    entry->Value = 0;
    if (size <= 4) {
        // Inline values stay little-endian here; swapEntries orders them.
        std::memcpy(&entry->Value, tag->Data, size);
        return SUCCESS;
    }
    entry->Value = *position;
    // The caller's values are converted through a copy, so they never change.
    const uint8_t* data = static_cast<const uint8_t*>(tag->Data);
    uint8_t chunk[512];
    for (uint32_t at = 0; at < size;) {
        uint32_t part = size - at < sizeof(chunk) ? size - at : uint32_t(sizeof(chunk));
        std::memcpy(chunk, data + at, part);
        if (bigEndian) toBigEndian(chunk, part, tag->Type);
        int32_t result = writeAll(file, chunk, part);
        if (result != SUCCESS) return result;
        at += part;
    }
    *position += size;
    if (size % 2) {
        const uint8_t zero = 0;
        int32_t result = writeAll(file, &zero, 1);
        if (result != SUCCESS) return result;
        *position += 1;
    }
    return SUCCESS;
}

void swapEntries(DirectoryEntry* entries, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        DirectoryEntry* entry = &entries[i];
        uint16_t type = entry->FieldType;
        uint32_t values = entry->Count;
        entry->Tag = __builtin_bswap16(entry->Tag);
        entry->FieldType = __builtin_bswap16(entry->FieldType);
        entry->Count = __builtin_bswap32(entry->Count);
        bool shorts = type == FIELD_SHORT || type == FIELD_SSHORT;
        bool bytes = type == FIELD_BYTE || type == FIELD_ASCII || type == FIELD_SBYTE ||
                     type == FIELD_UNDEFINED;
        if (shorts && values <= 2) {
            uint32_t v = entry->Value;
            entry->Value = uint32_t(__builtin_bswap16(uint16_t(v))) |
                           uint32_t(__builtin_bswap16(uint16_t(v >> 16))) << 16;
        } else if (!(bytes && values <= 4)) {
            entry->Value = __builtin_bswap32(entry->Value);
        }
    }
}

int32_t writeHeaderAndSkeleton(int32_t file, int32_t entryCount, uint32_t layoutFlags,
                               FileHeader* header, uint32_t nextLink) {
    if (layoutFlags & LAYOUT_NEW_FILE) {
        header->ByteOrder = 'I';
        header->Version = 42;
        header->DirectoryOffset = 8;
        const uint8_t bytes[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        int32_t result = writeAll(file, bytes, sizeof(bytes));
        if (result != SUCCESS) return result;
    }
    header->EntryCount = int16_t(entryCount);
    uint8_t count[2];
    putU16(count, uint32_t(entryCount), header->ByteOrder);
    int32_t result = writeAll(file, count, 2);
    if (result != SUCCESS) return result;
    if (kernelSeekFile(file, 12 * entryCount, KERNEL_SEEK_CUR) < 0) return ERROR_FILE_SEEK;
    uint8_t link[4];
    putU32(link, nextLink, header->ByteOrder);
    return writeAll(file, link, 4);
}

int32_t writeDirectory(int32_t file, int32_t width, int32_t height, int32_t bitsPerPixel,
                       const uint8_t* colourMap, int32_t stripCount, const uint32_t* byteCounts,
                       int32_t rowsPerStrip, int32_t compression, int32_t viewTransform,
                       int32_t xResolution, int32_t yResolution, uint32_t layoutFlags,
                       FileHeader* header, const CommentTable* comments, const FileOptions* options,
                       const UserTag* userTags, uint32_t nextLink) {
    // EXIF and GPS sub-directories are written by the metadata writers, which
    // are not part of this library yet.
    if (layoutFlags & LAYOUT_EXIF) return ERROR_FEATURE_NOT_SUPPORTED;
    if (stripCount < 1 || !byteCounts) return ERROR_INVALID_PARAMETER;

    const uint32_t optionFlags = options ? options->Flags : 0;
    const bool fax = isFaxCompression(compression);
    const bool withMap = hasColourMap(bitsPerPixel, colourMap);
    const bool ycbcr = (layoutFlags & LAYOUT_YCBCR) != 0;

    // 1. Count the entries.
    int64_t count = 5 + 8 + 1;  // 256-262, 273-284, 296
    if (!(optionFlags & FOPT_EXIF)) count += 1;
    if (fax) count += 3;
    for (int32_t slot = 0; slot < TEXT_SLOTS; ++slot) count += textPresent(comments, slot);
    if (withMap) count += 1;
    if (bitsPerPixel == 32) count += 1;
    if (ycbcr) count += 3;
    int32_t userCount = 0;
    for (const UserTag* tag = userTags; tag; tag = tag->Next) userCount += isUserTagWritable(tag);
    count += userCount;
    if (count > 65535) return ERROR_INVALID_PARAMETER;

    EntryList list;
    list.Capacity = int32_t(count);
    list.Count = 0;
    list.Entries = static_cast<DirectoryEntry*>(kernelAlloc(uint32_t(count) * 12));
    if (!list.Entries) return ERROR_NO_MEMORY;

    int32_t result = SUCCESS;
    ValueWriter writer;
    writer.File = file;
    DirectoryEntry* stripOffsets = nullptr;
    DirectoryEntry* stripByteCounts = nullptr;
    DirectoryEntry* colourMapEntry = nullptr;
    uint32_t entryRoom = 0;
    int32_t position;

    // 2. Header, count, room for the entries, next link.
    result = writeHeaderAndSkeleton(file, list.Capacity, layoutFlags, header, nextLink);
    if (result != SUCCESS) goto done;
    writer.ByteOrder = header->ByteOrder;
    position = kernelSeekFile(file, 0, KERNEL_SEEK_CUR);
    if (position < 0) {
        result = ERROR_FILE_SEEK;
        goto done;
    }
    writer.Position = uint32_t(position);
    entryRoom = writer.Position - 4 - 12 * uint32_t(list.Capacity);

    // 3. The entries in ascending tag order, long values written as they come.
    {
        const char order = header->ByteOrder;
        if (!(optionFlags & FOPT_EXIF)) addEntry(&list, 254, FIELD_LONG, 1, 0);
        addEntry(&list, 256, FIELD_LONG, 1, uint32_t(width));
        addEntry(&list, 257, FIELD_LONG, 1, uint32_t(height));
        if (bitsPerPixel > 16) {
            int32_t samples = samplesFor(bitsPerPixel, layoutFlags);
            DirectoryEntry* entry = addEntry(&list, 258, FIELD_SHORT, uint32_t(samples), 0);
            entry->Value = writer.Position;
            uint8_t bits[2 * 5];
            for (int32_t i = 0; i < samples; ++i) putU16(bits + 2 * i, 8, order);
            result = writePadded(&writer, bits, uint32_t(2 * samples));
            if (result != SUCCESS) goto done;
        } else {
            addEntry(&list, 258, FIELD_SHORT, 1, uint32_t(bitsPerPixel));
        }
        addEntry(&list, 259, FIELD_SHORT, 1, uint32_t(compression));
        addEntry(&list, 262, FIELD_SHORT, 1,
                 uint32_t(photometricFor(bitsPerPixel, colourMap, layoutFlags)));
        if (fax) addEntry(&list, 266, FIELD_SHORT, 1, (optionFlags & FOPT_REVERSE_BITS) ? 2 : 1);
        for (TextTag text : TEXT_BEFORE_STRIPS) {
            result = addText(&list, &writer, comments, text);
            if (result != SUCCESS) goto done;
        }
        stripOffsets = addEntry(&list, 273, FIELD_LONG, uint32_t(stripCount), 0);
        addEntry(&list, 274, FIELD_SHORT, 1,
                 viewTransform == 4   ? 6u
                 : viewTransform == 8 ? 8u
                                      : 1u);
        addEntry(&list, 277, FIELD_SHORT, 1, uint32_t(samplesFor(bitsPerPixel, layoutFlags)));
        addEntry(&list, 278, FIELD_LONG, 1, uint32_t(rowsPerStrip));
        stripByteCounts = addEntry(&list, 279, FIELD_LONG, uint32_t(stripCount), 0);
        const uint32_t resolutions[4] = {uint32_t(xResolution), 1, uint32_t(yResolution), 1};
        addEntry(&list, 282, FIELD_RATIONAL, 1, writer.Position);
        addEntry(&list, 283, FIELD_RATIONAL, 1, writer.Position + 8);
        result = writeRationals(&writer, resolutions, 2);
        if (result != SUCCESS) goto done;
        addEntry(&list, 284, FIELD_SHORT, 1, 1);
        result = addText(&list, &writer, comments, TEXT_PAGE_NAME);
        if (result != SUCCESS) goto done;
        if (fax) {
            ThreadState* thread = getThreadState();
            if (!thread) {
                result = ERROR_NO_MEMORY;
                goto done;
            }
            addEntry(&list, 292, FIELD_LONG, 1, thread->FaxOptions);
            addEntry(&list, 293, FIELD_LONG, 1, 0);
        }
        addEntry(&list, 296, FIELD_SHORT, 1, 2);
        for (TextTag text : TEXT_AFTER_UNIT) {
            result = addText(&list, &writer, comments, text);
            if (result != SUCCESS) goto done;
        }
        if (withMap) {
            colourMapEntry = addEntry(&list, 320, FIELD_SHORT, 3u * (1u << bitsPerPixel), 0);
        }
        if (bitsPerPixel == 32) addEntry(&list, 338, FIELD_SHORT, 1, 0);
        if (ycbcr) {
            addEntry(&list, 530, FIELD_SHORT, 2, 2u | 1u << 16);
            addEntry(&list, 531, FIELD_SHORT, 1, 2);
            addEntry(&list, 532, FIELD_RATIONAL, 6, writer.Position);
            const uint32_t reference[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};
            result = writeRationals(&writer, reference, 6);
            if (result != SUCCESS) goto done;
        }
        result = addText(&list, &writer, comments, TEXT_COPYRIGHT);
        if (result != SUCCESS) goto done;
    }

    // 5. The caller's tags, in list order.
    for (const UserTag* tag = userTags; tag; tag = tag->Next) {
        if (!isUserTagWritable(tag)) continue;
        DirectoryEntry* entry = addEntry(&list, 0, 0, 0, 0);
        result = writeUserTag(file, entry, tag, header->ByteOrder == 'M', &writer.Position);
        if (result != SUCCESS) goto done;
    }

    // 6. ColorMap: all red components, then green, then blue, as c * 256.
    if (colourMapEntry) {
        uint32_t entries = 1u << bitsPerPixel;
        uint8_t values[3 * 256 * 2];
        for (uint32_t plane = 0; plane < 3; ++plane) {
            for (uint32_t i = 0; i < entries; ++i) {
                putU16(values + 2 * (plane * entries + i), uint32_t(colourMap[3 * i + plane]) << 8,
                       header->ByteOrder);
            }
        }
        colourMapEntry->Value = writer.Position;
        result = writePadded(&writer, values, 3 * entries * 2);
        if (result != SUCCESS) goto done;
    }

    // 7. Strip tables: one strip starts right here; several get two arrays.
    {
        const uint32_t j = writer.Position;
        if (stripCount == 1) {
            stripOffsets->Value = j;
            stripByteCounts->Value = byteCounts[0];
        } else {
            stripOffsets->Value = j;
            stripByteCounts->Value = j + 4 * uint32_t(stripCount);
            result = writeStripArrays(&writer, byteCounts, stripCount);
            if (result != SUCCESS) goto done;
        }
    }

    // 9. User tags may land anywhere in the order: sort by tag (stable).
    if (userCount > 0) {
        for (int32_t i = 1; i < list.Count; ++i) {
            DirectoryEntry moving = list.Entries[i];
            int32_t k = i;
            while (k > 0 && list.Entries[k - 1].Tag > moving.Tag) {
                list.Entries[k] = list.Entries[k - 1];
                --k;
            }
            list.Entries[k] = moving;
        }
    }
    // 10, 11. The entries go into their room in the file's byte order.
    if (header->ByteOrder == 'M') swapEntries(list.Entries, list.Count);
    if (kernelSeekFile(file, int32_t(entryRoom), KERNEL_SEEK_SET) != int32_t(entryRoom)) {
        result = ERROR_FILE_SEEK;
        goto done;
    }
    result = writeAll(file, list.Entries, 12 * uint32_t(list.Count));
    if (result != SUCCESS) goto done;
    if (kernelSeekFile(file, int32_t(writer.Position), KERNEL_SEEK_SET) !=
        int32_t(writer.Position)) {
        result = ERROR_FILE_SEEK;
        goto done;
    }
    result = SUCCESS;

done:
    kernelFree(list.Entries);
    return result;
}
