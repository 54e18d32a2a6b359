// The steps of the bilevel CCITT codings in the row encoder table. Modified
// Huffman (Compression 2) is encoded by the filter a row per strip; Group 3
// and Group 4 (Compression 3 and 4) are written as one strip by the fax codec,
// which obtains the rows through the request's conversion callbacks itself.
#include "filter/save/save.h"
#include "tiffilter/fax.h"
#include "tiffilter/kernel_services.h"

int32_t mhStripRows(uint32_t, int32_t) {
    return 1;
}

namespace {

// Encoded rows collect in a buffer of at least this size before they go to
// the file in one write; each row stays a strip of its own.
constexpr uint64_t MH_WRITE_BATCH = 65536;

int32_t flushRows(EncoderJob* job) {
    const int32_t result = writeAll(job->File, job->Buffer, job->Fill);
    job->Fill = 0;
    return result;
}

}  // namespace

int32_t mhStart(EncoderJob* job) {
    // Codes of one row never take more than 8 bytes per input byte.
    const uint64_t rowRoom = 8 * uint64_t(job->BytesPerRow);
    const uint64_t size = rowRoom > MH_WRITE_BATCH ? rowRoom : MH_WRITE_BATCH;
    auto* encoder = static_cast<MhEncoder*>(kernelAlloc(sizeof(MhEncoder)));
    if (!encoder) return ERROR_NO_MEMORY;
    job->Coder = encoder;
    job->Buffer = size <= INT32_MAX ? static_cast<uint8_t*>(kernelAlloc(uint32_t(size))) : nullptr;
    if (!job->Buffer) return ERROR_NO_MEMORY;
    job->BufferSize = uint32_t(size);
    job->Fill = 0;
    encoder->Output = job->Buffer;
    // Bit value 0 is black when the converted palette starts with black: the
    // file codes white as white either way.
    mhStartEncoder(encoder, job->Width, job->BlackFirst);
    return SUCCESS;
}

int32_t mhRow(EncoderJob* job, uint8_t* row) {
    auto* encoder = static_cast<MhEncoder*>(job->Coder);
    if (job->BufferSize - job->Fill < encoder->OutputCapacity) {
        const int32_t result = flushRows(job);
        if (result != SUCCESS) return result;
    }
    encoder->Output = job->Buffer + job->Fill;
    encoder->OutputLength = 0;
    mhEncodeRow(encoder, row, job->BytesPerRow);
    job->ByteCounts[job->Strip++] = encoder->OutputLength;
    job->Fill += encoder->OutputLength;
    return SUCCESS;
}

int32_t mhFinish(EncoderJob* job) {
    return job->Fill > 0 ? flushRows(job) : SUCCESS;
}

void mhRelease(EncoderJob* job) {
    kernelFree(job->Coder);
    job->Coder = nullptr;
}

namespace {

int32_t faxPage(SaveRequest* request, EncoderJob* job, int32_t mode) {
    const int32_t bitOrder = (request->Options.Flags & FOPT_REVERSE_BITS) ? 1 : 0;
    return faxEncode(request, job->File, request->Bitmap, 1, mode, request->SaveFlags,
                     request->CallbackData1, request->CallbackData2, &job->ByteCounts[0], bitOrder,
                     0, 0);
}

}  // namespace

int32_t faxG3Page(SaveRequest* request, EncoderJob* job) {
    return faxPage(request, job, FAX_MODE_G3_1D);
}

int32_t faxG3TwoDimensionalPage(SaveRequest* request, EncoderJob* job) {
    return faxPage(request, job, FAX_MODE_G3_2D);
}

int32_t faxG4Page(SaveRequest* request, EncoderJob* job) {
    return faxPage(request, job, FAX_MODE_G4);
}
