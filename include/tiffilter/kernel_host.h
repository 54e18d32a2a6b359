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

/* Opens a handle on the filter library (null: "libtiffilter.so" beside the
 * kernel) and resolves the entry points; the first handle open on the library
 * delivers process attach. Null when it cannot be loaded or refuses to attach.
 * Handles may be opened and closed from any thread. */
KERNEL_API KernelFilter* kernelOpenFilter(const char* path);
/* Closes a handle: the last handle open on the library delivers process
 * detach; the library is unloaded once nothing else holds it. */
KERNEL_API void kernelCloseFilter(KernelFilter* filter);
/* Entry point of the open filter by name ("fltInfo", ...), or null. */
KERNEL_API void* kernelFilterEntry(const KernelFilter* filter, const char* name);

/* Describes page `page` (from 1) of a file; counts the pages. Returns the
 * filter's result, or ERROR_FILE_OPEN (-10) when the file cannot be opened. */
KERNEL_API int32_t kernelDescribePage(const KernelFilter* filter, const char* fileName,
                                      int32_t page, uint32_t optionFlags, ImageInfo* info);

/* Pixels (width times height) of the largest page a host load makes a bitmap
 * for when its options name no limit. */
#define KERNEL_DEFAULT_MAX_PIXELS (1u << 28)

/* Options of a host load. */
typedef struct KernelLoadOptions {
    int32_t PageNumber;   /* from 1 */
    uint32_t OptionFlags; /* FOPT_KEEP_VIEW, FOPT_KEEP_SIGNED */
    int32_t ClipEnabled;
    int32_t ClipLeft, ClipTop, ClipWidth, ClipHeight; /* in displayed coordinates */
    uint32_t MaxPixels; /* largest page loaded, in pixels; 0: KERNEL_DEFAULT_MAX_PIXELS */
} KernelLoadOptions;

/* Describes and loads one page into a new kernel bitmap (the depth fltInfo reports).
 * On success the bitmap owns pixel memory and a palette: free it with
 * kernelFreeImage. On failure nothing is left allocated. A page of more
 * pixels than the options' limit is refused with ERROR_NO_MEMORY before any
 * bitmap is made; `info` still describes it. */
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
                                      FOPT_REPLACE_PAGE, FOPT_INSERT_PAGE, FOPT_LZW_PREDICTOR */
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

/* ---- Host API: comments, tags, pages, stamps, raw data -------------------- */

/* Reads comment `commentType` (the filter's comment types) of page `page`:
 * the value's full size (up to `bufferSize` bytes of it copied to `buffer`,
 * which may be null), 0 when the page has none, or a negative result code. */
KERNEL_API int32_t kernelReadComment(const KernelFilter* filter, const char* fileName, int32_t page,
                                     uint32_t commentType, void* buffer, uint32_t bufferSize);

/* Reads tag `tag` of page `page`: its field type and count, and its values
 * in the machine's order when `data` is not null and `dataSize` holds them
 * (else ERROR_INVALID_PARAMETER, nothing copied). 1, 0 when the page has no
 * such tag, or a negative result code. */
KERNEL_API int32_t kernelReadTag(const KernelFilter* filter, const char* fileName, int32_t page,
                                 uint16_t tag, uint16_t* type, uint32_t* count, void* data,
                                 uint32_t dataSize);

/* Takes page `page` (from 1; -1 the last) out of a file in place: the
 * filter's result. */
KERNEL_API int32_t kernelDeletePage(const KernelFilter* filter, const char* fileName, int32_t page);

/* Loads a file's stamp (its second page) into a new kernel bitmap, as
 * kernelLoadPage does: 1, ERROR_NO_STAMP, or the load's failure. */
KERNEL_API int32_t kernelLoadStamp(const KernelFilter* filter, const char* fileName,
                                   BitmapDescriptor* bitmap, ImageInfo* info);

/* A page of data compressed elsewhere: one strip. */
typedef struct KernelRawPage {
    int32_t Compression; /* TIFF Compression: 2, 3 (one-dimensional), 4, 5 or 32773 */
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;    /* 1 to 8, 24 or 32 */
    const uint8_t* ColorMap; /* red, green, blue triplets; needed up to 8 bits */
    uint32_t ColorCount;
    int32_t Append;       /* nonzero: after the last page of an existing file */
    uint32_t OptionFlags; /* FOPT_REVERSE_BITS, FOPT_INSERT_PAGE, FOPT_REPLACE_PAGE */
    int32_t PageNumber;   /* page to insert or replace, from 1 */
    int32_t XResolution;  /* dots per inch */
    int32_t YResolution;
    struct CommentTable* Comments; /* null: no comments */
    struct UserTag* UserTags;      /* null: none */
} KernelRawPage;

/* Writes `length` bytes of compressed data as a new page through the
 * filter's raw-data save, in pieces. Returns the filter's result. */
KERNEL_API int32_t kernelSaveRawPage(const KernelFilter* filter, const char* fileName,
                                     const KernelRawPage* page, const void* data, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
