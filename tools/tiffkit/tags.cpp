// tiffkit tags: every tag of a page's own directory with its name, field
// type, count and values, then the page's EXIF and GPS fields.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Lists a page's directory by asking for each entry of KNOWN_TAGS in turn, so a tag is shown only
// if it has an entry there. The hits are gathered as FoundTag records with their values already in
// words, and the EXIF and GPS fields are read after them. Printing, as JSON or plain lines, starts
// only when all reading has succeeded, so a failure leaves no half listing on standard output.
const char* USAGE = "usage: tiffkit tags FILE [--page N] [--json]";

struct KnownTag {
    uint16_t Tag;
    const char* Name;
};

// The tags of TIFF 6.0 and the common extensions a page may hold, probed in
// the order of their numbers.
constexpr KnownTag KNOWN_TAGS[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "T4Options"},
    {293, "T6Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "TransferFunction"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {321, "HalftoneHints"},
    {322, "TileWidth"},
    {323, "TileLength"},
    {324, "TileOffsets"},
    {325, "TileByteCounts"},
    {330, "SubIFDs"},
    {332, "InkSet"},
    {333, "InkNames"},
    {334, "NumberOfInks"},
    {336, "DotRange"},
    {337, "TargetPrinter"},
    {338, "ExtraSamples"},
    {339, "SampleFormat"},
    {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"},
    {342, "TransferRange"},
    {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"},
    {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"},
    {520, "JPEGDCTables"},
    {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {700, "XMLPacket"},
    {32781, "ImageID"},
    {33432, "Copyright"},
    {33723, "IPTC"},
    {34377, "Photoshop"},
    {34665, "ExifIFD"},
    {34675, "ICCProfile"},
    {34853, "GPSIFD"},
};

// Long arrays (strip offsets, colour maps) show this many values, then the count.
constexpr uint32_t VALUES_SHOWN = 16;

// One tag the page holds. Known points into the constant table and is not owned; Count is the full
// count even when Values has been cut short.
struct FoundTag {
    const KnownTag* Known;
    uint16_t Type;
    uint32_t Count;
    std::string Values;
};

// Takes data by value because it may shrink it.
std::string shortened(uint16_t type, uint32_t count, std::vector<uint8_t> data) {
    // Text is left whole whatever its length, since its count is a number of characters, not of
    // list items.
    if (type == 2 || count <= VALUES_SHOWN) return describeTagValues(type, count, data);
    // Data and the count passed on are cut together so that they still agree. For 500 LONG values,
    // 2000 bytes become 64, and the text ends in "... (500 values)".
    data.resize(size_t(VALUES_SHOWN) * fieldTypeSize(type));
    return describeTagValues(type, VALUES_SHOWN, data) + " ... (" + std::to_string(count) +
           " values)";
}

// Gives one line for a field that may hold several values; an empty list gives an empty line.
std::string joined(const std::vector<std::string>& values) {
    std::string line;
    for (size_t v = 0; v < values.size(); ++v) line += (v ? ", " : "") + values[v];
    return line;
}

}  // namespace

int runTags(int argc, char** argv) {
    std::string file;
    long page = 1;
    bool json = false;
    const int parsed = fileOptions(
        argc, argv, USAGE,
        "Lists every tag of a page's own directory: name, number, field type,\n"
        "count and values (arrays longer than " +
            std::to_string(VALUES_SHOWN) +
            " values are cut short), then the\n"
            "page's EXIF and GPS fields by name.\n"
            "  --page N  page to read, from 1 (default 1; past the end: the last)\n"
            "  --json    one JSON object: \"Tags\", a list of {Tag, Name, Type, Count,\n"
            "            Values}, and \"Fields\", EXIF and GPS field name to value\n",
        file, page, json);
    // Only -1 means go on; anything else is the exit code after --help or a usage error.
    if (parsed >= 0) return parsed;
    std::string reason;
    if (!checkReadable(file, reason)) return fail(file, reason);
    KernelFilter* filter = openFilter();
    if (!filter) return EXIT_ERROR;

    std::vector<FoundTag> tags;
    int32_t result = SUCCESS;
    for (const KnownTag& known : KNOWN_TAGS) {
        uint16_t type = 0;
        uint32_t count = 0;
        std::vector<uint8_t> data;
        // A separate read for each known tag, with fresh variables, so nothing carries over from
        // the tag before.
        int32_t found = readTagValues(filter, file, int32_t(page), known.Tag, type, count, data);
        // Absence is the ordinary case here and not a failure.
        if (found == 0) continue;
        if (found != SUCCESS) {
            // Kept in result instead of returned, so that the filter below is still closed; it
            // also skips the reading of the fields.
            result = found;
            break;
        }
        // The loop variable is a reference into KNOWN_TAGS, so its address outlives the loop.
        tags.push_back({&known, type, count, shortened(type, count, data)});
    }
    std::vector<PageComment> fields;
    if (result == SUCCESS)
        result = readPageComments(filter, file, int32_t(page), uint32_t(std::size(TextFieldTable)),
                                  fields);
    // The one place where the filter is closed, reached after success and failure alike; the
    // printing below works from the gathered records alone.
    kernelCloseFilter(filter);
    if (result != SUCCESS) return fail(file, resultText(result));

    if (json) {
        std::printf("{\"File\": %s, \"Tags\": [", jsonString(file).c_str());
        // The comma is printed before each entry but the first, so none trails the last one.
        // Values goes out as a JSON string even when it holds numbers.
        for (size_t k = 0; k < tags.size(); ++k)
            std::printf("%s\n  {\"Tag\": %u, \"Name\": %s, \"Type\": %s, \"Count\": %" PRIu32
                        ", \"Values\": %s}",
                        k ? "," : "", unsigned(tags[k].Known->Tag),
                        jsonString(tags[k].Known->Name).c_str(),
                        jsonString(fieldTypeName(tags[k].Type)).c_str(), tags[k].Count,
                        jsonString(tags[k].Values).c_str());
        // With entries the closing bracket gets a line of its own; an empty list stays on one line
        // as "[]".
        std::printf("%s], \"Fields\": {", tags.empty() ? "" : "\n");
        for (size_t k = 0; k < fields.size(); ++k)
            std::printf("%s\n  %s: %s", k ? "," : "", jsonString(fields[k].Field->Name).c_str(),
                        jsonString(joined(fields[k].Values)).c_str());
        // The first brace closes Fields, the second the whole object.
        std::printf("%s}}\n", fields.empty() ? "" : "\n");
        return EXIT_OK;
    }
    // A line reads like "ImageWidth (256) SHORT (3) 1: 640": name, tag number, type, type code,
    // count and values.
    for (const FoundTag& tag : tags)
        std::printf("%s (%u) %s (%u) %" PRIu32 ": %s\n", tag.Known->Name, unsigned(tag.Known->Tag),
                    fieldTypeName(tag.Type), unsigned(tag.Type), tag.Count, tag.Values.c_str());
    // Fields come with name and values only, because PageComment carries no field type or count of
    // its own.
    for (const PageComment& item : fields)
        std::printf("%s: %s\n", item.Field->Name, joined(item.Values).c_str());
    return EXIT_OK;
}

}  // namespace tiffkit
