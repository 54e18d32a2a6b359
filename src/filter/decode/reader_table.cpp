// The strip readers by compression. A new reader is one file with a
// StripReader function (declared in decode.h) and one row of READERS.
#include "filter/decode/decode.h"

namespace {

int32_t readUncompressed(ReadJob* job) {
    TiffDirectory* d = job->Directory;
    return readUncompressedStrips(job->File, job->ContextValue, job->Target, job->Callback, d,
                                  job->FileRowBytes, d->StripOffsets, d->StripByteCounts,
                                  job->UserValue, job->BigEndian, job->Clipped, &job->Clip,
                                  job->ClampSigned);
}

int32_t readPackBits(ReadJob* job) {
    return readPackBitsStrips(job->File, job->ContextValue, job->Target, job->Callback,
                              job->Directory, job->FileRowBytes, job->UserValue, job->ClampSigned,
                              job->BigEndian);
}

int32_t readLzw(ReadJob* job) {
    return readLzwStrips(job->File, job->ContextValue, job->Target, job->Callback, job->Directory,
                         job->FileRowBytes, job->LargestStrip, job->UserValue, job->ClampSigned,
                         job->BigEndian);
}

// Slot of the CCITT codings (2: modified Huffman with FileRowBytes and
// LargestStrip; 3 and 4: the fax codec with the request, the file and the
// codec parameters), which this build does not decode yet.
int32_t readCcitt(ReadJob*) {
    return ERROR_FEATURE_NOT_SUPPORTED;
}

struct ReaderSlot {
    uint32_t Compression;
    StripReader Read;
};

const ReaderSlot READERS[] = {
    {COMPRESS_NONE, readUncompressed}, {COMPRESS_MODIFIED_HUFFMAN, readCcitt},
    {COMPRESS_T4, readCcitt},          {COMPRESS_T6, readCcitt},
    {COMPRESS_LZW, readLzw},           {COMPRESS_PACKBITS, readPackBits},
};

}  // namespace

StripReader readerFor(uint32_t compression) {
    for (const ReaderSlot& slot : READERS) {
        if (slot.Compression == compression) return slot.Read;
    }
    return nullptr;
}
