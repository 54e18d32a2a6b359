// CMYK inks to RGB light, for interleaved rows and for separate planes.
#include "filter/pixels/pixels.h"

// Each colour becomes 255 minus its ink minus black, floored at 0: cyan 100 with black 50 gives
// red 105. The row version overwrites its input, while the plane version fills a separate output.
void convertCmykRow(uint8_t* row, int32_t pixelCount, bool keepAlpha, int32_t extraSamplesToSkip) {
    if (extraSamplesToSkip < 0) extraSamplesToSkip = 0;
    const uint32_t inStep = (keepAlpha ? 5u : 4u) + static_cast<uint32_t>(extraSamplesToSkip);
    const uint32_t outStep = keepAlpha ? 4u : 3u;
    const uint8_t* in = row;
    uint8_t* out = row;
    // Front to back is required in place: with alpha and one extra sample, pixel 2 is read at byte
    // 12 and written at byte 8, behind unread input.
    for (int32_t i = 0; i < pixelCount; ++i) {
        const uint8_t c = in[0], m = in[1], y = in[2], k = in[3];
        const uint8_t alpha = keepAlpha ? in[4] : 0;
        out[0] = inkToLight(c, k);
        out[1] = inkToLight(m, k);
        out[2] = inkToLight(y, k);
        if (keepAlpha) out[3] = alpha;
        in += inStep;
        out += outStep;
    }
}

void convertCmykPlanes(uint8_t* output, uint8_t* const* inkRows, const uint8_t* alphaRow,
                       int32_t width, int32_t bitsPerSample) {
    // Other depths leave the output untouched, and the caller gets no signal.
    if (bitsPerSample != 8) return;
    uint8_t* out = output;
    for (int32_t x = 0; x < width; ++x) {
        const int32_t black = inkRows[3][x];
        out[0] = inkToLight(inkRows[0][x], black);
        out[1] = inkToLight(inkRows[1][x], black);
        out[2] = inkToLight(inkRows[2][x], black);
        if (alphaRow) {
            out[3] = alphaRow[x];
            out += 4;
        } else {
            out += 3;
        }
    }
}
