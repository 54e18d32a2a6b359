// TIFF structure reading: the header, the directory chain, the parsed page.
#pragma once

#include <cstdint>

#include "filter/structure/file_io.h"
#include "filter/structure/tiff_names.h"
#include "tiffilter/filter.h"

// The parsed header plus the reader's position in the directory chain. The
// entry position of the current directory is DirectoryOffset + 2.
struct FileHeader {
    char ByteOrder;  // 'I' little-endian, 'M' big-endian
    uint16_t Version;
    uint32_t DirectoryOffset;
    int16_t EntryCount;
    uint32_t FileSize;  // when the header was read: bounds the walk's reads
};

constexpr uint32_t DIR_NO_COLORMAP = 0x80u;
constexpr uint32_t DIR_REORIENT = 0x100u;
constexpr uint32_t DIR_SIGNED = 0x200u;
constexpr uint32_t DIR_FLOAT = 0x400u;  // SampleFormat 3: floating-point samples
// Set by the load for its reader: the target's row callback takes ROW_SPAN calls.
constexpr uint32_t DIR_TILE_SPANS = 0x800u;
// Set by the load for its reader: the target's row callback takes ROW_TARGET calls.
constexpr uint32_t DIR_ROW_TARGETS = 0x1000u;
constexpr uint32_t DIR_EXIF = 0x80000000u;

constexpr int32_t MAX_SAMPLES = 8;

// One parsed page. Created zero-filled; Options and FileSize are set by the
// caller before parseDirectory. Whoever runs the full parse frees the two
// strip arrays with kernelFree.
struct TiffDirectory {
    int32_t ImageWidth;    // as presented (swapped for a transposed page)
    int32_t ImageLength;   // as presented
    int32_t BitsPerPixel;  // colour samples only
    uint32_t Compression;
    uint32_t* StripOffsets;     // StripCount values, then 0
    uint32_t* StripByteCounts;  // StripCount values, then 0
    int32_t StripCount;
    int32_t SamplesPerPixel;
    int32_t RowsPerStrip;
    uint32_t ColorMapOffset;
    int32_t ColorMapCount;
    int32_t ColorMapEntries;
    int32_t PhotometricInterpretation;
    int32_t PlanarConfiguration;
    int32_t ViewTransform;
    int32_t Predictor;
    uint32_t T4Options;
    int32_t ReadCount;  // LZW coder working fields
    uint8_t* ReadBuffer;
    int32_t ReadFill;
    int32_t FillOrder;
    int32_t ReadLeft;
    int32_t ReadFailure;  // 0, or the file layer's code of a refill read that failed
    int32_t XResolution;  // dots per inch
    int32_t YResolution;
    uint32_t FileSize;
    int32_t StripWidth;  // pixels per row of one strip or tile
    int32_t Orientation;
    int32_t StoredWidth;
    int32_t StoredLength;
    int32_t BitsPerSample[MAX_SAMPLES];
    int32_t BitsPerSampleCount;
    int32_t TotalBits;
    int32_t ExtraBits;
    uint32_t ExtraSampleKind;  // first ExtraSamples value: EXTRA_SAMPLE_...
    uint32_t DirFlags;
    int32_t YCbCrSubsamplingH;
    int32_t YCbCrSubsamplingV;
    uint32_t ReferenceBlackWhite[6];
    int32_t LumaRed;
    int32_t LumaGreen;
    int32_t LumaBlue;
    int32_t YTable[256];
    int32_t CrRedTable[256];
    int32_t CbBlueTable[256];
    int32_t YGreenTable[256];
    int32_t BlueGreenTable[256];
    int32_t RedGreenTable[256];
    FileOptions* Options;
};

// Checks the 8-byte header at offset 0 and reads the first directory's entry
// count. SUCCESS or ERROR_FILE_FORMAT (whatever failed: the file is no TIFF
// file this filter can walk); on success the file is at the first entry of
// the first directory.
int32_t readFileHeader(const FileReader* reader, FileHeader* header);
// The same for a file not yet measured: measures it first.
int32_t readHeader(int32_t file, FileHeader* header);

// The reader of the file whose header this is.
FileReader headerReader(int32_t file, const FileHeader* header);

// Walks from the directory whose entries start at *entryPosition towards page
// *pageNumber (compared as an unsigned number). On return *pageNumber is the
// page reached and header and *entryPosition describe its directory; on
// SUCCESS the file is at that directory's first entry. SUCCESS,
// ERROR_FILE_SEEK or ERROR_FILE_READ. A link back to a directory already
// visited ends the chain. A walk from the first directory resumes what the
// chain cache knows of the file (chain_cache.h); `ticket` is given by writes
// that hold the file's lock.
struct ChainTicket;
int32_t locatePage(int32_t file, FileHeader* header, int32_t* pageNumber, uint32_t* entryPosition,
                   ChainTicket* ticket = nullptr);

// Converts a raw 12-byte entry of a file of the given byte order to host
// order in place (convertEntryOrder from the file).
void normalizeEntry(DirectoryEntry* entry, char byteOrder);

// Parses the directory at the file's position into `directory`. fullParse
// reads the strip tables and the full-only tags. SUCCESS, 0 (unusable),
// ERROR_FEATURE_NOT_SUPPORTED, ERROR_BAD_SUBSAMPLING, or ERROR_NO_MEMORY when
// a table of the directory cannot be allocated.
int32_t parseDirectory(int32_t file, const FileHeader* header, TiffDirectory* directory,
                       bool fullParse);

// The sample order of the parsed page's rows as the kernel describes them
// (COLOR_ORDER_*): grey levels for one grey sample of more than 8 bits, the
// kernel's blue-first order up to 16 bits, red first beyond.
int32_t pageColorOrder(const TiffDirectory* directory);

// ---- What a parsed page shows ----------------------------------------------

// Bits of each colour sample of an RGB page whose three colour samples are
// alike and narrower than a byte (1 to 7 bits); 0 for any other page. Such
// pages are delivered as 24-bit RGB, each sample scaled to 0..255.
int32_t narrowRgbBits(const TiffDirectory* directory);

// True when the page's width and height are sizes (above 0).
bool pageHasSize(const TiffDirectory* directory);

// The depth the page is delivered at (1 to 8, 12, 16, 24 or 32 bits per
// pixel); 0 when its samples add up to no depth the filter reads;
// ERROR_FEATURE_NOT_SUPPORTED for samples it cannot show right: floating
// point, more than 16 bits per sample, palette indices of more than 8 bits.
int32_t deliveredDepth(const TiffDirectory* directory);

// ---- The directory chain ----------------------------------------------------

// Offset of the 4-byte next link of the directory at `directory` (which
// starts with its entry count). SUCCESS, ERROR_FILE_SEEK or ERROR_FILE_READ.
int32_t directoryLinkPosition(const FileReader* reader, uint32_t directory, uint32_t* position);

// Replaces *link by the next link of the directory at *link (a link below 8
// ends the chain and stays as it is). SUCCESS, ERROR_FILE_SEEK or
// ERROR_FILE_READ.
int32_t skipDirectory(const FileReader* reader, uint32_t* link);

// Writes `value` into the link at `position`. A link written in part would cut
// the chain, so when the write fails `oldValue` is put back (as far as the
// file lets it); the first failure is returned.
int32_t replaceLink(FileWriter* writer, uint32_t position, uint32_t value, uint32_t oldValue);
