// fltLoad: decodes one page into the caller's rows.
#include "filter/load/load.h"

extern "C" FLT_API int32_t fltLoad(LoadRequest*) { return ERROR_FEATURE_NOT_SUPPORTED; }
