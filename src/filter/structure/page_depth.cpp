// What a parsed page shows: its size, the depth it is delivered at, and the
// sample layouts the filter refuses because it cannot show them right.
#include "common/page_rules.h"
#include "filter/structure/structure.h"

int32_t narrowRgbBits(const TiffDirectory* directory) {
    if (directory->PhotometricInterpretation != PHOTO_RGB || directory->BitsPerSampleCount < 3) {
        return 0;
    }
    const int32_t bits = directory->BitsPerSample[0];
    if (bits < 1 || bits > 7) return 0;
    if (directory->BitsPerSample[1] != bits || directory->BitsPerSample[2] != bits) return 0;
    return bits;
}

bool pageHasSize(const TiffDirectory* directory) {
    return directory->ImageWidth > 0 && directory->ImageLength > 0;
}

int32_t deliveredDepth(const TiffDirectory* directory) {
    if (directory->DirFlags & DIR_FLOAT) return ERROR_FEATURE_NOT_SUPPORTED;
    const int32_t held =
        directory->BitsPerSampleCount < MAX_SAMPLES ? directory->BitsPerSampleCount : MAX_SAMPLES;
    int32_t widest = directory->BitsPerSample[0];
    for (int32_t i = 1; i < held; ++i) {
        if (directory->BitsPerSample[i] > widest) widest = directory->BitsPerSample[i];
    }
    // Samples are reduced to at most 16 bits (grey) or 8 (colour).
    if (widest > 16) return ERROR_FEATURE_NOT_SUPPORTED;
    const int32_t bits = directory->BitsPerPixel;
    if (directory->PhotometricInterpretation == PHOTO_PALETTE && bits > 8) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    // 16-bit colour samples arrive as their high bytes.
    const int32_t delivered = bits == 64 ? 32 : bits == 48 ? 24 : bits;
    return acceptedDepth(delivered) ? delivered : 0;
}
