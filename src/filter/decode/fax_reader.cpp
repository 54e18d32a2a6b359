// Compression 3 (ITU-T T.4, Group 3) and 4 (ITU-T T.6, Group 4): the page is
// handed whole to the fax codec, which reads it through the file it is given
// and delivers run-length rows, or bit rows written into the bitmap rows the
// caller lends; its result is the load's.
#include "filter/decode/decode.h"
#include "filter/structure/tiff_names.h"
#include "tiffilter/fax.h"

namespace {

constexpr uint32_t T4_TWO_DIMENSIONAL = 1;  // T4Options bit 0

constexpr int32_t FAX_VIEW_0 = 1;
constexpr int32_t FAX_VIEW_4 = 16;
constexpr int32_t FAX_VIEW_8 = 32;
constexpr int32_t FAX_INVERTED = 4;
constexpr int32_t FAX_REVERSED_BITS = 8;
constexpr int32_t FAX_ROW_TARGETS = 64;

int32_t faxMode(const TiffDirectory* directory) {
    if (directory->Compression == COMPRESS_T6) return FAX_MODE_G4;
    return (directory->T4Options & T4_TWO_DIMENSIONAL) ? FAX_MODE_G3_2D : FAX_MODE_G3_1D;
}

int32_t viewFlags(int32_t viewTransform) {
    switch (viewTransform) {
        case 0:
            return FAX_VIEW_0;
        case 4:
            return FAX_VIEW_4;
        case 8:
            return FAX_VIEW_8;
        default:
            return 0;
    }
}

}  // namespace

int32_t readFaxStrips(ReadJob* job) {
    const TiffDirectory* d = job->Directory;
    const BitmapDescriptor* bitmap = job->Target;
    const FileOptions& options = job->Request->Options;
    FaxDecodeFormat format;
    format.Mode = faxMode(d);
    format.Width = bitmap->Width;
    format.Height = bitmap->Height;
    format.One = 1;
    format.XResolution = d->XResolution != 0 ? d->XResolution : options.DefaultXResolution;
    format.YResolution = d->YResolution != 0 ? d->YResolution : options.DefaultYResolution;
    format.Zero = 0;
    format.Flags = viewFlags(bitmap->ViewTransform);
    if (d->PhotometricInterpretation != PHOTO_MIN_IS_WHITE) format.Flags |= FAX_INVERTED;
    if (d->FillOrder != 1) format.Flags |= FAX_REVERSED_BITS;
    // The codec writes strip rows straight into the bitmap rows the caller lends.
    if (d->DirFlags & DIR_ROW_TARGETS) format.Flags |= FAX_ROW_TARGETS;

    const bool tiled = d->StripWidth != bitmap->Width;
    FaxStripTable strips;
    strips.StripWidth = d->StripWidth;
    strips.RowsPerStrip = (!tiled && d->RowsPerStrip <= 0) ? bitmap->Height : d->RowsPerStrip;
    strips.StripOffsets = d->StripOffsets;
    strips.StripByteCounts = d->StripByteCounts;
    strips.StripCount = d->StripCount;
    return faxDecode(job->Request, job->File, &format, &strips, job->ContextValue, job->Target,
                     job->Callback, 1, job->UserValue);
}
