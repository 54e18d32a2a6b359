// Strip readers not built yet answer that the layout is not decoded. Each
// reader replaces its placeholder here when it lands in its own file.
#include "filter/decode/decode.h"

int32_t readUncompressedStrips(int32_t, uintptr_t, BitmapDescriptor*, FltRowCallback,
                               TiffDirectory*, uint32_t, const uint32_t*, const uint32_t*,
                               uintptr_t, bool, bool, const ClipRectangle*, bool) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}
int32_t readPackBitsStrips(int32_t, uintptr_t, BitmapDescriptor*, FltRowCallback, TiffDirectory*,
                           uint32_t, uintptr_t, bool, bool) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}
int32_t readLzwStrips(int32_t, uintptr_t, BitmapDescriptor*, FltRowCallback, TiffDirectory*,
                      uint32_t, uint32_t, uintptr_t, bool, bool) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}
const uint8_t BIT_REVERSE[256] = {};
void reverseBits(uint8_t*, uint32_t) {}
