// Conversion of stored samples to the caller's row format. (Placeholder until
// the conversions land: rows pass unchanged.)
#include "filter/load/load.h"

void dropExtraSamples(uint8_t*, uint32_t, int32_t, int32_t) {}
void clampSignedSamples(uint8_t*, uint32_t, int32_t) {}
void convertCmykRow(uint8_t*, int32_t, bool, int32_t) {}
void convertLabRow(uint8_t*, int32_t, int32_t) {}
void buildYccTables(TiffDirectory*) {}
void convertYccPairs(uint8_t*, uint8_t*, const TiffDirectory*) {}
void convertYccUnits(const uint8_t*, uint8_t*, uint32_t, uint32_t, const TiffDirectory*) {}
void convertStoredRow(uint8_t*, uint32_t, const TiffDirectory*, bool, int32_t, bool) {}
int32_t mergePlanes(BitmapDescriptor*, BitmapDescriptor*, TiffDirectory*, uintptr_t, FltRowCallback,
                    uintptr_t) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}
