// The table of row encoders: for each compression the save writes, how many
// rows go in a strip and the start, encode-row and finish steps. A new
// compression is a new row here and the file of its steps.
#include <cstdint>
#include <cstring>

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

// A buffer for a block and `beyond` bytes more: what one row or strip may add
// to a buffer that holds less than a block.
int32_t allocBlockBuffer(EncoderJob* job, uint64_t beyond) {
    const uint64_t size = uint64_t(SAVE_WRITE_BLOCK) + beyond;
    if (size > INT32_MAX) return ERROR_NO_MEMORY;
    job->Buffer = static_cast<uint8_t*>(kernelAlloc(uint32_t(size)));
    if (!job->Buffer) return ERROR_NO_MEMORY;
    job->BufferSize = uint32_t(size);
    return SUCCESS;
}

// Writes what the buffer holds in one piece.
int32_t writeBlock(EncoderJob* job) {
    const int32_t result = writeAll(job->File, job->Buffer, job->Fill);
    job->Fill = 0;
    job->StripStart = 0;
    return result;
}

// ---- Uncompressed: rows collect in the buffer, written in large blocks -----
// The strips follow one another in the file, so the rows of several strips
// go out in one write.

int32_t plainStripRows(uint32_t bytesPerRow, int32_t height) {
    return stripRowsOf(STRIP_TARGET / bytesPerRow, height);
}

int32_t plainStart(EncoderJob* job) {
    return allocBlockBuffer(job,
                            job->SlotRoom > job->BytesPerRow ? job->SlotRoom : job->BytesPerRow);
}

// The buffer never holds SAVE_WRITE_BLOCK bytes between rows, so a slot
// there always has SlotRoom bytes.
uint8_t* plainSlot(EncoderJob* job) {
    return job->Buffer + job->Fill;
}

int32_t plainRow(EncoderJob* job, uint8_t* row) {
    uint8_t* slot = job->Buffer + job->Fill;
    if (row != slot) std::memcpy(slot, row, job->BytesPerRow);
    job->Fill += job->BytesPerRow;
    return job->Fill >= SAVE_WRITE_BLOCK ? writeBlock(job) : SUCCESS;
}

int32_t plainFinish(EncoderJob* job) {
    return job->Fill > 0 ? writeBlock(job) : SUCCESS;
}

// ---- PackBits: strips collect in the buffer, written in large blocks -------

int32_t packBitsStripRows(uint32_t bytesPerRow, int32_t height) {
    return stripRowsOf(STRIP_TARGET / (packBitsRuns(bytesPerRow) * (PACKBITS_RUN + 1)), height);
}

// Room for a block and one more strip at its worst.
int32_t packBitsStart(EncoderJob* job) {
    return allocBlockBuffer(job, uint64_t(job->RowsPerStrip) * packBitsWorstRow(job->BytesPerRow));
}

int32_t packBitsEndStrip(EncoderJob* job) {
    job->ByteCounts[job->Strip++] = job->Fill - job->StripStart;
    job->StripStart = job->Fill;
    job->PendingRows = 0;
    return job->Fill >= SAVE_WRITE_BLOCK ? writeBlock(job) : SUCCESS;
}

int32_t packBitsRow(EncoderJob* job, uint8_t* row) {
    uint8_t* cursor = job->Buffer + job->Fill;
    packBitsEncodeRow(&cursor, row, job->BytesPerRow);
    job->Fill = uint32_t(cursor - job->Buffer);
    if (++job->PendingRows < job->RowsPerStrip) return SUCCESS;
    return packBitsEndStrip(job);
}

int32_t packBitsFinish(EncoderJob* job) {
    const int32_t result = job->PendingRows > 0 ? packBitsEndStrip(job) : SUCCESS;
    if (result != SUCCESS) return result;
    return job->Fill > 0 ? writeBlock(job) : SUCCESS;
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
    {FORMAT_TIFF, COMPRESS_NONE, plainStripRows, plainStart, plainRow, plainFinish, nullptr, false,
     false, 0, nullptr, plainSlot},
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
