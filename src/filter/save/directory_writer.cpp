// The image file directory of a new page: header (new files), entry count,
// entries and every value that does not fit in an entry, laid out in front of
// the strip data. Entries are built in memory in little-endian layout and
// written in one piece once all values are in the file.
#include <bit>
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "filter/structure/directory_entries.h"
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
constexpr TextTag TEXT_BEFORE_STRIPS[] = {
    {7, TAG_DOCUMENT_NAME}, {3, TAG_IMAGE_DESCRIPTION}, {5, TAG_MAKE}, {6, TAG_MODEL}};
constexpr TextTag TEXT_PAGE_NAME = {8, TAG_PAGE_NAME};
constexpr TextTag TEXT_AFTER_UNIT[] = {
    {9, TAG_SOFTWARE}, {2, TAG_DATE_TIME}, {0, TAG_ARTIST}, {4, TAG_HOST_COMPUTER}};
constexpr TextTag TEXT_COPYRIGHT = {1, TAG_COPYRIGHT};

bool textPresent(const CommentTable* comments, int32_t slot) {
    return comments && comments->Values[slot] != nullptr;
}

bool isFaxCompression(int32_t compression) {
    return compression == int32_t(COMPRESS_T4) || compression == int32_t(COMPRESS_T6);
}

int32_t photometricFor(int32_t bitsPerPixel, const uint8_t* colourMap, uint32_t layoutFlags) {
    if (bitsPerPixel == 1) {
        return colourMap && colourMap[0] != 0 ? PHOTO_MIN_IS_WHITE : PHOTO_MIN_IS_BLACK;
    }
    if (bitsPerPixel <= 8) return colourMap ? PHOTO_PALETTE : PHOTO_MIN_IS_BLACK;
    if (layoutFlags & LAYOUT_CMYK) return PHOTO_SEPARATED;
    if (layoutFlags & LAYOUT_YCBCR) return PHOTO_YCBCR;
    if (layoutFlags & LAYOUT_GRAY) return PHOTO_MIN_IS_BLACK;
    return PHOTO_RGB;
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
    const auto within = [tag](uint16_t first, uint16_t last) {
        return tag >= first && tag <= last;
    };
    if (within(TAG_NEW_SUBFILE_TYPE, TAG_COMPRESSION)) return true;
    if (within(TAG_DOCUMENT_NAME, TAG_ORIENTATION)) return true;
    if (within(TAG_SAMPLES_PER_PIXEL, TAG_STRIP_BYTE_COUNTS)) return true;
    if (within(TAG_X_RESOLUTION, TAG_PAGE_NAME)) return true;
    if (within(TAG_ARTIST, TAG_PREDICTOR)) return true;
    if (within(TAG_COLOR_MAP, TAG_TILE_BYTE_COUNTS)) return true;
    if (within(TAG_YCBCR_COEFFICIENTS, TAG_REFERENCE_BLACK_WHITE)) return true;
    switch (tag) {
        case TAG_PHOTOMETRIC:
        case TAG_FILL_ORDER:
        case TAG_T4_OPTIONS:
        case TAG_T6_OPTIONS:
        case TAG_RESOLUTION_UNIT:
        case TAG_SOFTWARE:
        case TAG_DATE_TIME:
        case TAG_EXTRA_SAMPLES:
        case TAG_COPYRIGHT:
        case TAG_EXIF_DIRECTORY:
        case TAG_GPS_DIRECTORY:
            return true;
        default:
            return false;
    }
}

// A text entry: inline when it fits in four bytes, else written at the
// writer's position.
int32_t addText(EntryList* list, FileWriter* writer, const CommentTable* comments, TextTag text) {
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

}  // namespace

bool isUserTagWritable(const UserTag* tag) {
    if (isReservedTag(tag->Tag)) return false;
    uint32_t size = fieldTypeSize(tag->Type);
    if (size == 0 || tag->Count == 0 || tag->Data == nullptr) return false;
    // Values must fit in the 32-bit offsets of classic TIFF.
    return uint64_t(tag->Count) * size <= 0x7FFFFFFFu;
}

int32_t writeUserTag(FileWriter* writer, DirectoryEntry* entry, const UserTag* tag) {
    const uint32_t size = tag->Count * fieldTypeSize(tag->Type);
    entry->Tag = tag->Tag;
    entry->FieldType = tag->Type;
    entry->Count = tag->Count;
    entry->Value = 0;
    if (size <= 4) {
        // Inline values stay little-endian here; swapEntries orders them.
        std::memcpy(&entry->Value, tag->Data, size);
        return SUCCESS;
    }
    entry->Value = writer->Position;
    return writeTypedValues(writer, tag->Data, tag->Count, tag->Type);
}

void swapEntries(DirectoryEntry* entries, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        convertEntryOrder(&entries[i], TIFF_BIG_ENDIAN, ENTRY_TO_FILE);
}

int32_t writeHeaderAndSkeleton(FileWriter* writer, int32_t entryCount, uint32_t layoutFlags,
                               FileHeader* header, uint32_t nextLink) {
    if (layoutFlags & LAYOUT_NEW_FILE) {
        header->ByteOrder = TIFF_LITTLE_ENDIAN;
        header->Version = TIFF_VERSION;
        header->DirectoryOffset = TIFF_FIRST_DIRECTORY;
        const uint8_t bytes[TIFF_HEADER_BYTES] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        int32_t result = writeBytes(writer, bytes, sizeof(bytes));
        if (result != SUCCESS) return result;
    }
    writer->ByteOrder = header->ByteOrder;
    header->EntryCount = int16_t(entryCount);
    int32_t result = writeU16(writer, uint32_t(entryCount));
    if (result != SUCCESS) return result;
    result = seekWriter(writer, writer->Position + TIFF_ENTRY_BYTES * uint32_t(entryCount));
    if (result != SUCCESS) return result;
    return writeU32(writer, nextLink);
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
    FileWriter writer;
    DirectoryEntry* stripOffsets = nullptr;
    DirectoryEntry* stripByteCounts = nullptr;
    DirectoryEntry* colourMapEntry = nullptr;
    uint32_t entryRoom = 0;
    uint32_t end = 0;
    // The directory starts where the caller's placement left the file.
    writer = FileWriter{file, header->ByteOrder, 0};
    result = filePosition(file, &writer.Position);
    if (result != SUCCESS) goto done;

    // 2. Header, count, room for the entries, next link.
    result = writeHeaderAndSkeleton(&writer, list.Capacity, layoutFlags, header, nextLink);
    if (result != SUCCESS) goto done;
    entryRoom = writer.Position - 4 - 12 * uint32_t(list.Capacity);

    // 3. The entries in ascending tag order, long values written as they come.
    {
        const char order = header->ByteOrder;
        if (!(optionFlags & FOPT_EXIF)) addEntry(&list, TAG_NEW_SUBFILE_TYPE, FIELD_LONG, 1, 0);
        addEntry(&list, TAG_IMAGE_WIDTH, FIELD_LONG, 1, uint32_t(width));
        addEntry(&list, TAG_IMAGE_LENGTH, FIELD_LONG, 1, uint32_t(height));
        if (bitsPerPixel > 16) {
            int32_t samples = samplesFor(bitsPerPixel, layoutFlags);
            DirectoryEntry* entry =
                addEntry(&list, TAG_BITS_PER_SAMPLE, FIELD_SHORT, uint32_t(samples), 0);
            entry->Value = writer.Position;
            uint8_t bits[2 * 5];
            for (int32_t i = 0; i < samples; ++i) putU16(bits + 2 * i, 8, order);
            result = writePadded(&writer, bits, uint32_t(2 * samples));
            if (result != SUCCESS) goto done;
        } else {
            addEntry(&list, TAG_BITS_PER_SAMPLE, FIELD_SHORT, 1, uint32_t(bitsPerPixel));
        }
        addEntry(&list, TAG_COMPRESSION, FIELD_SHORT, 1, uint32_t(compression));
        addEntry(&list, TAG_PHOTOMETRIC, FIELD_SHORT, 1,
                 uint32_t(photometricFor(bitsPerPixel, colourMap, layoutFlags)));
        if (fax)
            addEntry(&list, TAG_FILL_ORDER, FIELD_SHORT, 1,
                     (optionFlags & FOPT_REVERSE_BITS) ? FILL_LSB_FIRST : FILL_MSB_FIRST);
        for (TextTag text : TEXT_BEFORE_STRIPS) {
            result = addText(&list, &writer, comments, text);
            if (result != SUCCESS) goto done;
        }
        stripOffsets = addEntry(&list, TAG_STRIP_OFFSETS, FIELD_LONG, uint32_t(stripCount), 0);
        addEntry(&list, TAG_ORIENTATION, FIELD_SHORT, 1,
                 uint32_t(viewTransform == 4   ? ORIENTATION_RIGHT_TOP
                          : viewTransform == 8 ? ORIENTATION_LEFT_BOTTOM
                                               : ORIENTATION_TOP_LEFT));
        addEntry(&list, TAG_SAMPLES_PER_PIXEL, FIELD_SHORT, 1,
                 uint32_t(samplesFor(bitsPerPixel, layoutFlags)));
        addEntry(&list, TAG_ROWS_PER_STRIP, FIELD_LONG, 1, uint32_t(rowsPerStrip));
        stripByteCounts =
            addEntry(&list, TAG_STRIP_BYTE_COUNTS, FIELD_LONG, uint32_t(stripCount), 0);
        const uint32_t resolutions[4] = {uint32_t(xResolution), 1, uint32_t(yResolution), 1};
        addEntry(&list, TAG_X_RESOLUTION, FIELD_RATIONAL, 1, writer.Position);
        addEntry(&list, TAG_Y_RESOLUTION, FIELD_RATIONAL, 1, writer.Position + 8);
        result = writeRationals(&writer, resolutions, 2);
        if (result != SUCCESS) goto done;
        addEntry(&list, TAG_PLANAR_CONFIGURATION, FIELD_SHORT, 1, PLANAR_CONTIGUOUS);
        result = addText(&list, &writer, comments, TEXT_PAGE_NAME);
        if (result != SUCCESS) goto done;
        if (fax) {
            ThreadState* thread = getThreadState();
            if (!thread) {
                result = ERROR_NO_MEMORY;
                goto done;
            }
            addEntry(&list, TAG_T4_OPTIONS, FIELD_LONG, 1, thread->FaxOptions);
            addEntry(&list, TAG_T6_OPTIONS, FIELD_LONG, 1, 0);
        }
        addEntry(&list, TAG_RESOLUTION_UNIT, FIELD_SHORT, 1, RES_UNIT_INCH);
        for (TextTag text : TEXT_AFTER_UNIT) {
            result = addText(&list, &writer, comments, text);
            if (result != SUCCESS) goto done;
        }
        if (withMap) {
            colourMapEntry =
                addEntry(&list, TAG_COLOR_MAP, FIELD_SHORT, 3u * (1u << bitsPerPixel), 0);
        }
        if (bitsPerPixel == 32) addEntry(&list, TAG_EXTRA_SAMPLES, FIELD_SHORT, 1, 0);
        if (ycbcr) {
            addEntry(&list, TAG_YCBCR_SUBSAMPLING, FIELD_SHORT, 2, 2u | 1u << 16);
            addEntry(&list, TAG_YCBCR_POSITIONING, FIELD_SHORT, 1, 2);
            addEntry(&list, TAG_REFERENCE_BLACK_WHITE, FIELD_RATIONAL, 6, writer.Position);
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
        result = writeUserTag(&writer, entry, tag);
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
    if (userCount > 0) sortEntries(&list);
    // 10, 11. The entries go into their room in the file's byte order.
    if (header->ByteOrder == TIFF_BIG_ENDIAN) swapEntries(list.Entries, list.Count);
    end = writer.Position;
    result = seekWriter(&writer, entryRoom);
    if (result != SUCCESS) goto done;
    result = writeBytes(&writer, list.Entries, TIFF_ENTRY_BYTES * uint32_t(list.Count));
    if (result != SUCCESS) goto done;
    result = seekWriter(&writer, end);

done:
    kernelFree(list.Entries);
    return result;
}
