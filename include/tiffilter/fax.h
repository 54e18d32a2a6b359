/* The fax codec: ITU-T T.4 (Group 3, one- and two-dimensional) and T.6 (Group 4)
 * decoding and encoding of bilevel pages. Usable from C. */
#ifndef TIFFILTER_FAX_H
#define TIFFILTER_FAX_H

#include <stdint.h>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FAX_API __attribute__((visibility("default")))
#else
#define FAX_API
#endif

#define FAX_MODE_G3_1D 66
#define FAX_MODE_G3_2D 67
#define FAX_MODE_G4 68

/* Page description handed to faxDecode. */
typedef struct FaxDecodeFormat {
    int32_t Mode; /* FAX_MODE_... */
    int32_t Width;
    int32_t Height;
    int32_t One;
    int32_t XResolution;
    int32_t YResolution;
    int32_t Zero;
    int32_t Flags; /* 1 view 0, 16 view 4, 32 view 8; +4 not WhiteIsZero; +8 FillOrder 2;
                    * +64 the row callback lends bitmap rows (ROW_TARGET calls) */
} FaxDecodeFormat;

/* Where the page's strips or tiles lie. */
typedef struct FaxStripTable {
    int32_t StripWidth;
    int32_t RowsPerStrip;
    const uint32_t* StripOffsets;
    const uint32_t* StripByteCounts;
    int32_t StripCount;
} FaxStripTable;

/* Reads the page through `file` and delivers its rows through `rowCallback`.
 * Returns 1, or a negative code, or the callback's non-1 value. */
FAX_API int32_t faxDecode(const LoadRequest* request, int32_t file, const FaxDecodeFormat* format,
                          const FaxStripTable* strips, uintptr_t contextValue,
                          BitmapDescriptor* bitmap, FltRowCallback rowCallback, int32_t one,
                          uintptr_t userValue);

/* Writes the whole bitmap as one strip at the file's position, coded as `mode`
 * says; stores the strip's length in `*byteCount`. Returns 1 on success. */
FAX_API int32_t faxEncode(SaveRequest* request, int32_t file, BitmapDescriptor* bitmap,
                          int32_t one, int32_t mode, uint32_t saveFlags,
                          uintptr_t callbackData1, uintptr_t callbackData2,
                          uint32_t* byteCount, int32_t bitOrder, int32_t zero1,
                          int32_t zero2);

#ifdef __cplusplus
}
#endif

#endif
