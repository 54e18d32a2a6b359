// The strip readers by compression. A new reader is one file with a
// StripReader function (declared in decode.h) and one row of READERS.
#include "filter/decode/decode.h"

namespace {

// Of the four wrappers here, only this one forwards the clip fields. BigEndian also comes before
// ClampSigned, the reverse of the PackBits and LZW calls, so an argument list can't be copied
// between them.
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

// Neither BigEndian nor ClampSigned is forwarded, so those two job settings have no effect on this
// reader through this call.
int32_t readModifiedHuffman(ReadJob* job) {
    return readModifiedHuffmanStrips(job->File, job->ContextValue, job->Target, job->Callback,
                                     job->Directory, job->FileRowBytes, job->LargestStrip,
                                     job->UserValue);
}

struct ReaderSlot {
    uint32_t Compression;
    StripReader Read;
};

// T4 and T6 share readFaxStrips, which fits the StripReader signature without a wrapper and gets
// the whole job. The lookup takes the first match, so a second row for the same compression would
// never be reached.
const ReaderSlot READERS[] = {
    {COMPRESS_NONE, readUncompressed}, {COMPRESS_MODIFIED_HUFFMAN, readModifiedHuffman},
    {COMPRESS_T4, readFaxStrips},      {COMPRESS_T6, readFaxStrips},
    {COMPRESS_LZW, readLzw},           {COMPRESS_PACKBITS, readPackBits},
};

}  // namespace

// Scans READERS in order; a compression without a row yields null, so the result must be tested
// before it is called.
StripReader readerFor(uint32_t compression) {
    for (const ReaderSlot& slot : READERS) {
        if (slot.Compression == compression) return slot.Read;
    }
    return nullptr;
}
