// fltStartSaveData, fltSaveData, fltStopSaveData: saving data the caller has
// already compressed. Until the raw-data save is built every compression is
// refused.
#include "tiffilter/filter.h"

extern "C" {

FLT_API int32_t fltStartSaveData(SaveDataRequest*) {
    return ERROR_COMPRESSION_NOT_SUPPORTED;
}

FLT_API int32_t fltSaveData(SaveDataRequest*) {
    return ERROR_COMPRESSION_NOT_SUPPORTED;
}

FLT_API int32_t fltStopSaveData(SaveDataRequest*) {
    return ERROR_COMPRESSION_NOT_SUPPORTED;
}

}  // extern "C"
