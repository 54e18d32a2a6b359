/*
 * Writes pictures to TIFF files with libtiff and reads such files back. writeTiff turns a Layout
 * into tags and then encodes the pixels strip by strip or tile by tile. readAllBlocks decodes a
 * page block by block without interpreting it, while readRows rebuilds a Picture whose rows can be
 * compared. Each function opens and closes its own TIFF handle, so nothing but the file itself
 * passes between them.
 */
#include "libtiff_io.h"

#include <tiffio.h>

#include <algorithm>
#include <memory>

namespace bench {

// Tags go in before any pixels, because libtiff fixes the directory's layout at the first write.
// The first block that fails ends the loops, and the handle is closed either way.
bool writeTiff(const std::string& path, const Picture& picture, const Layout& layout) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    const bool bilevel = picture.Bits == 1;
    const bool fax =
        layout.Compression >= COMPRESSION_CCITTRLE && layout.Compression <= COMPRESSION_CCITTFAX4;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.Height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, picture.Bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, picture.Samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Bilevel pages are written with 0 as white, which matches documentPage, where set bits are
    // ink.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 picture.Samples == 3 ? PHOTOMETRIC_RGB
                 : picture.palette()  ? PHOTOMETRIC_PALETTE
                 : bilevel            ? PHOTOMETRIC_MINISWHITE
                                      : PHOTOMETRIC_MINISBLACK);
    if (picture.palette()) {
        const uint16_t* map = picture.ColourMap.data();
        TIFFSetField(tif, TIFFTAG_COLORMAP, map, map + 256, map + 512);
    }
    TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.Compression);
    // Must follow the compression tag: libtiff knows the predictor and Group 3 options only once
    // the codec that defines them is selected.
    if (layout.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, layout.Predictor);
    if (layout.Compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, layout.Group3Options);
    if (fax) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    const size_t rowBytes = picture.rowBytes();
    bool ok = true;
    if (layout.TileSize) {
        const uint32_t t = layout.TileSize;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, t);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, t);
        // Whole bytes per pixel, so tiled layouts need 8-bit samples: RGB gives 3 * 8 / 8 = 3, but
        // a 1-bit page would give 0.
        const size_t pixelBytes = size_t(picture.Samples) * picture.Bits / 8;
        std::vector<uint8_t> tile(size_t(t) * t * pixelBytes);
        for (uint32_t ty = 0; ok && ty < picture.Height; ty += t)
            for (uint32_t tx = 0; ok && tx < picture.Width; tx += t) {
                // Cleared for each tile, so the part beyond the page holds zeros and not the
                // previous tile's pixels. At width 4000 with 256-pixel tiles, the last column
                // starts at 3840 and fills 160 of its 256 columns.
                std::fill(tile.begin(), tile.end(), 0);
                for (uint32_t y = ty; y < ty + t && y < picture.Height; ++y) {
                    const uint32_t w = std::min(t, picture.Width - tx);
                    std::copy_n(picture.row(y) + tx * pixelBytes, w * pixelBytes,
                                tile.data() + (y - ty) * t * pixelBytes);
                }
                ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(),
                                          tmsize_t(tile.size())) >= 0;
            }
    } else {
        const uint32_t rows = layout.RowsPerStrip ? layout.RowsPerStrip : picture.Height;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        for (uint32_t y = 0, s = 0; ok && y < picture.Height; y += rows, ++s) {
            // The last strip may be short: 3508 rows in strips of 8 leave 4 rows for strip 438.
            const uint32_t n = std::min(rows, picture.Height - y);
            ok = TIFFWriteEncodedStrip(tif, s, const_cast<uint8_t*>(picture.row(y)),
                                       tmsize_t(n * rowBytes)) >= 0;
        }
    }
    TIFFClose(tif);
    return ok;
}

// Blocks land blockSize apart, so a short last strip leaves the buffer's tail unwritten; the total
// counts decoded bytes only. The buffer is not zeroed, which keeps a fill out of the timed work.
int64_t readAllBlocks(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return -1;
    const bool tiled = TIFFIsTiled(tif);
    const uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t blockSize = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    // A fresh buffer for each page, as the filter makes a fresh bitmap.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(blocks) * size_t(blockSize)]);
    int64_t total = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* at = buffer.get() + size_t(b) * size_t(blockSize);
        const tmsize_t n = tiled ? TIFFReadEncodedTile(tif, b, at, blockSize)
                                 : TIFFReadEncodedStrip(tif, b, at, blockSize);
        if (n < 0) {
            total = -1;
            break;
        }
        total += n;
    }
    TIFFClose(tif);
    return total;
}

// Sizes the picture from the file's tags, with libtiff's defaults for absent bits or samples. It
// refuses tiled pages and those whose scanline length differs from the picture's packed row. The
// colour map is not read.
bool readRows(const std::string& path, Picture& picture) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    picture.Width = width;
    picture.Height = height;
    picture.Bits = bits;
    picture.Samples = samples;
    picture.Pixels.assign(picture.rowBytes() * height, 0);
    bool ok = !TIFFIsTiled(tif) && size_t(TIFFScanlineSize(tif)) == picture.rowBytes();
    // Rows are read in ascending order, as compressed strips decode from their start.
    for (uint32_t y = 0; ok && y < height; ++y)
        ok = TIFFReadScanline(tif, picture.Pixels.data() + y * picture.rowBytes(), y, 0) >= 0;
    TIFFClose(tif);
    return ok;
}

uint32_t rowsPerStrip(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFClose(tif);
    return rows;
}

// The handlers are process-wide, so one call covers every later use of this libtiff. Failures
// still show in return values.
void quietLibtiff() {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
}

}  // namespace bench
