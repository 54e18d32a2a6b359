// Files written by libtiff's tools, ImageMagick and Pillow: fltInfo must describe
// them as tiffinfo does, and fltLoad must deliver the pixels the peers decode.
#include <cmath>
#include <map>

#include "interop_common.h"

namespace {

using interop::Form;

// How the loaded page is checked.
enum class Expect {
    Peer,        // equal to Pillow's decode (within Tolerance)
    CmykInks,    // RGB from Pillow's raw CMYK inks through R = 255 - C - K (raised to 0)
    Lab,         // RGB from Pillow's raw L*a*b* samples through the CIELab formulas
    Tiff2Rgba,   // equal to tiff2rgba's decode (within Tolerance); Pillow misreads the page
    SignedTwin,  // signed 16-bit grey against Pillow's decode of an unsigned twin
    Refused,     // fltInfo answers 0 and fltLoad refuses: a compression this filter does not read
};

struct Step {
    // A peer program, "pillow-save" (src, out, compression) or "raw-strips" (src,
    // out, "msb" or "lsb": the strips of src one after another, bit-reversed for lsb).
    std::string Tool;
    std::vector<std::string> Args;  // "@name" is a file in the scratch folder
};

struct PeerCase {
    const char* Name;
    std::vector<Step> Steps;  // the last one writes "@out"
    Expect Check = Expect::Peer;
    int32_t Tolerance = 0;
    uint32_t Flags = 0;  // load option flags
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.Name;
}

// Source pictures every case starts from, made once per program.
// Source pictures the cases start from, made on first use: gtest runs each case
// in a process of its own under ctest, so each makes only what it needs.
class PeerFiles : public ::testing::TestWithParam<PeerCase> {
  public:
    static void TearDownTestSuite() {
        delete scratch;
        scratch = nullptr;
    }

  protected:
    void SetUp() override {
        INTEROP_REQUIRE(true, "convert", "tiffcp", "tiffinfo", "tiffset", "raw2tiff", "tiff2rgba");
        if (!scratch) scratch = new peer::TempDir();
        ASSERT_FALSE(scratch->Dir.empty());
    }

    // Makes the named source in the scratch folder unless it is there already;
    // names that are not sources are left alone.
    static void ensureSource(const std::string& name) {
        const std::string path = scratch->path(name);
        if (testfiles::exists(path)) return;
        const int32_t w = 37, h = 23;
        struct Picture {
            const char* Name;
            int32_t Channels, Bits, Width;
        };
        static const Picture pictures[] = {{"rgb.ppm", 3, 8, w},    {"rgba.pam", 4, 8, w},
                                           {"grey.pgm", 1, 8, w},   {"grey16.pgm", 1, 16, w},
                                           {"rgb16.ppm", 3, 16, w}, {"rgba16.pam", 4, 16, w},
                                           {"greya.pam", 2, 8, w},  {"grey16_even.pgm", 1, 16, 38}};
        for (const Picture& p : pictures)
            if (name == p.Name) interop::writeNetpbm(path, p.Width, h, p.Channels, p.Bits);
        // TIFF sources, written by ImageMagick from a picture.
        struct Written {
            const char* Name;
            const char* From;
            std::vector<std::string> Options;
        };
        static const Written written[] = {
            {"rgb.tif", "rgb.ppm", {}},
            {"rgba.tif", "rgba.pam", {}},
            {"grey.tif", "grey.pgm", {}},
            {"grey16.tif", "grey16.pgm", {}},
            {"rgb48.tif", "rgb16.ppm", {}},
            {"rgba64.tif", "rgba16.pam", {}},
            {"greya.tif", "greya.pam", {}},
            {"bw.tif", "grey.pgm", {"-depth", "1"}},
            {"cmyk.tif", "rgb.ppm", {"-colorspace", "cmyk"}},
            {"pal8.tif", "rgb.ppm", {"-colors", "200", "-type", "palette"}},
        };
        for (const Written& t : written) {
            if (name != t.Name) continue;
            ensureSource(t.From);
            std::vector<std::string> args = {scratch->path(t.From)};
            args.insert(args.end(), t.Options.begin(), t.Options.end());
            args.insert(args.end(), {"-compress", "none", path});
            interop::make("convert", args);
        }
        // Raw YCbCr sampling units (H x V luma bytes, then Cb and Cr) for
        // raw2tiff, which writes them as they are: "yccHxV.raw". Luma and chroma
        // stay inside the range whose RGB needs no clamping: the filter derives
        // green from clamped red and blue, libtiff from the unclamped values.
        if (name.size() == 10 && name.rfind("ycc", 0) == 0) {
            // 38 x 24: raw2tiff sizes the strip of odd-sized pages short of the
            // units they need. The 2 x 1 page is written twice as tall, then cut.
            const int32_t hs = name[3] - '0', vs = name[5] - '0', yw = 38, yh = 24;
            const size_t units = size_t((yw + hs - 1) / hs) * size_t((yh + vs - 1) / vs);
            std::vector<uint8_t> raw;
            uint32_t noise = 99;
            for (size_t u = 0; u < units; ++u) {
                for (int32_t i = 0; i < hs * vs; ++i) {
                    noise = noise * 1103515245u + 12345u;
                    raw.push_back(
                        uint8_t(60 + (u % 19 == 7 ? noise >> 24 : u * 7 + size_t(i) * 31) % 130));
                }
                raw.push_back(uint8_t(108 + u * 3 % 40));
                raw.push_back(uint8_t(147 - u * 5 % 40));
            }
            // raw2tiff reads W x 3 bytes per line and writes the first scanline's
            // worth of them, which for the 2 x 2 page it makes is 57 bytes (half
            // a row of 19 units); lay the units out that way, 48 lines at most.
            const size_t line = size_t(yw) * 3, taken = 57;
            std::vector<uint8_t> input(line * size_t(yh) * 2, 128);
            for (size_t at = 0; at < raw.size(); ++at)
                input[at / taken * line + at % taken] = raw[at];
            peer::writeFile(path, input);
        }
        if (name == "grey16.raw") {
            // Raw little-endian 16-bit samples for raw2tiff's signed pages; the
            // picture's noise band and bright areas give negative values.
            std::vector<uint8_t> big = interop::pictureSamples(w, h, 1, 16), little(big.size());
            for (size_t i = 0; i + 1 < big.size(); i += 2) {
                little[i] = big[i + 1];
                little[i + 1] = big[i];
            }
            peer::writeFile(path, little);
        }
    }

    // Runs the case's steps; returns the path of the file made, or "" on failure.
    std::string makeFile(const PeerCase& c) {
        std::string out = scratch->path(std::string(c.Name) + ".tif");
        for (const Step& step : c.Steps) {
            std::vector<std::string> args;
            for (const std::string& a : step.Args) {
                if (a == "@out")
                    args.push_back(out);
                else if (!a.empty() && a[0] == '@') {
                    ensureSource(a.substr(1));
                    args.push_back(scratch->path(a.substr(1)));
                } else
                    args.push_back(a);
            }
            if (step.Tool == "pillow-save") {
                peer::RunResult ran = peer::runPython(
                    "import sys\nfrom PIL import Image\n"
                    "im = Image.open(sys.argv[1])\n"
                    "kw = {'compression': sys.argv[3]} if sys.argv[3] != 'raw' else {}\n"
                    "if len(sys.argv) > 4: im = im.convert(sys.argv[4])\n"
                    "im.save(sys.argv[2], **kw)\n",
                    args);
                if (!ran.ok()) {
                    ADD_FAILURE() << "Pillow save failed: " << ran.Err;
                    return std::string();
                }
            } else if (step.Tool == "raw-strips") {
                peer::RunResult ran = peer::runPython(
                    "import sys\nfrom PIL import Image\n"
                    "im = Image.open(sys.argv[1])\n"
                    "data = open(sys.argv[1], 'rb').read()\n"
                    "raw = b''.join(data[o:o + n] for o, n in\n"
                    "              zip(im.tag_v2[273], im.tag_v2[279]))\n"
                    "if sys.argv[3] == 'lsb':\n"
                    "    raw = bytes(int(f'{b:08b}'[::-1], 2) for b in raw)\n"
                    "open(sys.argv[2], 'wb').write(raw)\n",
                    args);
                if (!ran.ok()) {
                    ADD_FAILURE() << "raw strips failed: " << ran.Err;
                    return std::string();
                }
            } else if (!interop::make(step.Tool, args)) {
                return std::string();
            }
        }
        return out;
    }

    static peer::TempDir* scratch;
};

peer::TempDir* PeerFiles::scratch = nullptr;

// The depth fltInfo reports for a page tiffinfo describes: colour samples less
// extra samples, with a first extra sample of a 24- or 48-bit page kept as alpha,
// CMYK shown as 24 bits, and 64 and 48 bits reduced to 8 bits per sample.
int32_t expectedDepth(const peer::TiffInfoPage& page) {
    if (page.Compression >= 2 && page.Compression <= 4) return 1;
    int32_t total = page.BitsPerSample * page.SamplesPerPixel;
    int32_t extra = page.BitsPerSample * page.ExtraSamples;
    int32_t bits = total - extra;
    if (page.Photometric == 5 && bits == 32) bits = 24;
    if (bits == 24 && extra >= 8)
        bits = 32;
    else if (bits == 48 && extra >= 16)
        bits = 64;
    if (bits == 64) return 32;
    if (bits == 48) return 24;
    return bits;
}

// The colour order fltInfo reports, decided on the page's depth before 48 and
// 64 bits are reduced: grey levels for one sample of more than 8 bits, the
// kernel's order up to 16 bits, red first above.
int32_t expectedColorOrder(const peer::TiffInfoPage& page) {
    if (page.Compression >= 2 && page.Compression <= 4) return 1;
    int32_t total = page.BitsPerSample * page.SamplesPerPixel;
    int32_t bits = total - page.BitsPerSample * page.ExtraSamples;
    if (page.Photometric == 5 && bits == 32) bits = 24;
    if (bits == 24 && page.ExtraSamples > 0)
        bits = 32;
    else if (bits == 48 && page.ExtraSamples > 0)
        bits = 64;
    if (page.SamplesPerPixel == 1 && bits > 8 && (page.Photometric == 0 || page.Photometric == 1))
        return 2;
    return bits <= 16 ? 1 : 0;
}

int32_t expectedFormat(const peer::TiffInfoPage& page) {
    const bool cmyk = page.Photometric == 5, ycc = page.Photometric == 6;
    switch (page.Compression) {
        case 1:
            return cmyk ? FORMAT_TIFF_CMYK : ycc ? FORMAT_TIFF_YCC : FORMAT_TIFF;
        case 2:
            return FORMAT_CCITT;
        case 3:
            return page.Group3TwoD ? FORMAT_CCITT_G3_2D : FORMAT_CCITT_G3_1D;
        case 4:
            return FORMAT_CCITT_G4;
        case 5:
            return cmyk ? FORMAT_TIFF_LZW_CMYK : ycc ? FORMAT_TIFF_LZW_YCC : FORMAT_TIFF_LZW;
        case 32773:
            return cmyk  ? FORMAT_TIFF_PACKBITS_CMYK
                   : ycc ? FORMAT_TIFF_PACKBITS_YCC
                         : FORMAT_TIFF_PACKBITS;
        default:
            return 0;
    }
}

TEST_P(PeerFiles, InfoAgreesWithTiffinfo) {
    const PeerCase& c = GetParam();
    std::string path = makeFile(c);
    ASSERT_FALSE(path.empty());
    std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(path);
    ASSERT_FALSE(pages.empty()) << "tiffinfo cannot read " << path;
    for (int32_t n = 1; n <= int32_t(pages.size()); ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const peer::TiffInfoPage& page = pages[size_t(n) - 1];
        ImageInfo info{};
        int32_t result = kernelDescribePage(interop::filter(), path.c_str(), n, 0, &info);
        int32_t format = expectedFormat(page);
        if (format == 0) {
            EXPECT_EQ(result, 0) << "compression " << page.Compression << " is not read";
            continue;
        }
        ASSERT_EQ(result, SUCCESS);
        EXPECT_EQ(info.Format, format);
        EXPECT_EQ(info.Width, page.Width);
        EXPECT_EQ(info.Height, page.Height);
        EXPECT_EQ(info.BitsPerPixel, expectedDepth(page));
        EXPECT_EQ(info.ColorOrder, expectedColorOrder(page));
        EXPECT_EQ(info.ImageSize,
                  int32_t((uint32_t(page.Width) * uint32_t(info.BitsPerPixel) + 31) / 32 * 4 *
                          uint32_t(page.Height)));
        EXPECT_EQ(info.PageNumber, n);
        EXPECT_EQ(info.TotalPages, int32_t(pages.size()));
        EXPECT_EQ((info.Flags & INFO_FAX) != 0, page.Compression == 3 || page.Compression == 4);
    }
}

// The CIELab conversion of 8-bit L*a*b* samples (L 0..255 for 0..100, a and b
// signed) to the filter's RGB, in double precision. Pillow hands a and b over
// offset by 128.
peer::Pixels labToRgb(const peer::Pixels& lab) {
    peer::Pixels rgb = lab;
    if (!lab.Ok) return rgb;
    rgb.Values.clear();
    for (int32_t y = 0; y < lab.Height; ++y) {
        for (int32_t x = 0; x < lab.Width; ++x) {
            double l = lab.at(x, y, 0), a = lab.at(x, y, 1) - 128, b = lab.at(x, y, 2) - 128;
            double fy = (100.0 * l / 255.0 + 16.0) / 116.0;
            double fx = a * 0.002 + fy, fz = b * -0.005 + fy;
            double cx = 250.155 * fx * fx * fx, cy = 255.0 * fy * fy * fy,
                   cz = 300.135 * fz * fz * fz;
            double r = (-0.289 * cz - 0.534 * cy) + 1.91 * cx;
            double g = (-0.028 * cz - 0.984 * cx) + 1.999 * cy;
            double bl = (-0.119 * cy + 0.058 * cx) + 0.902 * cz;
            for (double v : {r, g, bl}) {
                int32_t i = int32_t(v);
                rgb.Values.push_back(i >= 255 ? 255 : i <= 0 ? 0 : i);
            }
        }
    }
    return rgb;
}

TEST_P(PeerFiles, LoadsLikeThePeer) {
    const PeerCase& c = GetParam();
    std::string path = makeFile(c);
    ASSERT_FALSE(path.empty());
    if (c.Check == Expect::Refused) {
        interop::Loaded probe;
        interop::loadPage(probe, path, c.Flags);
        // A compression the filter does not know answers 0, as fltInfo does.
        EXPECT_EQ(probe.Result, 0);
        return;
    }
    std::vector<peer::TiffInfoPage> pages = peer::tiffInfo(path);
    ASSERT_FALSE(pages.empty());
    for (int32_t n = 1; n <= int32_t(pages.size()); ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        interop::Loaded ours;
        interop::loadPage(ours, path, c.Flags, n);
        ASSERT_EQ(ours.Result, SUCCESS);
        const BitmapDescriptor& bitmap = ours.Bitmap;
        const int32_t bits = bitmap.BitsPerPixel;
        Form form = bits == 12 || bits == 16 ? Form::Values : bits == 32 ? Form::Rgba : Form::Rgb;
        peer::Pixels mine = interop::bitmapPixels(bitmap, form);
        peer::Pixels theirs;
        switch (c.Check) {
            case Expect::Peer:
                theirs = peer::pillowDecode(path,
                                            form == Form::Values ? peer::PillowWant::Values
                                            : form == Form::Rgba ? peer::PillowWant::Rgba
                                                                 : peer::PillowWant::Rgb,
                                            n);
                break;
            case Expect::CmykInks:
                theirs = interop::inksToRgb(peer::pillowDecode(path, peer::PillowWant::Values, n),
                                            form == Form::Rgba);
                break;
            case Expect::Lab:
                theirs = labToRgb(peer::pillowDecode(path, peer::PillowWant::Values, n));
                break;
            case Expect::Tiff2Rgba:
                theirs = peer::tiff2rgbaDecode(path, scratch->Dir);
                if (mine.Channels == 3) theirs = interop::withoutAlpha(theirs);
                // Where red or blue saturates, the filter derives green from the
                // clamped values and libtiff from the unclamped ones: green is
                // compared only where neither saturates.
                if (theirs.Ok && mine.Ok && theirs.Values.size() == mine.Values.size()) {
                    for (size_t p = 0; p + 2 < mine.Values.size(); p += size_t(mine.Channels)) {
                        const int32_t r = theirs.Values[p], b = theirs.Values[p + 2];
                        if (r == 0 || r == 255 || b == 0 || b == 255)
                            theirs.Values[p + 1] = mine.Values[p + 1];
                    }
                }
                break;
            case Expect::SignedTwin:
                // Pillow reads no signed 16-bit grey; its twin holds the same
                // samples declared unsigned. Negative samples arrive as 0 unless
                // the caller keeps them, then as stored (two's complement).
                theirs = peer::pillowDecode(scratch->path(std::string(c.Name) + "_twin.tif"),
                                            peer::PillowWant::Values, n);
                if ((c.Flags & FOPT_KEEP_SIGNED) == 0)
                    for (int32_t& v : theirs.Values)
                        if (v >= 32768) v = 0;
                EXPECT_EQ((bitmap.Flags & BMP_SIGNED) != 0, (c.Flags & FOPT_KEEP_SIGNED) != 0);
                EXPECT_EQ(bitmap.MaxValue, 32767);
                break;
            case Expect::Refused:
                break;
        }
        EXPECT_EQ(interop::compare(mine, theirs, c.Tolerance), "") << path;
        EXPECT_EQ(bitmap.ViewTransform, 0);
    }
}

std::vector<PeerCase> peerCases() {
    auto cp = [](std::vector<std::string> options, const char* source) {
        options.push_back(std::string("@") + source);
        options.push_back("@out");
        return Step{"tiffcp", options};
    };
    auto im = [](const char* source, std::vector<std::string> options) {
        options.insert(options.begin(), std::string("@") + source);
        options.push_back("@out");
        return Step{"convert", options};
    };
    auto pil = [](const char* source, const char* compression, const char* mode = nullptr) {
        std::vector<std::string> a = {std::string("@") + source, "@out", compression};
        if (mode) a.push_back(mode);
        return Step{"pillow-save", a};
    };
    auto set = [](const char* tag, const char* value) {
        return Step{"tiffset", {"-s", tag, value, "@out"}};
    };
    auto set2 = [](const char* tag, const char* first, const char* second) {
        return Step{"tiffset", {"-s", tag, first, second, "@out"}};
    };
    auto ycc = [](const char* raw, const char* length) {
        return Step{"raw2tiff",
                    {"-M", "-w", "38", "-l", length, "-b", "3", "-p", "ycbcr", "-c", "none",
                     std::string("@") + raw, "@out"}};
    };
    // raw2tiff writes the same raw samples as signed and as unsigned 16-bit grey
    // (-M: FillOrder 1, not its default 2);
    // tiffcp then gives both the layout under test, the unsigned one as the twin.
    auto raw2tiff = [](const char* format, const char* out) {
        return Step{"raw2tiff",
                    {"-M", "-w", "37", "-l", "23", "-d", format, "-p", "minisblack", "-c", "none",
                     "@grey16.raw", out}};
    };
    auto signedCase = [&](const char* name, std::vector<std::string> layout, uint32_t flags) {
        // Pillow reads little-endian unsigned 16-bit grey in every layout tiffcp
        // writes; the twin needs only the same samples.
        std::vector<std::string> twin = {"-L", "-c", "none", "@unsigned.tif"};
        twin.push_back(std::string("@") + name + "_twin.tif");
        return PeerCase{name,
                        {raw2tiff("short", "@unsigned.tif"), Step{"tiffcp", twin},
                         raw2tiff("sshort", "@signed.tif"), cp(layout, "signed.tif")},
                        Expect::SignedTwin,
                        0,
                        flags};
    };
    std::vector<PeerCase> cases = {
        // Layouts and byte orders of uncompressed data.
        {"rgb_one_strip_le", {cp({"-L", "-c", "none"}, "rgb.tif")}},
        {"rgb_one_strip_be", {cp({"-B", "-c", "none"}, "rgb.tif")}},
        {"rgb_strips_of_3_be", {cp({"-B", "-c", "none", "-r", "3"}, "rgb.tif")}},
        {"rgb_tiles_16_le", {cp({"-L", "-c", "none", "-t", "-w", "16", "-l", "16"}, "rgb.tif")}},
        {"rgb_tiles_16_be", {cp({"-B", "-c", "none", "-t", "-w", "16", "-l", "16"}, "rgb.tif")}},
        {"rgb_separate_le", {cp({"-L", "-c", "none", "-p", "separate"}, "rgb.tif")}},
        {"rgb_separate_strips_be",
         {cp({"-B", "-c", "none", "-p", "separate", "-r", "5"}, "rgb.tif")}},
        {"rgba_contig", {cp({"-c", "none"}, "rgba.tif")}},
        {"rgba_separate", {cp({"-c", "none", "-p", "separate"}, "rgba.tif")}},
        {"grey_alpha", {cp({"-c", "none"}, "greya.tif")}},
        // 48 and 64 bits per pixel arrive as 24 and 32: the high byte of every
        // 16-bit sample, whichever the byte order (Pillow's RGB and RGBA modes
        // take the same byte).
        {"rgb48_le", {cp({"-L", "-c", "none"}, "rgb48.tif")}},
        {"rgb48_be", {cp({"-B", "-c", "none", "-r", "4"}, "rgb48.tif")}},
        {"rgba64_be", {cp({"-B", "-c", "none"}, "rgba64.tif")}},
        {"grey8", {cp({"-c", "none", "-r", "2"}, "grey.tif")}},
        {"grey16_le", {cp({"-L", "-c", "none"}, "grey16.tif")}},
        {"grey16_be_tiles", {cp({"-B", "-c", "none", "-t", "-w", "16", "-l", "16"}, "grey16.tif")}},
        {"grey4", {im("grey.pgm", {"-depth", "4", "-compress", "none"})}},
        {"grey2", {im("grey.pgm", {"-depth", "2", "-compress", "none"})}},
        {"grey12_even_width", {im("grey16_even.pgm", {"-depth", "12", "-compress", "none"})}},
        {"grey12_odd_width", {im("grey16.pgm", {"-depth", "12", "-compress", "none"})}},
        {"bilevel_black_is_zero", {cp({"-c", "none", "-r", "7"}, "bw.tif")}},
        {"bilevel_white_is_zero", {cp({"-B", "-c", "none"}, "bw.tif"), set("262", "0")}},
        {"bilevel_tiles", {cp({"-c", "none", "-t", "-w", "16", "-l", "16"}, "bw.tif")}},
        {"palette8", {cp({"-B", "-c", "none"}, "pal8.tif")}},
        {"palette4", {im("rgb.ppm", {"-colors", "12", "-type", "palette", "-compress", "none"})}},
        {"palette2", {im("rgb.ppm", {"-colors", "4", "-type", "palette", "-compress", "none"})}},
        {"palette1", {im("rgb.ppm", {"-colors", "2", "-type", "palette", "-compress", "none"})}},
        {"palette_pillow", {pil("rgb.ppm", "raw", "P")}},
        signedCase("signed16_clamped", {"-c", "none"}, 0),
        signedCase("signed16_kept_be", {"-B", "-c", "none", "-r", "5"}, FOPT_KEEP_SIGNED),
        signedCase("signed16_lzw_clamped_be", {"-B", "-c", "lzw:2"}, 0),
        {"cmyk_contig", {cp({"-c", "none"}, "cmyk.tif")}, Expect::CmykInks},
        {"cmyk_separate_be",
         {cp({"-B", "-c", "none", "-p", "separate"}, "cmyk.tif")},
         Expect::CmykInks},
        {"cmyk_lzw_tiles",
         {cp({"-c", "lzw", "-t", "-w", "16", "-l", "16"}, "cmyk.tif")},
         Expect::CmykInks},
        {"cielab8",
         {im("rgb.ppm", {"-colorspace", "Lab", "-depth", "8", "-compress", "none"})},
         Expect::Lab,
         1},
        // YCbCr without subsampling, as ImageMagick writes it (Pillow misreads it as
        // four bytes a pixel; tiff2rgba is the reference). Tolerance 3: the
        // filter's integer tables truncate red and blue (up to a level low) and
        // build green from three truncated terms (up to two), where libtiff's
        // fixed-point conversion rounds; pixels whose red or blue saturates are
        // compared without green (see Tiff2Rgba).
        {"ycbcr_1x1",
         {im("rgb.ppm", {"-colorspace", "YCbCr", "-compress", "none"})},
         Expect::Tiff2Rgba,
         3},
        // Subsampled YCbCr: raw2tiff writes sampling units as given, with no
        // YCbCrSubsampling tag (2 x 2 by default); tiffset sets other factors.
        {"ycbcr_2x2", {ycc("ycc2x2.raw", "24")}, Expect::Tiff2Rgba, 3},
        {"ycbcr_4x2", {ycc("ycc4x2.raw", "24"), set2("530", "4", "2")}, Expect::Tiff2Rgba, 3},
        // 2 x 1 units need more bytes than a 2 x 2 strip of the same height holds:
        // written twice as tall, then cut to 23 rows.
        {"ycbcr_2x1",
         {ycc("ycc2x1.raw", "48"), set2("530", "2", "1"), set("257", "24")},
         Expect::Tiff2Rgba,
         3},
        // PackBits.
        {"packbits_rgb", {cp({"-c", "packbits", "-r", "4"}, "rgb.tif")}},
        {"packbits_tiles_be",
         {cp({"-B", "-c", "packbits", "-t", "-w", "16", "-l", "16"}, "rgb.tif")}},
        {"packbits_separate", {cp({"-c", "packbits", "-p", "separate"}, "rgb.tif")}},
        {"packbits_bilevel", {cp({"-c", "packbits"}, "bw.tif")}},
        {"packbits_grey16_be", {cp({"-B", "-c", "packbits"}, "grey16.tif")}},
        {"packbits_pillow", {pil("rgb.ppm", "packbits")}},
        {"packbits_imagemagick", {im("rgb.ppm", {"-compress", "rle"})}},
        // LZW.
        {"lzw_rgb_le", {cp({"-L", "-c", "lzw"}, "rgb.tif")}},
        {"lzw_rgb_be_strips", {cp({"-B", "-c", "lzw", "-r", "3"}, "rgb.tif")}},
        {"lzw_predictor_le", {cp({"-L", "-c", "lzw:2"}, "rgb.tif")}},
        {"lzw_predictor_be", {cp({"-B", "-c", "lzw:2", "-r", "6"}, "rgb.tif")}},
        {"lzw_predictor_grey16_le", {cp({"-L", "-c", "lzw:2"}, "grey16.tif")}},
        {"lzw_predictor_grey16_be", {cp({"-B", "-c", "lzw:2"}, "grey16.tif")}},
        {"lzw_grey16_be", {cp({"-B", "-c", "lzw"}, "grey16.tif")}},
        {"lzw_rgb48_le", {cp({"-L", "-c", "lzw"}, "rgb48.tif")}},
        {"lzw_rgb48_be_predictor", {cp({"-B", "-c", "lzw:2"}, "rgb48.tif")}},
        {"lzw_tiles", {cp({"-c", "lzw", "-t", "-w", "16", "-l", "16"}, "rgb.tif")}},
        {"lzw_tiles_predictor_be",
         {cp({"-B", "-c", "lzw:2", "-t", "-w", "16", "-l", "16"}, "rgba.tif")}},
        {"lzw_separate", {cp({"-c", "lzw", "-p", "separate"}, "rgb.tif")}},
        {"lzw_separate_predictor_be",
         {cp({"-B", "-c", "lzw:2", "-p", "separate", "-r", "4"}, "rgba.tif")}},
        {"lzw_bilevel", {cp({"-c", "lzw"}, "bw.tif")}},
        {"lzw_palette", {cp({"-c", "lzw"}, "pal8.tif")}},
        {"lzw_imagemagick", {im("rgb.ppm", {"-compress", "lzw"})}},
        {"lzw_pillow", {pil("rgb.ppm", "tiff_lzw")}},
        {"lzw_pillow_grey", {pil("grey.pgm", "tiff_lzw")}},
        // CCITT codings as libtiff, Pillow, ImageMagick and fax2tiff write them.
        {"group3_1d", {cp({"-c", "g3"}, "bw.tif")}},
        {"group3_2d", {cp({"-c", "g3:2d"}, "bw.tif")}},
        {"group3_fill", {cp({"-c", "g3:fill"}, "bw.tif")}},
        {"group3_2d_fill_strips_be", {cp({"-B", "-c", "g3:2d:fill", "-r", "5"}, "bw.tif")}},
        {"group3_tiles_lsb",
         {cp({"-c", "g3", "-f", "lsb2msb", "-t", "-w", "16", "-l", "16"}, "bw.tif")}},
        {"group4", {cp({"-c", "g4"}, "bw.tif")}},
        {"group4_strips_lsb", {cp({"-c", "g4", "-r", "7", "-f", "lsb2msb"}, "bw.tif")}},
        {"group4_tiles_be", {cp({"-B", "-c", "g4", "-t", "-w", "16", "-l", "16"}, "bw.tif")}},
        {"mh_pillow", {pil("bw.tif", "tiff_ccitt")}},
        {"mh_strips_lsb",
         {Step{"pillow-save", {"@bw.tif", "@mh.tif", "tiff_ccitt"}},
          Step{"tiffcp", {"-r", "4", "-f", "lsb2msb", "@mh.tif", "@out"}}}},
        {"mh_tiles_be",
         {Step{"pillow-save", {"@bw.tif", "@mh.tif", "tiff_ccitt"}},
          Step{"tiffcp", {"-B", "-t", "-w", "16", "-l", "16", "@mh.tif", "@out"}}}},
        {"group3_pillow", {pil("bw.tif", "group3")}},
        {"group4_pillow", {pil("bw.tif", "group4")}},
        {"group3_imagemagick", {im("grey.pgm", {"-depth", "1", "-compress", "Fax"})}},
        {"group4_imagemagick", {im("grey.pgm", {"-depth", "1", "-compress", "Group4"})}},
        {"fax2tiff_msb",
         {cp({"-c", "g3"}, "bw.tif"), Step{"raw-strips", {"@out", "@g3.raw", "msb"}},
          Step{"fax2tiff", {"-M", "-X", "37", "-o", "@out", "@g3.raw"}}}},
        {"fax2tiff_lsb_2d",
         {cp({"-c", "g3:2d"}, "bw.tif"), Step{"raw-strips", {"@out", "@g3_2d.raw", "lsb"}},
          Step{"fax2tiff", {"-L", "-2", "-X", "37", "-o", "@out", "@g3_2d.raw"}}}},
        {"fax2tiff_g4",
         {cp({"-c", "g4"}, "bw.tif"), Step{"raw-strips", {"@out", "@g4.raw", "msb"}},
          Step{"fax2tiff", {"-M", "-4", "-8", "-X", "37", "-o", "@out", "@g4.raw"}}}},
        // Several pages: ImageMagick writes one directory per input.
        {"three_pages",
         {Step{"convert", {"@rgb.tif", "@bw.tif", "@grey16.tif", "-compress", "none", "@out"}}}},
        // Compressions this filter does not read.
        {"deflate", {cp({"-c", "zip"}, "rgb.tif")}, Expect::Refused},
        {"jpeg", {cp({"-c", "jpeg"}, "rgb.tif")}, Expect::Refused},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerFiles, ::testing::ValuesIn(peerCases()),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
