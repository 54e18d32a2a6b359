// fltSave: encodes a bitmap as a new file or as a page of an existing one.
#include "tiffilter/filter.h"

extern "C" FLT_API int32_t fltSave(SaveRequest*) { return ERROR_FEATURE_NOT_SUPPORTED; }
