// fltInfo: describes one page of a file the kernel has opened.
#include "filter/structure/structure.h"

extern "C" FLT_API int32_t fltInfo(InfoRequest*) { return 0; }
