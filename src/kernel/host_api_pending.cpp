// Placeholder for the host API until it lands in its own file.
#include "tiffilter/kernel.h"
#include "tiffilter/filter.h"

extern "C" {
int32_t kernelDescribePage(const KernelFilter*, const char*, int32_t, uint32_t, ImageInfo*) {
    return ERROR_FILE_OPEN;
}
int32_t kernelLoadPage(const KernelFilter*, const char*, const KernelLoadOptions*, BitmapDescriptor*,
                       ImageInfo*) { return ERROR_FILE_OPEN; }
void kernelFreeImage(BitmapDescriptor*) {}
int32_t kernelNewImage(BitmapDescriptor*, int32_t, int32_t, int32_t) { return ERROR_NO_MEMORY; }
}
