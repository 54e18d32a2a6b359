// Refusals in plain words: a sentence for every result code of the filter,
// names of the compressions people meet, and what a file that the filter
// refuses really is (BigTIFF, PNG, JPEG, a page in a compression not read).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Turns numeric results into sentences for people and finds out why a file was refused. resultText
// and compressionName look codes up in two tables and fall back to showing the number.
// loadFailureText builds the fullest message: sniffFile first recognises other formats by their
// leading bytes, then pageCompression walks the page directories itself, without the filter, to
// name a compression that is not read, and the plain sentence for the code comes last. The small
// byte readers take the byte order as an argument, as TIFF files come in both.
struct ResultSentence {
    int32_t Code;
    const char* Words;
};

// Every result code the filter returns, as a person would want it said.
constexpr ResultSentence RESULT_SENTENCES[] = {
    {0, "is not a TIFF file tiffkit reads"},
    {ERROR_NO_MEMORY, "there is not enough memory for this page"},
    {ERROR_FILE_SEEK, "the file is damaged: a page or its data lies outside it"},
    {ERROR_FILE_WRITE, "writing failed"},
    {ERROR_FILE_READ, "the file ends early: it is cut short or damaged"},
    {ERROR_NO_FILE_NAME, "no file name was given"},
    {ERROR_FILE_FORMAT, "is not a TIFF file, or its page directory is damaged"},
    {ERROR_FILE_OPEN, "cannot open the file"},
    {ERROR_BAD_SUBSAMPLING, "the page's YCbCr subsampling is not one tiffkit reads"},
    {ERROR_FEATURE_NOT_SUPPORTED, "the page uses a layout tiffkit does not read"},
    {ERROR_INVALID_PARAMETER, "a value asked for does not fit this file or page"},
    {ERROR_FILE_CREATE, "cannot create the output file"},
    {ERROR_UNKNOWN_COMPRESSION, "the page uses a compression tiffkit does not read"},
    {ERROR_COMPRESSION_NOT_SUPPORTED, "that compression cannot be written here"},
    {ERROR_BITS_PER_PIXEL, "the format cannot be written at that number of bits per pixel"},
    {ERROR_NO_STAMP, "the file has no stamp (a second page holding a small picture)"},
    {ERROR_COMMENT_TYPE, "the tag holds a value of a type tiffkit does not expect"},
    {ERROR_PAGE_NOT_FOUND, "the file has no such page"},
    {ERROR_DELETE_LAST_PAGE, "the file has only one page, which cannot be deleted"},
};

// Name is worded to stand before "compression", hence "no" for 1. Codes may share a name, as 8 and
// 32946 do, because the lookup goes by Code.
struct CompressionWords {
    int32_t Code;
    const char* Name;
};

constexpr CompressionWords COMPRESSION_NAMES[] = {
    {1, "no"},
    {2, "CCITT modified Huffman"},
    {3, "CCITT Group 3"},
    {4, "CCITT Group 4"},
    {5, "LZW"},
    {6, "old JPEG"},
    {7, "JPEG"},
    {8, "Deflate"},
    {32773, "PackBits"},
    {32946, "Deflate"},
    {34712, "JPEG 2000"},
    {34925, "LZMA"},
    {34926, "Zstandard"},
    {34927, "WebP"},
    {50000, "Zstandard"},
    {50001, "WebP"},
    {50002, "JPEG XL"},
};

// Compressions the filter decodes.
bool isReadCompression(int32_t code) {
    // PackBits is 32773; both JPEG codes, 6 and 7, are out. This test has to follow what the
    // filter decodes, or loadFailureText blames the wrong thing.
    return (code >= 1 && code <= 5) || code == 32773;
}

// The bytes 2A 00 give 42 in little order, and 00 2A gives 42 in big order.
uint32_t get16(const uint8_t* p, bool big) {
    return big ? uint32_t(p[0]) << 8 | p[1] : uint32_t(p[1]) << 8 | p[0];
}

uint32_t get32(const uint8_t* p, bool big) {
    return big ? get16(p, true) << 16 | get16(p + 2, true)
               : get16(p + 2, false) << 16 | get16(p, false);
}

// A short read counts as failure, so the callers do not decode a half-filled buffer when the file
// ends early.
bool readAt(int fd, off_t at, uint8_t* buffer, size_t size) {
    return ::pread(fd, buffer, size, at) == ssize_t(size);
}

}  // namespace

std::string resultText(int32_t code) {
    for (const ResultSentence& sentence : RESULT_SENTENCES)
        if (sentence.Code == code) return sentence.Words;
    return "failed with result code " + std::to_string(code);
}

std::string compressionName(int32_t compression) {
    for (const CompressionWords& words : COMPRESSION_NAMES)
        if (words.Code == compression) return words.Name;
    return "compression " + std::to_string(compression);
}

FileKind sniffBytes(const uint8_t* head, size_t size) {
    if (size < 4) return FileKind::Other;
    const bool little = head[0] == 'I' && head[1] == 'I';
    const bool big = head[0] == 'M' && head[1] == 'M';
    if (little || big) {
        // Version 42 is classic TIFF and 43 is BigTIFF. With another number the tests below cannot
        // match II or MM, so the result is Other.
        const uint32_t version = get16(head + 2, big);
        if (version == 42) return FileKind::Tiff;
        if (version == 43) return FileKind::BigTiff;
    }
    if (size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return FileKind::Png;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return FileKind::Jpeg;
    if (head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return FileKind::Pnm;
    return FileKind::Other;
}

FileKind sniffFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return FileKind::Unreadable;
    uint8_t head[8] = {};
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    // An empty file, or one that opens but cannot be read, counts as zero bytes and so as Other;
    // Unreadable means only that open failed.
    return sniffBytes(head, got > 0 ? size_t(got) : 0);
}

// Returns -1 when the page cannot be reached, otherwise its Compression value. Pages count from 1,
// so a page of 0 or below is not found.
int32_t pageCompression(const std::string& path, int32_t page) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    int32_t found = -1;
    uint8_t header[8];
    if (readAt(fd, 0, header, 8) && (header[0] == 'I' || header[0] == 'M')) {
        const bool big = header[0] == 'M';
        uint32_t offset = get32(header + 4, big);
        std::set<uint32_t> seen;  // a chain that loops ends the walk
        for (int32_t at = 1; offset != 0 && seen.insert(offset).second; ++at) {
            uint8_t count[2];
            if (!readAt(fd, off_t(offset), count, 2)) break;
            const uint32_t entries = get16(count, big);
            if (at == page) {
                // Compression 1 when the page has no Compression entry.
                found = 1;
                for (uint32_t k = 0; k < entries; ++k) {
                    uint8_t entry[12];
                    if (!readAt(fd, off_t(offset) + 2 + 12 * off_t(k), entry, 12)) break;
                    if (get16(entry, big) != 259) continue;
                    const uint32_t type = get16(entry + 2, big);
                    // A 16-bit value (type 3) sits in the first two bytes of the four-byte value
                    // field. In a big-endian file 00 05 00 00 must be read as 5; taking all four
                    // bytes would give 327680.
                    found = int32_t(type == 3 ? get16(entry + 8, big) : get32(entry + 8, big));
                    break;
                }
                break;
            }
            uint8_t link[4];
            // The link to the next page follows the count and the 12-byte entries: a directory at
            // 8 with 10 entries has it at 8 + 2 + 120 = 130.
            if (!readAt(fd, off_t(offset) + 2 + 12 * off_t(entries), link, 4)) break;
            offset = get32(link, big);
        }
    }
    ::close(fd);
    return found;
}

std::string loadFailureText(const std::string& path, int32_t page, int32_t code) {
    switch (sniffFile(path)) {
        case FileKind::BigTiff:
            return "is a BigTIFF file, which tiffkit does not read (it reads classic TIFF)";
        case FileKind::Png:
            return "is a PNG file, not a TIFF file (give it a .png name to read it as one)";
        case FileKind::Jpeg:
            return "is a JPEG file, not a TIFF file";
        case FileKind::Pnm:
            return "is a PNM picture, not a TIFF file";
        case FileKind::Other:
            // Only codes that fit a foreign file lead to this answer; running out of memory, say,
            // goes on to the page messages below.
            if (code == 0 || code == ERROR_FILE_FORMAT || code == ERROR_FILE_READ)
                return "is not a TIFF file";
            break;
        default:
            break;
    }
    const std::string where = "page " + std::to_string(page);
    const int32_t compression = pageCompression(path, page);
    const std::string name = compressionName(compression);
    // A name from the fallback already starts with the word compression and does not get it twice:
    // "uses compression 9", but "uses JPEG compression". A value of -1 fails this test and the
    // next.
    if (compression > 0 && !isReadCompression(compression))
        return where + " uses " +
               (name.rfind("compression ", 0) == 0 ? name : name + " compression") +
               ", which tiffkit does not read";
    if (compression >= 2 && compression <= 4)
        return where + ": its " + name + " fax data could not be read: " + resultText(code);
    // These sentences are about the file as a whole, so no page number is put in front.
    if (code == 0 || code == ERROR_FILE_FORMAT || code == ERROR_FILE_OPEN) return resultText(code);
    return where + ": " + resultText(code);
}

}  // namespace tiffkit
