// fltGetTag: reads one tag of a page. Declines every request until the tag
// reader is built.
#include "tiffilter/filter.h"

extern "C" FLT_API int32_t fltGetTag(TagRequest*) {
    return 0;
}
