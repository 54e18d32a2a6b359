// Pages written again elsewhere: loaded as stored (view code kept), saved in
// their own compression with their resolution and text tags, the loss named
// where the filter cannot write the page back as it was.
#include <cerrno>
#include <cstdio>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Copies chosen pages of one image file into a new file. copyPages walks the page list and hands
// each number to copyOnePage, which loads the page into a PageCopy, lets formatToKeep pick the
// format to save in, and writes it with savePageCopy. One flag runs through the loop: the first
// page saved creates the file, later ones are appended. The result is built at the SafeOutput path
// and committed after the last page.
constexpr uint16_t TAG_BITS_PER_SAMPLE = 258;
constexpr uint16_t TAG_PHOTOMETRIC = 262;
constexpr uint16_t TAG_SAMPLES_PER_PIXEL = 277;

}  // namespace

PageCopy::~PageCopy() {
    // Runs at each return of copyOnePage, so no path there has to free the bitmap itself.
    kernelFreeImage(&Bitmap);
}

int32_t loadPageCopy(const KernelFilter* filter, const std::string& file, int32_t page,
                     PageCopy& copy) {
    KernelLoadOptions options{};
    options.PageNumber = page;
    options.OptionFlags = FOPT_KEEP_VIEW;
    int32_t result = kernelLoadPage(filter, file.c_str(), &options, &copy.Bitmap, &copy.Info);
    if (result != SUCCESS) return result;
    // Texts is indexed by CommentType, not by table position, so each CommentType must be below
    // the table's length.
    copy.Texts.assign(std::size(TextFieldTable), {});
    for (const CommentField& field : TextFieldTable) {
        // One call for the usual short texts; a longer one is read again whole.
        std::vector<uint8_t>& text = copy.Texts[field.CommentType];
        text.assign(256, 0);
        int32_t size = kernelReadComment(filter, file.c_str(), page, field.CommentType, text.data(),
                                         uint32_t(text.size()));
        if (size > int32_t(text.size())) {
            text.assign(size_t(size), 0);
            size = kernelReadComment(filter, file.c_str(), page, field.CommentType, text.data(),
                                     uint32_t(text.size()));
        }
        // An empty entry makes savePageCopy leave the field out.
        if (size <= 0) {
            text.clear();
            continue;
        }
        text.resize(size_t(size));
        if (text.back() != 0) text.push_back(0);
    }
    copy.Photometric = firstTagValue(filter, file, page, TAG_PHOTOMETRIC, 1);
    copy.BitsPerSample = firstTagValue(filter, file, page, TAG_BITS_PER_SAMPLE, 1);
    copy.SamplesPerPixel = firstTagValue(filter, file, page, TAG_SAMPLES_PER_PIXEL, 1);
    return SUCCESS;
}

int32_t formatToKeep(const PageCopy& copy, std::string& loss) {
    loss.clear();
    // The colour space is tested before the depth, so a 16-bit CMYK page reports only the CMYK
    // loss.
    switch (copy.Photometric) {
        case 5:
            loss = "CMYK colours are written as RGB";
            break;
        case 6:
            loss = "YCbCr colours are written as RGB";
            break;
        case 8:
        case 9:
        case 10:
            loss = "CIELab colours are written as RGB";
            break;
        default:
            if (copy.BitsPerSample == 16 && copy.SamplesPerPixel >= 3)
                loss = "16-bit colour is written as 8 bits per sample";
            break;
    }
    // CMYK and YCC variants fall back to the plain format of the same compression, so an LZW page
    // stays LZW.
    switch (copy.Info.Format) {
        case FORMAT_TIFF_LZW_CMYK:
        case FORMAT_TIFF_LZW_YCC:
            return FORMAT_TIFF_LZW;
        case FORMAT_TIFF_PACKBITS_CMYK:
        case FORMAT_TIFF_PACKBITS_YCC:
            return FORMAT_TIFF_PACKBITS;
        case FORMAT_TIFF_CMYK:
        case FORMAT_TIFF_YCC:
        case FORMAT_EXIF:
        case FORMAT_EXIF_YCC:
            return FORMAT_TIFF;
        default:
            return copy.Info.Format;
    }
}

int32_t savePageCopy(const KernelFilter* filter, const std::string& output, PageCopy& copy,
                     int32_t format, bool append, uint32_t optionFlags, int32_t pageNumber) {
    CommentTable comments{};
    // The table points into copy.Texts, which must stay unchanged until the save returns.
    for (size_t k = 0; k < copy.Texts.size(); ++k)
        if (!copy.Texts[k].empty()) {
            comments.Values[k] = copy.Texts[k].data();
            comments.Lengths[k] = uint32_t(copy.Texts[k].size());
        }
    const bool grey = copy.Photometric <= 1 && copy.Bitmap.BitsPerPixel > 1;
    KernelSaveOptions save{};
    save.Format = format;
    save.BitsPerPixel = isFaxFormat(format) ? 1 : 0;
    save.OptionFlags = optionFlags | (grey ? FOPT_SAVE_GRAY : 0u);
    save.PageNumber = pageNumber ? pageNumber : 1;
    save.SaveFlags = append ? SAVE_APPEND : 0u;
    save.Comments = &comments;
    return kernelSavePage(filter, output.c_str(), &copy.Bitmap, &save);
}

int32_t countPages(const KernelFilter* filter, const std::string& file) {
    ImageInfo info{};
    int32_t result = kernelDescribePage(filter, file.c_str(), 1, 0, &info);
    // Count and error share the return value, so a positive code other than SUCCESS is replaced;
    // it would otherwise pass for a page count.
    return result == SUCCESS ? info.TotalPages : (result > 0 ? ERROR_FILE_FORMAT : result);
}

// Order and repeats are kept: 3,1-2,3 gives 3, 1, 2, 3. On failure pages still holds the items
// accepted before the bad one, so use it only after true.
bool parsePageList(const std::string& text, int32_t total, std::vector<int32_t>& pages,
                   std::string& reason) {
    pages.clear();
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        size_t dash = item.find('-');
        long first = 0, last = 0;
        // A single number sets last to first and then shares the checks and the loop with ranges;
        // 5-3 fails on first <= last.
        bool good = dash == std::string::npos
                        ? parseNumber(item, 1, 65535, first) && ((last = first), true)
                        : parseNumber(item.substr(0, dash), 1, 65535, first) &&
                              parseNumber(item.substr(dash + 1), 1, 65535, last) && first <= last;
        // A trailing comma leaves an empty last item, which is refused here. The emptiness test
        // has to come before item[0].
        if (!good || item.empty() || item[0] == '+' || item[0] == '-') {
            reason = "a page list is numbers and ranges such as 1,3-5, not '" + text + "'";
            return false;
        }
        if (last > total) {
            reason = "has " + std::to_string(total) + (total == 1 ? " page" : " pages") +
                     ", no page " + std::to_string(last);
            return false;
        }
        for (long page = first; page <= last; ++page) pages.push_back(int32_t(page));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// A failed write has its own code, COPY_WRITE_FAILED, so that copyPages can skip an unreadable
// page yet stop when the output fails.
int copyOnePage(const KernelFilter* filter, const std::string& input, int32_t page,
                const std::string& output, int32_t format, bool& appended) {
    PageCopy copy;
    int32_t result = loadPageCopy(filter, input, page, copy);
    if (result != SUCCESS) return fail(input, loadFailureText(input, page, result));
    std::string loss;
    int32_t kept = formatToKeep(copy, loss);
    if (format < 0) {
        format = kept;
        if (!loss.empty()) warn(input, "page " + std::to_string(page) + ": " + loss);
    }
    // Cleared so that saveFailureText is not handed a value left by an earlier call.
    errno = 0;
    result = savePageCopy(filter, output, copy, format, appended);
    if (result != SUCCESS) {
        fail(output, saveFailureText(result, errno));
        return COPY_WRITE_FAILED;
    }
    appended = true;
    return EXIT_OK;
}

// With pages 1, 2, 3 and page 2 unreadable, keepGoing commits pages 1 and 3 but still returns
// EXIT_ERROR; without it the loop ends at page 2 and nothing is committed.
int copyPages(const KernelFilter* filter, const std::string& input,
              const std::vector<int32_t>& pages, const std::string& output, int32_t format,
              bool keepGoing) {
    std::string reason;
    SafeOutput target(output);
    if (!target.open(false, reason)) return fail(output, reason);
    bool written = false;
    int status = EXIT_OK;
    for (int32_t page : pages) {
        const int copied = copyOnePage(filter, input, page, target.path(), format, written);
        if (copied == COPY_WRITE_FAILED) return EXIT_ERROR;
        if (copied != EXIT_OK) {
            if (!keepGoing) return EXIT_ERROR;
            status = EXIT_ERROR;
        }
    }
    // Only an empty page list gets here with EXIT_OK; otherwise copyOnePage has already reported
    // the failures.
    if (!written) return status == EXIT_OK ? fail(input, "no page could be read") : status;
    if (!target.commit(reason)) return fail(output, reason);
    return status;
}

}  // namespace tiffkit
