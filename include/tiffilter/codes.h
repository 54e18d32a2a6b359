/* Result codes of the filter's entry points and of the kernel services that
 * answer with one. SUCCESS is 1; every failure is negative; 0 is the filter's
 * "cannot use this file" answer of some entry points. Usable from C. */
#ifndef TIFFILTER_CODES_H
#define TIFFILTER_CODES_H

#define SUCCESS 1
#define ERROR_NO_MEMORY (-1)
#define ERROR_FILE_SEEK (-4)
#define ERROR_FILE_WRITE (-5)
#define ERROR_FILE_READ (-7)
#define ERROR_NO_FILE_NAME (-8)
#define ERROR_FILE_FORMAT (-9)
#define ERROR_FILE_OPEN (-10)
#define ERROR_BAD_SUBSAMPLING (-11)
#define ERROR_FEATURE_NOT_SUPPORTED (-12)
#define ERROR_INVALID_PARAMETER (-13)
#define ERROR_FILE_CREATE (-14)
#define ERROR_UNKNOWN_COMPRESSION (-15)
#define ERROR_COMPRESSION_NOT_SUPPORTED (-16)
#define ERROR_BITS_PER_PIXEL (-27)
#define ERROR_NO_STAMP (-65)
#define ERROR_COMMENT_TYPE (-140)
#define ERROR_PAGE_NOT_FOUND (-310)
#define ERROR_DELETE_LAST_PAGE (-311)

#endif
