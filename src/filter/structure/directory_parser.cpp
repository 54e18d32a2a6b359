// The directory parser: one image file directory into a TiffDirectory, with
// defaults for absent tags and the values the readers derive from them.
#include <cstring>

#include "common/page_rules.h"
#include "filter/structure/kernel_holders.h"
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
    return true;
}

// The first value of a BYTE, SHORT or LONG entry, held in the entry or read
// where it points; false when it cannot be read.
bool firstValue(ParseState* s, const DirectoryEntry& e, uint32_t* value) {
    if (e.Count == 0) return false;
    const uint32_t size = e.FieldType == FIELD_SHORT ? 2u : e.FieldType == FIELD_BYTE ? 1u : 4u;
    uint8_t bytes[4];
    if (uint64_t(size) * e.Count <= 4) {
        std::memcpy(bytes, &e.Value, sizeof bytes);
        *value = size == 1 ? bytes[0] : size == 2 ? lowHalf(e.Value) : e.Value;
        return true;
    }
    if (readAt(&s->Reader, e.Value, bytes, size) != SUCCESS) return false;
    *value = size == 1   ? bytes[0]
             : size == 2 ? readU16(bytes, s->ByteOrder)
                         : readU32(bytes, s->ByteOrder);
    return true;
}

// Reads StripOffsets/StripByteCounts (or the tile arrays) into a new array of
// the entry's count followed by a 0. An array the file cannot hold fails the
// parse before anything is allocated. SUCCESS, PARSE_FAILED, or
// ERROR_NO_MEMORY when the array cannot be allocated.
int32_t readOffsetArray(ParseState* s, const DirectoryEntry& e, uint32_t** array, uint32_t* held) {
    if (*array) {
        kernelFree(*array);  // a second entry of the tag replaces the first
        *array = nullptr;
    }
    const uint32_t count = e.Count;
    if (count == 1 || (count == 2 && e.FieldType == FIELD_SHORT)) {
        uint32_t* values = static_cast<uint32_t*>(kernelAlloc((count + 2) * sizeof(uint32_t)));
        if (!values) return ERROR_NO_MEMORY;
        std::memset(values, 0, (count + 2) * sizeof(uint32_t));
        if (e.FieldType == FIELD_SHORT) {
            values[0] = lowHalf(e.Value);
            values[1] = count == 2 ? highHalf(e.Value) : 0;
        } else {
            values[0] = e.Value;
        }
        *array = values;
        *held = count;
        return SUCCESS;
    }
    const uint32_t size = e.FieldType == FIELD_SHORT ? 2u : 4u;
    if (!valuesFitFile(e.Value, count, size, s->Directory->FileSize)) return PARSE_FAILED;
    const uint64_t bytes = (uint64_t(count) + 1) * sizeof(uint32_t);
    if (bytes > UINT32_MAX) return PARSE_FAILED;
    KernelBlock<uint32_t> block;
    if (!block.allocate(count + 1)) return ERROR_NO_MEMORY;  // fits: `bytes` was checked
    uint32_t* values = block.get();
    if (readAt(&s->Reader, e.Value, values, count * size) != SUCCESS) return PARSE_FAILED;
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
    *array = block.release();
    *held = count;
    return SUCCESS;
}

void parseOrientation(ParseState* s, uint32_t value) {
    TiffDirectory* d = s->Directory;
    const int32_t o = static_cast<int32_t>(value);
    d->ViewTransform = VIEW_TOP_FIRST;
    d->Orientation = o;
    s->Transposed = false;
    if (o == ORIENTATION_BOTTOM_RIGHT || o == ORIENTATION_BOTTOM_LEFT) {
        d->ViewTransform = VIEW_BOTTOM_FIRST;
    } else if (o >= ORIENTATION_LEFT_TOP && o <= ORIENTATION_LEFT_BOTTOM) {
        s->Transposed = true;
    } else if (o != ORIENTATION_TOP_RIGHT) {
        d->Orientation = ORIENTATION_TOP_LEFT;
    }
    if (d->Orientation != ORIENTATION_TOP_LEFT && d->Orientation != ORIENTATION_BOTTOM_LEFT) {
        if (d->Options && (d->Options->Flags & FOPT_KEEP_VIEW)) {
            // A page kept as stored is shown turned a quarter one way or the other.
            if (o == ORIENTATION_LEFT_TOP || o == ORIENTATION_RIGHT_TOP)
                d->ViewTransform = VIEW_TURNED_RIGHT;
            if (o == ORIENTATION_RIGHT_BOTTOM || o == ORIENTATION_LEFT_BOTTOM) {
                d->ViewTransform = VIEW_TURNED_LEFT;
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

// Byte counts for a full parse of a page without StripByteCounts: SUCCESS or
// ERROR_NO_MEMORY.
int32_t makeDefaultByteCounts(ParseState* s) {
    TiffDirectory* d = s->Directory;
    const uint32_t pixels =
        static_cast<uint32_t>(d->ImageWidth) * static_cast<uint32_t>(d->ImageLength);
    if (d->PlanarConfiguration == PLANAR_SEPARATE) {
        // One plane per strip offset: as many values as the offsets array,
        // which the file itself had to hold.
        const uint32_t strips = d->StripCount > 0 ? static_cast<uint32_t>(d->StripCount) : 0;
        uint32_t* values = static_cast<uint32_t*>(kernelAlloc((strips + 1) * sizeof(uint32_t)));
        if (!values) return ERROR_NO_MEMORY;
        for (uint32_t i = 0; i < strips; ++i) values[i] = pixels;
        values[strips] = 0;
        d->StripByteCounts = values;
        s->CountsHeld = strips;
        return SUCCESS;
    }
    d->StripCount = 1;
    uint32_t* values = static_cast<uint32_t*>(kernelAlloc(2 * sizeof(uint32_t)));
    if (!values) return ERROR_NO_MEMORY;
    values[0] = static_cast<uint32_t>(packedRowBytes(pixels, d->BitsPerPixel));
    values[1] = 0;
    d->StripByteCounts = values;
    s->CountsHeld = 1;
    return SUCCESS;
}

// ---- Tag handlers ----------------------------------------------------------------
// Each decodes one normalised entry of its tag: SUCCESS, PARSE_FAILED or a
// negative code.

int32_t failedUnless(bool parsed) {
    return parsed ? SUCCESS : PARSE_FAILED;
}

int32_t onImageWidth(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    d->ImageWidth = d->StoredWidth = d->StripWidth = static_cast<int32_t>(e.Value);
    return SUCCESS;
}

int32_t onImageLength(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    d->ImageLength = d->StoredLength = static_cast<int32_t>(e.Value);
    return SUCCESS;
}

int32_t onBitsPerSample(ParseState* s, const DirectoryEntry& e) {
    return failedUnless(parseBitsPerSample(s, e));
}

int32_t onCompression(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    d->Compression = e.Value;
    if (e.Value == COMPRESS_MODIFIED_HUFFMAN || e.Value == COMPRESS_T4 || e.Value == COMPRESS_T6) {
        d->BitsPerSample[0] = 1;
        d->BitsPerSampleCount = 1;
        d->TotalBits = 1;
    }
    return SUCCESS;
}

int32_t takeStripArray(ParseState* s, const DirectoryEntry& e, uint32_t** array, uint32_t* held) {
    const int32_t read = readOffsetArray(s, e, array, held);
    if (read != SUCCESS) return read;
    s->Directory->StripCount = static_cast<int32_t>(e.Count);
    return SUCCESS;
}

int32_t onStripOffsets(ParseState* s, const DirectoryEntry& e) {
    return takeStripArray(s, e, &s->Directory->StripOffsets, &s->OffsetsHeld);
}

int32_t onStripByteCounts(ParseState* s, const DirectoryEntry& e) {
    return takeStripArray(s, e, &s->Directory->StripByteCounts, &s->CountsHeld);
}

int32_t onOrientation(ParseState* s, const DirectoryEntry& e) {
    parseOrientation(s, e.Value);
    return SUCCESS;
}

// SamplesPerPixel; a BitsPerSample of one value up to 8 bits stands for every
// sample.
int32_t onSamplesPerPixel(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    if (e.Value > uint32_t(MAX_SAMPLES)) return PARSE_FAILED;
    d->SamplesPerPixel = static_cast<int32_t>(e.Value);
    if (d->BitsPerSampleCount < d->SamplesPerPixel && d->BitsPerSample[0] <= 8) {
        const uint32_t first = static_cast<uint32_t>(d->BitsPerSample[0]);
        while (d->BitsPerSampleCount < d->SamplesPerPixel) {
            d->BitsPerSample[d->BitsPerSampleCount++] = static_cast<int32_t>(first);
            d->TotalBits = static_cast<int32_t>(static_cast<uint32_t>(d->TotalBits) + first);
        }
    }
    return SUCCESS;
}

int32_t onXResolution(ParseState* s, const DirectoryEntry& e) {
    parseResolution(s, e.Value, &s->Directory->XResolution);
    return SUCCESS;
}

int32_t onYResolution(ParseState* s, const DirectoryEntry& e) {
    parseResolution(s, e.Value, &s->Directory->YResolution);
    return SUCCESS;
}

int32_t onT4Options(ParseState* s, const DirectoryEntry& e) {
    s->Directory->T4Options = e.Value;
    return SUCCESS;
}

int32_t onResolutionUnit(ParseState* s, const DirectoryEntry& e) {
    s->ResolutionUnit = e.Value;
    return SUCCESS;
}

int32_t onColorMap(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    d->ColorMapOffset = e.Value;
    d->ColorMapCount =
        static_cast<int32_t>(e.FieldType == FIELD_SHORT ? e.Count & 0xFFFFu : e.Count);
    d->ColorMapEntries = d->ColorMapCount / 3;
    if (d->ColorMapEntries == 0) {
        d->ColorMapCount = 0;
    } else {
        d->DirFlags &= ~DIR_NO_COLORMAP;
    }
    return SUCCESS;
}

// ExtraSamples: the last `count` sample sizes held; a count beyond them takes
// every value held. What the first extra sample holds decides whether it is
// alpha; one that cannot be read is taken as alpha, as stored.
int32_t onExtraSamples(ParseState* s, const DirectoryEntry& e) {
    TiffDirectory* d = s->Directory;
    const uint32_t held = static_cast<uint32_t>(d->BitsPerSampleCount);
    const uint32_t extra = e.Count < held ? e.Count : held;
    uint32_t bits = 0;
    for (uint32_t i = held - extra; i < held; ++i)
        bits += static_cast<uint32_t>(d->BitsPerSample[i]);
    d->ExtraBits = static_cast<int32_t>(bits);
    uint32_t kind = 0;
    d->ExtraSampleKind = firstValue(s, e, &kind) ? kind : EXTRA_SAMPLE_UNASSOCIATED_ALPHA;
    return SUCCESS;
}

// SampleFormat: signed samples are taken only from a value held in the
// entry; floating point from the first value wherever it is.
int32_t onSampleFormat(ParseState* s, const DirectoryEntry& e) {
    uint32_t first = SAMPLE_FORMAT_UNSIGNED;
    if (!firstValue(s, e, &first)) return SUCCESS;
    const bool held = e.Count == 1 || (e.FieldType == FIELD_SHORT && e.Count == 2);
    if (held && first == SAMPLE_FORMAT_SIGNED) s->Directory->DirFlags |= DIR_SIGNED;
    if (first == SAMPLE_FORMAT_FLOAT) s->Directory->DirFlags |= DIR_FLOAT;
    return SUCCESS;
}

int32_t onCoefficients(ParseState* s, const DirectoryEntry& e) {
    return failedUnless(parseCoefficients(s, e));
}

bool validSubsampling(uint32_t factor) {
    return factor == 1 || factor == 2 || factor == 4;
}

int32_t onSubsampling(ParseState* s, const DirectoryEntry& e) {
    if (e.Count != 2 || e.FieldType != FIELD_SHORT) return ERROR_FEATURE_NOT_SUPPORTED;
    const uint32_t h = lowHalf(e.Value);
    const uint32_t v = highHalf(e.Value);
    s->Directory->YCbCrSubsamplingH = static_cast<int32_t>(h);
    s->Directory->YCbCrSubsamplingV = static_cast<int32_t>(v);
    if (!validSubsampling(h) || !validSubsampling(v)) return ERROR_BAD_SUBSAMPLING;
    return SUCCESS;
}

int32_t onReferenceBlackWhite(ParseState* s, const DirectoryEntry& e) {
    return failedUnless(parseReferenceBlackWhite(s, e));
}

int32_t onExifDirectory(ParseState* s, const DirectoryEntry&) {
    s->Directory->DirFlags |= DIR_EXIF;
    return SUCCESS;
}

using TagHandler = int32_t (*)(ParseState*, const DirectoryEntry&);

// A tag and what becomes of its value: a handler decodes it, or, for a tag
// whose value is stored as it stands, the field it goes into.
struct TagRow {
    uint16_t Tag;
    bool FullOnly;  // read by the full parse only; the light parse skips it
    TagHandler Handle;
    int32_t TiffDirectory::*Field;
};

constexpr TagRow decoded(uint16_t tag, bool fullOnly, TagHandler handle) {
    return {tag, fullOnly, handle, nullptr};
}
constexpr TagRow stored(uint16_t tag, bool fullOnly, int32_t TiffDirectory::*field) {
    return {tag, fullOnly, nullptr, field};
}

// The tags the parser interprets; every other tag is passed over.
constexpr TagRow TAG_HANDLERS[] = {
    decoded(TAG_IMAGE_WIDTH, false, onImageWidth),
    decoded(TAG_IMAGE_LENGTH, false, onImageLength),
    decoded(TAG_BITS_PER_SAMPLE, false, onBitsPerSample),
    decoded(TAG_COMPRESSION, false, onCompression),
    stored(TAG_PHOTOMETRIC, false, &TiffDirectory::PhotometricInterpretation),
    stored(TAG_FILL_ORDER, true, &TiffDirectory::FillOrder),
    decoded(TAG_STRIP_OFFSETS, true, onStripOffsets),
    decoded(TAG_ORIENTATION, false, onOrientation),
    decoded(TAG_SAMPLES_PER_PIXEL, false, onSamplesPerPixel),
    stored(TAG_ROWS_PER_STRIP, true, &TiffDirectory::RowsPerStrip),
    decoded(TAG_STRIP_BYTE_COUNTS, true, onStripByteCounts),
    decoded(TAG_X_RESOLUTION, false, onXResolution),
    decoded(TAG_Y_RESOLUTION, false, onYResolution),
    stored(TAG_PLANAR_CONFIGURATION, true, &TiffDirectory::PlanarConfiguration),
    decoded(TAG_T4_OPTIONS, false, onT4Options),
    decoded(TAG_RESOLUTION_UNIT, false, onResolutionUnit),
    stored(TAG_PREDICTOR, true, &TiffDirectory::Predictor),
    decoded(TAG_COLOR_MAP, false, onColorMap),
    stored(TAG_TILE_WIDTH, true, &TiffDirectory::StripWidth),
    stored(TAG_TILE_LENGTH, true, &TiffDirectory::RowsPerStrip),
    decoded(TAG_TILE_OFFSETS, true, onStripOffsets),
    decoded(TAG_TILE_BYTE_COUNTS, true, onStripByteCounts),
    decoded(TAG_EXTRA_SAMPLES, false, onExtraSamples),
    decoded(TAG_SAMPLE_FORMAT, false, onSampleFormat),
    decoded(TAG_YCBCR_COEFFICIENTS, true, onCoefficients),
    decoded(TAG_YCBCR_SUBSAMPLING, false, onSubsampling),
    decoded(TAG_REFERENCE_BLACK_WHITE, true, onReferenceBlackWhite),
    decoded(TAG_EXIF_DIRECTORY, false, onExifDirectory),
};

// Decodes one normalised entry through its tag's handler. A single SHORT or
// SSHORT value is widened first (SSHORT with its sign). SUCCESS, PARSE_FAILED
// or a negative code.
int32_t parseEntry(ParseState* s, DirectoryEntry e, bool fullParse) {
    if (e.Count == 1 && e.FieldType == FIELD_SHORT) e.Value = lowHalf(e.Value);
    if (e.Count == 1 && e.FieldType == FIELD_SSHORT) {
        e.Value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(e.Value)));
    }
    for (const TagRow& row : TAG_HANDLERS) {
        if (row.Tag != e.Tag) continue;
        if (row.FullOnly && !fullParse) return SUCCESS;
        if (!row.Handle) {
            s->Directory->*row.Field = static_cast<int32_t>(e.Value);
            return SUCCESS;
        }
        return row.Handle(s, e);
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
    // Only alpha joins the colour samples; unspecified extra samples are
    // dropped like any other.
    const bool alpha = d->ExtraSampleKind == EXTRA_SAMPLE_ASSOCIATED_ALPHA ||
                       d->ExtraSampleKind == EXTRA_SAMPLE_UNASSOCIATED_ALPHA;
    if (alpha && d->BitsPerPixel == 24 && d->ExtraBits >= 8) {
        d->BitsPerPixel = 32;
        d->ExtraBits -= 8;
    } else if (alpha && d->BitsPerPixel == 48 && d->ExtraBits >= 16) {
        d->BitsPerPixel = 64;
        d->ExtraBits -= 16;
    }
    if (fullParse && !d->StripByteCounts) {
        const int32_t made = makeDefaultByteCounts(s);
        if (made != SUCCESS) return made;
    }
    // Narrow RGB samples are delivered as 24-bit RGB (after the default byte
    // counts, which are those of the stored samples).
    const int32_t narrow = narrowRgbBits(d);
    if (narrow != 0 && d->BitsPerPixel == 3 * narrow) d->BitsPerPixel = 24;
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

int32_t pageColorOrder(const TiffDirectory* d) {
    const int32_t photometric = d->PhotometricInterpretation;
    if (d->SamplesPerPixel == 1 && d->BitsPerPixel > 8 &&
        (photometric == PHOTO_MIN_IS_WHITE || photometric == PHOTO_MIN_IS_BLACK)) {
        return COLOR_ORDER_GREY;
    }
    return d->BitsPerPixel <= 16 ? COLOR_ORDER_BLUE_FIRST : COLOR_ORDER_RED_FIRST;
}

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
    const uint32_t entryBytes = TIFF_ENTRY_BYTES * entryCount;
    const uint32_t afterEntries = start + entryBytes;
    KernelBlock<DirectoryEntry> entries;
    if (entryCount > 0) {
        if (!entries.allocate(entryCount)) return ERROR_NO_MEMORY;
        if (readAt(&state.Reader, start, entries.get(), entryBytes) != SUCCESS) return PARSE_FAILED;
    }

    int32_t result = SUCCESS;
    for (uint32_t i = 0; i < entryCount && result == SUCCESS; ++i) {
        DirectoryEntry entry = entries.get()[i];
        normalizeEntry(&entry, header->ByteOrder);
        result = parseEntry(&state, entry, fullParse);
    }
    if (result == SUCCESS) result = finishParse(&state, fullParse);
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
