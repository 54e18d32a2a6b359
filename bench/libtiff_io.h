// The libtiff side of the benchmark: writing the input files, and the reads
// and writes timed against the filter's.
#ifndef BENCH_LIBTIFF_IO_H
#define BENCH_LIBTIFF_IO_H

#include <cstdint>
#include <string>
#include <vector>

#include "pictures.h"

namespace bench {

// How a file stores its picture.
struct Layout {
    uint16_t Compression = 1;    // TIFF compression code
    uint16_t Predictor = 1;      // 2: horizontal differencing
    uint32_t RowsPerStrip = 8;   // 0: the whole page in one strip
    uint32_t TileSize = 0;       // nonzero: square tiles of this size, no strips
    uint32_t Group3Options = 0;  // T4Options for Group 3 pages
};

// Writes a picture as a one-page TIFF; false when libtiff refuses.
bool writeTiff(const std::string& path, const Picture& picture, const Layout& layout);

// Reads every strip or tile of page 1 into one new buffer, then frees it.
// Returns the bytes decoded, or -1.
int64_t readAllBlocks(const std::string& path);

// The rows of page 1 as packed rows, for checking files the filter wrote.
bool readRows(const std::string& path, Picture& picture);

// Rows per strip of page 1, or 0 when the file cannot be read.
uint32_t rowsPerStrip(const std::string& path);

// Silences libtiff's warnings and errors: the filter's files and the
// hostile-looking sizes of the inputs are checked by the benchmark itself.
void quietLibtiff();

}  // namespace bench

#endif
