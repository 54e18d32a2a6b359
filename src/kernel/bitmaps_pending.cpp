// Placeholders for the kernel's bitmap, palette, save-conversion and host
// services until they land in their own files.
#include "tiffilter/kernel.h"
#include "tiffilter/filter.h"

extern "C" {
// Answers each bitmap, palette, row and save-conversion call with a fixed result, reading no
// argument and keeping no state. Calls that need storage report ERROR_NO_MEMORY, 0 or null, while
// release, free and save-end calls report 1. A page load therefore ends in newImage, before the
// filter's load entry is called.
int32_t kernelInitBitmap(BitmapDescriptor*, int32_t, int32_t, int32_t) { return ERROR_NO_MEMORY; }
int32_t kernelAllocBitmap(BitmapDescriptor*, int32_t) { return ERROR_NO_MEMORY; }
int32_t kernelAccessBitmap(BitmapDescriptor*) { return ERROR_NO_MEMORY; }
int32_t kernelReleaseBitmap(BitmapDescriptor*) { return 1; }
int32_t kernelFreeBitmap(BitmapDescriptor*) { return 1; }
int32_t kernelReallocBitmap(BitmapDescriptor*, int32_t, int32_t, int32_t) { return ERROR_NO_MEMORY; }
uint8_t* kernelBitmapRow(const BitmapDescriptor*, int32_t) { return nullptr; }
// storeRows accepts only results of at least 1, so 0 tells it the rows were refused.
int32_t kernelPutRows(BitmapDescriptor*, const void*, int32_t, uint32_t) { return 0; }
int32_t kernelPutRunRows(BitmapDescriptor*, uint8_t*, const void*, int32_t, int32_t) { return 0; }
int32_t kernelGetRows(const BitmapDescriptor*, void*, int32_t, uint32_t) { return 0; }
uintptr_t kernelCreatePalette(const PaletteEntry*, int32_t) { return 0; }
// The count stays unwritten, so callers must set it first, as kernelIsGrayscale does with 0.
const PaletteEntry* kernelPaletteEntries(uintptr_t, int32_t*) { return nullptr; }
// Nothing to release: kernelCreatePalette returns only 0, which kernelFreeImage treats as no
// palette.
void kernelFreePalette(uintptr_t) {}
int32_t kernelRotateBitmap(BitmapDescriptor*, int32_t, int32_t) { return ERROR_NO_MEMORY; }
int32_t kernelMirrorBitmap(BitmapDescriptor*) { return ERROR_NO_MEMORY; }
void kernelMirrorRow(void*, int32_t, int32_t) {}
int32_t kernelMirrorRunRows(const void*, void*, int32_t) { return 0; }
int32_t kernelReverseRunRows(const void*, void*, int32_t) { return 0; }
int32_t kernelIsGrayscale(const BitmapDescriptor*) { return 0; }
// kernelSavePage passes this as the start callback; the output pointers are left untouched.
int32_t kernelSaveStart(BitmapDescriptor*, BitmapDescriptor*, int32_t, uint32_t*, uint8_t**, int32_t,
                        uintptr_t, uintptr_t, ConversionInfo*) { return ERROR_NO_MEMORY; }
int32_t kernelSaveRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t*, int32_t, int32_t, uint32_t,
                      uintptr_t, uintptr_t, ConversionInfo*) { return ERROR_NO_MEMORY; }
// Succeeds unconditionally, as kernelSaveStart leaves nothing to release.
int32_t kernelSaveEnd(BitmapDescriptor*, BitmapDescriptor*, uint32_t*, uint8_t**, ConversionInfo*) {
    return 1;
}
}
