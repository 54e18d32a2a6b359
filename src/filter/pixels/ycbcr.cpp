// YCbCr to RGB: the six lookup tables of a page and the two unit converters.
#include "filter/pixels/pixels.h"

namespace {

int32_t saturate(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

uint8_t clampByte(int64_t value) {
    if (value < 0) return 0;
    if (value > 255) return 255;
    return static_cast<uint8_t>(value);
}

// Black and white level of one component; a pair that is not ordered (the
// parser refuses those) falls back to the given default.
void levels(const TiffDirectory* directory, int index, int64_t defaultBlack, int64_t* black,
            int64_t* range) {
    const int64_t low = static_cast<int32_t>(directory->ReferenceBlackWhite[index]);
    const int64_t high = static_cast<int32_t>(directory->ReferenceBlackWhite[index + 1]);
    if (high > low) {
        *black = low;
        *range = high - low;
    } else {
        *black = defaultBlack;
        *range = 255 - defaultBlack;
    }
}

// Green's share of red or blue, i x coefficient / LumaGreen: from the table
// for a component inside 0 to 255, computed for one that overshoots.
int64_t greenShare(const int32_t* table, int64_t component, int32_t coefficient,
                   int32_t lumaGreen) {
    if (component >= 0 && component <= 255) return table[component];
    return component * coefficient / lumaGreen;
}

void convertPixel(const TiffDirectory* d, uint8_t y, uint8_t cb, uint8_t cr, uint8_t* out) {
    const int64_t red = static_cast<int64_t>(d->YTable[y]) + d->CrRedTable[cr];
    const int64_t blue = static_cast<int64_t>(d->YTable[y]) + d->CbBlueTable[cb];
    // Green comes from red and blue before they are clamped: a saturated red
    // or blue would otherwise lend green what it lost to the clamp.
    const int64_t green = static_cast<int64_t>(d->YGreenTable[y]) -
                          greenShare(d->RedGreenTable, red, d->LumaRed, d->LumaGreen) -
                          greenShare(d->BlueGreenTable, blue, d->LumaBlue, d->LumaGreen);
    out[0] = clampByte(red);
    out[1] = clampByte(green);
    out[2] = clampByte(blue);
}

}  // namespace

void buildYccTables(TiffDirectory* directory) {
    int64_t lumaRed = directory->LumaRed;
    int64_t lumaGreen = directory->LumaGreen;
    int64_t lumaBlue = directory->LumaBlue;
    // Green is recovered by dividing by its coefficient: without a usable one
    // the page is converted with the TIFF 6.0 default coefficients.
    if (lumaGreen <= 0 || lumaRed < 0 || lumaBlue < 0) {
        lumaRed = LUMA_RED_DEFAULT;
        lumaGreen = LUMA_GREEN_DEFAULT;
        lumaBlue = LUMA_BLUE_DEFAULT;
        // The page is converted with these from here on.
        directory->LumaRed = LUMA_RED_DEFAULT;
        directory->LumaGreen = LUMA_GREEN_DEFAULT;
        directory->LumaBlue = LUMA_BLUE_DEFAULT;
    }
    const int64_t sum = lumaRed + lumaGreen + lumaBlue;
    int64_t yBlack, yRange, cbBlack, cbRange, crBlack, crRange;
    levels(directory, 0, 0, &yBlack, &yRange);
    levels(directory, 2, 128, &cbBlack, &cbRange);
    levels(directory, 4, 128, &crBlack, &crRange);
    for (int64_t i = 0; i < 256; ++i) {
        const int32_t y = saturate((i - yBlack) * 255 / yRange);
        directory->YTable[i] = y;
        directory->CbBlueTable[i] =
            saturate((i - cbBlack) * 127 / cbRange * (lumaRed + lumaGreen) * 2 / sum);
        directory->CrRedTable[i] =
            saturate((i - crBlack) * 127 / crRange * (lumaBlue + lumaGreen) * 2 / sum);
        directory->YGreenTable[i] = saturate(static_cast<int64_t>(y) * sum / lumaGreen);
        directory->BlueGreenTable[i] = saturate(i * lumaBlue / lumaGreen);
        directory->RedGreenTable[i] = saturate(i * lumaRed / lumaGreen);
    }
}

void convertYccPairs(uint8_t* unitRow, uint8_t* output, const TiffDirectory* directory) {
    const int32_t width = directory->StripWidth;
    if (width <= 0) return;
    uint8_t* out = output ? output : unitRow;
    const int32_t units = static_cast<int32_t>((static_cast<int64_t>(width) + 1) / 2);
    // Last unit first: each 6-byte result lands at or past its own 4-byte
    // unit, so in place no unit is overwritten before it is read.
    for (int32_t j = units - 1; j >= 0; --j) {
        const uint8_t* unit = unitRow + static_cast<int64_t>(j) * 4;
        const uint8_t y0 = unit[0], y1 = unit[1], cb = unit[2], cr = unit[3];
        uint8_t* pixel = out + static_cast<int64_t>(j) * 6;
        convertPixel(directory, y0, cb, cr, pixel);
        if (2 * static_cast<int64_t>(j) + 1 < width) convertPixel(directory, y1, cb, cr, pixel + 3);
    }
}

void convertYccUnits(const uint8_t* unitRow, uint8_t* output, uint32_t outputStride,
                     uint32_t outputBytes, const TiffDirectory* directory) {
    if (!output || !unitRow) return;
    const int64_t h = directory->YCbCrSubsamplingH;
    const int64_t v = directory->YCbCrSubsamplingV;
    const int64_t width = directory->StripWidth;
    if (h <= 0 || v <= 0 || width <= 0) return;
    const int64_t units = (width + h - 1) / h;
    const uint8_t* unit = unitRow;
    for (int64_t u = 0; u < units; ++u) {
        const uint8_t cb = unit[h * v];
        const uint8_t cr = unit[h * v + 1];
        const uint8_t* luma = unit;
        for (int64_t row = 0; row < v; ++row) {
            for (int64_t col = 0; col < h; ++col, ++luma) {
                const int64_t x = u * h + col;
                if (x >= width || (x + 1) * 3 > outputBytes) continue;
                convertPixel(directory, *luma, cb, cr,
                             output + row * static_cast<int64_t>(outputStride) + x * 3);
            }
        }
        unit += h * v + 2;
    }
}
