// Entry points whose work has not landed yet. Each moves to its own
// subsystem's file when it is built; until then it declines the request.
#include "tiffilter/filter.h"

extern "C" {

FLT_API int32_t fltComment(CommentRequest*) { return 0; }
FLT_API int32_t fltGetTag(TagRequest*) { return 0; }
FLT_API int32_t fltDeletePage(DeletePageRequest*) { return 0; }
FLT_API int32_t fltGetStamp(StampRequest*) { return ERROR_NO_STAMP; }
FLT_API int32_t fltStartSaveData(SaveDataRequest*) { return ERROR_COMPRESSION_NOT_SUPPORTED; }
FLT_API int32_t fltSaveData(SaveDataRequest*) { return ERROR_COMPRESSION_NOT_SUPPORTED; }
FLT_API int32_t fltStopSaveData(SaveDataRequest*) { return ERROR_COMPRESSION_NOT_SUPPORTED; }

}  // extern "C"
