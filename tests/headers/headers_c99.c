/* Every public header, compiled as C99 with -pedantic -Werror: the headers
 * must stay usable from C. Also records the C compiler's view of the records. */
#include "tiffilter/codes.h"
#include "tiffilter/fax.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tiffilter/kernel_host.h"
#include "tiffilter/kernel_services.h"
#include "tiffilter/kernel_test.h"

/* Headers include each other; a second round must be harmless. */
#include "layout.h"
#include "tiffilter/codes.h"
#include "tiffilter/fax.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"
#include "tiffilter/kernel_host.h"
#include "tiffilter/kernel_services.h"
#include "tiffilter/kernel_test.h"

/* C99 has no static assertions: a negative array size stops the build. */
#define CHECK(name, condition) typedef char check_##name[(condition) ? 1 : -1]

/* Fields the file format and the callers fix: five 32-bit options words,
 * four-byte palette entries in blue, green, red order, a 20-byte name. */
CHECK(file_options, sizeof(FileOptions) == 20 && offsetof(FileOptions, PageNumber) == 16);
CHECK(palette_entry, sizeof(PaletteEntry) == 4 && offsetof(PaletteEntry, Blue) == 0 &&
                         offsetof(PaletteEntry, Green) == 1 && offsetof(PaletteEntry, Red) == 2);
CHECK(image_info_name, sizeof(((ImageInfo*)0)->CompressionName) == 20);
CHECK(conversion_palette, sizeof(((ConversionInfo*)0)->Palette) == 256 * 4);
CHECK(fault_kinds, KERNEL_FAULT_KINDS == 5);

/* The codes are constant expressions usable in C initialisers. */
static const int32_t codes[] = {SUCCESS,
                                ERROR_NO_MEMORY,
                                ERROR_FILE_SEEK,
                                ERROR_FILE_WRITE,
                                ERROR_FILE_READ,
                                ERROR_NO_FILE_NAME,
                                ERROR_FILE_FORMAT,
                                ERROR_FILE_OPEN,
                                ERROR_BAD_SUBSAMPLING,
                                ERROR_FEATURE_NOT_SUPPORTED,
                                ERROR_INVALID_PARAMETER,
                                ERROR_FILE_CREATE,
                                ERROR_UNKNOWN_COMPRESSION,
                                ERROR_COMPRESSION_NOT_SUPPORTED,
                                ERROR_BITS_PER_PIXEL,
                                ERROR_NO_STAMP,
                                ERROR_COMMENT_TYPE,
                                ERROR_PAGE_NOT_FOUND,
                                ERROR_DELETE_LAST_PAGE,
                                FORMAT_TIFF,
                                FORMAT_EXIF_YCC,
                                FAX_MODE_G4};
CHECK(codes, sizeof(codes) / sizeof(codes[0]) == 22);

/* Entry points and callbacks have the types a C host expects. */
static FltInfoEntry const info_entry = fltInfo;
static FltLoadEntry const load_entry = fltLoad;
static FltSaveEntry const save_entry = fltSave;
static FltDllMainEntry const main_entry = DllMain;

void headerLayoutC(HeaderLayout* layout) {
#define LAYOUT_STORE(name, value) layout->name = (value);
    LAYOUT_FIELDS(LAYOUT_STORE)
#undef LAYOUT_STORE
    (void)codes;
    (void)info_entry;
    (void)load_entry;
    (void)save_entry;
    (void)main_entry;
}
