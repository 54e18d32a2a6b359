/* The TIFF filter's public interface: request records, format and result codes,
 * option flags and the exported entry points. Usable from C. */
#ifndef TIFFILTER_FILTER_H
#define TIFFILTER_FILTER_H

#include <stdint.h>

#include "tiffilter/codes.h"
/* The records the requests carry; hosts also get the kernel's host API. */
#include "tiffilter/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FLT_API __attribute__((visibility("default")))
#else
#define FLT_API
#endif

/* ---- Format codes ---------------------------------------------------------- */

#define FORMAT_TIFF 3
#define FORMAT_TIFF_LZW 17
#define FORMAT_CCITT 25
#define FORMAT_CCITT_G3_1D 27
#define FORMAT_CCITT_G3_2D 28
#define FORMAT_CCITT_G4 29
#define FORMAT_TIFF_CMYK 85
#define FORMAT_TIFF_LZW_CMYK 86
#define FORMAT_TIFF_PACKBITS 87
#define FORMAT_TIFF_PACKBITS_CMYK 88
#define FORMAT_TIFF_YCC 93
#define FORMAT_TIFF_LZW_YCC 94
#define FORMAT_TIFF_PACKBITS_YCC 95
#define FORMAT_EXIF 96
#define FORMAT_EXIF_YCC 97

/* ---- Caller options ---------------------------------------------------------- */

#define FOPT_REVERSE_BITS 0x1u
#define FOPT_EXIF 0x2u
#define FOPT_SAVE_GRAY 0x40u
#define FOPT_THUMB_YCC 0x200u
#define FOPT_KEEP_VIEW 0x400u
#define FOPT_KEEP_SIGNED 0x2000u
#define FOPT_REPLACE_PAGE 0x4000u
#define FOPT_INSERT_PAGE 0x8000u
/* LZW saves of 8-bit samples (8, 24, 32 bits per pixel) and of 16-bit grey:
 * rows are differenced horizontally and written with Predictor 2. Other
 * compressions and depths, and YCbCr pages, ignore it. */
#define FOPT_LZW_PREDICTOR 0x10000u
/* Loads: the row callback also takes ROW_SPAN calls, so a tiled page is handed
 * over a tile at a time instead of a whole row of tiles at once. */
#define FOPT_TILE_SPANS 0x20000u
/* Loads: the row callback also takes ROW_TARGET calls, lending the memory of
 * bitmap rows for a strip reader to write the rows into before it hands them
 * over. */
#define FOPT_ROW_TARGETS 0x40000u

typedef struct FileOptions {
    int32_t DefaultXResolution; /* handed to the fax codec when a page has none */
    int32_t DefaultYResolution;
    uint32_t Flags; /* FOPT_... */
    uint32_t Reserved;
    int32_t PageNumber; /* from 1 */
} FileOptions;

/* ---- fltInfo ------------------------------------------------------------------ */

#define INFO_COUNT_PAGES 0x1u

typedef struct InfoCountOptions {
    uint32_t InfoFlags; /* INFO_COUNT_PAGES */
} InfoCountOptions;

typedef struct InfoRequest {
    uint32_t Reserved;
    int32_t File; /* kernel file handle, opened and closed by the caller */
    ImageInfo* Info;
    FileOptions Options;
    uint32_t HostWords[4];
    InfoCountOptions* CountOptions; /* may be null */
} InfoRequest;

/* ---- fltLoad ------------------------------------------------------------------ */

typedef struct LoadRequest {
    const char* FileName;
    BitmapDescriptor* Bitmap;
    FltRowCallback RowCallback;
    uintptr_t UserValue;
    FileOptions Options;
    int32_t ClipEnabled; /* honoured for uncompressed pages */
    int32_t ClipLeft;
    int32_t ClipTop;
    int32_t ClipWidth;
    int32_t ClipHeight;
    int32_t ViewWidth; /* page size as displayed */
    int32_t ViewHeight;
    uintptr_t ContextValue;
} LoadRequest;

/* ---- fltSave ------------------------------------------------------------------ */

typedef struct CommentTable CommentTable;
typedef struct UserTag UserTag;

/* The comments a save writes, indexed by comment type: a null value pointer
 * means the comment is absent. For the text slots 0 to 9 the length counts the
 * terminating zero byte. Values are in the machine's byte order. */
#define COMMENT_TABLE_SLOTS 175
struct CommentTable {
    const void* Values[COMMENT_TABLE_SLOTS];
    uint32_t Lengths[COMMENT_TABLE_SLOTS];
};

/* One extra tag of a save, in a caller-owned list. Data holds Count values of
 * field type Type (1 to 12) in little-endian order; the save never keeps a
 * changed copy of them. */
struct UserTag {
    uint16_t Tag;
    uint16_t Type;
    uint32_t Count;
    void* Data;
    struct UserTag* Next;
};

typedef struct SaveRequest {
    const char* FileName;
    BitmapDescriptor* Bitmap;
    int32_t BitsPerPixel;
    int32_t Format;     /* overwritten while the save works */
    uint32_t SaveFlags; /* SAVE_APPEND; the driver sets 0x400, 0x1000, 0x4000 */
    uintptr_t CallbackData1;
    uintptr_t CallbackData2;
    uint32_t Reserved1[4];
    FileOptions Options;
    uint32_t HostWords[4];
    KernelSaveStart StartCallback;
    KernelSaveEnd EndCallback;
    KernelSaveRow RowCallback;
    uint32_t Reserved2;
    CommentTable* Comments;
    BitmapDescriptor* Thumbnail; /* may be null */
    UserTag* UserTags;           /* may be null */
} SaveRequest;

/* ---- fltComment --------------------------------------------------------------- */

/* Comment types: 0 to 9 the text tags (Artist, Copyright, DateTime,
 * ImageDescription, HostComputer, Make, Model, DocumentName, PageName,
 * Software), 21 to 40 and 158 to 174 EXIF fields, 41 to 67 the GPS fields of
 * GPS tags 0 to 26. */
typedef struct CommentRequest {
    const char* FileName;
    uint32_t CommentType;
    void* Buffer; /* null: only the size is asked for */
    uint32_t BufferSize;
    FileOptions Options; /* PageNumber selects the page */
    uint32_t HostWords[4];
    int32_t Format; /* FORMAT_... of the file */
} CommentRequest;

/* ---- fltGetTag ------------------------------------------------------------------ */

typedef struct TagRequest {
    const char* FileName;
    uint16_t Tag;
    uint16_t* TypeOut;  /* may be null */
    uint32_t* CountOut; /* may be null */
    void* Data;         /* null, or room for count x value size bytes */
    FileOptions Options;
    uint32_t HostWords[4];
    int32_t Format;
} TagRequest;

/* ---- fltDeletePage --------------------------------------------------------------- */

typedef struct DeletePageRequest {
    const char* FileName;
    int32_t PageNumber; /* from 1; -1 the last page */
} DeletePageRequest;

/* ---- fltGetStamp ------------------------------------------------------------------ */

/* The host's services behind a stamp request: describe the page the current
 * options select, and load it into the host's target. */
typedef int32_t (*FltStampInfoCallback)(const char* fileName, ImageInfo* info, int32_t flags);
typedef int32_t (*FltStampLoadCallback)(const char* fileName, uintptr_t target, int32_t flags,
                                        int32_t mode);

typedef struct StampRequest {
    const char* FileName;
    uintptr_t Target; /* handed to LoadCallback unchanged */
    FltStampInfoCallback InfoCallback;
    FileOptions* Options; /* the host services' options; PageNumber is 2 during the call */
    FltStampLoadCallback LoadCallback;
} StampRequest;

/* ---- fltStartSaveData, fltSaveData, fltStopSaveData ------------------------------- */

typedef struct SaveDataRequest {
    const char* FileName;
    int32_t Compression; /* TIFF Compression of the data: 2, 3, 4, 5 or 32773 */
    uint32_t Reserved1[2];
    int32_t Width;
    int32_t Height; /* also RowsPerStrip: the page is one strip */
    int32_t BitsPerPixel;
    const uint8_t* ColorMap; /* red, green, blue triplets; needed up to 8 bits */
    uint32_t ColorCount;
    int32_t Append; /* nonzero: after the last page of an existing file */
    FileOptions Options;
    uint32_t HostWords[4];
    CommentTable* Comments; /* must point to a table */
    UserTag* UserTags;      /* may be null */
    uint32_t Reserved2;
    int32_t XResolution; /* dots per inch */
    int32_t YResolution;
    const void* DataPointer; /* bytes of one fltSaveData call */
    int32_t DataLength;
    uint32_t BytesWritten;     /* set by the filter */
    int32_t DirectoryPosition; /* set by the filter: 0 for a new file */
    int32_t Handle;            /* set by the filter: the open file, -1 when none */
} SaveDataRequest;

/* ---- Entry points ------------------------------------------------------------- */

/* Library notifications: reason 1 process attach, 0 process detach,
 * 2 thread attach, 3 thread detach. Nonzero lets the library load. */
FLT_API int32_t DllMain(void* module, uint32_t reason, void* reserved);

FLT_API int32_t fltInfo(InfoRequest* request);
FLT_API int32_t fltLoad(LoadRequest* request);
FLT_API int32_t fltSave(SaveRequest* request);
FLT_API int32_t fltComment(CommentRequest* request);
FLT_API int32_t fltGetTag(TagRequest* request);
FLT_API int32_t fltDeletePage(DeletePageRequest* request);
FLT_API int32_t fltGetStamp(StampRequest* request);
FLT_API int32_t fltStartSaveData(SaveDataRequest* request);
FLT_API int32_t fltSaveData(SaveDataRequest* request);
FLT_API int32_t fltStopSaveData(SaveDataRequest* request);

typedef int32_t (*FltInfoEntry)(InfoRequest* request);
typedef int32_t (*FltLoadEntry)(LoadRequest* request);
typedef int32_t (*FltSaveEntry)(SaveRequest* request);
typedef int32_t (*FltDllMainEntry)(void* module, uint32_t reason, void* reserved);

#ifdef __cplusplus
}
#endif

#endif
