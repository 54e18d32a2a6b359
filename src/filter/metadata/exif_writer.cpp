// The EXIF and GPS sub-directories of an EXIF page, written from the caller's
// comments at the position the directory writer gives: entry count, entries
// in ascending tag order, a zero link, then every value longer than 4 bytes,
// each padded to an even length (TIFF 6.0).
#include <cstring>

#include "filter/metadata/metadata.h"
#include "tiffilter/kernel_services.h"

namespace {

// How an EXIF entry is made.
enum ExifRule : uint8_t {
    RULE_QUALIFIES,  // the row's type and count, when the comment has the row's size
    RULE_LENGTH,     // the row's type, count from the comment's length, when present
    RULE_FIXED,      // always, with a fixed value
    RULE_FOCAL_UNIT  // inch, when a focal-plane resolution is written
};

struct ExifEntry {
    uint16_t CommentType;
    ExifRule Rule;
};

// Ascending tag order; comment types 21, 158 and 159 give the fixed entries.
constexpr ExifEntry EXIF_ENTRIES[] = {
    {34, RULE_QUALIFIES},  {35, RULE_QUALIFIES},  {160, RULE_QUALIFIES}, {161, RULE_LENGTH},
    {162, RULE_LENGTH},    {163, RULE_LENGTH},    {21, RULE_FIXED},      {22, RULE_QUALIFIES},
    {23, RULE_QUALIFIES},  {24, RULE_QUALIFIES},  {25, RULE_QUALIFIES},  {26, RULE_QUALIFIES},
    {27, RULE_QUALIFIES},  {28, RULE_QUALIFIES},  {29, RULE_QUALIFIES},  {30, RULE_QUALIFIES},
    {31, RULE_QUALIFIES},  {32, RULE_QUALIFIES},  {33, RULE_QUALIFIES},  {36, RULE_LENGTH},
    {37, RULE_LENGTH},     {38, RULE_LENGTH},     {39, RULE_LENGTH},     {40, RULE_LENGTH},
    {158, RULE_FIXED},     {159, RULE_FIXED},     {164, RULE_QUALIFIES}, {165, RULE_QUALIFIES},
    {166, RULE_LENGTH},    {167, RULE_QUALIFIES}, {168, RULE_QUALIFIES}, {0, RULE_FOCAL_UNIT},
    {169, RULE_QUALIFIES}, {170, RULE_QUALIFIES}, {171, RULE_QUALIFIES}, {172, RULE_QUALIFIES},
    {173, RULE_QUALIFIES}, {174, RULE_LENGTH},
};

constexpr uint8_t EXIF_VERSION[4] = {'0', '2', '0', '0'};
constexpr uint8_t FLASHPIX_VERSION[4] = {'0', '1', '0', '0'};
constexpr uint16_t COLOR_SPACE_SRGB = 1;

// A value to write: type, count and bytes in the machine's order.
struct Value {
    uint16_t Tag;
    uint16_t Type;
    uint32_t Count;
    const void* Data;
};

bool present(const CommentTable* comments, uint32_t type) {
    return comments && comments->Values[type] != nullptr && comments->Lengths[type] > 0;
}

bool qualifies(const CommentTable* comments, const CommentField* row) {
    if (!present(comments, row->CommentType)) return false;
    return row->Bytes == 0 || comments->Lengths[row->CommentType] == row->Bytes;
}

// The EXIF entry `rule` makes, if any.
bool exifValue(const CommentTable* comments, const ExifEntry& item, Value* value) {
    static constexpr uint16_t FOCAL_UNIT_INCH = 2;
    if (item.Rule == RULE_FOCAL_UNIT) {
        if (!qualifies(comments, commentField(167)) && !qualifies(comments, commentField(168)))
            return false;
        *value = {TAG_FOCAL_PLANE_RESOLUTION_UNIT, FIELD_SHORT, 1, &FOCAL_UNIT_INCH};
        return true;
    }
    const CommentField* row = commentField(item.CommentType);
    if (item.Rule == RULE_FIXED) {
        const void* data = item.CommentType == 21    ? static_cast<const void*>(EXIF_VERSION)
                           : item.CommentType == 158 ? static_cast<const void*>(FLASHPIX_VERSION)
                                                     : static_cast<const void*>(&COLOR_SPACE_SRGB);
        *value = {row->Tag, row->FieldType, row->Count, data};
        return true;
    }
    if (item.Rule == RULE_QUALIFIES) {
        if (!qualifies(comments, row)) return false;
        *value = {row->Tag, row->FieldType, row->Count, comments->Values[item.CommentType]};
        return true;
    }
    if (!present(comments, item.CommentType)) return false;
    const uint32_t count = comments->Lengths[item.CommentType] / fieldTypeSize(row->FieldType);
    if (count == 0) return false;
    *value = {row->Tag, row->FieldType, count, comments->Values[item.CommentType]};
    return true;
}

bool gpsValue(const CommentTable* comments, const CommentField& row, Value* value) {
    if (!qualifies(comments, &row)) return false;
    const uint32_t count = row.Count ? row.Count : comments->Lengths[row.CommentType];
    *value = {row.Tag, row.FieldType, count, comments->Values[row.CommentType]};
    return true;
}

// Both directories are a list of values; these walk one of them.
struct ValueSource {
    const CommentTable* Comments;
    bool Exif;
    uint32_t rows() const {
        return Exif ? uint32_t(sizeof EXIF_ENTRIES / sizeof EXIF_ENTRIES[0])
                    : uint32_t(sizeof GpsFieldTable / sizeof GpsFieldTable[0]);
    }
    bool value(uint32_t row, Value* out) const {
        return Exif ? exifValue(Comments, EXIF_ENTRIES[row], out)
                    : gpsValue(Comments, GpsFieldTable[row], out);
    }
};

int32_t countValues(const ValueSource& source) {
    int32_t n = 0;
    Value value;
    for (uint32_t row = 0; row < source.rows(); ++row) n += source.value(row, &value);
    return n;
}

// Count, room for the entries, zero link, values; then the entries.
int32_t writeSubDirectory(FileWriter* writer, const ValueSource& source, int32_t n) {
    EntryList list = {static_cast<DirectoryEntry*>(kernelAlloc(TIFF_ENTRY_BYTES * uint32_t(n))), 0,
                      n};
    if (!list.Entries) return ERROR_NO_MEMORY;
    const uint32_t entryArea = writer->Position + TIFF_COUNT_BYTES;
    int32_t result = writeU16(writer, uint32_t(n));
    if (result == SUCCESS) result = seekWriter(writer, entryArea + TIFF_ENTRY_BYTES * uint32_t(n));
    if (result == SUCCESS) result = writeU32(writer, 0);

    Value value;
    for (uint32_t row = 0; result == SUCCESS && row < source.rows(); ++row) {
        if (!source.value(row, &value)) continue;
        DirectoryEntry* entry = addEntry(&list, value.Tag, value.Type, value.Count, 0);
        const uint32_t size = value.Count * fieldTypeSize(value.Type);
        if (size <= 4) {
            std::memcpy(&entry->Value, value.Data, size);  // held in the entry, left-justified
        } else {
            entry->Value = writer->Position;
            result = writeTypedValues(writer, value.Data, value.Count, value.Type);
        }
    }
    const uint32_t end = writer->Position;
    for (int32_t i = 0; i < list.Count; ++i)
        convertEntryOrder(&list.Entries[i], writer->ByteOrder, ENTRY_TO_FILE);
    if (result == SUCCESS) result = seekWriter(writer, entryArea);
    if (result == SUCCESS)
        result = writeBytes(writer, list.Entries, TIFF_ENTRY_BYTES * uint32_t(list.Count));
    if (result == SUCCESS) result = seekWriter(writer, end);
    kernelFree(list.Entries);
    return result;
}

}  // namespace

int32_t writeExifDirectory(FileWriter* writer, const CommentTable* comments) {
    const ValueSource source = {comments, true};
    return writeSubDirectory(writer, source, countValues(source));
}

int32_t writeGpsDirectory(FileWriter* writer, const CommentTable* comments) {
    const ValueSource source = {comments, false};
    const int32_t n = countValues(source);
    if (n == 0) return 0;
    return writeSubDirectory(writer, source, n);
}

bool hasGpsDirectory(const CommentTable* comments) {
    return countValues(ValueSource{comments, false}) > 0;
}

int32_t writeSubDirectoryLink(FileWriter* writer, EntryList* list, uint16_t pointerTag,
                              const CommentTable* comments) {
    if (!addEntry(list, pointerTag, FIELD_LONG, 1, writer->Position))
        return ERROR_INVALID_PARAMETER;
    if (pointerTag == TAG_EXIF_DIRECTORY) return writeExifDirectory(writer, comments);
    const int32_t result = writeGpsDirectory(writer, comments);
    if (result != 0) return result;
    --list->Count;  // nothing written: no entry either
    return SUCCESS;
}
