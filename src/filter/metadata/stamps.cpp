// fltGetStamp: loads the thumbnail (stamp) of a page. Until stamp retrieval
// is built no page has one.
#include "tiffilter/filter.h"

extern "C" FLT_API int32_t fltGetStamp(StampRequest*) {
    return ERROR_NO_STAMP;
}
