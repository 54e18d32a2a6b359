/* The kernel's host API: loads the TIFF filter and drives it to describe, load
 * and save pages. Usable from C. */
#ifndef TIFFILTER_KERNEL_HOST_H
#define TIFFILTER_KERNEL_HOST_H

#include <stdint.h>

#include "tiffilter/kernel_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Host API: loading the filter and driving it --------------------------- */

typedef struct KernelFilter KernelFilter;

/* Opens the filter library (null: "libtiffilter.so" beside the kernel), delivers
 * process attach and resolves the entry points. Null when it cannot be loaded or
 * refuses to attach. */
KERNEL_API KernelFilter* kernelOpenFilter(const char* path);
/* Delivers process detach and unloads the library. */
KERNEL_API void kernelCloseFilter(KernelFilter* filter);
/* Entry point of the open filter by name ("fltInfo", ...), or null. */
KERNEL_API void* kernelFilterEntry(const KernelFilter* filter, const char* name);

/* Describes page `page` (from 1) of a file; counts the pages. Returns the
 * filter's result, or ERROR_FILE_OPEN (-10) when the file cannot be opened. */
KERNEL_API int32_t kernelDescribePage(const KernelFilter* filter, const char* fileName,
                                      int32_t page, uint32_t optionFlags, ImageInfo* info);

/* Options of a host load. */
typedef struct KernelLoadOptions {
    int32_t PageNumber;   /* from 1 */
    uint32_t OptionFlags; /* FOPT_KEEP_VIEW, FOPT_KEEP_SIGNED */
    int32_t ClipEnabled;
    int32_t ClipLeft, ClipTop, ClipWidth, ClipHeight; /* in displayed coordinates */
} KernelLoadOptions;

/* Describes and loads one page into a new kernel bitmap (the depth fltInfo reports).
 * On success the bitmap owns pixel memory and a palette: free it with
 * kernelFreeImage. On failure nothing is left allocated. */
KERNEL_API int32_t kernelLoadPage(const KernelFilter* filter, const char* fileName,
                                  const KernelLoadOptions* options, BitmapDescriptor* bitmap,
                                  ImageInfo* info);
/* Frees the pixels and palette of a bitmap made by kernelLoadPage or kernelNewImage. */
KERNEL_API void kernelFreeImage(BitmapDescriptor* bitmap);
/* Makes a new zero-filled bitmap with pixel memory. Returns 1, or ERROR_NO_MEMORY. */
KERNEL_API int32_t kernelNewImage(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                  int32_t bitsPerPixel);

/* Options of a host save. */
struct CommentTable;
struct UserTag;
typedef struct KernelSaveOptions {
    int32_t Format;                /* FORMAT_... of filter.h */
    int32_t BitsPerPixel;          /* depth to write; 0: the bitmap's own */
    uint32_t OptionFlags;          /* FOPT_SAVE_GRAY, FOPT_REVERSE_BITS, FOPT_THUMB_YCC,
                                      FOPT_REPLACE_PAGE, FOPT_INSERT_PAGE */
    int32_t PageNumber;            /* page to insert or replace, from 1 */
    uint32_t SaveFlags;            /* SAVE_APPEND */
    struct CommentTable* Comments; /* null: no comments */
    BitmapDescriptor* Thumbnail;   /* second page of an EXIF save, or null */
    struct UserTag* UserTags;      /* extra tags, or null */
} KernelSaveOptions;

/* Saves a bitmap through the filter's fltSave with the kernel's save
 * conversions. Returns the filter's result. */
KERNEL_API int32_t kernelSavePage(const KernelFilter* filter, const char* fileName,
                                  BitmapDescriptor* bitmap, const KernelSaveOptions* options);

#ifdef __cplusplus
}
#endif

#endif
