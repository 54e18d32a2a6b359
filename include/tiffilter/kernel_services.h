/* The imaging kernel's services that the filter calls: memory, files, bitmaps,
 * palettes, row services and save conversions, with the records they share.
 * Usable from C. */
#ifndef TIFFILTER_KERNEL_SERVICES_H
#define TIFFILTER_KERNEL_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include "tiffilter/codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KERNEL_API
#if defined(__GNUC__)
#define KERNEL_API __attribute__((visibility("default")))
#else
#define KERNEL_API
#endif
#endif

/* ---- Bitmaps ---------------------------------------------------------- */

#define BMP_SIGNED 0x200u /* samples are two's complement signed */

/* ViewTransform codes: how the stored rows are shown. */
#define VIEW_TOP_FIRST 0    /* row 0 at the top */
#define VIEW_BOTTOM_FIRST 2 /* row 0 at the bottom */
#define VIEW_TURNED_RIGHT 4 /* a quarter turn: rows become columns */
#define VIEW_TURNED_LEFT 8  /* a quarter turn the other way */

/* ColorOrder codes: the order of a pixel's samples. */
#define COLOR_ORDER_RED_FIRST 0
#define COLOR_ORDER_BLUE_FIRST 1 /* the kernel's own order */
#define COLOR_ORDER_GREY 2       /* grey levels of more than 8 bits */

/* A kernel bitmap. Rows are 4-byte aligned:
 * BytesPerLine = ((Width * BitsPerPixel + 31) / 32) * 4.
 * The Kernel* words belong to the kernel (pixel memory, access state). */
typedef struct BitmapDescriptor {
    uint32_t KernelWords1[2];
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;
    uint32_t BytesPerLine;
    uint32_t KernelWords2[2];
    uint32_t Flags;
    int32_t Colors;
    uintptr_t Palette;
    int32_t ViewTransform; /* 0 top first, 2 bottom first, 4 and 8 quarter turns */
    int32_t ColorOrder;    /* 0 red first, 1 kernel order (blue first), 2 grey */
    uint32_t KernelWords3[4];
    int32_t XResolution;
    int32_t YResolution;
    uint32_t KernelWords4[6];
    int32_t LowBit;
    int32_t HighBit;
    uint32_t KernelWords5[3];
    int32_t MinValue;
    int32_t MaxValue;
    int32_t ValueLowBit;
    int32_t ValueHighBit;
} BitmapDescriptor;

/* One palette entry: blue, green, red, spare. */
typedef struct PaletteEntry {
    uint8_t Blue;
    uint8_t Green;
    uint8_t Red;
    uint8_t Reserved;
} PaletteEntry;

/* Description of one page, as fltInfo fills it. */
typedef struct ImageInfo {
    int32_t Format;
    int32_t Width;
    int32_t Height;
    int32_t BitsPerPixel;
    int32_t ImageSize;
    char CompressionName[20];
    int32_t ViewTransform;
    int32_t ColorOrder;
    int32_t PageNumber;
    int32_t TotalPages;
    int32_t XResolution;
    int32_t YResolution;
    uint32_t Flags;
} ImageInfo;

#define INFO_FAX 0x40u
#define INFO_GRAYSCALE 0x80u
#define INFO_REORIENT 0x100u

/* Row flags handed to row callbacks. */
#define ROW_BASE 0x3u
#define ROW_FIRST 0x4u
#define ROW_LAST 0x8u
#define ROW_RUNS 0x10u
/* `rows` points at a RowSpan: part of each row (the columns of one tile).
 * Only callers that set FOPT_TILE_SPANS in the load's option flags get such
 * calls; ROW_FIRST and ROW_LAST then mark every span of the first and last
 * rows. */
#define ROW_SPAN 0x20u

/* Part of rowCount consecutive bitmap rows: ByteCount bytes from byte
 * FirstByte of each row, taken from Pixels, Stride bytes apart. */
typedef struct RowSpan {
    const uint8_t* Pixels;
    uint32_t Stride;
    uint32_t FirstByte;
    uint32_t ByteCount;
    uint32_t Reserved;
} RowSpan;

/* `rows` points at a RowTarget: the reader asks for the memory of bitmap rows
 * firstRow to firstRow + rowCount - 1. The callback sets Pixels and Stride
 * (row firstRow's first byte, and the bitmap's BytesPerLine) and answers 1,
 * or leaves Pixels null to decline; the reader then goes on as without the
 * call. Lent rows are written whole (padding included) and handed over by
 * an ordinary call whose `rows` is Pixels; a lent row never handed over is
 * cleared to zero by the reader. Only callers that set FOPT_ROW_TARGETS in
 * the load's option flags get such calls. */
#define ROW_TARGET 0x40u

typedef struct RowTarget {
    uint8_t* Pixels;
    uint32_t Stride;
    uint32_t Reserved;
} RowTarget;

/* Row callback of a load: (contextValue, bitmap, rows, flags, firstRow, rowCount,
 * userValue) -> 1 to go on, anything else stops the load with that value. */
typedef int32_t (*FltRowCallback)(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows,
                                  uint32_t flags, int32_t firstRow, int32_t rowCount,
                                  uintptr_t userValue);

/* ---- Save conversions --------------------------------------------------- */

/* Palette of the converted rows of a save. */
typedef struct ConversionInfo {
    uint32_t KernelWords[2];
    PaletteEntry Palette[256];
} ConversionInfo;

/* SaveFlags bits shared by the save driver and the conversions. */
#define SAVE_APPEND 0x4u
#define SAVE_RGB_ORDER 0x400u    /* 24-bit kernel-order bitmap delivered red first */
#define SAVE_TRUE_COLOR 0x1000u  /* 16-bit, CMYK and YCbCr rows: no palette depth */
#define SAVE_GRAY_LEVELS 0x4000u /* grey bitmap: deliver grey levels */
/* Set by the start step when every row it delivers equals the bitmap's row
 * bytes (packedRowBytes of them), so the filter may take rows from the bitmap
 * itself (kernelBitmapRow); cleared otherwise. */
#define SAVE_ROWS_AS_STORED 0x10000u

typedef int32_t (*KernelSaveStart)(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                   int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                                   int32_t one, uintptr_t callbackData1, uintptr_t callbackData2,
                                   ConversionInfo* info);
typedef int32_t (*KernelSaveRow)(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                 uint8_t* rowBuffer, int32_t row, int32_t one, uint32_t saveFlags,
                                 uintptr_t callbackData1, uintptr_t callbackData2,
                                 ConversionInfo* info);
typedef int32_t (*KernelSaveEnd)(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                 uint32_t* saveFlags, uint8_t** rowBuffer, ConversionInfo* info);

/* ---- Memory and files ---------------------------------------------------- */

/* Open flags and permission modes, as the filter passes them. */
#define KERNEL_O_RDONLY 0x0000
#define KERNEL_O_RDWR 0x0002
#define KERNEL_O_CREAT 0x0100
#define KERNEL_O_TRUNC 0x0200
#define KERNEL_O_BINARY 0x8000
/* Holds an exclusive advisory lock (flock) on the file until the handle is
 * closed, waiting while another handle holds it; with KERNEL_O_TRUNC the file
 * is emptied only once the lock is held. Handles opened without it are not
 * held back. */
#define KERNEL_O_LOCK 0x4000
#define KERNEL_S_IREAD 0x0100
#define KERNEL_S_IWRITE 0x0080

#define KERNEL_SEEK_SET 0
#define KERNEL_SEEK_CUR 1
#define KERNEL_SEEK_END 2

KERNEL_API void* kernelAlloc(uint32_t size);
KERNEL_API void* kernelAllocZeroed(uint32_t count, uint32_t size);
KERNEL_API void* kernelRealloc(void* block, uint32_t size);
KERNEL_API void kernelFree(void* block);

KERNEL_API int32_t kernelOpenFile(const char* name, int32_t flags, int32_t mode);
KERNEL_API void kernelCloseFile(int32_t file);
KERNEL_API int32_t kernelReadFile(int32_t file, void* buffer, uint32_t count);
KERNEL_API int32_t kernelWriteFile(int32_t file, const void* buffer, uint32_t count);
KERNEL_API int32_t kernelSeekFile(int32_t file, int32_t offset, int32_t origin);
/* What identifies an open file and its state, for caches of what it holds:
 * device, inode, size, last modification and last status change (the times
 * in nanoseconds since the epoch), in that order. 1, or -1 when the system
 * cannot tell. Not counted by the test controls. */
#define KERNEL_FILE_STAMP_WORDS 5
KERNEL_API int32_t kernelFileStamp(int32_t file, uint64_t* stamp);

/* ---- Bitmap and row services ---------------------------------------------- */

KERNEL_API int32_t kernelInitBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                    int32_t bitsPerPixel);
KERNEL_API int32_t kernelAllocBitmap(BitmapDescriptor* bitmap, int32_t memoryKind);
KERNEL_API int32_t kernelAccessBitmap(BitmapDescriptor* bitmap);
KERNEL_API int32_t kernelReleaseBitmap(BitmapDescriptor* bitmap);
KERNEL_API int32_t kernelFreeBitmap(BitmapDescriptor* bitmap);
KERNEL_API int32_t kernelReallocBitmap(BitmapDescriptor* bitmap, int32_t width, int32_t height,
                                       int32_t bitsPerPixel);
KERNEL_API uint8_t* kernelBitmapRow(const BitmapDescriptor* bitmap, int32_t row);
KERNEL_API int32_t kernelPutRows(BitmapDescriptor* bitmap, const void* buffer, int32_t firstRow,
                                 uint32_t byteCount);
/* Stores a RowSpan into rowCount rows from firstRow; 1 on success, 0 when the
 * span does not lie inside the bitmap. */
KERNEL_API int32_t kernelPutRowSpan(BitmapDescriptor* bitmap, const RowSpan* span, int32_t firstRow,
                                    int32_t rowCount);
/* Lends the memory of rowCount rows from firstRow: fills in target's Pixels
 * and Stride and returns 1, or clears Pixels and returns 0 when the rows do
 * not lie inside the bitmap. The rows stay unwritten for the kernel until
 * kernelPutRows stores them from that same memory, which then copies nothing. */
KERNEL_API int32_t kernelLendRows(BitmapDescriptor* bitmap, int32_t firstRow, int32_t rowCount,
                                  RowTarget* target);
KERNEL_API int32_t kernelPutRunRows(BitmapDescriptor* bitmap, uint8_t* scratchRow,
                                    const void* runRows, int32_t firstRow, int32_t rowCount);
KERNEL_API int32_t kernelGetRows(const BitmapDescriptor* bitmap, void* buffer, int32_t row,
                                 uint32_t byteCount);
KERNEL_API uintptr_t kernelCreatePalette(const PaletteEntry* entries, int32_t count);
KERNEL_API const PaletteEntry* kernelPaletteEntries(uintptr_t palette, int32_t* count);
KERNEL_API void kernelFreePalette(uintptr_t palette);
KERNEL_API int32_t kernelRotateBitmap(BitmapDescriptor* bitmap, int32_t angle, int32_t resize);
KERNEL_API int32_t kernelMirrorBitmap(BitmapDescriptor* bitmap);
KERNEL_API void kernelMirrorRow(void* row, int32_t width, int32_t bitsPerPixel);
KERNEL_API int32_t kernelMirrorRunRows(const void* source, void* destination, int32_t rowCount);
KERNEL_API int32_t kernelReverseRunRows(const void* source, void* destination, int32_t rowCount);
KERNEL_API int32_t kernelIsGrayscale(const BitmapDescriptor* rowDescriptor);

/* The three save conversions a host puts into a SaveRequest. */
KERNEL_API int32_t kernelSaveStart(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                   int32_t bitsPerPixel, uint32_t* saveFlags, uint8_t** rowBuffer,
                                   int32_t one, uintptr_t callbackData1, uintptr_t callbackData2,
                                   ConversionInfo* info);
KERNEL_API int32_t kernelSaveRow(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                 uint8_t* rowBuffer, int32_t row, int32_t one, uint32_t saveFlags,
                                 uintptr_t callbackData1, uintptr_t callbackData2,
                                 ConversionInfo* info);
KERNEL_API int32_t kernelSaveEnd(BitmapDescriptor* bitmap, BitmapDescriptor* rowDescriptor,
                                 uint32_t* saveFlags, uint8_t** rowBuffer, ConversionInfo* info);

#ifdef __cplusplus
}
#endif

#endif
