// fltGetTag: the field type, count and values of any tag of a page's own
// directory, the values converted to the machine's byte order.
#include <cstring>

#include "filter/metadata/metadata.h"
#include "tiffilter/kernel_services.h"

namespace {

int32_t readTag(int32_t file, const TagRequest* request) {
    // Here a page number of 1 or less, negative ones too, means the first page.
    const int32_t page = request->Options.PageNumber < 1 ? 1 : request->Options.PageNumber;
    FileHeader header;
    uint32_t entryPosition;
    int32_t result = openPage(file, page, &header, &entryPosition);
    if (result != SUCCESS) return result;
    const FileReader reader = headerReader(file, &header);

    if (request->Tag == 0) return 0;
    FoundEntry found;
    result = findEntry(&reader, entryPosition, uint16_t(header.EntryCount), request->Tag, &found);
    if (result != SUCCESS) return result;
    const DirectoryEntry& entry = found.Entry;
    if (request->TypeOut) *request->TypeOut = entry.FieldType;
    if (request->CountOut) *request->CountOut = entry.Count;
    if (!request->Data) return SUCCESS;

    const uint32_t unit = fieldTypeSize(entry.FieldType);
    const uint64_t size = uint64_t(entry.Count) * unit;  // in 64 bits: no wrapped size
    auto* data = static_cast<uint8_t*>(request->Data);
    if (size > 4) {
        if (!valuesFitFile(entry.Value, size, 1, reader.Size)) return ERROR_FILE_READ;
        result = readAt(&reader, entry.Value, data, uint32_t(size));
        if (result != SUCCESS) return result;
    } else {
        std::memcpy(data, found.Raw + 8, size_t(size));
    }
    if (header.ByteOrder == TIFF_BIG_ENDIAN) swapTypedValues(data, uint32_t(size), entry.FieldType);
    return SUCCESS;
}

}  // namespace

extern "C" FLT_API int32_t fltGetTag(TagRequest* request) {
    if (!request) return ERROR_INVALID_PARAMETER;
    if (!isFilterFormat(request->Format)) return 0;
    return readOpenedFile(
        request->FileName,
        [](int32_t file, void* r) { return readTag(file, static_cast<TagRequest*>(r)); }, request);
}
