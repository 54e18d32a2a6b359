// The image file directory of a new page: header (new files), entry count,
// entries and every value that does not fit in an entry, laid out in front of
// the strip data. Entries are built in memory in little-endian layout and
// written in one piece once all values are in the file.
#include <bit>
#include <cstring>

#include "filter/interface/thread_state.h"
#include "filter/metadata/metadata.h"
#include "filter/save/save.h"
#include "filter/structure/directory_entries.h"
#include "filter/structure/kernel_holders.h"
#include "tiffilter/kernel_services.h"

static_assert(std::endian::native == std::endian::little,
              "directory entries are built in little-endian memory layout");

namespace {

// YCbCrSubsampling 2, 1 as two SHORTs in one value field (host order), and
// YCbCrPositioning 2.
constexpr uint32_t YCBCR_SUBSAMPLING_422 = 2u | 1u << 16;
constexpr uint32_t YCBCR_CO_SITED = 2;
// Bits of each sample of a colour page.
constexpr uint32_t COLOUR_SAMPLE_BITS = 8;

// Comment slot of each text tag.
struct TextSlot {
    uint16_t Tag;
    int32_t Slot;
};
constexpr TextSlot TEXT_SLOT_OF[] = {
    {TAG_ARTIST, 0},        {TAG_COPYRIGHT, 1}, {TAG_DATE_TIME, 2}, {TAG_IMAGE_DESCRIPTION, 3},
    {TAG_HOST_COMPUTER, 4}, {TAG_MAKE, 5},      {TAG_MODEL, 6},     {TAG_DOCUMENT_NAME, 7},
    {TAG_PAGE_NAME, 8},     {TAG_SOFTWARE, 9}};

int32_t textSlot(uint16_t tag) {
    for (TextSlot text : TEXT_SLOT_OF) {
        if (text.Tag == tag) return text.Slot;
    }
    return -1;
}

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

// What the directory of a page describes.
struct PageFields {
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;
    const uint8_t* ColourMap;  // 256 red, green, blue triplets, or null
    int32_t StripCount;
    const uint32_t* ByteCounts;
    int32_t RowsPerStrip;
    int32_t Compression;
    int32_t ViewTransform;
    int32_t XResolution;
    int32_t YResolution;
    uint32_t LayoutFlags;
    uint32_t OptionFlags;
    const CommentTable* Comments;
};

// A directory while it is built: its entries, the writer of the values that
// do not fit in them, and the entries whose values are written last.
struct DirectoryBuild {
    const PageFields* Page;
    EntryList List;
    FileWriter Writer;
    DirectoryEntry* StripOffsets;
    DirectoryEntry* StripByteCounts;
    DirectoryEntry* ColourMap;
};

// One row of the standard entries: how many entries it gives a page (0 when
// the page has none) and either the value of its one entry or the step that
// adds its entries and writes their out-of-line values.
struct EntryRule {
    uint16_t Tag;
    uint16_t Type;
    int32_t (*Count)(const PageFields& page, uint16_t tag);
    uint32_t (*Value)(const PageFields& page);
    int32_t (*Add)(DirectoryBuild* build, const EntryRule& rule);
};

DirectoryEntry* add(DirectoryBuild* build, uint16_t tag, uint16_t type, uint32_t count,
                    uint32_t value) {
    return addEntry(&build->List, tag, type, count, value);
}

// ---- How many entries a rule gives -----------------------------------------

int32_t always(const PageFields&, uint16_t) {
    return 1;
}
int32_t unlessExif(const PageFields& page, uint16_t) {
    return (page.OptionFlags & FOPT_EXIF) ? 0 : 1;
}
int32_t ifFax(const PageFields& page, uint16_t tag) {
    if (!isFaxCompression(page.Compression)) return 0;
    return tag == TAG_T4_OPTIONS ? 2 : 1;  // T4Options and T6Options together
}
int32_t ifText(const PageFields& page, uint16_t tag) {
    return textPresent(page.Comments, textSlot(tag)) ? 1 : 0;
}
int32_t ifColourMap(const PageFields& page, uint16_t) {
    return hasColourMap(page.BitsPerPixel, page.ColourMap) ? 1 : 0;
}
int32_t ifExtraSample(const PageFields& page, uint16_t) {
    return page.BitsPerPixel == 32 ? 1 : 0;
}
int32_t ifYcbcr(const PageFields& page, uint16_t) {
    return (page.LayoutFlags & LAYOUT_YCBCR) ? 3 : 0;  // subsampling, positioning, reference
}
// ExifIFD on every EXIF page; GPSInfo when some GPS field is to be written.
int32_t ifExif(const PageFields& page, uint16_t tag) {
    if (!(page.LayoutFlags & LAYOUT_EXIF)) return 0;
    return tag == TAG_EXIF_DIRECTORY || hasGpsDirectory(page.Comments) ? 1 : 0;
}
int32_t ifPredictor(const PageFields& page, uint16_t) {
    return (page.LayoutFlags & LAYOUT_PREDICTOR) ? 1 : 0;
}
int32_t bothResolutions(const PageFields&, uint16_t) {
    return 2;
}

// ---- Values of one-entry rules ------------------------------------------

uint32_t zero(const PageFields&) {
    return 0;
}
uint32_t widthOf(const PageFields& page) {
    return uint32_t(page.Width);
}
uint32_t heightOf(const PageFields& page) {
    return uint32_t(page.Height);
}
uint32_t compressionOf(const PageFields& page) {
    return uint32_t(page.Compression);
}
uint32_t photometricOf(const PageFields& page) {
    return uint32_t(photometricFor(page.BitsPerPixel, page.ColourMap, page.LayoutFlags));
}
uint32_t fillOrderOf(const PageFields& page) {
    return (page.OptionFlags & FOPT_REVERSE_BITS) ? FILL_LSB_FIRST : FILL_MSB_FIRST;
}
uint32_t orientationOf(const PageFields& page) {
    return uint32_t(page.ViewTransform == VIEW_TURNED_RIGHT  ? ORIENTATION_RIGHT_TOP
                    : page.ViewTransform == VIEW_TURNED_LEFT ? ORIENTATION_LEFT_BOTTOM
                                                             : ORIENTATION_TOP_LEFT);
}
uint32_t samplesOf(const PageFields& page) {
    return uint32_t(samplesFor(page.BitsPerPixel, page.LayoutFlags));
}
uint32_t rowsPerStripOf(const PageFields& page) {
    return uint32_t(page.RowsPerStrip);
}
uint32_t contiguous(const PageFields&) {
    return PLANAR_CONTIGUOUS;
}
uint32_t inches(const PageFields&) {
    return RES_UNIT_INCH;
}
uint32_t horizontalDifferencing(const PageFields&) {
    return uint32_t(PREDICT_HORIZONTAL);
}
// The extra sample of a 32-bit page is the bitmap's alpha, not premultiplied.
// CMYK pages keep calling it unspecified: Pillow opens no CMYK page whose
// extra sample is alpha of either kind.
uint32_t extraSampleKind(const PageFields& page) {
    return (page.LayoutFlags & LAYOUT_CMYK) ? EXTRA_SAMPLE_UNSPECIFIED
                                            : EXTRA_SAMPLE_UNASSOCIATED_ALPHA;
}

// ---- Rules that write values or keep their entry ------------------------

// Eight bits for each sample of a colour page, out of line; the depth itself
// for one sample.
int32_t addBitsPerSample(DirectoryBuild* build, const EntryRule& rule) {
    const PageFields& page = *build->Page;
    if (page.BitsPerPixel <= 16) {
        return add(build, rule.Tag, rule.Type, 1, uint32_t(page.BitsPerPixel))
                   ? SUCCESS
                   : ERROR_INVALID_PARAMETER;
    }
    const int32_t samples = samplesFor(page.BitsPerPixel, page.LayoutFlags);
    if (!add(build, rule.Tag, rule.Type, uint32_t(samples), build->Writer.Position)) {
        return ERROR_INVALID_PARAMETER;
    }
    uint8_t bits[2 * 5];
    for (int32_t i = 0; i < samples; ++i)
        putU16(bits + 2 * i, COLOUR_SAMPLE_BITS, build->Writer.ByteOrder);
    return writePadded(&build->Writer, bits, uint32_t(2 * samples));
}

// A text entry: inline when it fits in four bytes, else written at the
// writer's position.
int32_t addText(DirectoryBuild* build, const EntryRule& rule) {
    const CommentTable* comments = build->Page->Comments;
    const int32_t slot = textSlot(rule.Tag);
    const uint32_t length = comments->Lengths[slot];
    DirectoryEntry* entry = add(build, rule.Tag, FIELD_ASCII, length, 0);
    if (!entry) return ERROR_INVALID_PARAMETER;
    if (length <= 4) {
        std::memcpy(&entry->Value, comments->Values[slot], length);
        return SUCCESS;
    }
    entry->Value = build->Writer.Position;
    return writePadded(&build->Writer, comments->Values[slot], length);
}

// StripOffsets and StripByteCounts get their values with the strip tables,
// once every other value is in the file.
int32_t addStripOffsets(DirectoryBuild* build, const EntryRule& rule) {
    build->StripOffsets = add(build, rule.Tag, rule.Type, uint32_t(build->Page->StripCount), 0);
    return build->StripOffsets ? SUCCESS : ERROR_INVALID_PARAMETER;
}
int32_t addStripByteCounts(DirectoryBuild* build, const EntryRule& rule) {
    build->StripByteCounts = add(build, rule.Tag, rule.Type, uint32_t(build->Page->StripCount), 0);
    return build->StripByteCounts ? SUCCESS : ERROR_INVALID_PARAMETER;
}

// XResolution and YResolution, dots per inch over 1, in one run of values.
int32_t addResolutions(DirectoryBuild* build, const EntryRule&) {
    const PageFields& page = *build->Page;
    const uint32_t at = build->Writer.Position;
    if (!add(build, TAG_X_RESOLUTION, FIELD_RATIONAL, 1, at) ||
        !add(build, TAG_Y_RESOLUTION, FIELD_RATIONAL, 1, at + 8)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t resolutions[4] = {uint32_t(page.XResolution), 1, uint32_t(page.YResolution), 1};
    return writeRationals(&build->Writer, resolutions, 2);
}

// T4Options as the fax coder left them in the thread's record, T6Options 0.
int32_t addFaxOptions(DirectoryBuild* build, const EntryRule&) {
    ThreadState* thread = getThreadState();
    if (!thread) return ERROR_NO_MEMORY;
    if (!add(build, TAG_T4_OPTIONS, FIELD_LONG, 1, thread->FaxOptions) ||
        !add(build, TAG_T6_OPTIONS, FIELD_LONG, 1, 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    return SUCCESS;
}

// The ColorMap's values come after the caller's tags.
int32_t addColourMap(DirectoryBuild* build, const EntryRule& rule) {
    const uint32_t entries = 1u << build->Page->BitsPerPixel;
    build->ColourMap = add(build, rule.Tag, rule.Type, 3u * entries, 0);
    return build->ColourMap ? SUCCESS : ERROR_INVALID_PARAMETER;
}

// YCbCrSubsampling 2, 1 (4:2:2), YCbCrPositioning co-sited, and the full
// range as ReferenceBlackWhite.
int32_t addYcbcr(DirectoryBuild* build, const EntryRule&) {
    if (!add(build, TAG_YCBCR_SUBSAMPLING, FIELD_SHORT, 2, YCBCR_SUBSAMPLING_422) ||
        !add(build, TAG_YCBCR_POSITIONING, FIELD_SHORT, 1, YCBCR_CO_SITED) ||
        !add(build, TAG_REFERENCE_BLACK_WHITE, FIELD_RATIONAL, 6, build->Writer.Position)) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t reference[12] = {0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1};
    return writeRationals(&build->Writer, reference, 6);
}

// The EXIF or GPS sub-directory, written at the writer's position by the
// metadata writer, which adds the entry that links to it.
int32_t addSubDirectory(DirectoryBuild* build, const EntryRule& rule) {
    return writeSubDirectoryLink(&build->Writer, &build->List, rule.Tag, build->Page->Comments);
}

// The standard entries of a page, in ascending tag order; the values that do
// not fit in an entry are written in this order too.
constexpr EntryRule STANDARD_ENTRIES[] = {
    {TAG_NEW_SUBFILE_TYPE, FIELD_LONG, unlessExif, zero, nullptr},
    {TAG_IMAGE_WIDTH, FIELD_LONG, always, widthOf, nullptr},
    {TAG_IMAGE_LENGTH, FIELD_LONG, always, heightOf, nullptr},
    {TAG_BITS_PER_SAMPLE, FIELD_SHORT, always, nullptr, addBitsPerSample},
    {TAG_COMPRESSION, FIELD_SHORT, always, compressionOf, nullptr},
    {TAG_PHOTOMETRIC, FIELD_SHORT, always, photometricOf, nullptr},
    {TAG_FILL_ORDER, FIELD_SHORT, ifFax, fillOrderOf, nullptr},
    {TAG_DOCUMENT_NAME, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_IMAGE_DESCRIPTION, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_MAKE, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_MODEL, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_STRIP_OFFSETS, FIELD_LONG, always, nullptr, addStripOffsets},
    {TAG_ORIENTATION, FIELD_SHORT, always, orientationOf, nullptr},
    {TAG_SAMPLES_PER_PIXEL, FIELD_SHORT, always, samplesOf, nullptr},
    {TAG_ROWS_PER_STRIP, FIELD_LONG, always, rowsPerStripOf, nullptr},
    {TAG_STRIP_BYTE_COUNTS, FIELD_LONG, always, nullptr, addStripByteCounts},
    {TAG_X_RESOLUTION, FIELD_RATIONAL, bothResolutions, nullptr, addResolutions},
    {TAG_PLANAR_CONFIGURATION, FIELD_SHORT, always, contiguous, nullptr},
    {TAG_PAGE_NAME, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_T4_OPTIONS, FIELD_LONG, ifFax, nullptr, addFaxOptions},
    {TAG_RESOLUTION_UNIT, FIELD_SHORT, always, inches, nullptr},
    {TAG_SOFTWARE, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_DATE_TIME, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_ARTIST, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_HOST_COMPUTER, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_PREDICTOR, FIELD_SHORT, ifPredictor, horizontalDifferencing, nullptr},
    {TAG_COLOR_MAP, FIELD_SHORT, ifColourMap, nullptr, addColourMap},
    {TAG_EXTRA_SAMPLES, FIELD_SHORT, ifExtraSample, extraSampleKind, nullptr},
    {TAG_YCBCR_SUBSAMPLING, FIELD_SHORT, ifYcbcr, nullptr, addYcbcr},
    {TAG_COPYRIGHT, FIELD_ASCII, ifText, nullptr, addText},
    {TAG_EXIF_DIRECTORY, FIELD_LONG, ifExif, nullptr, addSubDirectory},
    {TAG_GPS_DIRECTORY, FIELD_LONG, ifExif, nullptr, addSubDirectory},
};

int32_t addStandardEntries(DirectoryBuild* build) {
    for (const EntryRule& rule : STANDARD_ENTRIES) {
        if (rule.Count(*build->Page, rule.Tag) == 0) continue;
        if (rule.Add) {
            const int32_t result = rule.Add(build, rule);
            if (result != SUCCESS) return result;
        } else if (!add(build, rule.Tag, rule.Type, 1, rule.Value(*build->Page))) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return SUCCESS;
}

// Entries of the page: the standard ones and the caller's writable tags; above
// 65535 the directory cannot hold them.
int32_t countEntries(const PageFields& page, const UserTag* userTags) {
    int64_t count = 0;
    for (const EntryRule& rule : STANDARD_ENTRIES) count += rule.Count(page, rule.Tag);
    for (const UserTag* tag = userTags; tag; tag = tag->Next) count += isUserTagWritable(tag);
    return count > 65535 ? -1 : int32_t(count);
}

// The caller's tags, in list order, their long values after the standard ones.
int32_t addUserTags(DirectoryBuild* build, const UserTag* userTags) {
    for (const UserTag* tag = userTags; tag; tag = tag->Next) {
        if (!isUserTagWritable(tag)) continue;
        DirectoryEntry* entry = add(build, 0, 0, 0, 0);
        if (!entry) return ERROR_INVALID_PARAMETER;
        const int32_t result = writeUserTag(&build->Writer, entry, tag);
        if (result != SUCCESS) return result;
    }
    return SUCCESS;
}

// The values written last: the ColorMap (all red components, then green,
// then blue, as c * 257, so that full intensity is 65535 for readers that
// scale and c again for those that take the high byte) and the strip tables,
// which end right where the first strip begins. One strip gets its offset and
// count in its entries.
int32_t writeLateValues(DirectoryBuild* build) {
    const PageFields& page = *build->Page;
    FileWriter* writer = &build->Writer;
    if (build->ColourMap) {
        const uint32_t entries = 1u << page.BitsPerPixel;
        uint8_t values[3 * 256 * 2];
        for (uint32_t plane = 0; plane < 3; ++plane) {
            for (uint32_t i = 0; i < entries; ++i) {
                putU16(values + 2 * (plane * entries + i),
                       uint32_t(page.ColourMap[3 * i + plane]) * 257u, writer->ByteOrder);
            }
        }
        build->ColourMap->Value = writer->Position;
        const int32_t result = writePadded(writer, values, 3 * entries * 2);
        if (result != SUCCESS) return result;
    }
    const uint32_t at = writer->Position;
    build->StripOffsets->Value = at;
    if (page.StripCount == 1) {
        build->StripByteCounts->Value = page.ByteCounts[0];
        return SUCCESS;
    }
    build->StripByteCounts->Value = at + 4 * uint32_t(page.StripCount);
    return writeStripArrays(writer, page.ByteCounts, page.StripCount);
}

// Sorts the entries once (the caller's tags may land anywhere in the order),
// turns them into the file's order and writes them into the room left for
// them; the writer ends where it was, at the first strip.
int32_t writeEntries(DirectoryBuild* build, uint32_t entryRoom) {
    sortEntries(&build->List);
    FileWriter* writer = &build->Writer;
    if (writer->ByteOrder == TIFF_BIG_ENDIAN) swapEntries(build->List.Entries, build->List.Count);
    const uint32_t end = writer->Position;
    int32_t result = seekWriter(writer, entryRoom);
    if (result != SUCCESS) return result;
    result =
        writeBytes(writer, build->List.Entries, TIFF_ENTRY_BYTES * uint32_t(build->List.Count));
    if (result != SUCCESS) return result;
    return seekWriter(writer, end);
}

}  // namespace

bool isUserTagWritable(const UserTag* tag) {
    if (isReservedTag(tag->Tag)) return false;
    uint32_t size = fieldTypeSize(tag->Type);
    if (size == 0 || tag->Count == 0 || tag->Data == nullptr) return false;
    // Values must fit in the 32-bit offsets of classic TIFF.
    return uint64_t(tag->Count) * size <= uint64_t(INT32_MAX);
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

int32_t writeNewFileHeader(FileWriter* writer, FileHeader* header, uint32_t firstLink) {
    header->ByteOrder = TIFF_LITTLE_ENDIAN;
    header->Version = TIFF_VERSION;
    header->DirectoryOffset = TIFF_FIRST_DIRECTORY;
    uint8_t bytes[TIFF_HEADER_BYTES] = {TIFF_LITTLE_ENDIAN, TIFF_LITTLE_ENDIAN};
    putU16(bytes + 2, TIFF_VERSION, TIFF_LITTLE_ENDIAN);
    putU32(bytes + 4, firstLink, TIFF_LITTLE_ENDIAN);
    return writeBytes(writer, bytes, sizeof(bytes));
}

int32_t writeHeaderAndSkeleton(FileWriter* writer, int32_t entryCount, uint32_t layoutFlags,
                               FileHeader* header, uint32_t nextLink) {
    if (layoutFlags & LAYOUT_NEW_FILE) {
        int32_t result = writeNewFileHeader(writer, header, TIFF_FIRST_DIRECTORY);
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
    if (stripCount < 1 || !byteCounts) return ERROR_INVALID_PARAMETER;

    const PageFields page = {width,
                             height,
                             bitsPerPixel,
                             colourMap,
                             stripCount,
                             byteCounts,
                             rowsPerStrip,
                             compression,
                             viewTransform,
                             xResolution,
                             yResolution,
                             layoutFlags,
                             options ? options->Flags : 0u,
                             comments};
    const int32_t count = countEntries(page, userTags);
    if (count < 0) return ERROR_INVALID_PARAMETER;

    KernelBlock<DirectoryEntry> entries;
    if (!entries.allocate(uint32_t(count))) return ERROR_NO_MEMORY;
    DirectoryBuild build = {
        &page, {entries.get(), 0, count}, {file, header->ByteOrder, 0}, nullptr, nullptr, nullptr};
    // The directory starts where the caller's placement left the file.
    int32_t result = filePosition(file, &build.Writer.Position);
    if (result != SUCCESS) return result;
    result = writeHeaderAndSkeleton(&build.Writer, count, layoutFlags, header, nextLink);
    if (result != SUCCESS) return result;
    const uint32_t entryRoom =
        build.Writer.Position - TIFF_LINK_BYTES - TIFF_ENTRY_BYTES * uint32_t(count);

    result = addStandardEntries(&build);
    if (result == SUCCESS) result = addUserTags(&build, userTags);
    if (result == SUCCESS) result = writeLateValues(&build);
    if (result == SUCCESS) result = writeEntries(&build, entryRoom);
    return result;
}
