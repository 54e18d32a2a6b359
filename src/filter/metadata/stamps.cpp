// fltGetStamp: a TIFF file's stamp is its second page (an EXIF file's
// thumbnail). The host describes and loads it through the two services of
// the request, with the options' page number set to 2 meanwhile.
#include "filter/interface/thread_state.h"
#include "tiffilter/filter.h"

namespace {

constexpr int32_t STAMP_PAGE = 2;

}  // namespace

extern "C" FLT_API int32_t fltGetStamp(StampRequest* request) {
    getThreadState();
    if (!request || !request->Options || !request->InfoCallback || !request->LoadCallback)
        return ERROR_NO_STAMP;
    FileOptions* options = request->Options;
    const int32_t remembered = options->PageNumber;
    options->PageNumber = STAMP_PAGE;
    ImageInfo info{};  // reads as page 2 only when the service says so
    request->InfoCallback(request->FileName, &info, 0);
    if (info.PageNumber != STAMP_PAGE) {
        options->PageNumber = remembered;
        return ERROR_NO_STAMP;
    }
    request->LoadCallback(request->FileName, request->Target, 0, 1);
    options->PageNumber = remembered;
    return SUCCESS;
}
