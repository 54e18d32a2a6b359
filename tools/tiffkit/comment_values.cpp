// Comment values as people type and read them: text, numbers, rationals as
// n/d, bytes as hex. Shared by `convert --set` and `comments`.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// The character-code prefix EXIF puts in front of a UserComment.
constexpr char USER_COMMENT_ASCII[8] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
constexpr uint16_t TAG_USER_COMMENT = 37510;

// Cuts at the commas and keeps empty parts: "1,,2" gives "1", "" and "2", and an empty text gives
// one empty part. parseInteger refuses an empty part, so a stray comma ends as an error and not as
// a silently shorter list.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Accepts the text only when the whole of it is one decimal number from low to high. errno is
// cleared first because strtoll sets it on overflow but does not reset it on success, and the test
// of *end refuses a tail as in "12x". value may have changed even when the result is false.
bool parseInteger(const std::string& text, long long low, long long high, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// "1/125", "48", "2.8" or "-0.5" as numerator and denominator.
bool parseRational(const std::string& text, bool isSigned, uint32_t& numerator,
                   uint32_t& denominator) {
    const long long low = isSigned ? INT32_MIN : 0;
    const long long high = isSigned ? INT32_MAX : UINT32_MAX;
    long long n = 0;
    long long d = 1;
    size_t slash = text.find('/');
    size_t dot = text.find('.');
    // A slash is looked at before a dot, so "2.5/3" is read as n/d and refused, because "2.5" is
    // not an integer. The denominator must be at least 1, so "1/0" is refused too.
    if (slash != std::string::npos) {
        if (!parseInteger(text.substr(0, slash), low, high, n) ||
            !parseInteger(text.substr(slash + 1), 1, isSigned ? INT32_MAX : UINT32_MAX, d))
            return false;
    } else if (dot != std::string::npos) {
        std::string whole = text.substr(0, dot);
        std::string fraction = text.substr(dot + 1);
        // At most six decimals keep d at 1000000 or below, and so the product below far inside the
        // range of long long.
        if (fraction.empty() || fraction.size() > 6 ||
            fraction.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // The sign is read from the text, since "-0" parses to a plain 0. For "-0.5" w is 0, d is
        // 10 and f is 5, so n becomes 5 and then -5, giving -5/10.
        bool negative = !whole.empty() && whole[0] == '-';
        long long w = 0;
        if (!whole.empty() && whole != "-" && !parseInteger(whole, low, high, w)) return false;
        for (size_t k = 0; k < fraction.size(); ++k) d *= 10;
        long long f = std::atoll(fraction.c_str());
        n = (w < 0 ? -w : w) * d + f;
        if (negative || w < 0) n = -n;
        // The scaled numerator has to fit, not just the number typed: an unsigned 5000.0 is stored
        // as 50000/10, but 5000.000000 would need 5000000000 and is refused.
        if (n < low || n > high) return false;
    } else if (!parseInteger(text, low, high, n)) {
        return false;
    }
    // A negative numerator is kept as its two's complement bits, -5 as 0xfffffffb;
    // formatCommentValue gets the sign back by a cast to int32_t.
    numerator = uint32_t(int64_t(n));
    denominator = uint32_t(d);
    return true;
}

// Appends the value in the byte order of the machine, as appendU32 does. formatCommentValue copies
// the bytes back the same way, so the two sides must change together.
void appendU16(std::vector<uint8_t>& out, uint32_t value) {
    uint16_t v = uint16_t(value);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 2);
}

void appendU32(std::vector<uint8_t>& out, uint32_t value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + 4);
}

std::string hexBytes(const uint8_t* bytes, size_t size) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        if (i) text += ' ';
        text += two;
    }
    return text;
}

// Text up to its first zero byte.
std::string textOf(const uint8_t* bytes, size_t size) {
    size_t length = 0;
    while (length < size && bytes[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

// Compares names exactly, including case. Type numbers without a field give a null pointer from
// commentField and are passed over.
const CommentField* findCommentField(const std::string& name) {
    for (uint32_t type = 0; type < COMMENT_TYPES; ++type) {
        const CommentField* field = commentField(type);
        if (field && name == field->Name) return field;
    }
    return nullptr;
}

// Turns typed text into the bytes to store, chosen by the field's type, and then checks the total
// against the field's fixed size. On false, reason holds the message for the user and bytes may
// hold the values parsed before the bad one, so callers must not use it.
bool parseCommentValue(const CommentField& field, const std::string& text,
                       std::vector<uint8_t>& bytes, std::string& reason) {
    bytes.clear();
    const std::string name = field.Name;
    switch (field.FieldType) {
        case comment_types::ASCII:
            bytes.assign(text.begin(), text.end());
            // The closing zero byte is part of the stored value and counts in the size check
            // below, which is why that message speaks of Bytes - 1 characters.
            bytes.push_back(0);
            break;
        case comment_types::UNDEFINED:
            if (field.Bytes == 1) {
                long long value;
                if (!parseInteger(text, 0, 255, value)) {
                    reason = name + " takes a number from 0 to 255";
                    return false;
                }
                bytes.push_back(uint8_t(value));
            } else {
                // A UserComment starts with its 8-byte character code, so "Hi" is stored as 10
                // bytes. Other fields of this type take the text as it is, with no closing zero.
                if (field.Tag == TAG_USER_COMMENT)
                    bytes.assign(USER_COMMENT_ASCII, USER_COMMENT_ASCII + 8);
                bytes.insert(bytes.end(), text.begin(), text.end());
            }
            break;
        case comment_types::BYTE:
        case comment_types::SHORT:
            for (const std::string& part : splitList(text)) {
                long long value;
                const long long high = field.FieldType == comment_types::BYTE ? 255 : 65535;
                if (!parseInteger(part, 0, high, value)) {
                    reason = name + " takes numbers from 0 to " + std::to_string(high) +
                             ", separated by commas";
                    return false;
                }
                if (field.FieldType == comment_types::BYTE)
                    bytes.push_back(uint8_t(value));
                else
                    appendU16(bytes, uint32_t(value));
            }
            break;
        case comment_types::RATIONAL:
        case comment_types::SRATIONAL:
            for (const std::string& part : splitList(text)) {
                uint32_t n;
                uint32_t d;
                if (!parseRational(part, field.FieldType == comment_types::SRATIONAL, n, d)) {
                    reason = name + " takes rationals such as 1/125 or 2.8, separated by commas";
                    return false;
                }
                appendU32(bytes, n);
                appendU32(bytes, d);
            }
            break;
        default:
            reason = name + " cannot be set";
            return false;
    }
    // Bytes of 0 means a field of free length. Otherwise the size must match: a field of three
    // rationals has 24 bytes, so "48/1,51/1" with its 16 bytes is refused.
    if (field.Bytes != 0 && bytes.size() != field.Bytes) {
        if (field.FieldType == comment_types::ASCII)
            reason = name + " takes exactly " + std::to_string(field.Bytes - 1) + " characters";
        else
            reason = name + " takes exactly " + std::to_string(field.Count) +
                     (field.Count == 1 ? " value" : " values");
        return false;
    }
    return true;
}

// The reverse of parseCommentValue, for display: one string per number, or a single string for
// text and raw bytes. isText tells the caller which single strings are text and not hex.
std::vector<std::string> formatCommentValue(const CommentField& field, const uint8_t* bytes,
                                            size_t size, bool& isText) {
    std::vector<std::string> values;
    isText = false;
    char number[64];
    switch (field.Class) {
        case COMMENT_BYTES:
            if (field.FieldType == comment_types::ASCII) {
                isText = true;
                values.push_back(textOf(bytes, size));
            } else if (field.Tag == TAG_USER_COMMENT && size >= 8 &&
                       std::memcmp(bytes, USER_COMMENT_ASCII, 8) == 0) {
                isText = true;
                values.push_back(textOf(bytes + 8, size - 8));
            } else {
                values.push_back(hexBytes(bytes, size));
            }
            break;
        case COMMENT_RATIONAL:
            // A rational is two 32-bit numbers, 8 bytes in all; leftover bytes that do not fill a
            // pair are not shown. memcpy is used because the buffer need not be aligned for
            // uint32_t.
            for (size_t at = 0; at + 8 <= size; at += 8) {
                uint32_t n;
                uint32_t d;
                std::memcpy(&n, bytes + at, 4);
                std::memcpy(&d, bytes + at + 4, 4);
                const bool isSigned = field.FieldType == comment_types::SRATIONAL;
                const double num = isSigned ? double(int32_t(n)) : double(n);
                const double den = isSigned ? double(int32_t(d)) : double(d);
                if (isSigned)
                    std::snprintf(number, sizeof number, "%" PRId32 "/%" PRId32, int32_t(n),
                                  int32_t(d));
                else
                    std::snprintf(number, sizeof number, "%" PRIu32 "/%" PRIu32, n, d);
                std::string text = number;
                // A file may hold a zero denominator. It is then shown as n/0 without the decimal,
                // while 28/10 is shown as "28/10 (2.8)".
                if (d != 0) {
                    std::snprintf(number, sizeof number, " (%.6g)", num / den);
                    text += number;
                }
                values.push_back(text);
            }
            break;
        case COMMENT_SHORT:
        case COMMENT_SHORT_ARRAY:
            for (size_t at = 0; at + 2 <= size; at += 2) {
                uint16_t v;
                std::memcpy(&v, bytes + at, 2);
                values.push_back(std::to_string(v));
            }
            break;
    }
    return values;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    char escape[8];
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Collects the fields a page holds, from firstType upwards, in order of type number. It returns
// SUCCESS with an empty list for a page without fields; on an error, found keeps what was read
// before it.
int32_t readPageComments(const KernelFilter* filter, const std::string& file, int32_t page,
                         uint32_t firstType, std::vector<PageComment>& found) {
    found.clear();
    for (uint32_t type = firstType; type < COMMENT_TYPES; ++type) {
        const CommentField* field = commentField(type);
        if (!field) continue;
        // The first call has no buffer and asks for the size, and the second fills a buffer of
        // that size. A field with size 0 is left out.
        int32_t size = kernelReadComment(filter, file.c_str(), page, type, nullptr, 0);
        if (size == 0 || size == ERROR_COMMENT_TYPE) continue;
        std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
        if (size > 0)
            size = kernelReadComment(filter, file.c_str(), page, type, bytes.data(),
                                     uint32_t(bytes.size()));
        if (size == ERROR_COMMENT_TYPE) continue;  // stored with a type the field does not take
        // Other negative results end the whole listing, since they are not about the type of this
        // one field.
        if (size < 0) return size;
        PageComment item{field, {}, false};
        item.Values = formatCommentValue(*field, bytes.data(), bytes.size(), item.IsText);
        found.push_back(item);
    }
    return SUCCESS;
}

}  // namespace tiffkit
