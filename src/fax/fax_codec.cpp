// The fax codec. Group 3 and Group 4 coding arrive with the CCITT work; until
// then both calls answer that the feature is not supported.
#include "tiffilter/fax.h"

extern "C" {

int32_t faxDecode(const LoadRequest*, int32_t, const FaxDecodeFormat*, const FaxStripTable*,
                  uintptr_t, BitmapDescriptor*, FltRowCallback, int32_t, uintptr_t) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}

int32_t faxEncode(SaveRequest*, int32_t, BitmapDescriptor*, int32_t, int32_t, uint32_t, uintptr_t,
                  uintptr_t, uint32_t*, int32_t, int32_t, int32_t) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}

}  // extern "C"
