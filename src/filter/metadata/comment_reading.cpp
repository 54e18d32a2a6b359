// fltComment: one text tag, EXIF field or GPS field of a page, delivered in
// the machine's byte order. The size answered is the stored value's full
// size for its reading class, whatever the caller's buffer holds.
#include <cstring>

#include "filter/metadata/metadata.h"
#include "tiffilter/kernel_services.h"

namespace {

constexpr uint32_t CENTIMETRE_UNIT = 3;

bool isValidCommentType(uint32_t type) {
    return type <= 9 || (type >= 21 && type <= 67) || (type >= 158 && type <= 174);
}

bool accepts(CommentClass cls, uint32_t type) {
    switch (cls) {
        case COMMENT_BYTES:
            return type == FIELD_ASCII || type == FIELD_UNDEFINED || type == FIELD_BYTE;
        case COMMENT_RATIONAL:
            return type == FIELD_RATIONAL || type == FIELD_SRATIONAL;
        case COMMENT_SHORT:
        case COMMENT_SHORT_ARRAY:
            return type == FIELD_SHORT;
    }
    return false;
}

// Bytes the class delivers for `count` stored values.
uint64_t classSize(CommentClass cls, uint32_t count) {
    switch (cls) {
        case COMMENT_BYTES:
            return count;
        case COMMENT_RATIONAL:
            return 8 * uint64_t(count);
        case COMMENT_SHORT:
            return 2;
        case COMMENT_SHORT_ARRAY:
            return 2 * uint64_t(count);
    }
    return 0;
}

// Reads `size` bytes of 16- or 32-bit numbers at `offset` into `out` (cut to
// `room` bytes), each converted from the file's order to the machine's.
int32_t readNumbers(const FileReader* reader, uint32_t offset, uint32_t size, uint32_t unit,
                    uint8_t* out, uint32_t room) {
    const uint32_t copy = size < room ? size : room;
    uint8_t chunk[256];
    for (uint32_t at = 0; at < copy; at += sizeof chunk) {
        // Whole numbers are read even when the buffer ends inside one.
        uint32_t part = copy - at < sizeof chunk ? copy - at : uint32_t(sizeof chunk);
        const uint32_t whole = (part + unit - 1) / unit * unit;
        const int32_t result = readAt(reader, offset + at, chunk, whole);
        if (result != SUCCESS) return result;
        for (uint32_t k = 0; k < whole; k += unit) {
            if (unit == 2) {
                const uint16_t v = readU16(chunk + k, reader->ByteOrder);
                std::memcpy(chunk + k, &v, 2);
            } else {
                const uint32_t v = readU32(chunk + k, reader->ByteOrder);
                std::memcpy(chunk + k, &v, 4);
            }
        }
        std::memcpy(out + at, chunk, part);
    }
    return SUCCESS;
}

// Copies the found value into the request's buffer by its class.
int32_t deliver(const FileReader* reader, const FoundEntry* found, CommentClass cls,
                uint8_t* buffer, uint32_t room) {
    const DirectoryEntry& entry = found->Entry;
    if (!accepts(cls, entry.FieldType)) return ERROR_COMMENT_TYPE;
    switch (cls) {
        case COMMENT_BYTES: {
            const uint32_t copy = entry.Count < room ? entry.Count : room;
            if (entry.Count <= 4) {
                std::memcpy(buffer, found->Raw + 8, copy);
                return SUCCESS;
            }
            return readAt(reader, entry.Value, buffer, copy);
        }
        case COMMENT_RATIONAL:
            return readNumbers(reader, entry.Value, 8 * entry.Count, 4, buffer, room);
        case COMMENT_SHORT: {
            if (entry.Count == 0) return ERROR_COMMENT_TYPE;
            uint16_t value = static_cast<uint16_t>(entry.Value);
            if (entry.Count > 2) {
                // Beyond two values the field holds the offset of the first.
                uint32_t read;
                const int32_t result = readU16At(reader, entry.Value, &read);
                if (result != SUCCESS) return result;
                value = static_cast<uint16_t>(read);
            }
            std::memcpy(buffer, &value, room < 2 ? room : 2);
            return SUCCESS;
        }
        case COMMENT_SHORT_ARRAY: {
            if (entry.Count <= 2) {
                // normalizeEntry left the values in their halves, in machine order.
                const uint32_t size = 2 * entry.Count;
                std::memcpy(buffer, &entry.Value, size < room ? size : room);
                return SUCCESS;
            }
            return readNumbers(reader, entry.Value, 2 * entry.Count, 2, buffer, room);
        }
    }
    return ERROR_COMMENT_TYPE;
}

// A focal-plane resolution in centimetres becomes one per inch.
int32_t focalPlaneToInch(const FileReader* reader, uint32_t entryPosition, uint32_t count,
                         uint32_t resolutionCount, uint8_t* buffer, uint32_t room) {
    FoundEntry unit;
    int32_t result =
        findEntry(reader, entryPosition, count, TAG_FOCAL_PLANE_RESOLUTION_UNIT, &unit);
    if (result == 0) return SUCCESS;
    if (result != SUCCESS) return result;
    if (unit.Entry.Count != 1 || unit.Entry.FieldType != FIELD_SHORT || resolutionCount != 1)
        return ERROR_COMMENT_TYPE;
    if ((unit.Entry.Value & 0xFFFF) != CENTIMETRE_UNIT || room < 8) return SUCCESS;
    uint32_t pair[2];
    std::memcpy(pair, buffer, 8);
    if (pair[0] >= 1u << 24 || pair[1] >= 1u << 24) {
        pair[0] >>= 8;
        pair[1] >>= 8;
    }
    pair[0] *= 254;
    pair[1] *= 100;
    std::memcpy(buffer, pair, 8);
    return SUCCESS;
}

int32_t readComment(int32_t file, const CommentRequest* request) {
    CommentDirectory where = COMMENT_IN_PAGE;
    const CommentField* field = commentField(request->CommentType, &where);

    FileHeader header;
    uint32_t entryPosition;
    int32_t result = openPage(file, request->Options.PageNumber, &header, &entryPosition);
    if (result != SUCCESS) return result;
    const FileReader reader = headerReader(file, &header);
    uint32_t count = uint16_t(header.EntryCount);

    if (where != COMMENT_IN_PAGE) {
        const uint16_t pointer = where == COMMENT_IN_EXIF ? TAG_EXIF_DIRECTORY : TAG_GPS_DIRECTORY;
        FoundEntry link;
        result = findEntry(&reader, entryPosition, count, pointer, &link);
        if (result != SUCCESS) return result;
        // A pointer of another field type is no pointer.
        if (link.Entry.FieldType != FIELD_LONG) return 0;
        result = readU16At(&reader, link.Entry.Value, &count);
        if (result != SUCCESS) return result;
        entryPosition = link.Entry.Value + TIFF_COUNT_BYTES;
    }

    FoundEntry found;
    result = findEntry(&reader, entryPosition, count, field->Tag, &found);
    if (result != SUCCESS) return result;
    const DirectoryEntry& entry = found.Entry;

    // The size goes back as a positive 32-bit number: a value the file cannot
    // hold is a value that cannot be read.
    const uint64_t size = classSize(field->Class, entry.Count);
    if (size > 4 && !valuesFitFile(entry.Value, size, 1, reader.Size)) return ERROR_FILE_READ;
    if (!request->Buffer) return int32_t(size);

    auto* buffer = static_cast<uint8_t*>(request->Buffer);
    result = deliver(&reader, &found, field->Class, buffer, request->BufferSize);
    if (result != SUCCESS) return result;
    if (field->Tag == TAG_FOCAL_PLANE_X_RESOLUTION || field->Tag == TAG_FOCAL_PLANE_Y_RESOLUTION) {
        result = focalPlaneToInch(&reader, entryPosition, count, entry.Count, buffer,
                                  request->BufferSize);
        if (result != SUCCESS) return result;
    }
    return int32_t(size);
}

}  // namespace

extern "C" FLT_API int32_t fltComment(CommentRequest* request) {
    if (!request) return ERROR_INVALID_PARAMETER;
    if (!isValidCommentType(request->CommentType)) return ERROR_INVALID_PARAMETER;
    if (!isFilterFormat(request->Format)) return 0;
    return readOpenedFile(
        request->FileName,
        [](int32_t file, void* r) { return readComment(file, static_cast<CommentRequest*>(r)); },
        request);
}
