// fltDeletePage: unlinks one page from a file's directory chain. Declines
// every request until page deletion is built.
#include "tiffilter/filter.h"

extern "C" FLT_API int32_t fltDeletePage(DeletePageRequest*) {
    return 0;
}
