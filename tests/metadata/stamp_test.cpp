// fltGetStamp with host services that record what they are asked, and the
// host API's stamp load of an EXIF file's thumbnail.
#include "metadata_fixture.h"

using metatest::Comments;
using metatest::Picture24;

namespace {

// What the fake services saw; the info service answers `Page` as the page
// it describes (0: it writes nothing).
struct Services {
    int32_t Page = 0;
    int32_t InfoCalls = 0;
    int32_t LoadCalls = 0;
    // The page is noted while the callback runs, since fltGetStamp has put the caller's own number
    // back by the time the test can look.
    int32_t PageDuringInfo = 0;
    int32_t PageDuringLoad = 0;
    uintptr_t Target = 0;
    // They start at -1 because 0 is an expected value for Flags. Without that, a load that never
    // ran would look right.
    int32_t Flags = -1, Mode = -1;
    // Must point to the same FileOptions as the request before fltGetStamp is called, as both
    // fakes read the page number through it.
    FileOptions* Options = nullptr;
};
// Global because the callbacks are plain functions without a context argument. Each case resets
// it.
Services services;

int32_t fakeInfo(const char*, ImageInfo* info, int32_t) {
    ++services.InfoCalls;
    services.PageDuringInfo = services.Options->PageNumber;
    if (services.Page) info->PageNumber = services.Page;
    return SUCCESS;
}

int32_t fakeLoad(const char*, uintptr_t target, int32_t flags, int32_t mode) {
    ++services.LoadCalls;
    services.PageDuringLoad = services.Options->PageNumber;
    services.Target = target;
    services.Flags = flags;
    services.Mode = mode;
    return ERROR_FILE_READ;  // whatever the load answers, the stamp is handed over
}

}  // namespace

TEST(Stamp, ServicesSeePageTwoAndTheCallerKeepsItsPage) {
    struct Case {
        const char* Name;
        int32_t DescribedPage;
        int32_t Result;
    };
    // A stamp is page 2, so only a service that describes page 2 leads to a load. A file whose
    // last page is 1 and a service that writes nothing both end in ERROR_NO_STAMP.
    const Case cases[] = {{"two pages", 2, SUCCESS},
                          {"one page", 1, ERROR_NO_STAMP},
                          {"nothing described", 0, ERROR_NO_STAMP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FileOptions options{};
        // Any number other than 2 would do: it makes both the switch to page 2 and the return to
        // the caller's value visible.
        options.PageNumber = 7;
        services = Services{};
        services.Page = c.DescribedPage;
        services.Options = &options;
        StampRequest request{};
        request.FileName = "file.tif";
        request.Target = 0x1234;
        request.InfoCallback = fakeInfo;
        request.Options = &options;
        request.LoadCallback = fakeLoad;
        EXPECT_EQ(fltGetStamp(&request), c.Result);
        EXPECT_EQ(options.PageNumber, 7);
        EXPECT_EQ(services.InfoCalls, 1);
        EXPECT_EQ(services.PageDuringInfo, 2);
        // Without a second page the load service must not be called at all.
        EXPECT_EQ(services.LoadCalls, c.Result == SUCCESS ? 1 : 0);
        if (c.Result != SUCCESS) continue;
        EXPECT_EQ(services.PageDuringLoad, 2);
        EXPECT_EQ(services.Target, 0x1234u);
        EXPECT_EQ(services.Flags, 0);
        EXPECT_EQ(services.Mode, 1);
    }
}

TEST(Stamp, HostLoadsTheThumbnailOfAnExifFile) {
    KernelFilter* filter =
        kernelOpenFilter((metatest::buildDir() + "/lib/libtiffilter.so").c_str());
    ASSERT_NE(filter, nullptr);
    Comments none;
    // Picture and thumbnail differ in size, so loading the wrong page fails at the width check
    // before any pixels are compared.
    Picture24 image(20, 10);
    Picture24 thumbnail(6, 4, 9);
    const std::string path = testfiles::uniquePath("stamp");
    ASSERT_EQ(metatest::saveExif(path, &image.Bitmap, none.table(), &thumbnail.Bitmap), SUCCESS);
    BitmapDescriptor stamp{};
    ImageInfo info{};
    ASSERT_EQ(kernelLoadStamp(filter, path.c_str(), &stamp, &info), SUCCESS);
    EXPECT_EQ(info.PageNumber, 2);
    ASSERT_EQ(stamp.Width, 6);
    ASSERT_EQ(stamp.Height, 4);
    ASSERT_EQ(stamp.BitsPerPixel, 24);
    // Both bitmaps are opened for access before their rows are read, and each is released again
    // after the loop.
    kernelAccessBitmap(&stamp);
    kernelAccessBitmap(&thumbnail.Bitmap);
    for (int32_t y = 0; y < 4; ++y) {
        const uint8_t* got = kernelBitmapRow(&stamp, y);
        const uint8_t* want = kernelBitmapRow(&thumbnail.Bitmap, y);
        for (int32_t x = 0; x < 6; ++x) {
            // The stamp may come in the kernel's blue-first order.
            const bool swapped = stamp.ColorOrder == 1;
            // With blue first the channels are mirrored within the pixel: for x = 1 and c = 0 the
            // red value is at got[5] and is compared with want[3].
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(got[3 * x + (swapped ? 2 - c : c)], want[3 * x + c]) << x << "," << y;
        }
    }
    kernelReleaseBitmap(&thumbnail.Bitmap);
    kernelReleaseBitmap(&stamp);
    kernelFreeImage(&stamp);

    // The same save without a thumbnail gives a file with no second page to load.
    const std::string single = testfiles::uniquePath("no-stamp");
    ASSERT_EQ(metatest::saveExif(single, &image.Bitmap, none.table()), SUCCESS);
    EXPECT_EQ(kernelLoadStamp(filter, single.c_str(), &stamp, &info), ERROR_NO_STAMP);
    EXPECT_EQ(stamp.Width, 0) << "nothing loaded";
    kernelCloseFilter(filter);
}
