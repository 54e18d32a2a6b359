// Numbers in a file's byte order and the checked reads and seeks that every
// structure reader goes through.
#include <bit>

#include "filter/structure/structure.h"

// Directory entries are kept as read for little-endian files and compared
// field by field afterwards, which needs a little-endian host.
static_assert(std::endian::native == std::endian::little);

uint16_t readU16(const uint8_t* bytes, char byteOrder) {
    if (byteOrder == 'M') return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}

uint32_t readU32(const uint8_t* bytes, char byteOrder) {
    if (byteOrder == 'M') {
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
               uint32_t(bytes[3]);
    }
    return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 |
           uint32_t(bytes[0]);
}

bool readFileBytes(int32_t file, void* buffer, uint32_t count) {
    if (count == 0) return true;
    if (count > INT32_MAX) return false;
    return kernelReadFile(file, buffer, count) == static_cast<int32_t>(count);
}

bool seekFileTo(int32_t file, uint32_t offset) {
    if (offset > INT32_MAX) return false;
    return kernelSeekFile(file, static_cast<int32_t>(offset), KERNEL_SEEK_SET) ==
           static_cast<int32_t>(offset);
}

bool valuesFitFile(uint32_t offset, uint64_t count, uint32_t valueSize, uint32_t fileSize) {
    const uint64_t bytes = count * valueSize;  // count < 2^32, size <= 8: no overflow
    return uint64_t(offset) + bytes <= fileSize;
}
