/*
 * Connects the interoperability tests to the filter's kernel API and turns what it loads into
 * plain samples. Tests usually call loadPage, pass the bitmap to bitmapPixels, apply the view code
 * with applyView and hand the result to compare along with a peer's decode. Failures travel inside
 * the pixel record as an error text, so a chain of these calls can run unchecked and compare
 * reports the first cause. The library handle is shared state, opened on first use and closed at
 * exit. Test pictures come from a fixed formula, so each run writes the same bytes.
 */
#include "interop_common.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace interop {

namespace {

KernelFilter* openedFilter = nullptr;

void closeFilter() {
    kernelCloseFilter(openedFilter);
}

}  // namespace

// The initializer of the static local runs on the first call only, even with several threads
// calling. A failed open is therefore not retried: later calls return the same null.
const KernelFilter* filter() {
    static const bool tried = [] {
        openedFilter = kernelOpenFilter(TEST_BINARY_DIR "/lib/libtiffilter.so");
        // Registered only after a successful open, so closeFilter never receives a null handle.
        if (openedFilter) std::atexit(closeFilter);
        return true;
    }();
    (void)tried;
    return openedFilter;
}

// Result doubles as the ownership flag: the bitmap is released only if the last load succeeded.
// Code that changes Result by hand would leak the bitmap or free one that was not loaded.
Loaded::~Loaded() {
    if (Result == SUCCESS) kernelFreeImage(&Bitmap);
}

// The clip options are copied, so the caller's record stays as it was, and the page and
// optionFlags arguments replace whatever that copy held for them.
void loadPage(Loaded& out, const std::string& path, uint32_t optionFlags, int32_t page,
              const KernelLoadOptions* clip) {
    KernelLoadOptions options{};
    if (clip) options = *clip;
    options.PageNumber = page;
    options.OptionFlags = optionFlags;
    // A record may be reused for several loads. The earlier bitmap has to go first, because the
    // next call writes over its descriptor and the code that says it is owned.
    if (out.Result == SUCCESS) kernelFreeImage(&out.Bitmap);
    out.Result = kernelLoadPage(filter(), path.c_str(), &options, &out.Bitmap, &out.Info);
}

bool knownResult(int32_t result) {
    static const std::set<int32_t> codes = {SUCCESS,
                                            0,
                                            ERROR_NO_MEMORY,
                                            ERROR_FILE_SEEK,
                                            ERROR_FILE_READ,
                                            ERROR_FILE_FORMAT,
                                            ERROR_FILE_OPEN,
                                            ERROR_BAD_SUBSAMPLING,
                                            ERROR_FEATURE_NOT_SUPPORTED,
                                            ERROR_INVALID_PARAMETER,
                                            ERROR_UNKNOWN_COMPRESSION,
                                            ERROR_BITS_PER_PIXEL};
    return codes.count(result) != 0;
}

// The outcome is ignored on purpose, as even a failing load serves here; a bitmap that did load is
// freed when the local record goes out of scope.
void warmUp(const std::string& path) {
    Loaded warm;
    loadPage(warm, path);
}

// Both counters are read before the first call and again after the last, so anything a failing
// path forgets shows up as a difference. Two pages, two flag sets and clip or no clip make eight
// loads.
void replayFile(const std::string& path) {
    SCOPED_TRACE(path);
    const int32_t blocks = kernelTestLiveBlocks();
    const int32_t handles = kernelTestOpenHandles();
    for (int32_t page : {1, 2}) {
        ImageInfo info{};
        int32_t described = kernelDescribePage(filter(), path.c_str(), page, 0, &info);
        EXPECT_TRUE(knownResult(described)) << "fltInfo answered " << described;
        KernelLoadOptions clip{};
        clip.ClipEnabled = 1;
        // Covers columns 1 to 5 and rows 2 to 4, so the rectangle starts off both the left edge
        // and the top edge.
        clip.ClipLeft = 1;
        clip.ClipTop = 2;
        clip.ClipWidth = 5;
        clip.ClipHeight = 3;
        for (uint32_t flags : {0u, uint32_t(FOPT_KEEP_VIEW | FOPT_KEEP_SIGNED)}) {
            for (const KernelLoadOptions* options :
                 {(const KernelLoadOptions*)nullptr, (const KernelLoadOptions*)&clip}) {
                // Declared in the innermost loop so that each bitmap is freed before the next load
                // and before the counters are compared below.
                Loaded ours;
                loadPage(ours, path, flags, page, options);
                EXPECT_TRUE(knownResult(ours.Result)) << "fltLoad answered " << ours.Result;
            }
        }
    }
    EXPECT_EQ(kernelTestLiveBlocks(), blocks) << "kernel blocks left behind";
    EXPECT_EQ(kernelTestOpenHandles(), handles) << "files left open";
}

namespace {

// Sample x of a row packed most significant bit first; samples of 3, 5, 6 or
// 7 bits may straddle two bytes.
uint32_t packedIndex(const uint8_t* row, int32_t x, int32_t bits) {
    uint32_t value = 0;
    // Walks bit positions across the row and shifts each into the result. For 3-bit samples, x = 2
    // covers bits 6, 7 and 8: the last two bits of byte 0, then the top bit of byte 1. The
    // position is 64-bit so that x times bits cannot overflow.
    for (uint64_t bit = uint64_t(x) * uint32_t(bits), end = bit + uint32_t(bits); bit < end; ++bit)
        value = value << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
    return value;
}

}  // namespace

// Ok is set only after the last row has been converted; each early return leaves a reason in Error
// instead. The form matters for 32-bit bitmaps alone, where it decides whether the fourth byte is
// kept.
peer::Pixels bitmapPixels(const BitmapDescriptor& bitmap, Form form) {
    peer::Pixels pixels;
    pixels.Width = bitmap.Width;
    pixels.Height = bitmap.Height;
    const int32_t bits = bitmap.BitsPerPixel;
    std::vector<uint8_t> row(bitmap.BytesPerLine);
    int32_t paletteCount = 0;
    const PaletteEntry* palette =
        bits <= 8 && bitmap.Palette ? kernelPaletteEntries(bitmap.Palette, &paletteCount) : nullptr;
    if (bits <= 8) {
        pixels.Channels = 3;
        pixels.Mode = "palette";
        if (!palette) {
            pixels.Error = "no palette";
            return pixels;
        }
    } else if (bits == 12 || bits == 16) {
        pixels.Channels = 1;
        pixels.Mode = bits == 12 ? "grey12" : "grey16";
    } else if (bits == 24 || bits == 32) {
        pixels.Channels = bits == 32 && form == Form::Rgba ? 4 : 3;
        pixels.Mode = bits == 32 ? "rgba" : "rgb";
    } else {
        pixels.Error = "unexpected depth " + std::to_string(bits);
        return pixels;
    }
    pixels.Values.reserve(size_t(pixels.Width) * size_t(pixels.Height) * size_t(pixels.Channels));
    for (int32_t y = 0; y < bitmap.Height; ++y) {
        // Rows are fetched one at a time into a buffer of exactly BytesPerLine bytes; a count
        // below one means the row was not delivered.
        if (kernelGetRows(&bitmap, row.data(), y, bitmap.BytesPerLine) < 1) {
            pixels.Error = "row " + std::to_string(y) + " unreadable";
            return pixels;
        }
        for (int32_t x = 0; x < bitmap.Width; ++x) {
            if (bits <= 8) {
                uint32_t index = packedIndex(row.data(), x, bits);
                // Checked before the palette is read, since a sample can exceed a short palette:
                // index 9 with 8 entries ends here with an error rather than reading past the
                // array.
                if (int32_t(index) >= paletteCount) {
                    pixels.Error = "index " + std::to_string(index) + " beyond the palette of " +
                                   std::to_string(paletteCount);
                    return pixels;
                }
                pixels.Values.push_back(palette[index].Red);
                pixels.Values.push_back(palette[index].Green);
                pixels.Values.push_back(palette[index].Blue);
            } else if (bits == 16) {
                // Low byte first: bytes 0x34 0x12 give 0x1234.
                pixels.Values.push_back(row[2 * x] | row[2 * x + 1] << 8);
            } else if (bits == 12) {
                // Two samples in three bytes: sample 0 = b0 + 256 * (b1 & 15),
                // sample 1 = (b1 >> 4) + 16 * b2.
                const uint8_t* group = &row[size_t(x / 2) * 3];
                // Bytes 0xAB 0xCD 0xEF give 0xDAB for the even sample and 0xEFC for the odd one.
                pixels.Values.push_back(x % 2 == 0 ? group[0] + 256 * (group[1] & 15)
                                                   : (group[1] >> 4) + 16 * group[2]);
            } else {
                const int32_t step = bits / 8;
                const uint8_t* p = &row[size_t(x) * size_t(step)];
                // Any other colour order swaps the first and third bytes; green stays in the
                // middle and the fourth byte is unaffected.
                const bool redFirst = bitmap.ColorOrder == 0;
                pixels.Values.push_back(redFirst ? p[0] : p[2]);
                pixels.Values.push_back(p[1]);
                pixels.Values.push_back(redFirst ? p[2] : p[0]);
                if (pixels.Channels == 4) pixels.Values.push_back(p[3]);
            }
        }
    }
    pixels.Ok = true;
    return pixels;
}

// Walks the displayed pixels and looks up the stored pixel (sx, sy) for each. With a stored page
// of 37 x 23, code 4 shows 23 x 37: displayed (0, 0) comes from stored (0, 22). Code 8 takes the
// same corner from stored (36, 0).
peer::Pixels applyView(const peer::Pixels& stored, int32_t viewCode) {
    peer::Pixels shown = stored;
    // Failed pixels pass through unchanged, which keeps their original error for compare.
    if (!stored.Ok || viewCode == 0) return shown;
    const bool quarter = viewCode == 4 || viewCode == 8;
    // A quarter turn swaps the sides but not the number of samples, so the copied Values array
    // already has the right size.
    shown.Width = quarter ? stored.Height : stored.Width;
    shown.Height = quarter ? stored.Width : stored.Height;
    const int32_t c = stored.Channels;
    for (int32_t y = 0; y < shown.Height; ++y) {
        for (int32_t x = 0; x < shown.Width; ++x) {
            int32_t sx = x, sy = y;
            switch (viewCode) {
                case 2:  // bottom row first
                    sy = stored.Height - 1 - y;
                    break;
                case 4:  // rows are the columns from right to left, running down
                    sx = y;
                    sy = shown.Width - 1 - x;
                    break;
                case 8:  // rows are the columns from left to right, running up
                    sx = shown.Height - 1 - y;
                    sy = x;
                    break;
                default:
                    shown.Ok = false;
                    shown.Error = "unknown view code " + std::to_string(viewCode);
                    return shown;
            }
            for (int32_t k = 0; k < c; ++k)
                shown
                    .Values[(size_t(y) * size_t(shown.Width) + size_t(x)) * size_t(c) + size_t(k)] =
                    stored.at(sx, sy, k);
        }
    }
    return shown;
}

// Failed pixels, and pixels without exactly four channels, come back as they were.
peer::Pixels withoutAlpha(const peer::Pixels& rgba) {
    peer::Pixels rgb = rgba;
    if (!rgba.Ok || rgba.Channels != 4) return rgb;
    rgb.Channels = 3;
    rgb.Values.clear();
    for (size_t i = 0; i < rgba.Values.size(); ++i)
        if (i % 4 != 3) rgb.Values.push_back(rgba.Values[i]);
    return rgb;
}

// Needs at least four samples per pixel, and five when keepAlpha is set, because black is read
// from index 3 and alpha from index 4.
peer::Pixels inksToRgb(const peer::Pixels& inks, bool keepAlpha) {
    peer::Pixels rgb = inks;
    if (!inks.Ok) return rgb;
    rgb.Channels = keepAlpha ? 4 : 3;
    rgb.Values.clear();
    for (int32_t y = 0; y < inks.Height; ++y) {
        for (int32_t x = 0; x < inks.Width; ++x) {
            int32_t k = inks.at(x, y, 3);
            for (int32_t i = 0; i < 3; ++i)
                rgb.Values.push_back(std::max(0, 255 - inks.at(x, y, i) - k));
            if (keepAlpha) rgb.Values.push_back(inks.at(x, y, 4));
        }
    }
    return rgb;
}

// Checks our error first, then the peer's, then the shape, and only then samples, since indexing
// both records with the same coordinates requires equal dimensions. Mode appears in messages but
// is not compared.
std::string compare(const peer::Pixels& ours, const peer::Pixels& theirs, int32_t tolerance) {
    if (!ours.Ok) return "our pixels: " + ours.Error;
    if (!theirs.Ok) return "peer pixels: " + theirs.Error;
    std::ostringstream out;
    if (ours.Width != theirs.Width || ours.Height != theirs.Height ||
        ours.Channels != theirs.Channels) {
        out << "shape " << ours.Width << "x" << ours.Height << "x" << ours.Channels << " vs peer "
            << theirs.Width << "x" << theirs.Height << "x" << theirs.Channels << " (" << theirs.Mode
            << ")";
        return out.str();
    }
    size_t bad = 0;
    int32_t worst = 0;
    for (int32_t y = 0; y < ours.Height; ++y) {
        for (int32_t x = 0; x < ours.Width; ++x) {
            for (int32_t c = 0; c < ours.Channels; ++c) {
                int32_t d = std::abs(ours.at(x, y, c) - theirs.at(x, y, c));
                if (d <= tolerance) continue;
                // Only the first difference is written out in full; the rest are counted, which
                // keeps the message short when a whole page is wrong.
                if (bad == 0) {
                    out << "first difference at (" << x << "," << y << ") channel " << c
                        << ": ours " << ours.at(x, y, c) << ", peer " << theirs.at(x, y, c) << "; ";
                }
                ++bad;
                worst = std::max(worst, d);
            }
        }
    }
    if (bad == 0) return std::string();
    out << bad << " samples differ by more than " << tolerance << " (worst " << worst
        << ", peer mode " << theirs.Mode << ")";
    return out.str();
}

std::vector<uint8_t> pictureSamples(int32_t width, int32_t height, int32_t channels, int32_t bits) {
    const int32_t bytes = bits / 8;
    std::vector<uint8_t> data;
    data.reserve(size_t(width) * size_t(height) * size_t(channels) * size_t(bytes));
    // The fixed seed makes the noise repeatable, so separate calls with the same arguments return
    // identical samples.
    uint32_t noise = 0x12345678u;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                uint32_t value;
                // Rows 3, 10, 17 and so on hold noise in all channels, alpha included.
                if (y % 7 == 3) {
                    noise = noise * 1103515245u + 12345u;
                    value = noise >> 8;
                } else if (c == 3) {
                    // Multiplying by 257 repeats an 8-bit value in both bytes: 246 becomes 0xF6F6.
                    // Once x is large enough the ramp turns negative, and the unsigned conversion
                    // and the mask below wrap it back into 16 bits.
                    value = uint32_t(255 - 9 * x + 3 * y) * 257u;  // alpha
                } else {
                    // Slopes and offset differ per channel, so swapped channels or axes change the
                    // picture. For channel 0 at x = 1, y = 0 the value is 41 * 263 = 10783, or
                    // 0x2A1F.
                    value = uint32_t((c + 1) * 41 * x + (3 - c) * 23 * y + 17 * c) * 263u;
                }
                value &= 0xffffu;
                // Both depths start from the same 16-bit value: 0x2A1F is stored as 0x2A 0x1F at
                // 16 bits and as 0x2A alone at 8.
                if (bytes == 2) {
                    data.push_back(uint8_t(value >> 8));
                    data.push_back(uint8_t(value));
                } else {
                    data.push_back(uint8_t(value >> 8));
                }
            }
        }
    }
    return data;
}

bool writeNetpbm(const std::string& path, int32_t width, int32_t height, int32_t channels,
                 int32_t bits) {
    std::ostringstream header;
    const int32_t maxval = bits == 16 ? 65535 : 255;
    // P5 and P6 carry exactly one and three channels; other counts need the P7 header, which
    // states its depth and tuple type.
    if (channels == 1 || channels == 3) {
        header << (channels == 1 ? "P5" : "P6") << "\n"
               << width << " " << height << "\n"
               << maxval << "\n";
    } else {
        header << "P7\nWIDTH " << width << "\nHEIGHT " << height << "\nDEPTH " << channels
               << "\nMAXVAL " << maxval << "\nTUPLTYPE "
               << (channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") << "\nENDHDR\n";
    }
    std::string text = header.str();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    std::vector<uint8_t> samples = pictureSamples(width, height, channels, bits);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return peer::writeFile(path, bytes);
}

// ADD_FAILURE marks the test as failed but does not stop it, so callers must check the returned
// value before they use the file the tool should have written.
bool make(const std::string& tool, const std::vector<std::string>& args) {
    peer::RunResult ran = peer::runTool(tool, args);
    if (ran.ok()) return true;
    std::string line = tool;
    for (const std::string& a : args) line += " " + a;
    ADD_FAILURE() << line << " failed (" << ran.Status << "): " << ran.Err;
    return false;
}

}  // namespace interop
