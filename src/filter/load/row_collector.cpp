// The row collector: stores delivered rows into a kernel bitmap. (Placeholder.)
#include "filter/load/load.h"

int32_t collectRows(uintptr_t, BitmapDescriptor*, uint8_t*, uint32_t, int32_t, int32_t,
                    uintptr_t) {
    return 0;
}
