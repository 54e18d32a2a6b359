/* Sizes and field offsets of the public records, measured by the compiler
 * that includes this file. */
#ifndef HEADERS_LAYOUT_H
#define HEADERS_LAYOUT_H

#include <stddef.h>

/* One list drives the struct declaration, the C store and the C++ comparison, so a new entry
   reaches all three without other edits. X receives a field name and its value and must supply its
   own semicolon, since the entries have no separators; names must be unique because each becomes a
   struct member. The values are measured where the list is expanded, so a file whose X uses them
   must have included the record headers by then. For off_FileOptions_PageNumber, the C side stores
   16, the offset its own CHECK requires, and the C++ side compares that with its own offsetof. */
#define LAYOUT_FIELDS(X)                                                   \
    X(size_FileOptions, sizeof(FileOptions))                               \
    X(off_FileOptions_Flags, offsetof(FileOptions, Flags))                 \
    X(off_FileOptions_PageNumber, offsetof(FileOptions, PageNumber))       \
    X(size_PaletteEntry, sizeof(PaletteEntry))                             \
    X(off_PaletteEntry_Red, offsetof(PaletteEntry, Red))                   \
    X(size_ImageInfo, sizeof(ImageInfo))                                   \
    X(off_ImageInfo_CompressionName, offsetof(ImageInfo, CompressionName)) \
    X(off_ImageInfo_Flags, offsetof(ImageInfo, Flags))                     \
    X(size_BitmapDescriptor, sizeof(BitmapDescriptor))                     \
    X(off_Bitmap_Width, offsetof(BitmapDescriptor, Width))                 \
    X(off_Bitmap_Palette, offsetof(BitmapDescriptor, Palette))             \
    X(off_Bitmap_XResolution, offsetof(BitmapDescriptor, XResolution))     \
    X(off_Bitmap_ValueHighBit, offsetof(BitmapDescriptor, ValueHighBit))   \
    X(size_InfoRequest, sizeof(InfoRequest))                               \
    X(off_InfoRequest_Options, offsetof(InfoRequest, Options))             \
    X(off_InfoRequest_CountOptions, offsetof(InfoRequest, CountOptions))   \
    X(size_LoadRequest, sizeof(LoadRequest))                               \
    X(off_LoadRequest_Options, offsetof(LoadRequest, Options))             \
    X(off_LoadRequest_ContextValue, offsetof(LoadRequest, ContextValue))   \
    X(size_SaveRequest, sizeof(SaveRequest))                               \
    X(off_SaveRequest_Options, offsetof(SaveRequest, Options))             \
    X(off_SaveRequest_StartCallback, offsetof(SaveRequest, StartCallback)) \
    X(off_SaveRequest_UserTags, offsetof(SaveRequest, UserTags))           \
    X(size_ConversionInfo, sizeof(ConversionInfo))                         \
    X(size_CommentRequest, sizeof(CommentRequest))                         \
    X(off_CommentRequest_Format, offsetof(CommentRequest, Format))         \
    X(size_TagRequest, sizeof(TagRequest))                                 \
    X(off_TagRequest_Format, offsetof(TagRequest, Format))                 \
    X(size_DeletePageRequest, sizeof(DeletePageRequest))                   \
    X(size_StampRequest, sizeof(StampRequest))                             \
    X(off_StampRequest_LoadCallback, offsetof(StampRequest, LoadCallback)) \
    X(size_SaveDataRequest, sizeof(SaveDataRequest))                       \
    X(off_SaveData_Comments, offsetof(SaveDataRequest, Comments))          \
    X(off_SaveData_Handle, offsetof(SaveDataRequest, Handle))              \
    X(size_KernelRawPage, sizeof(KernelRawPage))                           \
    X(size_KernelLoadOptions, sizeof(KernelLoadOptions))                   \
    X(size_KernelSaveOptions, sizeof(KernelSaveOptions))                   \
    X(size_FaxDecodeFormat, sizeof(FaxDecodeFormat))                       \
    X(size_FaxStripTable, sizeof(FaxStripTable))                           \
    X(off_FaxStripTable_StripCount, offsetof(FaxStripTable, StripCount))   \
    X(size_KernelFaultKind, sizeof(enum KernelFaultKind))

/* Drops the value, so the sizeof and offsetof expressions vanish during preprocessing. That is why
   this header can be included before the record headers, as the C++ test does, without the record
   types being known yet. */
#define LAYOUT_DECLARE(name, value) size_t name;
/* Carries the C compiler's measurements to the C++ test. Every member is a size_t, so the struct
   itself does not depend on the layouts of the records being compared. The caller owns the storage
   and headerLayoutC fills each member. */
typedef struct HeaderLayout {
    /* Expands to one member per entry, such as size_t size_FileOptions; in list order. */
    LAYOUT_FIELDS(LAYOUT_DECLARE)
} HeaderLayout;
#undef LAYOUT_DECLARE

#ifdef __cplusplus
extern "C" {
#endif
/* The layout as the C compiler sees it. */
void headerLayoutC(HeaderLayout* layout);
#ifdef __cplusplus
}
#endif

#endif
