// The comment types of the text tags and of the EXIF and GPS fields: which
// tag each names, where it lives, the field type, count and byte size the
// writer requires (0: any) and how the reader delivers it. Self-contained, so
// the tool and the tests use the same tables.
#pragma once

#include <cstdint>

// Maps a numeric comment type to the tag that stores it, the directory to search and the form in
// which its value is handled. Three constant tables hold the rows, one each for the page, EXIF and
// GPS directories, and the lookup at the end picks a row by arithmetic on the type, without
// searching. The position of a row is therefore part of its meaning: rows must stay in type order
// without gaps inside each range. The reader finds the tag in the directory named here, then uses
// the class to decide which stored field types it accepts and how many bytes it delivers.
enum CommentClass : uint8_t {
    // Byte order does not matter here, so the reader copies the value unchanged; up to 4 bytes
    // come straight from the directory entry.
    COMMENT_BYTES,        // ASCII, UNDEFINED or BYTE, as stored
    // Each pair takes 8 bytes, and its two halves are put in machine order separately. Signed and
    // unsigned pairs can share the class because only the byte order changes.
    COMMENT_RATIONAL,     // RATIONAL or SRATIONAL pairs of 32-bit numbers
    // The reader answers 2 bytes and delivers the first value, even if the file stores more.
    COMMENT_SHORT,        // one SHORT
    // Two bytes per stored value: a count of 3 gives 6 bytes. Up to two values sit in the entry
    // itself, more are read from the offset it holds.
    COMMENT_SHORT_ARRAY,  // SHORT values
};

// For the page the reader searches the directory it has already opened; for the other two it must
// first find the pointer tag there and follow it.
enum CommentDirectory : uint8_t { COMMENT_IN_PAGE, COMMENT_IN_EXIF, COMMENT_IN_GPS };

// One table row. Field type, count and size describe what is written; the reader in
// comment_reading.cpp goes by Tag and Class and does not compare a stored entry with the other
// three.
struct CommentField {
    // Equals the row's place in its range. The lookup does not check it, so a misplaced row would
    // be returned for the wrong type.
    uint16_t CommentType;
    // Has meaning only together with its directory: GPS tags start again from 0.
    uint16_t Tag;
    uint16_t FieldType;  // TIFF 6.0 field type the writer uses
    // Counts values, not bytes. For ASCII it includes the closing NUL, so a 19-character date and
    // time has 20.
    uint16_t Count;      // 0: any
    // Where Count is fixed this is Count times the size of one value: three RATIONAL values make
    // 24. Where Count is 0 this is 0 too.
    uint16_t Bytes;      // 0: any
    CommentClass Class;
    const char* Name;
};

// One past the highest type, 174, and not the number of fields: types 10 to 20 and 68 to 157 have
// no row, which leaves 74 that do.
constexpr uint32_t COMMENT_TYPES = 175;
// The X and Y tags repeat the values in rows 167 and 168 of the EXIF table and must stay equal to
// them, since the reader picks out these two fields by tag to convert them to pixels per inch.
constexpr uint16_t TAG_FOCAL_PLANE_X_RESOLUTION = 41486;
constexpr uint16_t TAG_FOCAL_PLANE_Y_RESOLUTION = 41487;
// Has no comment type of its own. The reader looks it up beside a resolution to learn whether that
// is given per centimetre.
constexpr uint16_t TAG_FOCAL_PLANE_RESOLUTION_UNIT = 41488;

// Field types by number (TIFF 6.0), for the tables below.
namespace comment_types {
constexpr uint16_t BYTE = 1, ASCII = 2, SHORT = 3, RATIONAL = 5, UNDEFINED = 7, SRATIONAL = 10;
}

// Comment types 0 to 9: the text tags of the page's own directory.
constexpr CommentField TextFieldTable[] = {
    {0, 315, comment_types::ASCII, 0, 0, COMMENT_BYTES, "Artist"},
    {1, 33432, comment_types::ASCII, 0, 0, COMMENT_BYTES, "Copyright"},
    {2, 306, comment_types::ASCII, 0, 0, COMMENT_BYTES, "DateTime"},
    {3, 270, comment_types::ASCII, 0, 0, COMMENT_BYTES, "ImageDescription"},
    {4, 316, comment_types::ASCII, 0, 0, COMMENT_BYTES, "HostComputer"},
    {5, 271, comment_types::ASCII, 0, 0, COMMENT_BYTES, "Make"},
    {6, 272, comment_types::ASCII, 0, 0, COMMENT_BYTES, "Model"},
    {7, 269, comment_types::ASCII, 0, 0, COMMENT_BYTES, "DocumentName"},
    {8, 285, comment_types::ASCII, 0, 0, COMMENT_BYTES, "PageName"},
    {9, 305, comment_types::ASCII, 0, 0, COMMENT_BYTES, "Software"},
};

// The EXIF sub-directory: comment types 21 to 40, then 158 to 174.
constexpr CommentField ExifFieldTable[] = {
    {21, 36864, comment_types::UNDEFINED, 4, 4, COMMENT_BYTES, "ExifVersion"},
    {22, 36867, comment_types::ASCII, 20, 20, COMMENT_BYTES, "DateTimeOriginal"},
    {23, 36868, comment_types::ASCII, 20, 20, COMMENT_BYTES, "DateTimeDigitized"},
    {24, 37377, comment_types::SRATIONAL, 1, 8, COMMENT_RATIONAL, "ShutterSpeedValue"},
    {25, 37378, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "ApertureValue"},
    {26, 37379, comment_types::SRATIONAL, 1, 8, COMMENT_RATIONAL, "BrightnessValue"},
    {27, 37380, comment_types::SRATIONAL, 1, 8, COMMENT_RATIONAL, "ExposureBiasValue"},
    {28, 37381, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "MaxApertureValue"},
    {29, 37382, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "SubjectDistance"},
    {30, 37383, comment_types::SHORT, 1, 2, COMMENT_SHORT, "MeteringMode"},
    {31, 37384, comment_types::SHORT, 1, 2, COMMENT_SHORT, "LightSource"},
    {32, 37385, comment_types::SHORT, 1, 2, COMMENT_SHORT, "Flash"},
    {33, 37386, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "FocalLength"},
    {34, 33434, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "ExposureTime"},
    {35, 33437, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "FNumber"},
    {36, 37500, comment_types::UNDEFINED, 0, 0, COMMENT_BYTES, "MakerNote"},
    {37, 37510, comment_types::UNDEFINED, 0, 0, COMMENT_BYTES, "UserComment"},
    {38, 37520, comment_types::ASCII, 0, 0, COMMENT_BYTES, "SubsecTime"},
    {39, 37521, comment_types::ASCII, 0, 0, COMMENT_BYTES, "SubsecTimeOriginal"},
    {40, 37522, comment_types::ASCII, 0, 0, COMMENT_BYTES, "SubsecTimeDigitized"},
    {158, 40960, comment_types::UNDEFINED, 4, 4, COMMENT_BYTES, "FlashpixVersion"},
    {159, 40961, comment_types::SHORT, 1, 2, COMMENT_SHORT, "ColorSpace"},
    {160, 34850, comment_types::SHORT, 1, 2, COMMENT_SHORT, "ExposureProgram"},
    {161, 34852, comment_types::ASCII, 0, 0, COMMENT_BYTES, "SpectralSensitivity"},
    {162, 34855, comment_types::SHORT, 0, 0, COMMENT_SHORT_ARRAY, "ISOSpeedRatings"},
    {163, 34856, comment_types::UNDEFINED, 0, 0, COMMENT_BYTES, "OECF"},
    {164, 40964, comment_types::ASCII, 13, 13, COMMENT_BYTES, "RelatedSoundFile"},
    {165, 41483, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "FlashEnergy"},
    {166, 41484, comment_types::UNDEFINED, 0, 0, COMMENT_BYTES, "SpatialFrequencyResponse"},
    {167, 41486, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "FocalPlaneXResolution"},
    {168, 41487, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "FocalPlaneYResolution"},
    {169, 41492, comment_types::SHORT, 2, 4, COMMENT_SHORT_ARRAY, "SubjectLocation"},
    {170, 41493, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "ExposureIndex"},
    {171, 41495, comment_types::SHORT, 1, 2, COMMENT_SHORT, "SensingMethod"},
    {172, 41728, comment_types::UNDEFINED, 1, 1, COMMENT_BYTES, "FileSource"},
    {173, 41729, comment_types::UNDEFINED, 1, 1, COMMENT_BYTES, "SceneType"},
    {174, 41730, comment_types::UNDEFINED, 0, 0, COMMENT_BYTES, "CFAPattern"},
};

// The GPS sub-directory: comment types 41 to 67 name GPS tags 0 to 26.
constexpr CommentField GpsFieldTable[] = {
    {41, 0, comment_types::BYTE, 4, 4, COMMENT_BYTES, "GPSVersionID"},
    {42, 1, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSLatitudeRef"},
    {43, 2, comment_types::RATIONAL, 3, 24, COMMENT_RATIONAL, "GPSLatitude"},
    {44, 3, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSLongitudeRef"},
    {45, 4, comment_types::RATIONAL, 3, 24, COMMENT_RATIONAL, "GPSLongitude"},
    {46, 5, comment_types::BYTE, 1, 1, COMMENT_BYTES, "GPSAltitudeRef"},
    {47, 6, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSAltitude"},
    {48, 7, comment_types::RATIONAL, 3, 24, COMMENT_RATIONAL, "GPSTimeStamp"},
    {49, 8, comment_types::ASCII, 0, 0, COMMENT_BYTES, "GPSSatellites"},
    {50, 9, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSStatus"},
    {51, 10, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSMeasureMode"},
    {52, 11, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSDOP"},
    {53, 12, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSSpeedRef"},
    {54, 13, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSSpeed"},
    {55, 14, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSTrackRef"},
    {56, 15, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSTrack"},
    {57, 16, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSImgDirectionRef"},
    {58, 17, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSImgDirection"},
    {59, 18, comment_types::ASCII, 0, 0, COMMENT_BYTES, "GPSMapDatum"},
    {60, 19, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSDestLatitudeRef"},
    {61, 20, comment_types::RATIONAL, 3, 24, COMMENT_RATIONAL, "GPSDestLatitude"},
    {62, 21, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSDestLongitudeRef"},
    {63, 22, comment_types::RATIONAL, 3, 24, COMMENT_RATIONAL, "GPSDestLongitude"},
    {64, 23, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSDestBearingRef"},
    {65, 24, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSDestBearing"},
    {66, 25, comment_types::ASCII, 2, 2, COMMENT_BYTES, "GPSDestDistanceRef"},
    {67, 26, comment_types::RATIONAL, 1, 8, COMMENT_RATIONAL, "GPSDestDistance"},
};

// The row of a comment type and the directory it lives in; null for a type
// that names no field.
inline const CommentField* commentField(uint32_t type, CommentDirectory* where = nullptr) {
    CommentDirectory found = COMMENT_IN_PAGE;
    const CommentField* row = nullptr;
    // The type is unsigned, so no lower bound is needed. The same ranges stand in
    // isValidCommentType in comment_reading.cpp, and readComment counts on getting a row for each
    // type admitted there, so both must change together.
    if (type <= 9) {
        row = &TextFieldTable[type];
    } else if (type >= 21 && type <= 40) {
        row = &ExifFieldTable[type - 21];
        found = COMMENT_IN_EXIF;
    } else if (type >= 158 && type <= 174) {
        // The second EXIF range follows the 20 rows of types 21 to 40 in the same table: type 160
        // gives index 22, and 174 gives 36, the last row. A row added to the first range would
        // shift this 20.
        row = &ExifFieldTable[type - 158 + 20];
        found = COMMENT_IN_EXIF;
    } else if (type >= 41 && type <= 67) {
        // Type 43 gives index 2, which here is also the GPS tag number.
        row = &GpsFieldTable[type - 41];
        found = COMMENT_IN_GPS;
    }
    // For a type without a row the caller's variable keeps its old value, so the returned pointer
    // must be tested before the directory is used.
    if (row && where) *where = found;
    return row;
}
