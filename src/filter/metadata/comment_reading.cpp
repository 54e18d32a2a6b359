// fltComment: reads one comment of a page. Declines every request until the
// comment reader is built.
#include "tiffilter/filter.h"

extern "C" FLT_API int32_t fltComment(CommentRequest*) {
    return 0;
}
