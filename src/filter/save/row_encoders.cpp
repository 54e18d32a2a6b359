// The table of row encoders: for each compression the save writes, how many
// rows go in a strip and the start, encode-row and finish steps. A new
// compression is a new row here and the file of its steps.
#include "filter/interface/thread_state.h"
#include "filter/save/save.h"
#include "tiffilter/kernel_services.h"

namespace {

// T4Options bit 0: two-dimensional coding.
constexpr uint32_t T4_TWO_DIMENSIONAL = 1;

// Strips of about this many bytes of encoded data.
constexpr uint32_t STRIP_TARGET = 8192;

// `perStrip` rows in each strip, at least one; a page that would fit in one
// strip gets one row per strip instead.
int32_t stripRowsOf(uint32_t perStrip, int32_t height) {
    const int32_t rows = perStrip < 1 ? 1 : int32_t(perStrip);
    return (height + rows - 1) / rows == 1 ? 1 : rows;
}

// PackBits runs hold at most 128 bytes, each behind a header byte.
constexpr uint32_t PACKBITS_RUN = 128;

uint32_t packBitsRuns(uint32_t bytesPerRow) {
    return (bytesPerRow + PACKBITS_RUN - 1) / PACKBITS_RUN;
}

// Room PackBits may need for one row: a header byte per run.
uint32_t packBitsWorstRow(uint32_t bytesPerRow) {
    return bytesPerRow + packBitsRuns(bytesPerRow);
}

int32_t noStep(EncoderJob*) {
    return SUCCESS;
}

// ---- Uncompressed: rows go to the file as they are -------------------------

int32_t plainStripRows(uint32_t bytesPerRow, int32_t height) {
    return stripRowsOf(STRIP_TARGET / bytesPerRow, height);
}

int32_t plainRow(EncoderJob* job, uint8_t* row) {
    return writeAll(job->File, row, job->BytesPerRow);
}

// ---- PackBits: a strip collects in the buffer, written when complete -------

int32_t packBitsStripRows(uint32_t bytesPerRow, int32_t height) {
    return stripRowsOf(STRIP_TARGET / (packBitsRuns(bytesPerRow) * (PACKBITS_RUN + 1)), height);
}

int32_t packBitsStart(EncoderJob* job) {
    const uint64_t worst = uint64_t(job->RowsPerStrip) * packBitsWorstRow(job->BytesPerRow);
    const uint32_t size = worst > STRIP_TARGET ? uint32_t(worst) : STRIP_TARGET;
    job->Buffer = static_cast<uint8_t*>(kernelAlloc(size));
    if (!job->Buffer) return ERROR_NO_MEMORY;
    job->BufferSize = size;
    return SUCCESS;
}

int32_t packBitsWriteStrip(EncoderJob* job) {
    job->ByteCounts[job->Strip++] = job->Fill;
    const int32_t result = writeAll(job->File, job->Buffer, job->Fill);
    job->Fill = 0;
    job->PendingRows = 0;
    return result;
}

int32_t packBitsRow(EncoderJob* job, uint8_t* row) {
    uint8_t* cursor = job->Buffer + job->Fill;
    packBitsEncodeRow(&cursor, row, job->BytesPerRow);
    job->Fill = uint32_t(cursor - job->Buffer);
    if (++job->PendingRows < job->RowsPerStrip) return SUCCESS;
    return packBitsWriteStrip(job);
}

int32_t packBitsFinish(EncoderJob* job) {
    return job->PendingRows > 0 ? packBitsWriteStrip(job) : SUCCESS;
}

// ---- LZW: the whole page in one strip, through the thread's record ---------

int32_t lzwStripRows(uint32_t, int32_t height) {
    return height;
}

// The output buffer: 61440 bytes, halved while the allocation fails, never
// 1024 bytes or less.
uint8_t* allocLzwBuffer(uint32_t* size) {
    for (uint32_t s = LZW_BUFFER_SIZE; s > LZW_BUFFER_FLOOR; s /= 2) {
        void* block = kernelAlloc(s);
        if (block) {
            *size = s;
            return static_cast<uint8_t*>(block);
        }
    }
    return nullptr;
}

int32_t lzwStart(EncoderJob* job) {
    ThreadState* thread = getThreadState();
    uint32_t size = 0;
    if (thread) job->Buffer = allocLzwBuffer(&size);
    if (!job->Buffer) return ERROR_NO_MEMORY;
    job->BufferSize = size;
    job->Thread = thread;
    TiffDirectory* record = job->Record;
    record->ReadBuffer = job->Buffer;
    record->ReadFill = int32_t(size);
    record->ReadCount = 0;
    thread->Buffer = job->Buffer;
    thread->BufferSize = size;
    thread->FileHandle = job->File;
    thread->ByteCount = 0;
    LzwEncoderState* state = nullptr;
    const int32_t result = lzwStartStrip(record, &state);
    job->Coder = state;
    return result;
}

int32_t lzwRow(EncoderJob* job, uint8_t* row) {
    return LZWEncode(job->Record, row, job->BytesPerRow, static_cast<LzwEncoderState*>(job->Coder));
}

int32_t lzwFinish(EncoderJob* job) {
    const int32_t result = lzwFinishStrip(job->Record, static_cast<LzwEncoderState*>(job->Coder));
    if (result != SUCCESS) return result;
    job->ByteCounts[0] = job->Thread->ByteCount;
    return SUCCESS;
}

// The thread's record no longer points at the buffer the driver frees.
void lzwRelease(EncoderJob* job) {
    if (job->Thread) {
        job->Thread->Buffer = nullptr;
        job->Thread->BufferSize = 0;
    }
    kernelFree(job->Coder);
    job->Coder = nullptr;
}

constexpr RowEncoder ROW_ENCODERS[] = {
    {FORMAT_TIFF, COMPRESS_NONE, plainStripRows, noStep, plainRow, noStep, nullptr, false},
    {FORMAT_TIFF_LZW, COMPRESS_LZW, lzwStripRows, lzwStart, lzwRow, lzwFinish, lzwRelease, true},
    {FORMAT_TIFF_PACKBITS, COMPRESS_PACKBITS, packBitsStripRows, packBitsStart, packBitsRow,
     packBitsFinish, nullptr, true},
    {FORMAT_CCITT, COMPRESS_MODIFIED_HUFFMAN, mhStripRows, mhStart, mhRow, mhFinish, mhRelease,
     true, true},
    // The fax codec writes the whole page as one strip.
    {FORMAT_CCITT_G3_1D, COMPRESS_T4, nullptr, nullptr, nullptr, nullptr, nullptr, true, true, 0,
     faxG3Page},
    {FORMAT_CCITT_G3_2D, COMPRESS_T4, nullptr, nullptr, nullptr, nullptr, nullptr, true, true,
     T4_TWO_DIMENSIONAL, faxG3TwoDimensionalPage},
    {FORMAT_CCITT_G4, COMPRESS_T6, nullptr, nullptr, nullptr, nullptr, nullptr, true, true, 0,
     faxG4Page},
};

}  // namespace

const RowEncoder* findRowEncoder(int32_t format) {
    for (const RowEncoder& encoder : ROW_ENCODERS) {
        if (encoder.Format == format) return &encoder;
    }
    return nullptr;
}
