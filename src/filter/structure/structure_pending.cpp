// Placeholders for the structure readers until they land in their own files.
#include "filter/structure/structure.h"

// Fails header, page and directory requests with fixed results, leaving their outputs untouched;
// only the integer readers assemble real values.
int32_t readHeader(int32_t, FileHeader*) { return ERROR_FILE_FORMAT; }
int32_t locatePage(int32_t, FileHeader*, int32_t*, uint32_t*) { return ERROR_FILE_READ; }
void normalizeEntry(DirectoryEntry*, char) {}
int32_t parseDirectory(int32_t, const FileHeader*, TiffDirectory*, bool) { return 0; }
// Any order but 'M' reads low byte first: bytes 01 02 give 0x0102 for 'M', otherwise 0x0201.
uint16_t readU16(const uint8_t* b, char o) { return o == 'M' ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]); }
uint32_t readU32(const uint8_t* b, char o) {
    // Each shifted byte is widened first, so one of 0x80 or more shifted by 24 never reaches int's
    // sign bit.
    return o == 'M' ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                    : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}
