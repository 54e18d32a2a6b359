// A window of file bytes for readers that take many small pieces at explicit
// offsets (the uncompressed reader takes one unit row at a time): pieces that
// lie in the window are copied from it, so a row costs no call to the kernel.
#include <cstring>

#include "filter/decode/strip_internal.h"

int32_t windowRead(ReadWindow* window, uint32_t offset, uint8_t* destination, uint32_t count,
                   uint32_t* got) {
    *got = 0;
    if (count == 0 || offset >= window->File->Size) return SUCCESS;
    const uint32_t held = window->File->Size - offset;
    if (count > held) count = held;  // cut where the file ends
    // A large piece costs more copied twice than read on its own.
    if (count > sizeof window->Bytes / 4) {
        return readSomeAt(window->File, offset, destination, count, got);
    }
    const bool inside = offset >= window->Start && offset - window->Start <= window->Fill &&
                        count <= window->Fill - (offset - window->Start);
    if (!inside) {
        window->Start = offset;
        window->Fill = 0;
        const int32_t read =
            readSomeAt(window->File, offset, window->Bytes, sizeof window->Bytes, &window->Fill);
        if (read != SUCCESS) {
            window->Fill = 0;
            return read;
        }
    }
    std::memcpy(destination, window->Bytes + (offset - window->Start), count);
    *got = count;
    return SUCCESS;
}
