// Palette construction: the page's ColorMap, grey ramps and the fixed
// 16-colour table of one-bit-per-ink CMYK pages.
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "filter/structure/tiff_names.h"
#include "tiffilter/kernel_services.h"

int32_t readColorMap(int32_t file, TiffDirectory* directory, PaletteEntry* palette,
                     bool bigEndian) {
    const int64_t entries = directory->ColorMapEntries;
    if (entries <= 0 || directory->ColorMapCount <= 0) return SUCCESS;
    // The palette holds 256 entries. A larger map keeps its first 256 entries
    // of each component, read from the three component runs one by one.
    const bool large = entries > PALETTE_SIZE;
    const int64_t kept = large ? PALETTE_SIZE : entries;
    const int64_t values = large ? 3 * kept : directory->ColorMapCount;
    const uint32_t bytes = static_cast<uint32_t>(values * 2);

    FileReader reader = {file, 0, bigEndian ? TIFF_BIG_ENDIAN : TIFF_LITTLE_ENDIAN};
    const int32_t measured = measureFile(file, &reader.Size);
    if (measured != SUCCESS) return measured;
    uint8_t* buffer = static_cast<uint8_t*>(kernelAlloc(bytes));
    if (!buffer) return ERROR_NO_MEMORY;
    if (!large) {
        const int32_t result = readAt(&reader, directory->ColorMapOffset, buffer, bytes);
        if (result != SUCCESS) {
            kernelFree(buffer);
            return result;
        }
    } else {
        for (int64_t component = 0; component < 3; ++component) {
            const uint64_t offset =
                static_cast<uint64_t>(directory->ColorMapOffset) + 2 * entries * component;
            int32_t result = offset > UINT32_MAX ? ERROR_FILE_SEEK : SUCCESS;
            if (result == SUCCESS) {
                result = readAt(&reader, static_cast<uint32_t>(offset),
                                buffer + component * kept * 2, static_cast<uint32_t>(kept * 2));
            }
            if (result != SUCCESS) {
                kernelFree(buffer);
                return result;
            }
        }
        directory->ColorMapEntries = PALETTE_SIZE;
    }

    // Values to host order, in place (two bytes become one 16-bit value).
    uint16_t* map = reinterpret_cast<uint16_t*>(buffer);
    bool wide = false;
    for (int64_t i = 0; i < values; ++i) {
        const uint16_t value = readU16(buffer + 2 * i, reader.ByteOrder);
        map[i] = value;
        if (value > 255) wide = true;
    }
    // Maps written with 16-bit values keep their high byte; a map already
    // written in 0 to 255 is taken as it is.
    const auto colour = [&](int64_t index) {
        const uint16_t value = map[index];
        return static_cast<uint8_t>(wide ? value >> 8 : value & 0xFF);
    };
    for (int64_t j = 0; j < kept; ++j) {
        palette[j].Red = colour(j);
        palette[j].Green = colour(kept + j);
        palette[j].Blue = colour(2 * kept + j);
    }
    if (directory->PhotometricInterpretation == PHOTO_CIELAB) {
        convertLabPalette(palette, static_cast<int32_t>(kept));
    }
    kernelFree(buffer);
    return SUCCESS;
}

void buildGrayPalette(TiffDirectory* directory, PaletteEntry* palette) {
    const int32_t bits = directory->BitsPerPixel;
    // Only BlackIsZero pages rise from black; WhiteIsZero pages fall from
    // white, and so do Group 3/4 pages of any photometric value: the fax codec
    // delivers their rows with white as 0.
    const bool faxCoded =
        directory->Compression == COMPRESS_T4 || directory->Compression == COMPRESS_T6;
    const bool blackIsZero =
        directory->PhotometricInterpretation == PHOTO_MIN_IS_BLACK && !faxCoded;
    if (bits <= 0) {
        // Nothing to show: no entries rather than a ramp of one.
        directory->ColorMapEntries = 0;
        return;
    }
    if (bits == 1) {
        directory->ColorMapEntries = 2;
        const uint8_t first = blackIsZero ? 0 : 255;
        palette[0] = PaletteEntry{first, first, first, 0};
        palette[1] =
            PaletteEntry{static_cast<uint8_t>(255 - first), static_cast<uint8_t>(255 - first),
                         static_cast<uint8_t>(255 - first), 0};
        return;
    }
    const uint32_t n = bits >= 8 ? 256u : (1u << bits);
    directory->ColorMapEntries = static_cast<int32_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = ((n - 1) / 2 + 255 * i) / (n - 1);
        if (!blackIsZero) v = 255 - v;
        const uint8_t level = static_cast<uint8_t>(v);
        palette[i] = PaletteEntry{level, level, level, 0};
    }
}

void buildCmykPalette(PaletteEntry* palette) {
    for (int32_t i = 0; i < 16; ++i) {
        // One bit per ink: cyan 8, magenta 4, yellow 2, black 1.
        const int32_t black = (i & 1) ? 255 : 0;
        const auto light = [&](int32_t bit) { return inkToLight((i & bit) ? 255 : 0, black); };
        palette[i].Red = light(8);
        palette[i].Green = light(4);
        palette[i].Blue = light(2);
        palette[i].Reserved = 0;
    }
}

void convertLabPalette(PaletteEntry* palette, int32_t entryCount) {
    for (int32_t i = 0; i < entryCount; ++i) {
        PaletteEntry* entry = &palette[i];
        convertLabPixel(entry->Red, entry->Green, entry->Blue, &entry->Red, &entry->Green,
                        &entry->Blue);
    }
}
