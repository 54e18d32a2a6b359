// Shared pieces of the tiffkit commands: the filter session, messages for
// result codes, argument helpers and the in-memory picture the image readers
// and writers exchange.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filter/metadata/comment_fields.h"
#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace tiffkit {

// Exit codes of every command.
constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;

int runInfo(int argc, char** argv);
int runConvert(int argc, char** argv);
int runComments(int argc, char** argv);
int runTag(int argc, char** argv);
int runDeletePage(int argc, char** argv);
int runStamp(int argc, char** argv);
int runWrap(int argc, char** argv);
int runTags(int argc, char** argv);
int runSet(int argc, char** argv);
int runSplit(int argc, char** argv);
int runMerge(int argc, char** argv);
int runPages(int argc, char** argv);

// ---- Messages -------------------------------------------------------------

// "tiffkit: TEXT" on stderr.
void complain(const std::string& text);
// "FILE: REASON" on stderr; returns EXIT_ERROR.
int fail(const std::string& file, const std::string& reason);
// The file a command works from, named when memory runs out (workingOn),
// and the one-line report of that, exit code EXIT_ERROR (outOfMemory).
void workingOn(const std::string& file);
int outOfMemory();
// Messages about `path` name it `shown` instead (fail and warn).
void showAs(const std::string& path, const std::string& shown);
// "FILE: warning: TEXT" on stderr: something the output cannot keep.
void warn(const std::string& file, const std::string& text);
// A usage problem: the reason, then the usage line; returns EXIT_USAGE.
int usageError(const std::string& reason, const char* usageLine);

// Words for a filter result code ("the file ends early: it is cut short or
// damaged"); one sentence for every code the filter returns.
std::string resultText(int32_t code);
// What a file's first bytes say it is.
enum class FileKind { Tiff, BigTiff, Png, Jpeg, Pnm, Other, Unreadable };
FileKind sniffFile(const std::string& path);
FileKind sniffBytes(const uint8_t* head, size_t size);
// A TIFF Compression value in words ("Deflate", "old JPEG", "compression 9").
std::string compressionName(int32_t compression);
// The Compression value of page `page` (from 1) as the file's directory
// chain stores it, for messages about pages the filter refuses; -1 when the
// page is not found.
int32_t pageCompression(const std::string& path, int32_t page);
// Why page `page` of `path` could not be described or loaded (result `code`),
// in words: "page 2 uses Deflate compression, which tiffkit does not read",
// "is a BigTIFF file, ...", "is a PNG file, not a TIFF file ...".
std::string loadFailureText(const std::string& path, int32_t page, int32_t code);
// Words for a failed save: resultText, with the system's reason (`error`,
// the errno the save left) for failed writes and creates.
std::string saveFailureText(int32_t code, int error);
// Name of a format code ("TIFF LZW"), or "unknown".
const char* formatName(int32_t format);
// True for the CCITT format codes (compressions 2, 3 and 4).
bool isFaxFormat(int32_t format);

// Checks that a file can be opened for reading, the way the kernel will open
// it; on failure fills `reason` with "cannot open: <system reason>".
bool checkReadable(const std::string& path, std::string& reason);

// ---- Safe output --------------------------------------------------------------

// A new version of a file, written under a temporary name in the target's
// folder and renamed over the target by commit(): a failure, a full disk or
// an interrupt (SIGINT, SIGTERM, SIGHUP) leaves the old file, or none, never a
// partial one. The temporary file is removed unless committed.
class SafeOutput {
  public:
    explicit SafeOutput(const std::string& target);
    ~SafeOutput();
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;

    // Creates the temporary file: empty, or a copy of the target when
    // `copyTarget` and it exists (to place a page into it). False with
    // `reason` ("cannot create: Permission denied").
    bool open(bool copyTarget, std::string& reason);
    // The temporary file to write; it has the target's extension.
    const std::string& path() const { return Temporary; }
    // Puts the written file in the target's place; false with `reason`.
    bool commit(std::string& reason);
    // Removes the temporary file.
    void discard();

  private:
    void release();
    std::string Target;
    std::string Temporary;
    int Slot = -1;
};

// Writes `target` through a SafeOutput: `write` fills the temporary path it
// is given and returns false with `reason` on failure.
bool writeSafely(const std::string& target, bool copyTarget,
                 const std::function<bool(const std::string& path, std::string& reason)>& write,
                 std::string& reason);

// True when both names exist and are the same file (through any path or link).
bool sameFile(const std::string& first, const std::string& second);

// ---- Shell habits -------------------------------------------------------------

// Standard input ("-") copied to a temporary file, since the filter seeks:
// the file has the extension of what it holds (.tif, .png or .pnm) and is
// removed with this object, or when the process is interrupted.
class StandardInput {
  public:
    StandardInput() = default;
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;
    // Reads all of standard input; false with `reason`.
    bool open(std::string& reason);
    const std::string& path() const { return Copy ? Copy->path() : Empty; }

  private:
    std::unique_ptr<SafeOutput> Copy;
    std::string Empty;
};

// Writes standard output ("-"): `write` fills a temporary file with the
// extension given ("png", "pnm", "pam"), which is then copied out whole.
bool writeStandardOutput(
    const std::string& extension,
    const std::function<bool(const std::string& path, std::string& reason)>& write,
    std::string& reason);

// A progress line on standard error ("tiffkit: WHAT: page 3 of 40 (2 s)"),
// shown only when standard error is a terminal and the work has run for
// about a second; cleared when the object goes.
class Progress {
  public:
    Progress(const std::string& what, int32_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    // Pages done so far.
    void at(int32_t done);

  private:
    struct Watch;
    void run();
    std::string What;
    int32_t Total;
    std::atomic<int32_t> Done{0};
    Watch* State = nullptr;
};

// ---- Arguments ------------------------------------------------------------

// Parses a whole decimal number within [low, high].
bool parseNumber(const std::string& text, long low, long high, long& value);
// Matches "--name VALUE" or "--name=VALUE" at argv[i]; advances i past what it used.
// Returns 1 when matched with a value, 0 when not this option, -1 when the value is missing.
int optionValue(int argc, char** argv, int& i, const char* name, std::string& value);
// Matches "--page N" at argv[i] (N from 1 to 65535): true when it was that
// option; then `status` is -1 when `page` was set, else the usage error's
// exit code.
bool pageOption(int argc, char** argv, int& i, long& page, const char* usageLine, int& status);
// Reads "FILE [--page N] [--json]", printing the usage line and `help` for
// --help: -1 when the command should run, else its exit code.
int fileOptions(int argc, char** argv, const char* usageLine, const std::string& help,
                std::string& file, long& page, bool& json);
// Lower-cased extension without the dot ("png"), or "".
std::string extensionOf(const std::string& path);

// ---- The filter -----------------------------------------------------------

// Opens the filter installed beside the kernel library; prints the problem
// and returns null when it cannot be loaded.
KernelFilter* openFilter();

// ---- Pictures -------------------------------------------------------------

// A page as a person sees it: rows top to bottom, samples unpacked one per
// element. Indexed pictures hold palette indices in one channel.
struct Picture {
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Channels = 1;  // 1 grey or index, 2 grey + alpha, 3 RGB, 4 RGBA
    int32_t Depth = 8;     // bits per sample: 1, 2, 4, 8 or 16
    bool Indexed = false;
    std::vector<std::array<uint8_t, 3>> Palette;  // red, green, blue
    std::vector<uint16_t> Samples;                // Width * Height * Channels
    int32_t XResolution = 0;                      // dots per inch, 0 unknown
    int32_t YResolution = 0;

    uint16_t& at(int32_t x, int32_t y, int32_t c) {
        return Samples[(size_t(y) * size_t(Width) + size_t(x)) * size_t(Channels) + size_t(c)];
    }
    uint16_t at(int32_t x, int32_t y, int32_t c) const {
        return Samples[(size_t(y) * size_t(Width) + size_t(x)) * size_t(Channels) + size_t(c)];
    }
};

// How the indices of a bitmap of 1 to 8 bits appear in its picture: as
// palette indices (Indexed, with the palette widened to 2^Depth entries) or as
// grey samples of Depth bits; Sample gives each index's sample.
struct IndexShow {
    bool Indexed = false;
    int32_t Depth = 8;
    std::vector<std::array<uint8_t, 3>> Palette;
    std::array<uint16_t, 256> Sample{};
};
void showIndices(const BitmapDescriptor& bitmap, IndexShow& show);

// The loaded bitmap as displayed: its view code applied, colour order and
// palette resolved. False (with `reason`) for layouts it cannot show.
bool pictureFromBitmap(const BitmapDescriptor& bitmap, Picture& picture, std::string& reason);
// Cuts the rectangle out of the picture (clipped to it).
void cropPicture(Picture& picture, int32_t left, int32_t top, int32_t width, int32_t height);
// A kernel bitmap holding the picture, ready to save; free it with kernelFreeImage.
int32_t bitmapFromPicture(const Picture& picture, BitmapDescriptor& bitmap);
// The empty bitmap bitmapFromPicture fills: depth, colour order, resolution
// (0: the customary 72 dpi) and, up to 8 bits, the palette (null: a grey ramp).
int32_t newPictureBitmap(int32_t width, int32_t height, int32_t bits, int32_t order,
                         const std::vector<std::array<uint8_t, 3>>* palette, int32_t xResolution,
                         int32_t yResolution, BitmapDescriptor& bitmap);

// Colour of one pixel as 8-bit red, green, blue (palette and grey resolved).
std::array<uint8_t, 3> pixelRgb(const Picture& picture, int32_t x, int32_t y);
// True when every pixel is black or white (1-bit grey, or indices of a 2-entry
// black and white palette).
bool isBilevel(const Picture& picture);
// True when every colour the picture can show is a grey.
bool isGrey(const Picture& picture);

// ---- Image files ------------------------------------------------------------

bool writePng(const std::string& path, const Picture& picture, std::string& reason);
// A loaded bitmap of 1 to 8 bits or 24-bit colour, upright or bottom-up,
// written row by row as the PNG its picture would give; `handled` false
// (nothing done) for any other bitmap.
bool writePngRows(const BitmapDescriptor& bitmap, const std::string& path, std::string& reason,
                  bool& handled);
bool readPng(const std::string& path, Picture& picture, std::string& reason);
// `kind` is "pbm", "pgm", "ppm", "pam" or "pnm" (chosen by content).
bool writePnm(const std::string& path, const Picture& picture, const std::string& kind,
              std::string& reason);
bool readPnm(const std::string& path, Picture& picture, std::string& reason);

// Row by row, without a picture in between, for the common Netpbm cases: a
// loaded bitmap of 1 to 8 bits or 24-bit colour, shown upright or bottom-up,
// written as PBM, PGM, PPM or PNM; raw PBM, and PGM and PPM of maxval 255,
// read into a new bitmap. Each gives exactly the bytes or bitmap of the
// picture path, and sets `handled` false (doing nothing) for any other case.
bool writePnmRows(const BitmapDescriptor& bitmap, const std::string& path, const std::string& kind,
                  std::string& reason, bool& handled);
bool readPnmRows(const std::string& path, BitmapDescriptor& bitmap, std::string& reason,
                 bool& handled);

// ---- Comments ---------------------------------------------------------------

// The text tag, EXIF or GPS field of that name ("ExposureTime"), or null.
const CommentField* findCommentField(const std::string& name);
// A value as people type it ("1/125", "48/1,51/1,2460/100", "N") as the
// bytes of the comment, in the machine's order; false with `reason` when it
// does not fit the field.
bool parseCommentValue(const CommentField& field, const std::string& text,
                       std::vector<uint8_t>& bytes, std::string& reason);
// The comment's bytes for people: one text, or one string per value
// (rationals as "n/d (decimal)", shorts as numbers, other bytes as hex).
std::vector<std::string> formatCommentValue(const CommentField& field, const uint8_t* bytes,
                                            size_t size, bool& isText);
// A comment a page holds, formatted as formatCommentValue does.
struct PageComment {
    const CommentField* Field;
    std::vector<std::string> Values;
    bool IsText;
};
// Every comment of the page from comment type `firstType` on (10: the EXIF
// and GPS fields only): SUCCESS or the failing result code.
int32_t readPageComments(const KernelFilter* filter, const std::string& file, int32_t page,
                         uint32_t firstType, std::vector<PageComment>& found);
// Text as a JSON string, quotes included.
std::string jsonString(const std::string& text);

// A copy of the picture whose long side is at most `longSide` pixels, each
// pixel the mean colour of the pixels it covers, as 8-bit RGB.
Picture scaledPicture(const Picture& picture, int32_t longSide);

// ---- Page copies --------------------------------------------------------------

// A page read to be written again: the bitmap as stored (view code kept),
// what the filter reports, its text tags and the stored colour layout.
struct PageCopy {
    PageCopy() = default;
    ~PageCopy();
    PageCopy(const PageCopy&) = delete;
    PageCopy& operator=(const PageCopy&) = delete;
    BitmapDescriptor Bitmap{};
    ImageInfo Info{};
    std::vector<std::vector<uint8_t>> Texts;  // by comment type 0 to 9; empty: absent
    uint32_t Photometric = 1;
    uint32_t BitsPerSample = 1;
    uint32_t SamplesPerPixel = 1;
};

// Loads page `page` (from 1) of a file for copying: the filter's result.
int32_t loadPageCopy(const KernelFilter* filter, const std::string& file, int32_t page,
                     PageCopy& copy);
// The format code that writes the page again in its own compression; `loss`
// names what that cannot keep ("YCbCr colours are written as RGB"), or "".
int32_t formatToKeep(const PageCopy& copy, std::string& loss);
// Saves the page with its resolution, view code and text tags: a new file,
// or after the last page when `append`. The filter's result.
int32_t savePageCopy(const KernelFilter* filter, const std::string& output, PageCopy& copy,
                     int32_t format, bool append, uint32_t optionFlags = 0, int32_t pageNumber = 0);
// Pages of a file, or a negative result code.
int32_t countPages(const KernelFilter* filter, const std::string& file);
// Pages named by "1,3-5" in a file of `total` pages; false with `reason`.
bool parsePageList(const std::string& text, int32_t total, std::vector<int32_t>& pages,
                   std::string& reason);
// What copyOnePage returns when the output could not be written.
constexpr int COPY_WRITE_FAILED = 3;
// Copies one page of `input` to `output` (appending once `appended`), in
// `format`, or its own compression with a warning line for a loss when
// `format` is negative. EXIT_OK, EXIT_ERROR when the page cannot be read, or
// COPY_WRITE_FAILED; the problem is reported.
int copyOnePage(const KernelFilter* filter, const std::string& input, int32_t page,
                const std::string& output, int32_t format, bool& appended);
// Writes the pages of `input` in the order given to a new file `output`,
// whole or not at all. With `keepGoing` a page that cannot be read is
// reported and skipped (exit 1 at the end). An exit code.
int copyPages(const KernelFilter* filter, const std::string& input,
              const std::vector<int32_t>& pages, const std::string& output, int32_t format,
              bool keepGoing);

// ---- Tags ---------------------------------------------------------------------

// Name of a TIFF 6.0 field type ("SHORT"), or "unknown"; size of one value (0: unknown).
const char* fieldTypeName(uint16_t type);
uint32_t fieldTypeSize(uint16_t type);
// A tag's values for people: text, hex bytes, numbers or n/d pairs.
std::string describeTagValues(uint16_t type, uint32_t count, const std::vector<uint8_t>& data);
// The first SHORT or LONG value of a tag of the page, or `absent` (then
// `*present`, when given, is false).
uint32_t firstTagValue(const KernelFilter* filter, const std::string& file, int32_t page,
                       uint16_t tag, uint32_t absent, bool* present = nullptr);
// Reads a tag of a page with its values: 1, 0 when absent, or a result code.
int32_t readTagValues(const KernelFilter* filter, const std::string& file, int32_t page,
                      uint16_t tag, uint16_t& type, uint32_t& count, std::vector<uint8_t>& data);

}  // namespace tiffkit
