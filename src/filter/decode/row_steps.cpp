// Byte-level steps that bring a stored unit row to the bitmap's layout: bit
// order, 12-bit repacking, 16-bit reduction and byte order; then the row
// conversions of the load subsystem.
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/pixels/pixels.h"

// Entry i is i with its eight bits in reverse order.
const uint8_t BIT_REVERSE[256] = {
    0x00, 0x80, 0x40, 0xC0, 0x20, 0xA0, 0x60, 0xE0, 0x10, 0x90, 0x50, 0xD0, 0x30, 0xB0, 0x70, 0xF0,
    0x08, 0x88, 0x48, 0xC8, 0x28, 0xA8, 0x68, 0xE8, 0x18, 0x98, 0x58, 0xD8, 0x38, 0xB8, 0x78, 0xF8,
    0x04, 0x84, 0x44, 0xC4, 0x24, 0xA4, 0x64, 0xE4, 0x14, 0x94, 0x54, 0xD4, 0x34, 0xB4, 0x74, 0xF4,
    0x0C, 0x8C, 0x4C, 0xCC, 0x2C, 0xAC, 0x6C, 0xEC, 0x1C, 0x9C, 0x5C, 0xDC, 0x3C, 0xBC, 0x7C, 0xFC,
    0x02, 0x82, 0x42, 0xC2, 0x22, 0xA2, 0x62, 0xE2, 0x12, 0x92, 0x52, 0xD2, 0x32, 0xB2, 0x72, 0xF2,
    0x0A, 0x8A, 0x4A, 0xCA, 0x2A, 0xAA, 0x6A, 0xEA, 0x1A, 0x9A, 0x5A, 0xDA, 0x3A, 0xBA, 0x7A, 0xFA,
    0x06, 0x86, 0x46, 0xC6, 0x26, 0xA6, 0x66, 0xE6, 0x16, 0x96, 0x56, 0xD6, 0x36, 0xB6, 0x76, 0xF6,
    0x0E, 0x8E, 0x4E, 0xCE, 0x2E, 0xAE, 0x6E, 0xEE, 0x1E, 0x9E, 0x5E, 0xDE, 0x3E, 0xBE, 0x7E, 0xFE,
    0x01, 0x81, 0x41, 0xC1, 0x21, 0xA1, 0x61, 0xE1, 0x11, 0x91, 0x51, 0xD1, 0x31, 0xB1, 0x71, 0xF1,
    0x09, 0x89, 0x49, 0xC9, 0x29, 0xA9, 0x69, 0xE9, 0x19, 0x99, 0x59, 0xD9, 0x39, 0xB9, 0x79, 0xF9,
    0x05, 0x85, 0x45, 0xC5, 0x25, 0xA5, 0x65, 0xE5, 0x15, 0x95, 0x55, 0xD5, 0x35, 0xB5, 0x75, 0xF5,
    0x0D, 0x8D, 0x4D, 0xCD, 0x2D, 0xAD, 0x6D, 0xED, 0x1D, 0x9D, 0x5D, 0xDD, 0x3D, 0xBD, 0x7D, 0xFD,
    0x03, 0x83, 0x43, 0xC3, 0x23, 0xA3, 0x63, 0xE3, 0x13, 0x93, 0x53, 0xD3, 0x33, 0xB3, 0x73, 0xF3,
    0x0B, 0x8B, 0x4B, 0xCB, 0x2B, 0xAB, 0x6B, 0xEB, 0x1B, 0x9B, 0x5B, 0xDB, 0x3B, 0xBB, 0x7B, 0xFB,
    0x07, 0x87, 0x47, 0xC7, 0x27, 0xA7, 0x67, 0xE7, 0x17, 0x97, 0x57, 0xD7, 0x37, 0xB7, 0x77, 0xF7,
    0x0F, 0x8F, 0x4F, 0xCF, 0x2F, 0xAF, 0x6F, 0xEF, 0x1F, 0x9F, 0x5F, 0xDF, 0x3F, 0xBF, 0x7F, 0xFF,
};

void reverseBits(uint8_t* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) buffer[i] = BIT_REVERSE[buffer[i]];
}

void repack12BitRow(uint8_t* row, uint32_t byteCount) {
    // Two samples S0 = b0 b1-high, S1 = b1-low b2 (big-endian packing) become
    // the 24-bit little-endian value S0 + S1 * 4096.
    for (uint32_t i = 0; i + 3 <= byteCount; i += 3) {
        const uint32_t s0 = (static_cast<uint32_t>(row[i]) << 4) | (row[i + 1] >> 4);
        const uint32_t s1 = (static_cast<uint32_t>(row[i + 1] & 0x0F) << 8) | row[i + 2];
        row[i] = static_cast<uint8_t>(s0 & 0xFF);
        row[i + 1] = static_cast<uint8_t>(((s1 & 0x0F) << 4) | (s0 >> 8));
        row[i + 2] = static_cast<uint8_t>(s1 >> 4);
    }
    // An odd width ends on a lone sample in two bytes: S = b0 b1-high becomes
    // byte0 = low 8 bits, byte1 = high 4 bits, as the first sample of a pair.
    const uint32_t tail = byteCount - byteCount % 3;
    if (byteCount % 3 == 2) {
        const uint32_t s = (static_cast<uint32_t>(row[tail]) << 4) | (row[tail + 1] >> 4);
        row[tail] = static_cast<uint8_t>(s & 0xFF);
        row[tail + 1] = static_cast<uint8_t>(s >> 8);
    }
}

void reduce16BitSamples(uint8_t* row, uint32_t byteCount, bool bigEndian) {
    const uint32_t high = bigEndian ? 0 : 1;
    for (uint32_t i = 0; 2 * i + 1 < byteCount; ++i) row[i] = row[2 * i + high];
}

void convertUnitRow(uint8_t* row, const StripGeometry* geometry, const TiffDirectory* directory,
                    const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned) {
    const uint32_t bytes = geometry->UnitRowBytes;
    const int32_t bitsPerPixel = directory->BitsPerPixel;
    bool repacked = false;
    if (bitsPerPixel == 12) {
        repack12BitRow(row, bytes);
        repacked = true;
    } else if (bitsPerPixel == 48 || bitsPerPixel == 64) {
        reduce16BitSamples(row, bytes, bigEndian);
        repacked = true;
        // The row now holds 8-bit samples: extra samples and the signed clamp
        // work on those.
        const int32_t totalBits = directory->TotalBits;
        const int32_t extraBits = directory->ExtraBits;
        // (CMYK steps over its extra samples when it converts the inks.)
        if (extraBits != 0 && !geometry->Planar && totalBits % 16 == 0 && extraBits % 16 == 0 &&
            directory->PhotometricInterpretation != PHOTO_SEPARATED) {
            dropExtraSamples(row, bytes / 2, totalBits / 2, extraBits / 2);
        }
        if (clampSigned) clampSignedSamples(row, bytes / 2, 8);
        clampSigned = false;
    } else if (bigEndian && bitsPerPixel == 16) {
        // Every 16-bit sample, extra samples included (they are dropped next).
        swapSampleBytes16(row, bytes);
    }
    convertStoredRow(row, bytes, directory, clampSigned, bitmap->BitsPerPixel, repacked);
}

bool unitRowsNeedNoConversion(const StripGeometry* geometry, const TiffDirectory* directory,
                              const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned) {
    const int32_t bitsPerPixel = directory->BitsPerPixel;
    const bool planar = directory->PlanarConfiguration == PLANAR_SEPARATE;
    const int32_t photometric = directory->PhotometricInterpretation;
    if (geometry->Tiled || geometry->Ycc || geometry->UnitRowBytes > geometry->BytesPerLine) {
        return false;
    }
    if (bitsPerPixel == 12 || bitsPerPixel == 48 || bitsPerPixel == 64) return false;
    if (bigEndian && bitsPerPixel == 16) return false;
    if (clampSigned || (directory->ExtraBits != 0 && !planar)) return false;
    if (photometric == PHOTO_SEPARATED && !planar) return false;
    // Narrow RGB samples grow, premultiplied alpha is undone.
    if (!planar && bitsPerPixel == 24 && narrowRgbBits(directory) != 0) return false;
    if (!planar && photometric == PHOTO_RGB && (bitsPerPixel == 32 || bitsPerPixel == 64) &&
        directory->ExtraSampleKind == EXTRA_SAMPLE_ASSOCIATED_ALPHA) {
        return false;
    }
    return photometric != PHOTO_CIELAB || bitmap->BitsPerPixel < 24;
}

bool unitRowsPassUnchanged(const StripGeometry* geometry, const TiffDirectory* directory,
                           const BitmapDescriptor* bitmap, bool bigEndian, bool clampSigned) {
    return geometry->UnitRowBytes == geometry->BytesPerLine &&
           unitRowsNeedNoConversion(geometry, directory, bitmap, bigEndian, clampSigned);
}
