// Thumbnails: a picture scaled down by averaging, for the second page of an
// EXIF file.
#include "tiffkit.h"

namespace tiffkit {

// Shrinks a picture by giving each output pixel the mean colour of the block of source pixels it
// covers. A picture that already fits keeps its size but still comes out as 8-bit RGB. Products of
// sizes are formed in 64 bits so that large pictures do not overflow.
Picture scaledPicture(const Picture& picture, int32_t longSide) {
    const int32_t side = picture.Width > picture.Height ? picture.Width : picture.Height;
    int32_t width = picture.Width;
    int32_t height = picture.Height;
    if (side > longSide) {
        // Rounds up, so a thin side does not vanish: 1000 by 3 with a long side of 100 becomes 100
        // by 1.
        width = int32_t((int64_t(picture.Width) * longSide + side - 1) / side);
        height = int32_t((int64_t(picture.Height) * longSide + side - 1) / side);
        if (width < 1) width = 1;
        if (height < 1) height = 1;
    }
    Picture out;
    out.Width = width;
    out.Height = height;
    out.Channels = 3;
    out.Depth = 8;
    out.XResolution = picture.XResolution;
    out.YResolution = picture.YResolution;
    out.Samples.assign(size_t(width) * size_t(height) * 3, 0);
    for (int32_t y = 0; y < height; ++y) {
        const int32_t top = int32_t(int64_t(y) * picture.Height / height);
        // A block ends where the next begins, so no row is skipped or counted twice: 10 rows
        // shrunk to 4 split at 0, 2, 5, 7 and 10.
        int32_t bottom = int32_t(int64_t(y + 1) * picture.Height / height);
        if (bottom <= top) bottom = top + 1;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t left = int32_t(int64_t(x) * picture.Width / width);
            int32_t right = int32_t(int64_t(x + 1) * picture.Width / width);
            if (right <= left) right = left + 1;
            uint64_t sum[3] = {0, 0, 0};
            for (int32_t sy = top; sy < bottom; ++sy)
                for (int32_t sx = left; sx < right; ++sx) {
                    // Averages resolved colours, since the mean of palette indices would mean
                    // nothing.
                    const std::array<uint8_t, 3> rgb = pixelRgb(picture, sx, sy);
                    for (int c = 0; c < 3; ++c) sum[c] += rgb[size_t(c)];
                }
            const uint64_t n = uint64_t(bottom - top) * uint64_t(right - left);
            // Adding half of n rounds to the nearest value: a sum of 7 over 4 pixels gives 2, not
            // 1.
            for (int c = 0; c < 3; ++c) out.at(x, y, c) = uint16_t((sum[c] + n / 2) / n);
        }
    }
    return out;
}

}  // namespace tiffkit
