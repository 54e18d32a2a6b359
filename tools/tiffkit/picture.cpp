// Between kernel bitmaps and pictures: view codes, colour orders, palettes
// and packed rows resolved into plain samples, and back for saving.
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Colour of a palette entry, or black past the palette's end.
std::array<uint8_t, 3> entryRgb(const std::vector<std::array<uint8_t, 3>>& palette, size_t index) {
    if (index < palette.size()) return palette[index];
    return {0, 0, 0};
}

// Bits `bits` wide at pixel `x` of a packed row, most significant first.
uint32_t packedSample(const uint8_t* row, int32_t x, int32_t bits) {
    // The offset is counted in bits: pixel 3 at 4 bits starts at bit 12, the low half of row[1].
    // The 64-bit product keeps wide rows from overflowing.
    uint64_t bit = uint64_t(x) * uint32_t(bits);
    uint32_t value = 0;
    for (int32_t i = 0; i < bits; ++i, ++bit)
        value = (value << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
    return value;
}

// How the bitmap's indices show: as grey of the same depth (straight or
// inverted), as 8-bit grey through the palette, or as palette colours.
enum class IndexKind { Grey, InvertedGrey, MappedGrey, Colour };

// Decides whether indices can be stored as grey samples. At 2 bits the palette 0, 85, 170, 255 is
// Grey, the same levels reversed are InvertedGrey, and 0, 80, 170, 255 is MappedGrey because one
// level is off the even ramp.
IndexKind classifyPalette(const std::vector<std::array<uint8_t, 3>>& palette, int32_t bits) {
    bool grey = true;
    for (const auto& entry : palette)
        if (entry[0] != entry[1] || entry[1] != entry[2]) grey = false;
    if (!grey) return IndexKind::Colour;
    // For Grey and InvertedGrey showIndices uses the bit count itself as the picture's depth, so
    // widths such as 3 or 5 bits must end as MappedGrey.
    if (bits == 1 || bits == 2 || bits == 4 || bits == 8) {
        uint32_t top = (1u << bits) - 1;
        if (palette.size() == top + 1) {
            bool straight = true, inverted = true;
            for (uint32_t i = 0; i <= top; ++i) {
                // The division is exact at these four depths, where top is 1, 3, 15 or 255, so the
                // comparison suffers no rounding.
                uint32_t level = i * 255 / top;
                if (palette[i][0] != level) straight = false;
                if (palette[top - i][0] != level) inverted = false;
            }
            if (straight) return IndexKind::Grey;
            if (inverted) return IndexKind::InvertedGrey;
        }
    }
    return IndexKind::MappedGrey;
}

// Rounds up to the next depth a palette picture can have: 3 becomes 4, and 5 becomes 8.
int32_t indexDepth(int32_t bits) {
    return bits <= 1 ? 1 : bits <= 2 ? 2 : bits <= 4 ? 4 : 8;
}

}  // namespace

// Builds the table that turns each bitmap index into a picture sample, plus the depth and palette
// those samples need. BitsPerPixel must be 1 to 8, which both callers check first: at 0 bits the
// ramp below would divide by zero.
void showIndices(const BitmapDescriptor& bitmap, IndexShow& show) {
    const int32_t bits = bitmap.BitsPerPixel;
    std::vector<std::array<uint8_t, 3>> palette;
    int32_t count = 0;
    const PaletteEntry* entries =
        bitmap.Palette ? kernelPaletteEntries(bitmap.Palette, &count) : nullptr;
    if (entries && count > 0) {
        if (count > 256) count = 256;
        for (int32_t i = 0; i < count; ++i)
            palette.push_back({entries[i].Red, entries[i].Green, entries[i].Blue});
    } else {
        // Without a palette the indices are taken as an even ramp from black to white. At 3 bits
        // index 1 gives 255 / 7 = 36.
        uint32_t top = (1u << bits) - 1;
        for (uint32_t i = 0; i <= top; ++i) {
            uint8_t level = uint8_t(i * 255 / top);
            palette.push_back({level, level, level});
        }
    }
    const IndexKind kind = classifyPalette(palette, bits);
    show.Indexed = kind == IndexKind::Colour;
    show.Depth = show.Indexed ? indexDepth(bits) : kind == IndexKind::MappedGrey ? 8 : bits;
    show.Palette.clear();
    if (show.Indexed) {
        show.Palette = palette;
        // The palette is cut or padded with black to exactly the number of values the depth can
        // hold: eight colours at 3 bits become sixteen entries at depth 4.
        show.Palette.resize(size_t(1) << show.Depth, {0, 0, 0});
    }
    const uint32_t top = (1u << bits) - 1;
    show.Sample.fill(0);
    for (uint32_t index = 0; index <= top; ++index) {
        switch (kind) {
            case IndexKind::InvertedGrey:
                // With a one-bit palette of white then black, index 0 becomes sample 1, so the
                // picture reads as ordinary grey without a palette.
                show.Sample[index] = uint16_t(top - index);
                break;
            case IndexKind::MappedGrey:
                // The first component is enough, since all three are equal in this kind. Indices
                // past the palette's end become 0.
                show.Sample[index] = entryRgb(palette, index)[0];
                break;
            default:
                show.Sample[index] = uint16_t(index);
                break;
        }
    }
}

// Reads the bitmap row by row and places each pixel where the view code shows it, so the finished
// picture needs no view code. The size and view checks come before picture is touched; a later
// failure leaves it partly filled.
bool pictureFromBitmap(const BitmapDescriptor& bitmap, Picture& picture, std::string& reason) {
    const int32_t width = bitmap.Width, height = bitmap.Height, bits = bitmap.BitsPerPixel;
    const int32_t view = bitmap.ViewTransform;
    if (width <= 0 || height <= 0) {
        reason = "the page has no pixels";
        return false;
    }
    if (view != 0 && view != 2 && view != 4 && view != 8) {
        reason = "unknown view code " + std::to_string(view);
        return false;
    }
    // Views 4 and 8 are quarter turns, so width and height change places, and the two resolutions
    // with them.
    bool quarter = view == 4 || view == 8;
    picture = Picture{};
    picture.Width = quarter ? height : width;
    picture.Height = quarter ? width : height;
    picture.XResolution = quarter ? bitmap.YResolution : bitmap.XResolution;
    picture.YResolution = quarter ? bitmap.XResolution : bitmap.YResolution;

    IndexShow show;
    if (bits >= 1 && bits <= 8) {
        showIndices(bitmap, show);
        picture.Channels = 1;
        picture.Indexed = show.Indexed;
        picture.Depth = show.Depth;
        picture.Palette = show.Palette;
    } else if (bits == 12 || (bits == 16 && bitmap.ColorOrder == 2)) {
        picture.Channels = 1;
        // Both 12-bit and 16-bit grey become 16-bit samples; the 12-bit values are widened in the
        // loop below.
        picture.Depth = 16;
    } else if (bits == 16 || bits == 24) {
        picture.Channels = 3;
    } else if (bits == 32) {
        picture.Channels = 4;
    } else {
        reason = "a bitmap of " + std::to_string(bits) + " bits per pixel cannot be shown";
        return false;
    }
    picture.Samples.assign(size_t(width) * size_t(height) * size_t(picture.Channels), 0);

    std::vector<uint8_t> row(bitmap.BytesPerLine);
    const bool blueFirst = bitmap.ColorOrder == 1;
    for (int32_t r = 0; r < height; ++r) {
        if (kernelGetRows(&bitmap, row.data(), r, bitmap.BytesPerLine) < 1) {
            reason = "cannot read the loaded rows";
            return false;
        }
        for (int32_t c = 0; c < width; ++c) {
            // View 2 mirrors top to bottom. View 4 turns clockwise and view 8 counter-clockwise:
            // in a bitmap 3 wide and 2 high, the first pixel lands at (1, 0) for view 4 and at (0,
            // 2) for view 8.
            int32_t x = c, y = r;
            if (view == 2) {
                y = height - 1 - r;
            } else if (view == 4) {
                x = height - 1 - r;
                y = c;
            } else if (view == 8) {
                x = r;
                y = width - 1 - c;
            }
            uint16_t* out = &picture.at(x, y, 0);
            if (bits <= 8) {
                out[0] = show.Sample[packedSample(row.data(), c, bits)];
            } else if (bits == 12) {
                const uint8_t* p = &row[size_t(c / 2) * 3];
                // Two 12-bit pixels share three bytes. Bytes AB CD EF hold 0xDAB for the even
                // pixel and 0xEFC for the odd one.
                uint32_t v = (c & 1) ? (p[1] >> 4) + 16u * p[2] : p[0] + 256u * (p[1] & 0x0Fu);
                // Repeating the top four bits below stretches the range fully: 0xFFF becomes
                // 0xFFFF and 0xDAB becomes 0xDABD, where a bare shift would leave white at 0xFFF0.
                out[0] = uint16_t((v << 4) | (v >> 8));
            } else if (bits == 16) {
                uint32_t v = row[size_t(c) * 2] | (uint32_t(row[size_t(c) * 2 + 1]) << 8);
                if (picture.Channels == 1) {
                    out[0] = uint16_t(v);
                } else {
                    // Kernel 5-5-5 colour: blue in the low bits, red in the high ones.
                    auto widen = [](uint32_t five) { return uint16_t((five << 3) | (five >> 2)); };
                    // Each five-bit value is widened by repeating its top bits, so 31 gives 255
                    // and 16 gives 132.
                    uint16_t low = widen(v & 31), mid = widen((v >> 5) & 31),
                             high = widen((v >> 10) & 31);
                    out[0] = blueFirst ? high : low;
                    out[1] = mid;
                    out[2] = blueFirst ? low : high;
                }
            } else {
                size_t step = size_t(bits / 8);
                const uint8_t* p = &row[size_t(c) * step];
                // The picture holds red first, so the outer two bytes are swapped for blue-first
                // bitmaps. The fourth byte of a 32-bit pixel keeps its place.
                out[0] = blueFirst ? p[2] : p[0];
                out[1] = p[1];
                out[2] = blueFirst ? p[0] : p[2];
                if (bits == 32) out[3] = p[3];
            }
        }
    }
    return true;
}

void cropPicture(Picture& picture, int32_t left, int32_t top, int32_t width, int32_t height) {
    // The far edges are worked out before left and top are clamped, so a rectangle that starts
    // outside shrinks: left -10 with width 30 ends at 20 and gives 20 columns. The 64-bit sums
    // cannot overflow.
    int64_t right = int64_t(left) + width, bottom = int64_t(top) + height;
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    if (right > picture.Width) right = picture.Width;
    if (bottom > picture.Height) bottom = picture.Height;
    int32_t w = right > left ? int32_t(right - left) : 0;
    int32_t h = bottom > top ? int32_t(bottom - top) : 0;
    // The copy carries over depth, palette and resolution. The samples need a buffer of their own,
    // because the loop still reads from picture. A rectangle wholly outside gives a picture of
    // size zero.
    Picture cut = picture;
    cut.Width = w;
    cut.Height = h;
    cut.Samples.assign(size_t(w) * size_t(h) * size_t(picture.Channels), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < picture.Channels; ++c)
                cut.at(x, y, c) = picture.at(left + x, top + y, c);
    picture = std::move(cut);
}

std::array<uint8_t, 3> pixelRgb(const Picture& picture, int32_t x, int32_t y) {
    if (picture.Indexed) return entryRgb(picture.Palette, picture.at(x, y, 0));
    uint32_t top = (1u << picture.Depth) - 1;
    // Maps the full range of any depth to 0 to 255, rounding down: 7 at 4 bits gives 119, and
    // 32768 at 16 bits gives 127.
    auto scale = [&](uint32_t v) { return uint8_t(v * 255 / top); };
    if (picture.Channels <= 2) {
        uint8_t level = scale(picture.at(x, y, 0));
        return {level, level, level};
    }
    return {scale(picture.at(x, y, 0)), scale(picture.at(x, y, 1)), scale(picture.at(x, y, 2))};
}

// Indexed pictures are judged by the pixels in use, so a coloured palette entry that no pixel
// refers to does not matter. isGrey, in contrast, looks at the whole palette.
bool isBilevel(const Picture& picture) {
    if (picture.Channels != 1) return false;
    if (!picture.Indexed) return picture.Depth == 1;
    for (int32_t y = 0; y < picture.Height; ++y)
        for (int32_t x = 0; x < picture.Width; ++x) {
            auto rgb = pixelRgb(picture, x, y);
            bool black = rgb[0] == 0 && rgb[1] == 0 && rgb[2] == 0;
            bool white = rgb[0] == 255 && rgb[1] == 255 && rgb[2] == 255;
            if (!black && !white) return false;
        }
    return true;
}

bool isGrey(const Picture& picture) {
    if (!picture.Indexed) return picture.Channels <= 2;
    for (const auto& entry : picture.Palette)
        if (entry[0] != entry[1] || entry[1] != entry[2]) return false;
    return true;
}

// On success the caller owns the bitmap and must free it; on failure there is nothing left to
// free. The palette argument counts only up to 8 bits, and null there asks for an even grey ramp.
int32_t newPictureBitmap(int32_t width, int32_t height, int32_t bits, int32_t order,
                         const std::vector<std::array<uint8_t, 3>>* palette, int32_t xResolution,
                         int32_t yResolution, BitmapDescriptor& bitmap) {
    int32_t result = kernelNewImage(&bitmap, width, height, bits);
    if (result != SUCCESS) return result;
    bitmap.ColorOrder = order;
    bitmap.ViewTransform = 0;
    // A picture that states no resolution is stored at the customary 72 dpi.
    bool stated = xResolution > 0 && yResolution > 0;
    // Both values are replaced together, so 300 by 0 is stored as 72 by 72.
    bitmap.XResolution = stated ? xResolution : 72;
    bitmap.YResolution = stated ? yResolution : 72;
    bitmap.LowBit = -1;
    bitmap.HighBit = -1;
    if (bits <= 8) {
        std::vector<PaletteEntry> entries;
        if (palette) {
            for (const auto& rgb : *palette) entries.push_back({rgb[2], rgb[1], rgb[0], 0});
        } else {
            uint32_t top = (1u << bits) - 1;
            for (uint32_t i = 0; i <= top; ++i) {
                uint8_t level = uint8_t(i * 255 / top);
                entries.push_back({level, level, level, 0});
            }
        }
        if (entries.size() > 256) entries.resize(256);
        bitmap.Palette = kernelCreatePalette(entries.data(), int32_t(entries.size()));
        if (!bitmap.Palette) {
            kernelFreeImage(&bitmap);
            return ERROR_NO_MEMORY;
        }
        bitmap.Colors = int32_t(entries.size());
    }
    return SUCCESS;
}

// Picks a layout that pictureFromBitmap reads back with matching channels: 16-bit grey keeps its
// depth under order 2, and colour goes out red first under order 0. Grey with alpha has no layout
// here and becomes 32-bit colour.
int32_t bitmapFromPicture(const Picture& picture, BitmapDescriptor& bitmap) {
    int32_t bits = 0;
    int32_t order = 1;
    if (picture.Channels == 1 && picture.Depth == 16 && !picture.Indexed) {
        bits = 16;
        order = 2;
    } else if (picture.Channels == 1) {
        bits = picture.Depth;
    } else if (picture.Channels == 3) {
        bits = 24;
        order = 0;
    } else {
        bits = 32;
        order = 0;
    }
    int32_t result = newPictureBitmap(picture.Width, picture.Height, bits, order,
                                      picture.Indexed ? &picture.Palette : nullptr,
                                      picture.XResolution, picture.YResolution, bitmap);
    if (result != SUCCESS) return result;

    std::vector<uint8_t> row(bitmap.BytesPerLine);
    kernelAccessBitmap(&bitmap);
    for (int32_t y = 0; y < picture.Height; ++y) {
        // Packed pixels are set with OR, so bits left from the previous row would show through.
        std::fill(row.begin(), row.end(), 0);
        for (int32_t x = 0; x < picture.Width; ++x) {
            auto eight = [&](int32_t c) {
                uint16_t v = picture.at(x, y, c);
                // Colour and alpha keep only the high byte of 16-bit samples: 0x1234 is stored as
                // 0x12.
                return uint8_t(picture.Depth == 16 ? v >> 8 : v);
            };
            if (bits <= 8) {
                uint32_t value = picture.at(x, y, 0);
                uint64_t bit = uint64_t(x) * uint32_t(bits);
                // Writes the highest bit first, the order packedSample reads. Value 2 at 2 bits in
                // pixel 1 sets bit 2 of the row, which is 0x20 in the first byte.
                for (int32_t i = bits - 1; i >= 0; --i, ++bit)
                    if ((value >> i) & 1u) row[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
            } else if (bits == 16) {
                uint16_t v = picture.at(x, y, 0);
                row[size_t(x) * 2] = uint8_t(v & 0xFF);
                row[size_t(x) * 2 + 1] = uint8_t(v >> 8);
            } else if (picture.Channels == 2) {
                uint8_t* p = &row[size_t(x) * 4];
                p[0] = p[1] = p[2] = eight(0);
                p[3] = eight(1);
            } else {
                uint8_t* p = &row[size_t(x) * size_t(bits / 8)];
                for (int32_t c = 0; c < picture.Channels; ++c) p[c] = eight(c);
            }
        }
        if (kernelPutRows(&bitmap, row.data(), y, bitmap.BytesPerLine) < 1) {
            // The access taken before the loop is given back before the image is freed, and the
            // caller is left with no bitmap to clean up.
            kernelReleaseBitmap(&bitmap);
            kernelFreeImage(&bitmap);
            return ERROR_NO_MEMORY;
        }
    }
    kernelReleaseBitmap(&bitmap);
    return SUCCESS;
}

}  // namespace tiffkit
