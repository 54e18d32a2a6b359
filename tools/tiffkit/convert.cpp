// tiffkit convert: a TIFF page out to PNG or PNM as it is displayed, or a
// PNG, PNM or TIFF picture in as a TIFF page.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

const char* USAGE =
    "usage: tiffkit convert IN.tif OUT.{png,pnm,ppm,pgm,pbm,pam} [--page N | --all-pages]\n"
    "                       [--keep-view] [--clip X,Y,W,H] [--keep-signed]\n"
    "       tiffkit convert IN.tif - --to png|pnm|pam [--page N] ...  (standard output)\n"
    "       tiffkit convert IN.{png,pnm,ppm,pgm,pbm,pam,tif} OUT.tif [--format NAME]\n"
    "                       [--bits N] [--palette] [--dpi N] [--append | --insert N | --replace "
    "N]\n"
    "                       [--page N] [--set NAME=VALUE]... [--thumbnail auto|FILE]\n"
    "                       [--reverse-bits] [--predictor]\n"
    "       tiffkit convert IN.tif OUT.tif --all-pages [--format NAME]";

void printHelp() {
    std::printf("%s\n", USAGE);
    std::puts(
        "\n"
        "Reading a TIFF page (output .png, .pnm, .ppm, .pgm, .pbm or .pam):\n"
        "  the page is written as it is displayed: its view code applied (rows\n"
        "  bottom-up are flipped, quarter-turned pages turned), palette pages as\n"
        "  palette PNGs, grey as grey, 16-bit grey as 16-bit, colour as RGB or RGBA.\n"
        "  .pbm, .pgm and .ppm force bilevel, grey or colour; .pam keeps alpha;\n"
        "  .pnm picks PBM, PGM or PPM by the page's content.\n"
        "  --page N        page to read, from 1 (default 1; past the end: the last)\n"
        "  --all-pages     write every page, as OUT-1.png, OUT-2.png, ...; to a .tif\n"
        "                  output: every page into one file, each in --format or in\n"
        "                  its own compression, with its resolution, orientation and\n"
        "                  text tags (a page that cannot be read is reported and\n"
        "                  skipped; one warning line where a page loses something)\n"
        "  --keep-view     let the filter keep quarter-turned pages as stored and\n"
        "                  report the turn as a view code (the output is the same)\n"
        "  --clip X,Y,W,H  write only this rectangle of the displayed page\n"
        "  --to KIND       with '-' as the output: write standard output as png, pnm,\n"
        "                  ppm, pgm, pbm or pam. An input '-' reads standard input.\n"
        "  --keep-signed   keep signed samples as stored (their two's complement\n"
        "                  bit pattern) instead of clamping negative ones to 0\n"
        "\n"
        "Writing a TIFF page (output .tif or .tiff):\n"
        "  --format NAME   none (default), lzw, packbits, cmyk, lzw-cmyk,\n"
        "                  packbits-cmyk, ycbcr, lzw-ycbcr, packbits-ycbcr, or the EXIF\n"
        "                  formats exif and exif-ycbcr (a new file with EXIF and GPS\n"
        "                  fields, and a thumbnail as its second page); bilevel:\n"
        "                  ccitt (modified Huffman), g3 (Group 3, 1-D), g3-2d\n"
        "                  (Group 3, 2-D) or g4 (Group 4), 1 bit per pixel\n"
        "  --reverse-bits  write Group 3 and Group 4 data least significant bit\n"
        "                  first (FillOrder 2)\n"
        "  --predictor     with lzw or lzw-cmyk: difference each row horizontally\n"
        "                  before coding (Predictor 2); 8-bit samples and 16-bit grey\n"
        "  --bits N        bits per pixel to write: 1 to 8, 12, 16, 24 or 32\n"
        "                  (default: the picture's own depth). Palettes of 3 bits are\n"
        "                  written with 4, of 5 to 7 bits with 8; 12 and 16 bits are\n"
        "                  grey: a colour picture asked for them is written as 24-bit\n"
        "                  RGB. CMYK takes 24 or 32, YCbCr 24.\n"
        "  --palette       write a grey picture as a palette page (default: grey)\n"
        "  --grey          the default: grey pictures are written as grey pages\n"
        "  --dpi N         resolution to store, dots per inch\n"
        "  --append        add the page after the last page of OUT.tif\n"
        "  --insert N      insert the page as page N of OUT.tif\n"
        "  --replace N     put the page in place of page N of OUT.tif\n"
        "  --page N        page of a TIFF input to read (default 1)\n"
        "  --max-pixels N  refuse a TIFF page of more than N pixels (width times\n"
        "                  height) before reading it (default 268435456)\n"
        "  --set NAME=VALUE  store a text tag (Artist, Copyright, DateTime,\n"
        "                  ImageDescription, HostComputer, Make, Model, DocumentName,\n"
        "                  PageName, Software) or, with the EXIF formats, an EXIF or\n"
        "                  GPS field, in the form people type: ExposureTime=1/125,\n"
        "                  FNumber=2.8, GPSLatitude=48/1,51/1,2460/100,\n"
        "                  GPSLatitudeRef=N, DateTimeOriginal=2026:12:22 10:00:00\n"
        "                  (repeatable; 'tiffkit comments' lists what a file holds)\n"
        "  --thumbnail auto|FILE  EXIF formats: the second page; auto scales the\n"
        "                  picture to at most 160 pixels on its long side, FILE is a\n"
        "                  PNG, PNM or TIFF picture (default: no thumbnail)\n"
        "  --help          show this help");
}

struct FormatChoice {
    const char* Name;
    int32_t Format;
};

// The names --format accepts. importPage and convertDocument both search this table, and their
// error messages spell the names out, so a new entry needs those texts and the help changed as
// well.
constexpr FormatChoice FORMATS[] = {
    {"none", FORMAT_TIFF},
    {"lzw", FORMAT_TIFF_LZW},
    {"packbits", FORMAT_TIFF_PACKBITS},
    {"cmyk", FORMAT_TIFF_CMYK},
    {"lzw-cmyk", FORMAT_TIFF_LZW_CMYK},
    {"packbits-cmyk", FORMAT_TIFF_PACKBITS_CMYK},
    {"ycbcr", FORMAT_TIFF_YCC},
    {"lzw-ycbcr", FORMAT_TIFF_LZW_YCC},
    {"packbits-ycbcr", FORMAT_TIFF_PACKBITS_YCC},
    {"exif", FORMAT_EXIF},
    {"exif-ycbcr", FORMAT_EXIF_YCC},
    {"ccitt", FORMAT_CCITT},
    {"g3", FORMAT_CCITT_G3_1D},
    {"g3-2d", FORMAT_CCITT_G3_2D},
    {"g4", FORMAT_CCITT_G4},
};

// Limit for the long side of a thumbnail made with --thumbnail auto; the help text states the same
// number.
constexpr int32_t THUMBNAIL_SIDE = 160;

// What the command line asked for, before it is known whether a page is read out or written. A 0
// in Bits, Dpi, Insert or Replace means the option was not given, which works because the parser
// accepts these numbers from 1 up.
struct Arguments {
    std::vector<std::string> Files;
    long Page = 1;
    bool PageGiven = false;
    bool AllPages = false;
    bool KeepView = false;
    bool KeepSigned = false;
    bool Clip = false;
    long ClipValues[4] = {0, 0, 0, 0};
    std::string FormatName;
    long Bits = 0;
    bool Grey = false;
    bool Palette = false;
    long Dpi = 0;
    long MaxPixels = KERNEL_DEFAULT_MAX_PIXELS;
    bool Append = false;
    bool ReverseBits = false;
    bool Predictor = false;
    long Insert = 0;
    long Replace = 0;
    // Comment values by comment type; Given says which were set.
    std::vector<std::vector<uint8_t>> Comments;
    // Kept apart from Comments so that a field set on the command line is told from one that was
    // not mentioned, whatever its bytes are.
    std::vector<bool> Given;
    bool ExifOnly = false;  // a field other than a text tag was set
    std::string Thumbnail;
    std::string To;                     // the picture kind written to standard output
    // SaveOnly and ExportOnly hold the options as they were seen. The direction follows from the
    // output name, which may come after the options, so runConvert checks these lists once parsing
    // is done and names the first misplaced entry.
    std::vector<std::string> SaveOnly;  // save options seen, for the usage check
    std::vector<std::string> ExportOnly;
};

bool isPictureExtension(const std::string& ext) {
    return ext == "png" || ext == "pnm" || ext == "ppm" || ext == "pgm" || ext == "pbm" ||
           ext == "pam";
}

bool isTiffExtension(const std::string& ext) {
    return ext == "tif" || ext == "tiff";
}

// Parses the command line; returns -1 on success, else the exit code.
int parseArguments(int argc, char** argv, Arguments& args) {
    // Both lists get one slot per comment type, since --set writes to them by type number and
    // importPage reads them by the same index.
    args.Comments.resize(COMMENT_TYPES);
    args.Given.resize(COMMENT_TYPES);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        std::string value;
        // Handles one option with a number: 0 when the argument is another option, 1 when the
        // number is stored, otherwise the exit code of the usage error. The callers tell these
        // apart by comparing with 1, so EXIT_USAGE must be neither 0 nor 1. It captures i by
        // reference, because optionValue may step over the value.
        auto number = [&](const char* name, long low, long high, long& out) -> int {
            int matched = optionValue(argc, argv, i, name, value);
            if (matched < 0) return usageError(std::string(name) + " needs a number", USAGE);
            if (matched == 0) return 0;
            if (!parseNumber(value, low, high, out))
                return usageError(std::string(name) + " takes a number from " +
                                      std::to_string(low) + " to " + std::to_string(high) +
                                      ", not '" + value + "'",
                                  USAGE);
            return 1;
        };
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            printHelp();
            return EXIT_OK;
        }
        if (std::strcmp(arg, "--all-pages") == 0) {
            args.AllPages = true;
            args.ExportOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--keep-view") == 0) {
            args.KeepView = true;
            args.ExportOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--keep-signed") == 0) {
            args.KeepSigned = true;
            args.ExportOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--grey") == 0 || std::strcmp(arg, "--gray") == 0) {
            args.Grey = true;
            args.SaveOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--palette") == 0) {
            args.Palette = true;
            args.SaveOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--reverse-bits") == 0) {
            args.ReverseBits = true;
            args.SaveOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--predictor") == 0) {
            args.Predictor = true;
            args.SaveOnly.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--append") == 0) {
            args.Append = true;
            args.SaveOnly.push_back(arg);
            continue;
        }
        int matched = 0;
        if ((matched = number("--page", 1, 65535, args.Page)) != 0) {
            if (matched != 1) return matched;
            args.PageGiven = true;
            continue;
        }
        // The upper end is the largest 32-bit value, because the limit is later passed to the
        // kernel as uint32_t.
        if ((matched = number("--max-pixels", 1, 0xffffffffL, args.MaxPixels)) != 0) {
            if (matched != 1) return matched;
            continue;
        }
        // The chain stops at the first option that matches, so matched belongs to that one. arg
        // still points to the option word even after i has moved to its value, so the right word
        // lands in SaveOnly.
        if ((matched = number("--bits", 1, 32, args.Bits)) != 0 ||
            (matched = number("--dpi", 1, 1000000, args.Dpi)) != 0 ||

            (matched = number("--insert", 1, 65535, args.Insert)) != 0 ||
            (matched = number("--replace", 1, 65535, args.Replace)) != 0) {
            if (matched != 1) return matched;
            args.SaveOnly.push_back(arg);
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--clip", value)) != 0) {
            if (matched < 0) return usageError("--clip needs X,Y,W,H", USAGE);
            // Splits at the commas and keeps empty parts, so "10,20,,200" has four parts and then
            // fails on the empty one in parseNumber.
            std::vector<std::string> parts;
            size_t start = 0;
            for (size_t comma; (comma = value.find(',', start)) != std::string::npos;
                 start = comma + 1)
                parts.push_back(value.substr(start, comma - start));
            parts.push_back(value.substr(start));
            // X and Y may be 0, while W and H start at 1. The upper end is the largest int32_t,
            // because exportPage casts the four values to that type. "10,20,300,200" asks for 300
            // by 200 pixels starting at column 10, row 20.
            bool good = parts.size() == 4;
            for (size_t k = 0; good && k < 4; ++k)
                good = parseNumber(parts[k], k < 2 ? 0 : 1, 0x7fffffff, args.ClipValues[k]);
            if (!good)
                return usageError(
                    "--clip takes X,Y,W,H (X, Y from 0; W, H from 1), not '" + value + "'", USAGE);
            args.Clip = true;
            args.ExportOnly.push_back("--clip");
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--format", value)) != 0) {
            if (matched < 0) return usageError("--format needs a name", USAGE);
            args.FormatName = value;
            args.SaveOnly.push_back("--format");
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--set", value)) != 0) {
            if (matched < 0) return usageError("--set needs NAME=VALUE", USAGE);
            // The first equals sign ends the name, so later ones belong to the value:
            // "ImageDescription=a=b" stores "a=b".
            size_t equals = value.find('=');
            const CommentField* field =
                equals == std::string::npos ? nullptr : findCommentField(value.substr(0, equals));
            if (!field)
                return usageError(
                    "--set takes NAME=VALUE with NAME a text tag (Artist, Copyright, "
                    "DateTime, ImageDescription, HostComputer, Make, Model, "
                    "DocumentName, PageName, Software) or an EXIF or GPS field; not '" +
                        value + "'",
                    USAGE);
            // The bytes go straight into the slot of the field's type. parseCommentValue clears
            // the slot first, so giving the same field twice keeps the last value.
            std::string reason;
            if (!parseCommentValue(*field, value.substr(equals + 1),
                                   args.Comments[field->CommentType], reason))
                return usageError("--set " + value + ": " + reason, USAGE);
            args.Given[field->CommentType] = true;
            // Types 0 to 9 count as text tags, which other TIFF formats take too. A higher type
            // marks an EXIF or GPS field, and importPage then insists on an EXIF format. The bound
            // has to move if the numbering of the types changes.
            if (field->CommentType > 9) args.ExifOnly = true;
            args.SaveOnly.push_back("--set");
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--to", value)) != 0) {
            if (matched < 0) return usageError("--to needs png, pnm or pam", USAGE);
            // The value is compared in lower case as typed, so "PNG" is refused here, although an
            // output name ending in .PNG is accepted through extensionOf.
            if (!isPictureExtension(value))
                return usageError("--to takes png, pnm, ppm, pgm, pbm or pam, not '" + value + "'",
                                  USAGE);
            args.To = value;
            args.ExportOnly.push_back("--to");
            continue;
        }
        if ((matched = optionValue(argc, argv, i, "--thumbnail", value)) != 0) {
            if (matched < 0) return usageError("--thumbnail needs auto or a file", USAGE);
            args.Thumbnail = value;
            args.SaveOnly.push_back("--thumbnail");
            continue;
        }
        // A lone "-" falls through and is taken as a file: standard input or standard output,
        // depending on its position.
        if (arg[0] == '-' && arg[1] != '\0')
            return usageError(std::string("unknown option '") + arg + "'", USAGE);
        args.Files.push_back(arg);
    }
    // The first file is the input and the second the output; the rest of the command relies on
    // there being exactly two.
    if (args.Files.size() != 2) return usageError("give an input and an output file", USAGE);
    return -1;
}

// OUT.png -> OUT-3.png
std::string numberedName(const std::string& path, int32_t page) {
    // extensionOf gives lower case, so only its length is used and the ending is copied from the
    // path itself: "Scan.PNG" with page 3 gives "Scan-3.PNG".
    std::string ext = extensionOf(path);
    std::string stem = ext.empty() ? path : path.substr(0, path.size() - ext.size() - 1);
    return stem + "-" + std::to_string(page) + (ext.empty() ? "" : path.substr(stem.size()));
}

// Why a TIFF page did not load: the pixel limit when the page lies above it.
std::string tiffLoadFailure(const std::string& input, int32_t page, int32_t result,
                            const ImageInfo& info, uint32_t maxPixels) {
    // Multiplied in 64 bits, because two 32-bit sides can exceed 32 bits: 70000 x 70000 is
    // 4900000000.
    const uint64_t pixels = uint64_t(uint32_t(info.Width)) * uint32_t(info.Height);
    // The size is worth showing only for a memory error on a page whose size is known. Other
    // failures, and pages with no usable width or height, get the general text.
    if (result != ERROR_NO_MEMORY || info.Width <= 0 || info.Height <= 0)
        return loadFailureText(input, page, result);
    const std::string size = std::to_string(info.Width) + " x " + std::to_string(info.Height);
    // The kernel gives the same code for a page above the limit and for memory that ran out;
    // comparing the pixels tells them apart. A 20000 x 20000 page has 400000000 pixels, above the
    // default of 268435456, so the user is pointed to --max-pixels.
    if (pixels > maxPixels)
        return "page " + std::to_string(page) + " is " + size + " (" + std::to_string(pixels) +
               " pixels), above the limit of " + std::to_string(maxPixels) +
               " pixels (--max-pixels N raises it)";
    return "not enough memory for page " + std::to_string(page) + " (" + size + ", " +
           std::to_string(info.BitsPerPixel) + " bits per pixel)";
    return loadFailureText(input, page, result);
}

// Writes one page as a picture. The page is loaded into a kernel bitmap, then written straight
// from its rows where the writer can do that, or converted to a Picture, cropped if asked, and
// written from there. The bitmap belongs to this function and is freed on both ways out once the
// load has succeeded.
int exportPage(KernelFilter* filter, const Arguments& args, const std::string& input, int32_t page,
               const std::string& output) {
    KernelLoadOptions options{};
    options.PageNumber = page;
    options.MaxPixels = uint32_t(args.MaxPixels);
    options.OptionFlags =
        (args.KeepView ? FOPT_KEEP_VIEW : 0u) | (args.KeepSigned ? FOPT_KEEP_SIGNED : 0u);
    if (args.Clip) {
        options.ClipEnabled = 1;
        options.ClipLeft = int32_t(args.ClipValues[0]);
        options.ClipTop = int32_t(args.ClipValues[1]);
        options.ClipWidth = int32_t(args.ClipValues[2]);
        options.ClipHeight = int32_t(args.ClipValues[3]);
    }
    BitmapDescriptor bitmap{};
    ImageInfo info{};
    int32_t result = kernelLoadPage(filter, input.c_str(), &options, &bitmap, &info);
    if (result != SUCCESS) {
        // A result of 0 with a format filled in means the page was recognised, so it gets a
        // message of its own about storing the rows.
        if (result == 0 && info.Format != 0)
            return fail(input, "the decoded rows could not be stored");
        return fail(input, tiffLoadFailure(input, page, result, info, options.MaxPixels));
    }
    std::string reason;
    const bool toStdout = output == "-";
    // Standard output has no name to take an extension from, so --to supplies the kind. From here
    // on ext alone picks the writer.
    const std::string ext = toStdout ? args.To : extensionOf(output);
    // A warning and not an error: the page is still written, without its alpha.
    if (bitmap.BitsPerPixel == 32 && ext != "png" && ext != "pam")
        warn(input, "the alpha channel is dropped: ." + ext + " has none (.png and .pam keep it)");
    // The output file, or standard output, written whole or not at all.
    const auto deliver = [&](const std::function<bool(const std::string&, std::string&)>& write) {
        return toStdout ? writeStandardOutput(ext, write, reason)
                        : writeSafely(output, false, write, reason);
    };
    if (!args.Clip) {
        // Rows straight from the bitmap where the writer can; else the picture below.
        bool handled = false;
        // The writer reports through handled whether it took the bitmap on at all. This keeps
        // "cannot do this kind" apart from "tried and failed": the first goes on to the Picture
        // below, the second ends with the reason.
        bool written = deliver([&](const std::string& path, std::string& why) {
            return ext == "png" ? writePngRows(bitmap, path, why, handled)
                                : writePnmRows(bitmap, path, ext, why, handled);
        });
        if (handled) {
            kernelFreeImage(&bitmap);
            return written ? EXIT_OK : fail(output, reason);
        }
        // Drops what the attempt may have left behind, so that a later message does not carry a
        // reason from the skipped writer.
        reason.clear();
    }
    Picture picture;
    // The Picture has its own storage, so the bitmap can be freed at once, before the result is
    // checked. That keeps the two from taking up memory together during the write and covers the
    // failure as well.
    bool shown = pictureFromBitmap(bitmap, picture, reason);
    kernelFreeImage(&bitmap);
    if (!shown) return fail(input, reason);
    if (args.Clip)
        cropPicture(picture, int32_t(args.ClipValues[0]), int32_t(args.ClipValues[1]),
                    int32_t(args.ClipValues[2]), int32_t(args.ClipValues[3]));
    // A rectangle that misses the page leaves nothing after cropping. It is refused here, before
    // an output file is opened for an empty picture.
    if (picture.Width == 0 || picture.Height == 0)
        return fail(input, "the clip rectangle lies outside the page");
    bool written = deliver([&](const std::string& path, std::string& why) {
        return ext == "png" ? writePng(path, picture, why) : writePnm(path, picture, ext, why);
    });
    if (!written) return fail(output, reason);
    return EXIT_OK;
}

// Writes one page or, with --all-pages, one file per page. Once the filter is open, errors are
// kept in status instead of being returned, so that the single close at the end is reached in each
// case.
int exportPages(const Arguments& args) {
    const std::string& input = args.Files[0];
    const std::string& output = args.Files[1];
    std::string reason;
    if (!checkReadable(input, reason)) return fail(input, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    int status = EXIT_OK;
    // With --all-pages the plain output name is not written, so that case compares the numbered
    // names in the loop instead.
    if (!args.AllPages && sameFile(input, output)) {
        status = fail(output, "is the input file: write to another file");
    } else if (args.AllPages) {
        ImageInfo info{};
        // Page 1 is described to learn TotalPages, which bounds the loop and the progress display.
        int32_t result = kernelDescribePage(filter, input.c_str(), 1, 0, &info);
        if (result != SUCCESS) {
            status = fail(input, loadFailureText(input, 1, result));
        } else {
            Progress progress("writing the pages of " + input, info.TotalPages);
            // The first failure ends the loop; pages written before it stay on disk. With three
            // pages and OUT.png the names are OUT-1.png, OUT-2.png and OUT-3.png.
            for (int32_t page = 1; page <= info.TotalPages && status == EXIT_OK; ++page) {
                // Reports the pages finished so far, hence one less than the page being started.
                progress.at(page - 1);
                const std::string name = numberedName(output, page);
                // A numbered name can turn out to be the input itself, under its own or another
                // path. Writing it would destroy the pages still to be read.
                status = sameFile(input, name) ? fail(name, "is the input file")
                                               : exportPage(filter, args, input, page, name);
            }
        }
    } else {
        Progress progress("writing " + (output == "-" ? std::string("standard output") : output),
                          1);
        status = exportPage(filter, args, input, int32_t(args.Page), output);
    }
    kernelCloseFilter(filter);
    return status;
}

// Reads a PNG, PNM or TIFF page into a new kernel bitmap; EXIT_OK or the
// exit code of the failure, reported.
int readBitmap(KernelFilter* filter, const std::string& input, int32_t page, uint32_t maxPixels,
               BitmapDescriptor& bitmap) {
    // The extension alone decides which reader is used; the contents are not looked at here.
    std::string ext = extensionOf(input);
    std::string reason;
    if (!checkReadable(input, reason)) return fail(input, reason);
    if (isTiffExtension(ext)) {
        // The other options stay zero, so no clip rectangle and no keep flags apply when a page is
        // read in order to be saved again.
        KernelLoadOptions options{};
        options.PageNumber = page;
        options.MaxPixels = maxPixels;
        ImageInfo info{};
        int32_t result = kernelLoadPage(filter, input.c_str(), &options, &bitmap, &info);
        if (result == SUCCESS) return EXIT_OK;
        return fail(input, tiffLoadFailure(input, page, result, info, maxPixels));
    }
    if (!isPictureExtension(ext))
        return fail(input, "is not a .png, .pnm, .ppm, .pgm, .pbm, .pam or .tif picture");
    if (ext != "png") {
        // PNM rows go directly into the bitmap where the reader supports the file, without a
        // Picture in between. As in exportPage, handled false means nothing was decided yet and
        // the general way below is taken.
        bool handled = false;
        bool read = readPnmRows(input, bitmap, reason, handled);
        if (handled) return read ? EXIT_OK : fail(input, reason);
    }
    Picture picture;
    bool read = ext == "png" ? readPng(input, picture, reason) : readPnm(input, picture, reason);
    if (!read) return fail(input, reason);
    // The kernel's bitmaps hold colour and alpha with 8 bits per sample.
    if (picture.Depth == 16 && picture.Channels > 1)
        warn(input,
             std::string(picture.Channels == 2 ? "16-bit grey with alpha" : "16-bit colour") +
                 " is written with 8 bits per sample");
    // The bitmap belongs to the caller, who frees it with kernelFreeImage; the Picture goes away
    // with this function.
    int32_t result = bitmapFromPicture(picture, bitmap);
    if (result != SUCCESS) return fail(input, resultText(result));
    return EXIT_OK;
}

// The thumbnail of an EXIF save: the picture scaled down, or another file.
int makeThumbnail(KernelFilter* filter, const Arguments& args, const BitmapDescriptor& image,
                  BitmapDescriptor& thumbnail) {
    // The word auto is compared exactly; other values are file names, read like the main input,
    // with the same pixel limit and from page 1.
    if (args.Thumbnail != "auto")
        return readBitmap(filter, args.Thumbnail, 1, uint32_t(args.MaxPixels), thumbnail);
    Picture picture;
    std::string reason;
    if (!pictureFromBitmap(image, picture, reason)) return fail(args.Files[0], reason);
    // The thumbnail is scaled from the bitmap that was loaded, not read from the file again, so
    // image has to be filled before this call. The 160 limits the long side: 1600 x 1200 comes
    // down to about 160 x 120.
    int32_t result = bitmapFromPicture(scaledPicture(picture, THUMBNAIL_SIDE), thumbnail);
    if (result != SUCCESS) return fail(args.Files[0], resultText(result));
    return EXIT_OK;
}

// --insert N and --replace N name a page of OUT.tif, or (inserting) the
// place just after its last page; further is refused here, with the count.
int checkPlacement(KernelFilter* filter, const Arguments& args, const std::string& output) {
    // Either Insert or Replace is non-zero here, never both: importPage has refused the
    // combination and calls this for these two options only.
    const long wanted = args.Insert ? args.Insert : args.Replace;
    const char* option = args.Insert ? "--insert" : "--replace";
    // Stays 0 when there is no output file yet, which the limits below treat as a file without
    // pages.
    int32_t pages = 0;
    if (::access(output.c_str(), F_OK) == 0) {
        std::string reason;
        if (!checkReadable(output, reason)) return fail(output, reason);
        ImageInfo info{};
        const int32_t result = kernelDescribePage(filter, output.c_str(), 1, 0, &info);
        if (result != SUCCESS) return fail(output, resultText(result));
        pages = info.TotalPages;
    }
    // With three pages, --insert takes 1 to 4 and --replace 1 to 3. Without a file, --insert 1
    // passes and creates the first page, while --replace has no valid number at all.
    const long last = args.Insert ? pages + 1 : pages;
    if (wanted <= last) return EXIT_OK;
    if (pages == 0)
        return fail(output, std::string("does not exist: ") + option + " " +
                                std::to_string(wanted) + " needs a file with that page");
    return fail(output, "has " + std::to_string(pages) + (pages == 1 ? " page" : " pages") + ": " +
                            option + " takes 1 to " + std::to_string(last) +
                            (args.Insert ? " (or use --append)" : "") + ", not " +
                            std::to_string(wanted));
}

// True for a 1-bit bitmap whose two colours are black and white.
bool isBlackAndWhite(const BitmapDescriptor& bitmap) {
    int32_t count = 0;
    const PaletteEntry* entries = kernelPaletteEntries(bitmap.Palette, &count);
    // A bitmap without a usable palette has no other colours to lose, so it counts as black and
    // white.
    if (!entries || count < 2) return true;
    // Maps an entry to 0 for pure black, 255 for pure white and -1 for other colours, so
    // near-black such as 1,1,1 does not pass.
    auto level = [](const PaletteEntry& e) -> int {
        if (e.Red == 0 && e.Green == 0 && e.Blue == 0) return 0;
        if (e.Red == 255 && e.Green == 255 && e.Blue == 255) return 255;
        return -1;
    };
    const int first = level(entries[0]), second = level(entries[1]);
    // Either order is fine, black first or white first, but two equal entries are not a black and
    // white pair.
    return first >= 0 && second >= 0 && first != second;
}

// Saves a picture as a TIFF page. The option combinations are checked first, before the filter is
// opened or a file read, then the input and the thumbnail are loaded, the save options filled in,
// and the page written through SafeOutput. From the opening of the filter on, each early return
// has to close it and free what was loaded.
int importPage(const Arguments& args) {
    const std::string& input = args.Files[0];
    const std::string& output = args.Files[1];
    int32_t format = FORMAT_TIFF;
    if (!args.FormatName.empty()) {
        // -1 marks a name that is not in the table; this relies on the format constants not being
        // negative.
        format = -1;
        for (const FormatChoice& choice : FORMATS)
            if (args.FormatName == choice.Name) format = choice.Format;
        if (format < 0)
            return usageError("unknown --format '" + args.FormatName +
                                  "' (none, lzw, packbits, cmyk, lzw-cmyk, packbits-cmyk, "
                                  "ycbcr, lzw-ycbcr, packbits-ycbcr, exif, exif-ycbcr, ccitt, "
                                  "g3, g3-2d, g4)",
                              USAGE);
    }
    // These three flags overlap: exif-ycbcr sets both exif and ycbcr, so a test that concerns
    // plain YCbCr pages has to exclude exif.
    const bool exif = format == FORMAT_EXIF || format == FORMAT_EXIF_YCC;
    const bool cmyk = format == FORMAT_TIFF_CMYK || format == FORMAT_TIFF_LZW_CMYK ||
                      format == FORMAT_TIFF_PACKBITS_CMYK;
    const bool ycbcr = format == FORMAT_TIFF_YCC || format == FORMAT_TIFF_LZW_YCC ||
                       format == FORMAT_TIFF_PACKBITS_YCC || format == FORMAT_EXIF_YCC;
    const long bits = args.Bits;
    // 0 means --bits was not given and passes. The parser allowed 1 to 32, so this removes the
    // gaps: 9 to 11, 13 to 15, 17 to 23 and 25 to 31.
    if (bits && !(bits <= 8 || bits == 12 || bits == 16 || bits == 24 || bits == 32))
        return usageError("--bits takes 1 to 8, 12, 16, 24 or 32, not " + std::to_string(bits),
                          USAGE);
    // Depths a format cannot take are refused before anything is read.
    if (cmyk && bits && bits != 24 && bits != 32)
        return fail(output, "CMYK pages are written with --bits 24 or 32");
    if (ycbcr && bits && bits != 24) return fail(output, "YCbCr pages are written with --bits 24");
    if (isFaxFormat(format) && bits && bits != 1)
        return fail(output, "CCITT pages are bilevel: they are written with --bits 1");
    // Counts the ways of placing a page into an existing file. 0 means OUT.tif is written new, and
    // that decides below whether input and output may be the same file.
    int placements = (args.Append ? 1 : 0) + (args.Insert ? 1 : 0) + (args.Replace ? 1 : 0);
    if (placements > 1)
        return usageError("give only one of --append, --insert and --replace", USAGE);
    if (exif && placements > 0)
        return usageError("the EXIF formats write a new file: no --append, --insert or --replace",
                          USAGE);
    if (!exif && args.ExifOnly)
        return usageError("EXIF and GPS fields need --format exif or exif-ycbcr", USAGE);
    if (!exif && !args.Thumbnail.empty())
        return usageError("--thumbnail needs --format exif or exif-ycbcr", USAGE);
    if (args.Predictor && format != FORMAT_TIFF_LZW && format != FORMAT_TIFF_LZW_CMYK)
        return usageError("--predictor needs --format lzw or lzw-cmyk", USAGE);
    // Writing a new file over the input is refused. Placing a page into the input is allowed, for
    // example to append a copy of one of its own pages.
    if (placements == 0 && sameFile(input, output))
        return fail(output,
                    "is the input file: write to another file, or place a page into it "
                    "with --append, --insert or --replace");
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    // Checked before the input is read, so that a wrong page number is reported without decoding a
    // large picture first. --append needs no check, since it names no page.
    if (args.Insert || args.Replace) {
        const int status = checkPlacement(filter, args, output);
        if (status != EXIT_OK) {
            kernelCloseFilter(filter);
            return status;
        }
    }

    // Both start zeroed because the clean-up below passes them to kernelFreeImage even when no
    // thumbnail was asked for.
    BitmapDescriptor bitmap{};
    BitmapDescriptor thumbnail{};
    int status = readBitmap(filter, input, int32_t(args.Page), uint32_t(args.MaxPixels), bitmap);
    // The thumbnail comes second because auto scales the bitmap just loaded; a failed read skips
    // it and keeps the first status.
    if (status == EXIT_OK && !args.Thumbnail.empty())
        status = makeThumbnail(filter, args, bitmap, thumbnail);
    if (status != EXIT_OK) {
        kernelFreeImage(&bitmap);
        kernelCloseFilter(filter);
        return status;
    }
    // CMYK and plain YCbCr are not made from a grey or palette picture unless --bits asks for it.
    // An 8-bit picture with --format cmyk stops here, and with --bits 24 it goes on. The EXIF
    // YCbCr format is let through without --bits.
    if ((cmyk || (ycbcr && !exif)) && !bits && bitmap.BitsPerPixel < 24) {
        // Taken before the bitmap is freed, since the message is put together after that.
        const std::string depth = std::to_string(bitmap.BitsPerPixel);
        kernelFreeImage(&bitmap);
        kernelFreeImage(&thumbnail);
        kernelCloseFilter(filter);
        return fail(input, std::string(cmyk ? "CMYK" : "YCbCr") +
                               " output needs a colour picture; this one has " + depth +
                               " bits per pixel (--bits 24 converts it)");
    }
    // Overrides the resolution that came with the picture, the same for both directions; without
    // --dpi the loaded values stay.
    if (args.Dpi) {
        bitmap.XResolution = int32_t(args.Dpi);
        bitmap.YResolution = int32_t(args.Dpi);
    }

    // The table holds pointers into args.Comments and no copies, so args must stay unchanged until
    // the save is done. Types that were not set keep a null pointer and length 0.
    CommentTable comments{};
    for (uint32_t k = 0; k < COMMENT_TYPES; ++k)
        if (args.Given[k]) {
            comments.Values[k] = args.Comments[k].data();
            comments.Lengths[k] = uint32_t(args.Comments[k].size());
        }
    KernelSaveOptions save{};
    save.Format = format;
    // The CCITT codings are bilevel: pictures are brought to 1 bit unless told.
    save.BitsPerPixel = int32_t(args.Bits ? args.Bits : isFaxFormat(format) ? 1 : 0);
    // One bit holds only black and white; two colours of a palette need two.
    if (!save.BitsPerPixel && bitmap.BitsPerPixel == 1 && !isBlackAndWhite(bitmap))
        save.BitsPerPixel = 2;
    // YCbCr pages are 24-bit.
    if (ycbcr && !save.BitsPerPixel) save.BitsPerPixel = 24;
    // A 0 in save.BitsPerPixel means no depth was chosen, so the depth of the bitmap counts. For a
    // 32-bit picture with --bits 8, written is 8 and the warning below appears; without --bits and
    // with --format lzw it is 32 and nothing is lost.
    const int32_t written = save.BitsPerPixel ? save.BitsPerPixel : bitmap.BitsPerPixel;
    if (bitmap.BitsPerPixel == 32 && written != 32)
        warn(input, ycbcr ? "the alpha channel is dropped: YCbCr pages have none"
                          : "the alpha channel is dropped at " + std::to_string(written) +
                                " bits per pixel");
    // Grey pictures become grey pages unless --palette asks for a colour map.
    save.OptionFlags =
        (args.Palette ? 0u : FOPT_SAVE_GRAY) | (args.Insert ? FOPT_INSERT_PAGE : 0u) |
        (args.Replace ? FOPT_REPLACE_PAGE : 0u) |
        (format == FORMAT_EXIF_YCC ? FOPT_THUMB_YCC : 0u) |
        (args.ReverseBits ? FOPT_REVERSE_BITS : 0u) | (args.Predictor ? FOPT_LZW_PREDICTOR : 0u);
    // The page number matters for --insert and --replace; otherwise it is 1.
    save.PageNumber = int32_t(args.Insert ? args.Insert : args.Replace ? args.Replace : 1);
    save.SaveFlags = args.Append ? SAVE_APPEND : 0u;
    save.Comments = &comments;
    // The kernel gets the address of the local bitmap, so it may be freed only after
    // kernelSavePage has returned.
    save.Thumbnail = args.Thumbnail.empty() ? nullptr : &thumbnail;
    std::string reason;
    Progress progress("writing " + output, 1);
    // The kernel writes to target.path(), and the result counts as the output only once commit
    // succeeds at the end. open learns whether the page is placed into OUT.tif or a new file is
    // written.
    SafeOutput target(output);
    int32_t result = SUCCESS;
    if (target.open(placements > 0, reason)) {
        // Cleared so that a value left by an earlier call is not reported as the cause. errno is
        // read right after the save, before the frees below can change it.
        errno = 0;
        result = kernelSavePage(filter, target.path().c_str(), &bitmap, &save);
        if (result != SUCCESS) reason = saveFailureText(result, errno);
    }
    // Released on success and failure alike; nothing after this point uses the bitmaps or the
    // filter.
    kernelFreeImage(&bitmap);
    kernelFreeImage(&thumbnail);
    kernelCloseFilter(filter);
    // reason doubles as the error flag: a failed open or save has filled it, and commit is then
    // not called. commit itself can still fail and gives its own reason.
    if (reason.empty() && target.commit(reason)) return EXIT_OK;
    return fail(output, reason);
}

// Every page of a TIFF file to a new TIFF file, in `--format` or each in its
// own compression; a page that cannot be read is reported and skipped.
int convertDocument(const Arguments& args) {
    const std::string& input = args.Files[0];
    const std::string& output = args.Files[1];
    // Of the save options, --format alone has a meaning for a whole document; the first other one
    // is named in the message.
    for (const std::string& option : args.SaveOnly)
        if (option != "--format")
            return usageError(option + " does not apply with --all-pages", USAGE);
    if (args.PageGiven) return usageError("give --page or --all-pages, not both", USAGE);
    // -1 is passed on to copyPages and stands for each page keeping its own compression. A given
    // name replaces it, and the test after the loop catches names that were not found as well as
    // the EXIF formats.
    int32_t format = -1;
    if (!args.FormatName.empty()) {
        for (const FormatChoice& choice : FORMATS)
            if (args.FormatName == choice.Name) format = choice.Format;
        if (format < 0 || format == FORMAT_EXIF || format == FORMAT_EXIF_YCC)
            return usageError(
                "--all-pages takes --format none, lzw, packbits, cmyk, lzw-cmyk, "
                "packbits-cmyk, ycbcr, lzw-ycbcr, packbits-ycbcr, ccitt, g3, "
                "g3-2d or g4, not '" +
                    args.FormatName + "'",
                USAGE);
    }
    std::string reason;
    if (!checkReadable(input, reason)) return fail(input, reason);
    if (sameFile(input, output)) return fail(output, "is the input file: write to another file");
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;
    const int32_t total = countPages(filter, input);
    // Starts as a failure, so the branch for an unreadable file just reports its reason, and
    // success can come from copyPages alone.
    int status = EXIT_ERROR;
    if (total <= 0) {
        fail(input, loadFailureText(input, 1, total));
    } else {
        std::vector<int32_t> pages;
        for (int32_t page = 1; page <= total; ++page) pages.push_back(page);
        status = copyPages(filter, input, pages, output, format, true);
    }
    kernelCloseFilter(filter);
    return status;
}

}  // namespace

// Decides the direction from the names: a .tif output means saving, a picture output or "-" means
// reading a page out. The misplaced options collected while parsing are refused here, before the
// work starts.
int runConvert(int argc, char** argv) {
    Arguments args;
    int parsed = parseArguments(argc, argv, args);
    if (parsed >= 0) return parsed;
    // "-" as output writes standard output in the kind --to names.
    if (args.Files[1] == "-") {
        if (args.To.empty())
            return usageError("writing to standard output ('-') needs --to png, pnm or pam", USAGE);
        if (args.AllPages)
            return usageError("--all-pages writes files: it cannot write standard output", USAGE);
    } else if (!args.To.empty()) {
        return usageError("--to applies only when the output is '-' (standard output)", USAGE);
    }
    // "-" as input reads standard input, through a temporary file.
    StandardInput standardInput;
    if (args.Files[0] == "-") {
        std::string reason;
        if (!standardInput.open(reason)) return fail("-", reason);
        // The temporary path replaces "-" in the arguments, so the later steps treat it like a
        // file on disk. The alias makes messages show "-" to the user. standardInput is declared
        // outside this block, so it lives until the conversion has returned.
        args.Files[0] = standardInput.path();
        showAs(args.Files[0], "-");
    }
    // Set after the path was replaced, so that the name matches the alias and an out-of-memory
    // message shows "-" too.
    workingOn(args.Files[0]);
    // Handled before the extensions are looked at, since "-" has none and would be refused as an
    // output name below.
    if (args.Files[1] == "-") {
        if (!args.SaveOnly.empty())
            return usageError(args.SaveOnly[0] + " applies only when writing a TIFF file", USAGE);
        return exportPages(args);
    }
    std::string inExt = extensionOf(args.Files[0]);
    std::string outExt = extensionOf(args.Files[1]);
    if (isTiffExtension(outExt)) {
        if (!isPictureExtension(inExt) && !isTiffExtension(inExt))
            return usageError(
                "the input of a TIFF save must be .png, .pnm, .ppm, .pgm, .pbm, "
                ".pam or .tif",
                USAGE);
        // A size of 1 means --all-pages is the sole export option. With --clip or --keep-view
        // beside it, or with a PNG or PNM input, the line falls through to the refusal below,
        // which names the first option given.
        if (args.AllPages && isTiffExtension(inExt) && args.ExportOnly.size() == 1)
            return convertDocument(args);
        if (!args.ExportOnly.empty())
            return usageError(args.ExportOnly[0] + " applies only when reading a TIFF page out",
                              USAGE);
        return importPage(args);
    }
    if (!isPictureExtension(outExt))
        return usageError("the output must end in .png, .pnm, .ppm, .pgm, .pbm, .pam or .tif",
                          USAGE);
    if (!args.SaveOnly.empty())
        return usageError(args.SaveOnly[0] + " applies only when writing a TIFF file", USAGE);
    // convertDocument makes the same check for TIFF output; this one covers the picture files.
    if (args.AllPages && args.PageGiven)
        return usageError("give --page or --all-pages, not both", USAGE);
    return exportPages(args);
}

}  // namespace tiffkit
