// Tag values of a page read through the host API and written for people.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Fetches the raw bytes of a tag and turns them into text. Both tables are indexed by the TIFF
// field type code, 1 to 12, and the limit of 13 in fieldTypeName and fieldTypeSize must follow
// their length. readTagValues delivers type, count and data as a set, and describeTagValues relies
// on them agreeing: apart from text, it reads count values from data by the type's size.
// firstTagValue is the short way for callers that need a single number.
const char* TYPE_NAMES[] = {"",          "BYTE",  "ASCII",     "SHORT",  "LONG",
                            "RATIONAL",  "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                            "SRATIONAL", "FLOAT", "DOUBLE"};
// Bytes per value. The two rational types take 8 because each value is a pair of 4-byte numbers.
constexpr uint32_t TYPE_SIZES[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

template <typename T>
T valueAt(const std::vector<uint8_t>& data, size_t index) {
    T value;
    // Copied, not read through a cast pointer, because the byte vector promises no alignment for
    // T. The bytes are taken in the machine's own order.
    std::memcpy(&value, data.data() + index * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

// For the known types other than text, data must hold at least count times fieldTypeSize(type)
// bytes; the loops go by count and do not look at data.size().
std::string describeTagValues(uint16_t type, uint32_t count, const std::vector<uint8_t>& data) {
    std::string text;
    char number[64];
    auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
    switch (type) {
        // Text goes by the data, not by count, and ends at the first zero byte or at the end of
        // the data. It comes back quoted, as a JSON string.
        case 2: {
            size_t length = 0;
            while (length < data.size() && data[length] != 0) ++length;
            return jsonString(std::string(data.begin(), data.begin() + long(length)));
        }
        case 1:
        case 7:
            for (uint32_t i = 0; i < count; ++i) {
                // Two digits for each byte, so 10 and 255 appear as "0a ff".
                std::snprintf(number, sizeof number, "%02x", data[i]);
                text += (i ? " " : "") + std::string(number);
            }
            return text;
        case 6:
            // The cast gives the byte its sign back: 0xff is shown as -1.
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(int8_t(data[i])));
            return text;
        case 3:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<uint16_t>(data, i)));
            return text;
        case 8:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<int16_t>(data, i)));
            return text;
        case 4:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<uint32_t>(data, i)));
            return text;
        case 9:
            for (uint32_t i = 0; i < count; ++i) add(std::to_string(valueAt<int32_t>(data, i)));
            return text;
        case 5:
        case 10:
            for (uint32_t i = 0; i < count; ++i) {
                // Value i is the pair of longs at 2i and 2i + 1, so value 1 lies in bytes 8 to 15.
                // The pair is printed undivided, which loses nothing and copes with a zero
                // denominator.
                uint32_t n = valueAt<uint32_t>(data, 2 * i);
                uint32_t d = valueAt<uint32_t>(data, 2 * i + 1);
                if (type == 10)
                    std::snprintf(number, sizeof number, "%" PRId32 "/%" PRId32, int32_t(n),
                                  int32_t(d));
                else
                    std::snprintf(number, sizeof number, "%" PRIu32 "/%" PRIu32, n, d);
                add(number);
            }
            return text;
        case 11:
            for (uint32_t i = 0; i < count; ++i) {
                // Nine significant digits are enough to get the same float back; a double, below,
                // needs 17.
                std::snprintf(number, sizeof number, "%.9g", double(valueAt<float>(data, i)));
                add(number);
            }
            return text;
        case 12:
            for (uint32_t i = 0; i < count; ++i) {
                std::snprintf(number, sizeof number, "%.17g", valueAt<double>(data, i));
                add(number);
            }
            return text;
        default:
            return "(values of an unknown field type are not read)";
    }
}

const char* fieldTypeName(uint16_t type) {
    // Type 0 has a place in the table only to keep the indices equal to the codes, so it is
    // reported as unknown.
    return type > 0 && type < 13 ? TYPE_NAMES[type] : "unknown";
}

uint32_t fieldTypeSize(uint16_t type) {
    return type < 13 ? TYPE_SIZES[type] : 0;
}

int32_t readTagValues(const KernelFilter* filter, const std::string& file, int32_t page,
                      uint16_t tag, uint16_t& type, uint32_t& count, std::vector<uint8_t>& data) {
    // Most tags fit a small buffer: one call then, each call walking the file
    // to the page again.
    data.assign(64, 0);
    int32_t result = kernelReadTag(filter, file.c_str(), page, tag, &type, &count, data.data(),
                                   uint32_t(data.size()));
    if (result == SUCCESS) {
        // Cuts the buffer to the bytes in use: three SHORT values leave 6 of the 64. An unknown
        // type has size 0 and leaves data empty while count keeps its value.
        data.resize(size_t(count) * fieldTypeSize(type));
        return result;
    }
    data.clear();
    // This code is taken to mean that the buffer was too small. Other results, 0 for an absent tag
    // among them, go back at once with data empty.
    if (result != ERROR_INVALID_PARAMETER) return result;
    // Called without a buffer to learn type and count, from which the exact size for the last call
    // follows.
    result = kernelReadTag(filter, file.c_str(), page, tag, &type, &count, nullptr, 0);
    const uint32_t size = fieldTypeSize(type);
    // With an unknown type or no values there is nothing to fetch, so SUCCESS can come back with
    // empty data.
    if (result != SUCCESS || size == 0 || count == 0) return result;
    data.resize(size_t(count) * size);
    return kernelReadTag(filter, file.c_str(), page, tag, &type, &count, data.data(),
                         uint32_t(data.size()));
}

uint32_t firstTagValue(const KernelFilter* filter, const std::string& file, int32_t page,
                       uint16_t tag, uint32_t absent, bool* present) {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;
    if (present) *present = false;
    // A failed read gives the same answer as a missing tag, so a caller that must tell them apart
    // needs readTagValues.
    if (readTagValues(filter, file, page, tag, type, count, data) != SUCCESS || data.empty())
        return absent;
    if (present) *present = true;
    // Low byte first: the bytes 0x2C and 0x01 give 300.
    if (type == 3) return uint32_t(data[0] | (data[1] << 8));
    if (type == 4)
        return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
               uint32_t(data[3]) << 24;
    return absent;
}

}  // namespace tiffkit
