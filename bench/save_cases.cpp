// Saving: the filter through kernelSavePage against libtiff encoding the same
// pixels strip by strip, with the strip height the filter chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>

#include "bench.h"
#include "filter_io.h"
#include "libtiff_io.h"
#include "tiffilter/filter.h"
#include "timing.h"

namespace bench {
namespace {

struct SaveCase {
    const char* Name;
    Kind Picture;
    int32_t Format;  // FORMAT_... of the filter
    Layout Storage;  // libtiff's file; its strip height follows the filter's
    Target Goal;
};

const Target LZW_ENCODE{0.35, 0, 1.01, "<=0.35 size<=1.01"};
const Target PACKBITS_ENCODE{0.35, 0, 0, "<=0.35"};
// MinOursMBs -1: filled in from plain write()'s speed for the same file bytes.
const Target COPY{0.6, -1, 0, "<=0.60"};
const Target FAX_ENCODE{0.5, 0, 0, "<=0.50"};

const SaveCase CASES[] = {
    {"photo none", Kind::Photo, FORMAT_TIFF, {COMPRESSION_NONE}, COPY},
    {"photo packbits", Kind::Photo, FORMAT_TIFF_PACKBITS, {COMPRESSION_PACKBITS}, PACKBITS_ENCODE},
    {"photo lzw", Kind::Photo, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"noisy lzw", Kind::Noisy, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"flat packbits", Kind::Flat, FORMAT_TIFF_PACKBITS, {COMPRESSION_PACKBITS}, PACKBITS_ENCODE},
    {"flat lzw", Kind::Flat, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"palette packbits",
     Kind::Palette,
     FORMAT_TIFF_PACKBITS,
     {COMPRESSION_PACKBITS},
     PACKBITS_ENCODE},
    {"palette lzw", Kind::Palette, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"grey none", Kind::Grey, FORMAT_TIFF, {COMPRESSION_NONE}, COPY},
    {"grey packbits", Kind::Grey, FORMAT_TIFF_PACKBITS, {COMPRESSION_PACKBITS}, PACKBITS_ENCODE},
    {"grey lzw", Kind::Grey, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"page packbits", Kind::Page, FORMAT_TIFF_PACKBITS, {COMPRESSION_PACKBITS}, PACKBITS_ENCODE},
    {"page lzw", Kind::Page, FORMAT_TIFF_LZW, {COMPRESSION_LZW}, LZW_ENCODE},
    {"fax mh", Kind::Page, FORMAT_CCITT, {COMPRESSION_CCITTRLE}, FAX_ENCODE},
    {"fax g3 1d", Kind::Page, FORMAT_CCITT_G3_1D, {COMPRESSION_CCITTFAX3}, FAX_ENCODE},
    {"fax g3 2d",
     Kind::Page,
     FORMAT_CCITT_G3_2D,
     {COMPRESSION_CCITTFAX3, 1, 8, 0, GROUP3OPT_2DENCODING},
     FAX_ENCODE},
    {"fax g4", Kind::Page, FORMAT_CCITT_G4, {COMPRESSION_CCITTFAX4}, FAX_ENCODE},
};

double fileSize(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? double(s.st_size) : -1;
}

// The bytes of a file; empty when it cannot be read.
std::vector<char> fileBytes(const std::string& path) {
    std::vector<char> bytes;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(in);
    }
    return bytes;
}

// Writes `bytes` to a new file `target` with one plain write(): what the OS's
// file writes alone cost for our file.
bool writePlainly(const std::vector<char>& bytes, const std::string& target) {
    const int file = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(file, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(file) == 0 && done == bytes.size() && !bytes.empty();
}

}  // namespace

void runSaveCases(Context& context, std::vector<Result>& results) {
    for (const SaveCase& c : CASES) {
        const std::string name = std::string("save ") + c.Name;
        if (!context.selected(name)) continue;
        const Picture& picture = context.picture(c.Picture);
        Result result;
        result.Name = name;
        result.Bytes = double(picture.Pixels.size());
        result.Goal = c.Goal;
        BitmapDescriptor bitmap{};
        if (!makeBitmap(picture, bitmap)) {
            context.Failures.push_back(name + ": no memory for the source bitmap");
            continue;
        }
        const std::string ours = context.Dir + "/save-" + fileStem(c.Name) + "-ours.tif";
        const std::string peer = context.Dir + "/save-" + fileStem(c.Name) + "-libtiff.tif";

        // The first save is read back by libtiff and checked against the picture.
        const int32_t first = saveWithFilter(context.Filter, ours, bitmap, c.Format);
        Layout storage = c.Storage;
        if (first == SUCCESS) {
            Picture back;
            if (!readRows(ours, back)) {
                context.Failures.push_back(name + ": libtiff cannot read our file");
            } else {
                const std::string difference =
                    back.Width == picture.Width && back.Height == picture.Height &&
                            back.rowBytes() == picture.rowBytes()
                        ? compareRows(picture, back.Pixels.data(), back.rowBytes())
                        : "page shape differs";
                if (!difference.empty()) context.Failures.push_back(name + ": " + difference);
            }
            storage.RowsPerStrip = rowsPerStrip(ours);
        } else {
            result.OursNote = "n/a (" + std::to_string(first) + ")";
            context.Failures.push_back(name + ": " + result.OursNote);
        }
        // Uncompressed saves are held against a plain write() of our file's
        // bytes, timed in the same rounds.
        const bool limited = c.Goal.MinOursMBs < 0;
        const std::vector<char> bytes =
            limited && first == SUCCESS ? fileBytes(ours) : std::vector<char>();
        const std::string plain = context.Dir + "/save-plain-write.tif";
        std::vector<Run> sides = {
            [&] {
                return first == SUCCESS &&
                       saveWithFilter(context.Filter, ours, bitmap, c.Format) == SUCCESS;
            },
            [&] { return !context.OursOnly && writeTiff(peer, picture, storage); }};
        if (limited) sides.push_back([&] { return writePlainly(bytes, plain); });
        // Every save makes a new file: replacing the file of the round
        // before would time how the file system retires that file (ext4
        // writes back a file emptied by a truncation once it is closed,
        // and the next truncation waits for it), not the save.
        const std::vector<double> seconds = alternateAll(context.Rounds, sides, [&] {
            std::remove(ours.c_str());
            std::remove(peer.c_str());
            std::remove(plain.c_str());
            return true;
        });
        const Pair times{seconds[0], seconds[1]};
        std::remove(plain.c_str());
        // The rounds removed the files as they went: made once more,
        // untimed, for their sizes.
        if (first == SUCCESS) saveWithFilter(context.Filter, ours, bitmap, c.Format);
        if (times.Peer > 0) writeTiff(peer, picture, storage);
        result.OursSeconds = times.Ours;
        result.PeerSeconds = times.Peer;
        if (first == SUCCESS && times.Ours < 0) result.OursNote = "failed";
        if (times.Ours > 0 && times.Peer > 0) result.SizeRatio = fileSize(ours) / fileSize(peer);
        if (limited) {
            // Uncompressed saves: within 10% of write()'s speed for the same bytes.
            result.Goal.MinOursMBs = 0;
            if (seconds[2] > 0) {
                const double limit = result.Bytes / seconds[2] / 1e6;
                result.Goal.MinOursMBs = 0.9 * limit;
                char text[48];
                std::snprintf(text, sizeof text, "<=0.60 >=%.0f MB/s", result.Goal.MinOursMBs);
                result.Goal.Text = text;
                std::snprintf(text, sizeof text, "write() %.0f MB/s", limit);
                result.Note = text;
            }
        }
        kernelFreeImage(&bitmap);
        results.push_back(result);
        std::remove(ours.c_str());
        std::remove(peer.c_str());
    }
}

}  // namespace bench
