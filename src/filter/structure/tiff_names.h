// The numbers of the TIFF 6.0 format by name: tags, field types, the values of
// the tags the filter interprets, the default luma coefficients and the LZW
// codes. Self-contained (no other header of the tree), so the filter's
// folders and the tests' file builders share one vocabulary. The prefixes
// differ from libtiff's macros, so this header and tiffio.h can be included
// together.
#pragma once

#include <cstdint>

// ---- File layout -------------------------------------------------------------

constexpr uint16_t TIFF_VERSION = 42;
constexpr uint32_t TIFF_HEADER_BYTES = 8;     // byte order, version, first directory
constexpr uint32_t TIFF_FIRST_DIRECTORY = 8;  // where a file this filter creates puts it
constexpr uint32_t TIFF_ENTRY_BYTES = 12;     // tag, type, count, value or offset
constexpr uint32_t TIFF_COUNT_BYTES = 2;      // entry count in front of the entries
constexpr uint32_t TIFF_LINK_BYTES = 4;       // next-directory link after them
constexpr uint32_t TIFF_MIN_LINK = 8;         // a link below this ends the chain
constexpr char TIFF_LITTLE_ENDIAN = 'I';      // "II"
constexpr char TIFF_BIG_ENDIAN = 'M';         // "MM"

// ---- Field types ---------------------------------------------------------------

enum FieldType : uint16_t {
    FIELD_BYTE = 1,
    FIELD_ASCII = 2,
    FIELD_SHORT = 3,
    FIELD_LONG = 4,
    FIELD_RATIONAL = 5,
    FIELD_SBYTE = 6,
    FIELD_UNDEFINED = 7,
    FIELD_SSHORT = 8,
    FIELD_SLONG = 9,
    FIELD_SRATIONAL = 10,
    FIELD_FLOAT = 11,
    FIELD_DOUBLE = 12,
};

// ---- Tags ----------------------------------------------------------------------

constexpr uint16_t TAG_NEW_SUBFILE_TYPE = 254;
constexpr uint16_t TAG_SUBFILE_TYPE = 255;
constexpr uint16_t TAG_IMAGE_WIDTH = 256;
constexpr uint16_t TAG_IMAGE_LENGTH = 257;
constexpr uint16_t TAG_BITS_PER_SAMPLE = 258;
constexpr uint16_t TAG_COMPRESSION = 259;
constexpr uint16_t TAG_PHOTOMETRIC = 262;
constexpr uint16_t TAG_FILL_ORDER = 266;
constexpr uint16_t TAG_DOCUMENT_NAME = 269;
constexpr uint16_t TAG_IMAGE_DESCRIPTION = 270;
constexpr uint16_t TAG_MAKE = 271;
constexpr uint16_t TAG_MODEL = 272;
constexpr uint16_t TAG_STRIP_OFFSETS = 273;
constexpr uint16_t TAG_ORIENTATION = 274;
constexpr uint16_t TAG_SAMPLES_PER_PIXEL = 277;
constexpr uint16_t TAG_ROWS_PER_STRIP = 278;
constexpr uint16_t TAG_STRIP_BYTE_COUNTS = 279;
constexpr uint16_t TAG_X_RESOLUTION = 282;
constexpr uint16_t TAG_Y_RESOLUTION = 283;
constexpr uint16_t TAG_PLANAR_CONFIGURATION = 284;
constexpr uint16_t TAG_PAGE_NAME = 285;
constexpr uint16_t TAG_T4_OPTIONS = 292;
constexpr uint16_t TAG_T6_OPTIONS = 293;
constexpr uint16_t TAG_RESOLUTION_UNIT = 296;
constexpr uint16_t TAG_PAGE_NUMBER = 297;
constexpr uint16_t TAG_SOFTWARE = 305;
constexpr uint16_t TAG_DATE_TIME = 306;
constexpr uint16_t TAG_ARTIST = 315;
constexpr uint16_t TAG_HOST_COMPUTER = 316;
constexpr uint16_t TAG_PREDICTOR = 317;
constexpr uint16_t TAG_COLOR_MAP = 320;
constexpr uint16_t TAG_TILE_WIDTH = 322;
constexpr uint16_t TAG_TILE_LENGTH = 323;
constexpr uint16_t TAG_TILE_OFFSETS = 324;
constexpr uint16_t TAG_TILE_BYTE_COUNTS = 325;
constexpr uint16_t TAG_EXTRA_SAMPLES = 338;
constexpr uint16_t TAG_SAMPLE_FORMAT = 339;
constexpr uint16_t TAG_YCBCR_COEFFICIENTS = 529;
constexpr uint16_t TAG_YCBCR_SUBSAMPLING = 530;
constexpr uint16_t TAG_YCBCR_POSITIONING = 531;
constexpr uint16_t TAG_REFERENCE_BLACK_WHITE = 532;
constexpr uint16_t TAG_COPYRIGHT = 33432;
constexpr uint16_t TAG_EXIF_DIRECTORY = 34665;
constexpr uint16_t TAG_GPS_DIRECTORY = 34853;

// ---- Tag values ----------------------------------------------------------------

// Compression
constexpr uint32_t COMPRESS_NONE = 1;
constexpr uint32_t COMPRESS_MODIFIED_HUFFMAN = 2;  // CCITT 1-D, no end-of-line codes
constexpr uint32_t COMPRESS_T4 = 3;                // ITU-T T.4, Group 3
constexpr uint32_t COMPRESS_T6 = 4;                // ITU-T T.6, Group 4
constexpr uint32_t COMPRESS_LZW = 5;
constexpr uint32_t COMPRESS_PACKBITS = 32773;

// T4Options bits
constexpr uint32_t T4_OPTION_2D = 0x1u;

// PhotometricInterpretation
constexpr int32_t PHOTO_MIN_IS_WHITE = 0;
constexpr int32_t PHOTO_MIN_IS_BLACK = 1;
constexpr int32_t PHOTO_RGB = 2;
constexpr int32_t PHOTO_PALETTE = 3;
constexpr int32_t PHOTO_SEPARATED = 5;  // CMYK inks
constexpr int32_t PHOTO_YCBCR = 6;
constexpr int32_t PHOTO_CIELAB = 8;

// FillOrder
constexpr int32_t FILL_MSB_FIRST = 1;
constexpr int32_t FILL_LSB_FIRST = 2;

// PlanarConfiguration
constexpr int32_t PLANAR_CONTIGUOUS = 1;
constexpr int32_t PLANAR_SEPARATE = 2;

// Predictor
constexpr int32_t PREDICT_NONE = 1;
constexpr int32_t PREDICT_HORIZONTAL = 2;

// ResolutionUnit
constexpr uint32_t RES_UNIT_NONE = 1;
constexpr uint32_t RES_UNIT_INCH = 2;
constexpr uint32_t RES_UNIT_CENTIMETRE = 3;

// Orientation: where row 0 and column 0 of the stored image are shown.
constexpr int32_t ORIENTATION_TOP_LEFT = 1;
constexpr int32_t ORIENTATION_TOP_RIGHT = 2;
constexpr int32_t ORIENTATION_BOTTOM_RIGHT = 3;
constexpr int32_t ORIENTATION_BOTTOM_LEFT = 4;
constexpr int32_t ORIENTATION_LEFT_TOP = 5;  // 5 to 8: rows and columns exchanged
constexpr int32_t ORIENTATION_RIGHT_TOP = 6;
constexpr int32_t ORIENTATION_RIGHT_BOTTOM = 7;
constexpr int32_t ORIENTATION_LEFT_BOTTOM = 8;

// SampleFormat
constexpr uint32_t SAMPLE_FORMAT_UNSIGNED = 1;
constexpr uint32_t SAMPLE_FORMAT_SIGNED = 2;
constexpr uint32_t SAMPLE_FORMAT_FLOAT = 3;

// ExtraSamples: what the first extra sample of a pixel holds
constexpr uint32_t EXTRA_SAMPLE_UNSPECIFIED = 0;
constexpr uint32_t EXTRA_SAMPLE_ASSOCIATED_ALPHA = 1;  // colour premultiplied by alpha
constexpr uint32_t EXTRA_SAMPLE_UNASSOCIATED_ALPHA = 2;

// YCbCrCoefficients default (ITU-R BT.601), in thousandths.
constexpr int32_t LUMA_RED_DEFAULT = 299;
constexpr int32_t LUMA_GREEN_DEFAULT = 587;
constexpr int32_t LUMA_BLUE_DEFAULT = 114;

// ---- LZW codes -------------------------------------------------------------------

// Codes 0 to 255 stand for themselves; strings are added from LZW_FIRST_CODE.
// Codes start 9 bits wide and grow to 12. Sizes of the coders' tables: the
// decoder holds at most 4096 codes (a full table takes no more entries until
// the next Clear); the encoder resets its table when the next free code
// reaches 4094 and hashes strings into 9001 slots (a prime).
constexpr int32_t LZW_CLEAR = 256;
constexpr int32_t LZW_EOI = 257;
constexpr int32_t LZW_FIRST_CODE = 258;
constexpr int32_t LZW_MIN_CODE_WIDTH = 9;
constexpr int32_t LZW_MAX_CODE_WIDTH = 12;
