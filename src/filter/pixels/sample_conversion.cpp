// Conversion of stored samples to the caller's row format: extra samples,
// signed samples and CIELab, and the conversions a reader runs on a stored
// row. CMYK lives in cmyk.cpp, YCbCr in ycbcr.cpp, planes in
// plane_interleave.cpp.
#include "filter/pixels/pixels.h"

// Rewrites a stored row in place until it holds samples the caller can use. convertStoredRow
// drives the work: it first packs out extra samples, then zeroes negative ones, then runs at most
// one colour conversion chosen by photometric interpretation and depth. That order matters,
// because the later steps expect pixels already closed up to their final spacing. The helpers keep
// no state and trust the byte or pixel counts they are given, so the driver works out how many
// pixels fit.
void dropExtraSamples(uint8_t* row, uint32_t byteCount, int32_t totalBits, int32_t extraBits) {
    // Only whole-byte layouts can be moved by copying bytes; anything else stays as stored.
    if (totalBits <= 0 || extraBits <= 0 || totalBits % 8 != 0 || extraBits % 8 != 0) return;
    const uint32_t stored = static_cast<uint32_t>(totalBits) / 8;
    const int32_t keptSigned = (totalBits - extraBits) / 8;
    // With 32 total and 8 extra bits, 3 of every 4 bytes are kept. A result below 1 means the
    // extra samples would use up the pixel, and then the row is left alone.
    if (keptSigned < 1 || keptSigned > 4) return;
    const uint32_t kept = static_cast<uint32_t>(keptSigned);
    const uint32_t pixels = byteCount / stored;
    // Front to back: the destination never passes the source.
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint8_t* from = row + static_cast<uint64_t>(i) * stored;
        uint8_t* to = row + static_cast<uint64_t>(i) * kept;
        for (uint32_t k = 0; k < kept; ++k) to[k] = from[k];
    }
}

// Negative two's complement samples become 0 and the others keep their value.
void clampSignedSamples(uint8_t* row, uint32_t byteCount, int32_t bitsPerSample) {
    if (bitsPerSample == 16) {
        // The high byte comes second, so samples must be little-endian here. An odd last byte is
        // skipped.
        for (uint32_t i = 0; i + 1 < byteCount; i += 2) {
            if (row[i + 1] & 0x80) row[i] = row[i + 1] = 0;
        }
        // Falling through to the byte loop would damage positive samples: 0x0180 has a low byte
        // with its top bit set and would turn into 0x0100.
        return;
    }
    for (uint32_t i = 0; i < byteCount; ++i) {
        if (row[i] & 0x80) row[i] = 0;
    }
}

// Divides colour by alpha in four-byte pixels and leaves the alpha byte as it is.
void unpremultiplyRow(uint8_t* row, int32_t pixelCount) {
    for (int64_t i = 0; i < pixelCount; ++i) {
        uint8_t* pixel = row + 4 * i;
        const uint32_t alpha = pixel[3];
        for (int32_t c = 0; c < 3; ++c) {
            // Colour 64 at alpha 128 gives 127. Zero alpha yields black instead of a division by
            // zero, and a colour above its alpha, such as 200 at 100, gives 510 and is cut to 255
            // below.
            const uint32_t straight = alpha == 0 ? 0 : pixel[c] * 255u / alpha;
            pixel[c] = static_cast<uint8_t>(straight > 255 ? 255 : straight);
        }
    }
}

static uint8_t clampLabComponent(double value) {
    // Truncate toward zero, then clamp.
    const double truncated = static_cast<double>(static_cast<int64_t>(value));
    if (truncated >= 255.0) return 255;
    if (truncated <= 0.0) return 0;
    return static_cast<uint8_t>(truncated);
}

void convertLabPixel(uint8_t l, uint8_t a, uint8_t b, uint8_t* red, uint8_t* green, uint8_t* blue) {
    const float k255 = 1.0f / 255.0f;
    const float k116 = 1.0f / 116.0f;
    // The a and b bytes are signed: 0xFF means -1, not 255.
    const int32_t signedA = static_cast<int8_t>(a);
    const int32_t signedB = static_cast<int8_t>(b);
    // Lightness 0 to 255 is scaled to 0 to 100 first, so l = 255 makes fy 1 and l = 0 makes it
    // 16/116.
    const float fy = (static_cast<float>(100 * static_cast<int32_t>(l)) * k255 + 16.0f) * k116;
    const float fx = static_cast<float>(signedA) * 0.002f + fy;
    const float fz = static_cast<float>(signedB) * -0.005f + fy;
    const float x = 250.155f * (fx * fx * fx);
    const float y = 255.0f * (fy * fy * fy);
    const float z = 300.135f * (fz * fz * fz);
    // The x term is rounded to float before it is widened, while the rest is computed in double.
    // Regrouping or changing types can push a sum across a whole number, which truncation then
    // shows as a different byte.
    const double r = (-0.289 * z - 0.534 * y) + static_cast<double>(1.91f * x);
    const double g = (-0.028 * z - static_cast<double>(0.984f * x)) + 1.999 * y;
    const double bl = (-0.119 * y + static_cast<double>(0.058f * x)) + 0.902 * z;
    *red = clampLabComponent(r);
    *green = clampLabComponent(g);
    *blue = clampLabComponent(bl);
}

void convertLabRow(uint8_t* row, int32_t pixelCount, int32_t bytesPerPixel) {
    // Three bytes are read and written per pixel; a fourth one, if present, is stepped over
    // unchanged.
    if (bytesPerPixel < 3) return;
    for (int32_t i = 0; i < pixelCount; ++i) {
        uint8_t* pixel = row + static_cast<int64_t>(i) * bytesPerPixel;
        convertLabPixel(pixel[0], pixel[1], pixel[2], &pixel[0], &pixel[1], &pixel[2]);
    }
}

void convertStoredRow(uint8_t* row, uint32_t unitRowBytes, const TiffDirectory* directory,
                      bool clampSigned, int32_t targetBitsPerPixel, bool skipExtraSamples) {
    const bool planar = directory->PlanarConfiguration == PLANAR_SEPARATE;
    const int32_t photometric = directory->PhotometricInterpretation;
    // The CMYK conversion steps over extra samples itself.
    if (!skipExtraSamples && directory->ExtraBits != 0 && !planar &&
        photometric != PHOTO_SEPARATED) {
        dropExtraSamples(row, unitRowBytes, directory->TotalBits, directory->ExtraBits);
    }
    // The first sample's size decides for the whole row.
    if (clampSigned) clampSignedSamples(row, unitRowBytes, directory->BitsPerSample[0]);
    // The colour conversions never walk past the unit row, whatever the
    // sample sizes: a row of small samples simply converts fewer pixels.
    const int64_t width = directory->StripWidth > 0 ? directory->StripWidth : 0;
    if (photometric == PHOTO_SEPARATED && !planar) {
        const int32_t bitsPerSample = directory->BitsPerSample[0];
        // The guard avoids dividing by a zero sample size.
        const int32_t skip = bitsPerSample > 0 ? directory->ExtraBits / bitsPerSample : 0;
        const bool keepAlpha = directory->BitsPerPixel == 32;
        const int64_t step = (keepAlpha ? 5 : 4) + (skip > 0 ? skip : 0);
        // With 8 extra bits of 8-bit samples and no alpha kept, step is 5, so 1000 bytes limit the
        // conversion to 200 pixels even if the width is larger.
        const int64_t fits = unitRowBytes / step;
        convertCmykRow(row, static_cast<int32_t>(width < fits ? width : fits), keepAlpha, skip);
    } else if (photometric == PHOTO_CIELAB && targetBitsPerPixel >= 24) {
        // The row is walked at the target's spacing, 3 bytes for 24 bits and 4 for 32.
        const int32_t bytesPerPixel = targetBitsPerPixel / 8;
        const int64_t fits = unitRowBytes / bytesPerPixel;
        convertLabRow(row, static_cast<int32_t>(width < fits ? width : fits), bytesPerPixel);
    } else if (!planar && directory->BitsPerPixel == 24 && targetBitsPerPixel >= 24 &&
               narrowRgbBits(directory) != 0) {
        // The reader's row has room for a row of the target bitmap.
        expandNarrowRgb(row, static_cast<int32_t>(width), narrowRgbBits(directory),
                        directory->TotalBits, targetBitsPerPixel / 8);
    } else if (!planar && photometric == PHOTO_RGB &&
               (directory->BitsPerPixel == 32 || directory->BitsPerPixel == 64) &&
               targetBitsPerPixel == 32 &&
               directory->ExtraSampleKind == EXTRA_SAMPLE_ASSOCIATED_ALPHA) {
        const int64_t fits = unitRowBytes / 4;
        unpremultiplyRow(row, static_cast<int32_t>(width < fits ? width : fits));
    }
}
