// The directory parser: one image file directory into a TiffDirectory, with
// defaults for absent tags and the values the readers derive from them.
#include <cstring>

#include "filter/structure/structure.h"

namespace {

// A parse that makes the directory unusable.
constexpr int32_t PARSE_FAILED = 0;

struct ParseState {
    FileReader Reader;  // bounded by the directory's FileSize
    char ByteOrder;
    TiffDirectory* Directory;
    uint32_t ResolutionUnit;
    bool Transposed;
    // Values held before the terminating 0 of each strip array.
    uint32_t OffsetsHeld;
    uint32_t CountsHeld;
};

uint16_t lowHalf(uint32_t value) {
    return static_cast<uint16_t>(value);
}
uint16_t highHalf(uint32_t value) {
    return static_cast<uint16_t>(value >> 16);
}

void setDefaults(TiffDirectory* d) {
    d->ImageWidth = -1;
    d->ImageLength = -1;
    d->Compression = COMPRESS_NONE;
    d->SamplesPerPixel = 1;
    d->PlanarConfiguration = PLANAR_CONTIGUOUS;
    d->Predictor = PREDICT_NONE;
    d->FillOrder = FILL_MSB_FIRST;
    d->StripWidth = -1;
    d->Orientation = ORIENTATION_TOP_LEFT;
    d->TotalBits = 1;
    d->DirFlags = DIR_NO_COLORMAP;
    d->YCbCrSubsamplingH = 2;
    d->YCbCrSubsamplingV = 2;
    static const uint32_t referenceDefaults[6] = {0, 255, 128, 255, 128, 255};
    std::memcpy(d->ReferenceBlackWhite, referenceDefaults, sizeof referenceDefaults);
    d->LumaRed = LUMA_RED_DEFAULT;
    d->LumaGreen = LUMA_GREEN_DEFAULT;
    d->LumaBlue = LUMA_BLUE_DEFAULT;
}

void freeStripArrays(TiffDirectory* d) {
    if (d->StripOffsets) kernelFree(d->StripOffsets);
    if (d->StripByteCounts) kernelFree(d->StripByteCounts);
    d->StripOffsets = nullptr;
    d->StripByteCounts = nullptr;
}

// Stores one BitsPerSample value (0 counts as 8) at the next index.
void addSample(TiffDirectory* d, uint32_t bits) {
    if (bits == 0) bits = 8;
    d->BitsPerSample[d->BitsPerSampleCount++] = static_cast<int32_t>(bits);
    d->TotalBits = static_cast<int32_t>(static_cast<uint32_t>(d->TotalBits) + bits);
}

// BitsPerSample. At most MAX_SAMPLES values are kept: a longer list is cut to
// the first MAX_SAMPLES values.
bool parseBitsPerSample(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    const uint32_t count = e.Count;
    if (count <= 1) {
        d->BitsPerSampleCount = static_cast<int32_t>(count);
        d->TotalBits = static_cast<int32_t>(e.Value);
        d->BitsPerSample[0] = static_cast<int32_t>(e.Value);
        return true;
    }
    d->TotalBits = 0;
    d->BitsPerSampleCount = 0;
    if (count == 2 && e.FieldType == FIELD_SHORT) {
        addSample(d, lowHalf(e.Value));
        addSample(d, highHalf(e.Value));
        return true;
    }
    if (count <= 4 && e.FieldType == FIELD_BYTE) {
        uint8_t bytes[4];
        std::memcpy(bytes, &e.Value, sizeof bytes);
        for (uint32_t i = 0; i < count; ++i) addSample(d, bytes[i]);
        return true;
    }
    const uint32_t size = e.FieldType == FIELD_SHORT ? 2u : e.FieldType == FIELD_BYTE ? 1u : 4u;
    const uint32_t held = count < uint32_t(MAX_SAMPLES) ? count : uint32_t(MAX_SAMPLES);
    uint8_t bytes[4 * MAX_SAMPLES];
    if (readAt(&s->Reader, e.Value, bytes, held * size) != SUCCESS) return false;
    for (uint32_t i = 0; i < held; ++i) {
        const uint8_t* at = bytes + i * size;
        const uint32_t value = size == 1   ? at[0]
                               : size == 2 ? readU16(at, s->ByteOrder)
                                           : readU32(at, s->ByteOrder);
        addSample(d, value);
    }
    if (d->TotalBits == 15) d->TotalBits = 16;
    return true;
}

// Reads StripOffsets/StripByteCounts (or the tile arrays) into a new array of
// the entry's count followed by a 0. An array the file cannot hold fails the
// parse before anything is allocated.
bool readOffsetArray(ParseState* s, const DirectoryEntry& e, uint32_t** array, uint32_t* held) {
    if (*array) {
        kernelFree(*array);  // a second entry of the tag replaces the first
        *array = nullptr;
    }
    const uint32_t count = e.Count;
    if (count == 1 || (count == 2 && e.FieldType == FIELD_SHORT)) {
        uint32_t* values = static_cast<uint32_t*>(kernelAlloc((count + 2) * sizeof(uint32_t)));
        if (!values) return false;
        std::memset(values, 0, (count + 2) * sizeof(uint32_t));
        if (e.FieldType == FIELD_SHORT) {
            values[0] = lowHalf(e.Value);
            values[1] = count == 2 ? highHalf(e.Value) : 0;
        } else {
            values[0] = e.Value;
        }
        *array = values;
        *held = count;
        return true;
    }
    const uint32_t size = e.FieldType == FIELD_SHORT ? 2u : 4u;
    if (!valuesFitFile(e.Value, count, size, s->Directory->FileSize)) return false;
    const uint64_t bytes = (uint64_t(count) + 1) * sizeof(uint32_t);
    if (bytes > UINT32_MAX) return false;
    uint32_t* values = static_cast<uint32_t*>(kernelAlloc(static_cast<uint32_t>(bytes)));
    if (!values) return false;
    if (readAt(&s->Reader, e.Value, values, count * size) != SUCCESS) {
        kernelFree(values);
        return false;
    }
    // Decode in place; 16-bit values are widened from the end towards the
    // start so that no value is overwritten before it is read.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(values);
    if (size == 2) {
        for (uint32_t i = count; i-- > 0;) values[i] = readU16(raw + 2 * uint64_t(i), s->ByteOrder);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            values[i] = readU32(raw + 4 * uint64_t(i), s->ByteOrder);
    }
    values[count] = 0;
    *array = values;
    *held = count;
    return true;
}

void parseOrientation(ParseState* s, uint32_t value) {
    TiffDirectory* d = s->Directory;
    const int32_t o = static_cast<int32_t>(value);
    d->ViewTransform = 0;
    d->Orientation = o;
    s->Transposed = false;
    if (o == ORIENTATION_BOTTOM_RIGHT || o == ORIENTATION_BOTTOM_LEFT) {
        d->ViewTransform = 2;  // bottom row first
    } else if (o >= ORIENTATION_LEFT_TOP && o <= ORIENTATION_LEFT_BOTTOM) {
        s->Transposed = true;
    } else if (o != ORIENTATION_TOP_RIGHT) {
        d->Orientation = ORIENTATION_TOP_LEFT;
    }
    if (d->Orientation != ORIENTATION_TOP_LEFT && d->Orientation != ORIENTATION_BOTTOM_LEFT) {
        if (d->Options && (d->Options->Flags & FOPT_KEEP_VIEW)) {
            // Quarter turns: 4 for a page shown turned one way, 8 the other.
            if (o == ORIENTATION_LEFT_TOP || o == ORIENTATION_RIGHT_TOP) d->ViewTransform = 4;
            if (o == ORIENTATION_RIGHT_BOTTOM || o == ORIENTATION_LEFT_BOTTOM) {
                d->ViewTransform = 8;
            }
        }
        d->DirFlags |= DIR_REORIENT;
    }
}

bool parseCoefficients(ParseState* s, const DirectoryEntry& e) {
    if (e.Count != 3 || e.FieldType != FIELD_RATIONAL) return true;
    uint8_t bytes[24];
    if (readAt(&s->Reader, e.Value, bytes, sizeof bytes) != SUCCESS) return false;
    uint32_t numerator[3];
    uint32_t denominator[3];
    for (int i = 0; i < 3; ++i) {
        numerator[i] = readU32(bytes + 8 * i, s->ByteOrder);
        denominator[i] = readU32(bytes + 8 * i + 4, s->ByteOrder);
        if (denominator[i] == 0) return true;  // defaults stay
    }
    int64_t luma[3];
    int64_t sum = 0;
    int64_t expected;
    if (denominator[0] == denominator[1] && denominator[1] == denominator[2]) {
        for (int i = 0; i < 3; ++i) luma[i] = numerator[i];
        expected = denominator[0];
    } else {
        for (int i = 0; i < 3; ++i) {
            luma[i] =
                static_cast<int64_t>(double(numerator[i]) / double(denominator[i]) * 1000.0 + 0.5);
        }
        expected = 1000;
    }
    for (int i = 0; i < 3; ++i) sum += luma[i];
    TiffDirectory* d = s->Directory;
    // Each is at most the sum, which fits, once the check has passed.
    if (sum == expected && sum <= INT32_MAX) {
        d->LumaRed = static_cast<int32_t>(luma[0]);
        d->LumaGreen = static_cast<int32_t>(luma[1]);
        d->LumaBlue = static_cast<int32_t>(luma[2]);
    } else {
        d->LumaRed = LUMA_RED_DEFAULT;
        d->LumaGreen = LUMA_GREEN_DEFAULT;
        d->LumaBlue = LUMA_BLUE_DEFAULT;
    }
    return true;
}

bool parseReferenceBlackWhite(ParseState* s, const DirectoryEntry& e) {
    if (e.Count != 6 || e.FieldType != FIELD_RATIONAL) return true;
    // Six rationals: black and white level of each component. Any that cannot
    // be read or makes no sense fails the parse, so nothing is kept of them.
    uint8_t bytes[48];
    if (readAt(&s->Reader, e.Value, bytes, sizeof bytes) != SUCCESS) return false;
    for (int component = 0; component < 3; ++component) {
        uint32_t level[2];
        for (int i = 0; i < 2; ++i) {
            const uint8_t* at = bytes + 16 * component + 8 * i;
            const uint32_t numerator = readU32(at, s->ByteOrder);
            const uint32_t denominator = readU32(at + 4, s->ByteOrder);
            if (denominator == 0) return false;
            level[i] = denominator == 1 ? numerator : numerator / denominator;
        }
        if (level[0] >= level[1] || level[1] > 255) return false;
        s->Directory->ReferenceBlackWhite[2 * component] = level[0];
        s->Directory->ReferenceBlackWhite[2 * component + 1] = level[1];
    }
    return true;
}

// One RATIONAL resolution; an unreadable value gives 0, a zero denominator
// keeps the field as it is.
void parseResolution(ParseState* s, uint32_t offset, int32_t* field) {
    uint8_t bytes[8];
    if (readAt(&s->Reader, offset, bytes, sizeof bytes) != SUCCESS) {
        *field = 0;
        return;
    }
    const uint32_t numerator = readU32(bytes, s->ByteOrder);
    const uint32_t denominator = readU32(bytes + 4, s->ByteOrder);
    if (denominator != 0) *field = static_cast<int32_t>(numerator / denominator);
}

// Byte size of n pixels of the page's depth (unsigned 32-bit arithmetic).
uint32_t pixelBytes(int32_t bitsPerPixel, uint32_t n) {
    switch (bitsPerPixel) {
        case 1:
            return (n + 7) / 8;
        case 2:
            return (n + 3) / 4;
        case 4:
            return (n + 1) / 2;
        case 8:
            return n;
        case 16:
            return 2 * n;
        case 24:
            return 3 * n;
        default:
            return (static_cast<uint32_t>(bitsPerPixel) * n + 7) / 8;
    }
}

// Byte counts for a full parse of a page without StripByteCounts.
bool makeDefaultByteCounts(ParseState* s) {
    TiffDirectory* d = s->Directory;
    const uint32_t pixels =
        static_cast<uint32_t>(d->ImageWidth) * static_cast<uint32_t>(d->ImageLength);
    if (d->PlanarConfiguration == PLANAR_SEPARATE) {
        // One plane per strip offset: as many values as the offsets array,
        // which the file itself had to hold.
        const uint32_t strips = d->StripCount > 0 ? static_cast<uint32_t>(d->StripCount) : 0;
        uint32_t* values = static_cast<uint32_t*>(kernelAlloc((strips + 1) * sizeof(uint32_t)));
        if (!values) return false;
        for (uint32_t i = 0; i < strips; ++i) values[i] = pixels;
        values[strips] = 0;
        d->StripByteCounts = values;
        s->CountsHeld = strips;
        return true;
    }
    d->StripCount = 1;
    uint32_t* values = static_cast<uint32_t*>(kernelAlloc(2 * sizeof(uint32_t)));
    if (!values) return false;
    values[0] = pixelBytes(d->BitsPerPixel, pixels);
    values[1] = 0;
    d->StripByteCounts = values;
    s->CountsHeld = 1;
    return true;
}

// Decodes one normalised entry. SUCCESS, PARSE_FAILED or a negative code.
int32_t parseEntry(ParseState* s, DirectoryEntry e, bool fullParse) {
    TiffDirectory* d = s->Directory;
    if (e.Count == 1 && e.FieldType == FIELD_SHORT) e.Value = lowHalf(e.Value);
    if (e.Count == 1 && e.FieldType == FIELD_SSHORT) {
        e.Value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(e.Value)));
    }
    const uint32_t value = e.Value;
    switch (e.Tag) {
        case TAG_IMAGE_WIDTH:
            d->ImageWidth = d->StoredWidth = d->StripWidth = static_cast<int32_t>(value);
            break;
        case TAG_IMAGE_LENGTH:
            d->ImageLength = d->StoredLength = static_cast<int32_t>(value);
            break;
        case TAG_BITS_PER_SAMPLE:
            if (!parseBitsPerSample(s, e)) return PARSE_FAILED;
            break;
        case TAG_COMPRESSION:
            d->Compression = value;
            if (value == COMPRESS_MODIFIED_HUFFMAN || value == COMPRESS_T4 ||
                value == COMPRESS_T6) {
                d->BitsPerSample[0] = 1;
                d->BitsPerSampleCount = 1;
                d->TotalBits = 1;
            }
            break;
        case TAG_PHOTOMETRIC:
            d->PhotometricInterpretation = static_cast<int32_t>(value);
            break;
        case TAG_FILL_ORDER:
            if (fullParse) d->FillOrder = static_cast<int32_t>(value);
            break;
        case TAG_STRIP_OFFSETS:
        case TAG_TILE_OFFSETS:
            if (!fullParse) break;
            if (!readOffsetArray(s, e, &d->StripOffsets, &s->OffsetsHeld)) return PARSE_FAILED;
            d->StripCount = static_cast<int32_t>(e.Count);
            break;
        case TAG_ORIENTATION:
            parseOrientation(s, value);
            break;
        case TAG_SAMPLES_PER_PIXEL:
            if (value > uint32_t(MAX_SAMPLES)) return PARSE_FAILED;
            d->SamplesPerPixel = static_cast<int32_t>(value);
            if (d->BitsPerSampleCount < d->SamplesPerPixel && d->BitsPerSample[0] <= 8) {
                const uint32_t first = static_cast<uint32_t>(d->BitsPerSample[0]);
                while (d->BitsPerSampleCount < d->SamplesPerPixel) {
                    d->BitsPerSample[d->BitsPerSampleCount++] = static_cast<int32_t>(first);
                    d->TotalBits =
                        static_cast<int32_t>(static_cast<uint32_t>(d->TotalBits) + first);
                }
            }
            break;
        case TAG_ROWS_PER_STRIP:
        case TAG_TILE_LENGTH:
            if (fullParse) d->RowsPerStrip = static_cast<int32_t>(value);
            break;
        case TAG_STRIP_BYTE_COUNTS:
        case TAG_TILE_BYTE_COUNTS:
            if (!fullParse) break;
            if (!readOffsetArray(s, e, &d->StripByteCounts, &s->CountsHeld)) return PARSE_FAILED;
            d->StripCount = static_cast<int32_t>(e.Count);
            break;
        case TAG_X_RESOLUTION:
            parseResolution(s, value, &d->XResolution);
            break;
        case TAG_Y_RESOLUTION:
            parseResolution(s, value, &d->YResolution);
            break;
        case TAG_PLANAR_CONFIGURATION:
            if (fullParse) d->PlanarConfiguration = static_cast<int32_t>(value);
            break;
        case TAG_T4_OPTIONS:
            d->T4Options = value;
            break;
        case TAG_RESOLUTION_UNIT:
            s->ResolutionUnit = value;
            break;
        case TAG_PREDICTOR:
            if (fullParse) d->Predictor = static_cast<int32_t>(value);
            break;
        case TAG_COLOR_MAP:
            d->ColorMapOffset = value;
            d->ColorMapCount =
                static_cast<int32_t>(e.FieldType == FIELD_SHORT ? e.Count & 0xFFFFu : e.Count);
            d->ColorMapEntries = d->ColorMapCount / 3;
            if (d->ColorMapEntries == 0) {
                d->ColorMapCount = 0;
            } else {
                d->DirFlags &= ~DIR_NO_COLORMAP;
            }
            break;
        case TAG_TILE_WIDTH:
            if (fullParse) d->StripWidth = static_cast<int32_t>(value);
            break;
        case TAG_EXTRA_SAMPLES: {
            // The last `count` sample sizes held; a count beyond them takes
            // every value held.
            const uint32_t held = static_cast<uint32_t>(d->BitsPerSampleCount);
            const uint32_t extra = e.Count < held ? e.Count : held;
            uint32_t bits = 0;
            for (uint32_t i = held - extra; i < held; ++i) {
                bits += static_cast<uint32_t>(d->BitsPerSample[i]);
            }
            d->ExtraBits = static_cast<int32_t>(bits);
            break;
        }
        case TAG_SAMPLE_FORMAT:
            if (e.Count == 1 || (e.FieldType == FIELD_SHORT && e.Count == 2)) {
                const uint32_t first = e.Count == 1 ? value : lowHalf(value);
                if (first == SAMPLE_FORMAT_SIGNED) d->DirFlags |= DIR_SIGNED;
            }
            break;
        case TAG_YCBCR_COEFFICIENTS:
            if (fullParse && !parseCoefficients(s, e)) return PARSE_FAILED;
            break;
        case TAG_YCBCR_SUBSAMPLING: {
            if (e.Count != 2 || e.FieldType != FIELD_SHORT) return ERROR_FEATURE_NOT_SUPPORTED;
            const uint32_t h = lowHalf(value);
            const uint32_t v = highHalf(value);
            d->YCbCrSubsamplingH = static_cast<int32_t>(h);
            d->YCbCrSubsamplingV = static_cast<int32_t>(v);
            if (h != 1 && h != 2 && h != 4) return ERROR_BAD_SUBSAMPLING;
            if (v != 1 && v != 2 && v != 4) return ERROR_BAD_SUBSAMPLING;
            break;
        }
        case TAG_REFERENCE_BLACK_WHITE:
            if (fullParse && !parseReferenceBlackWhite(s, e)) return PARSE_FAILED;
            break;
        case TAG_EXIF_DIRECTORY:
            d->DirFlags |= DIR_EXIF;
            break;
        default:
            break;
    }
    return SUCCESS;
}

int32_t finishParse(ParseState* s, bool fullParse) {
    TiffDirectory* d = s->Directory;
    const bool keepView = d->Options && (d->Options->Flags & FOPT_KEEP_VIEW);
    if (s->Transposed && !keepView) {
        const int32_t width = d->ImageWidth;
        d->ImageWidth = d->ImageLength;
        d->ImageLength = width;
        const int32_t x = d->XResolution;
        d->XResolution = d->YResolution;
        d->YResolution = x;
    }
    d->BitsPerPixel = static_cast<int32_t>(static_cast<uint32_t>(d->TotalBits) -
                                           static_cast<uint32_t>(d->ExtraBits));
    // CMYK inks become RGB on loading: four 8-bit inks are a 24-bit page, four
    // 16-bit inks a 48-bit one (reduced to 8 bits per ink, then converted).
    if (d->PhotometricInterpretation == PHOTO_SEPARATED && d->BitsPerPixel == 32) {
        d->BitsPerPixel = 24;
    }
    if (d->PhotometricInterpretation == PHOTO_SEPARATED && d->BitsPerPixel == 64) {
        d->BitsPerPixel = 48;
    }
    if (d->BitsPerPixel == 24 && d->ExtraBits >= 8) {
        d->BitsPerPixel = 32;
        d->ExtraBits -= 8;
    } else if (d->BitsPerPixel == 48 && d->ExtraBits >= 16) {
        d->BitsPerPixel = 64;
        d->ExtraBits -= 16;
    }
    if (fullParse && !d->StripByteCounts && !makeDefaultByteCounts(s)) return PARSE_FAILED;
    // Both strip arrays are read by index up to StripCount: when their
    // entries disagree, keep only the strips both arrays describe.
    if (d->StripOffsets && d->StripByteCounts) {
        const uint32_t both = s->OffsetsHeld < s->CountsHeld ? s->OffsetsHeld : s->CountsHeld;
        if (d->StripCount < 0 || static_cast<uint32_t>(d->StripCount) > both) {
            d->StripCount = static_cast<int32_t>(both);
        }
    }
    return SUCCESS;
}

}  // namespace

int32_t parseDirectory(int32_t file, const FileHeader* header, TiffDirectory* directory,
                       bool fullParse) {
    ParseState state;
    state.Reader = FileReader{file, directory->FileSize, header->ByteOrder};
    state.ByteOrder = header->ByteOrder;
    state.Directory = directory;
    state.ResolutionUnit = RES_UNIT_INCH;
    state.Transposed = false;
    state.OffsetsHeld = 0;
    state.CountsHeld = 0;
    setDefaults(directory);

    // A negative count cannot describe a directory.
    if (header->EntryCount < 0) return PARSE_FAILED;
    const uint32_t entryCount = static_cast<uint32_t>(header->EntryCount);
    // The one use of the file's position: where the caller's walk left it.
    uint32_t start = 0;
    if (filePosition(file, &start) != SUCCESS ||
        !valuesFitFile(start, entryCount, TIFF_ENTRY_BYTES, directory->FileSize)) {
        return PARSE_FAILED;
    }
    const uint32_t afterEntries = start + TIFF_ENTRY_BYTES * entryCount;
    DirectoryEntry* entries = nullptr;
    if (entryCount > 0) {
        entries = static_cast<DirectoryEntry*>(kernelAlloc(12 * entryCount));
        if (!entries) return PARSE_FAILED;
        if (readAt(&state.Reader, start, entries, TIFF_ENTRY_BYTES * entryCount) != SUCCESS) {
            kernelFree(entries);
            return PARSE_FAILED;
        }
    }

    int32_t result = SUCCESS;
    for (uint32_t i = 0; i < entryCount && result == SUCCESS; ++i) {
        DirectoryEntry entry = entries[i];
        normalizeEntry(&entry, header->ByteOrder);
        result = parseEntry(&state, entry, fullParse);
    }
    if (result == SUCCESS) result = finishParse(&state, fullParse);
    if (entries) kernelFree(entries);
    if (result == SUCCESS && seekFileTo(file, afterEntries) != SUCCESS) result = PARSE_FAILED;
    if (result != SUCCESS) {
        freeStripArrays(directory);
        return result;
    }

    if (directory->ImageWidth != -1 && directory->ImageLength != -1 &&
        state.ResolutionUnit == RES_UNIT_CENTIMETRE) {
        // Centimetres to inches, rounded.
        directory->XResolution =
            static_cast<int32_t>((int64_t(directory->XResolution) * 254 + 50) / 100);
        directory->YResolution =
            static_cast<int32_t>((int64_t(directory->YResolution) * 254 + 50) / 100);
    }
    return SUCCESS;
}
