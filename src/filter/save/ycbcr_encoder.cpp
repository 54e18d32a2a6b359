// Conversion of 24-bit colour rows into YCbCr 4:2:2 data units, with the
// default YCbCrCoefficients of TIFF 6.0 (0.299, 0.587, 0.114).
#include "filter/save/save.h"

namespace {

// The coefficients are thousandths; Cb and Cr are (B - Y) / (2 - 2 LumaBlue)
// and (R - Y) / (2 - 2 LumaRed), centred on 128.
constexpr int32_t LUMA_SCALE = 1000;
constexpr int32_t CB_DIVISOR = 2 * (LUMA_SCALE - LUMA_BLUE_DEFAULT);  // 1772
constexpr int32_t CR_DIVISOR = 2 * (LUMA_SCALE - LUMA_RED_DEFAULT);   // 1402
constexpr int32_t CHROMA_ZERO = 128;

struct YCbCr {
    int32_t Y;
    int32_t Cb;
    int32_t Cr;
};

YCbCr toYCbCr(int32_t blue, int32_t green, int32_t red) {
    YCbCr result;
    result.Y = LUMA_RED_DEFAULT * red / LUMA_SCALE + LUMA_GREEN_DEFAULT * green / LUMA_SCALE +
               LUMA_BLUE_DEFAULT * blue / LUMA_SCALE;
    // Integer division truncates toward zero, as the conversion requires.
    result.Cb = CHROMA_ZERO + LUMA_SCALE * (blue - result.Y) / CB_DIVISOR;
    result.Cr = CHROMA_ZERO + LUMA_SCALE * (red - result.Y) / CR_DIVISOR;
    if (result.Cb > 255) result.Cb = 255;
    if (result.Cr > 255) result.Cr = 255;
    return result;
}

}  // namespace

void convertRowToYCbCr(uint8_t* row, int32_t width) {
    // Pair k reads bytes 6k to 6k+5 and writes 4k to 4k+3, so the conversion
    // runs in place from the left.
    int32_t pairs = width / 2;
    for (int32_t k = 0; k < pairs; ++k) {
        const uint8_t* in = row + 6 * k;
        YCbCr left = toYCbCr(in[0], in[1], in[2]);
        YCbCr right = toYCbCr(in[3], in[4], in[5]);
        uint8_t* out = row + 4 * k;
        out[0] = uint8_t(left.Y);
        out[1] = uint8_t(right.Y);
        out[2] = uint8_t((left.Cb >> 1) + (right.Cb >> 1));
        out[3] = uint8_t((left.Cr >> 1) + (right.Cr >> 1));
    }
    if (width % 2) {
        const uint8_t* in = row + 6 * pairs;
        YCbCr last = toYCbCr(in[0], in[1], in[2]);
        uint8_t* out = row + 4 * pairs;
        out[0] = uint8_t(last.Y);
        out[1] = 0;
        out[2] = uint8_t(last.Cb);
        out[3] = uint8_t(last.Cr);
    }
}
