// A window of file bytes for readers that take many small pieces at explicit
// offsets (the uncompressed reader takes one unit row at a time): pieces that
// lie in the window are copied from it, so a row costs no call to the kernel.
#include <cstring>

#include "filter/decode/strip_internal.h"

bool windowHolds(const ReadWindow* window, uint32_t offset, uint32_t count) {
    return offset >= window->Start && offset - window->Start <= window->Fill &&
           count <= window->Fill - (offset - window->Start);
}

int32_t windowFill(ReadWindow* window, uint32_t offset, uint32_t count) {
    if (windowHolds(window, offset, count)) return SUCCESS;
    window->Start = offset;
    window->Fill = 0;
    const int32_t read = readSomeFrom(window->File, &window->Position, offset, window->Bytes,
                                      window->Capacity, &window->Fill);
    if (read != SUCCESS) window->Fill = 0;
    return read;
}

int32_t windowRead(ReadWindow* window, uint32_t offset, uint8_t* destination, uint32_t count,
                   uint32_t* got) {
    *got = 0;
    if (count == 0 || offset >= window->File->Size) return SUCCESS;
    const uint32_t held = window->File->Size - offset;
    if (count > held) count = held;  // cut where the file ends
    // A large piece costs more copied twice than read on its own.
    if (count > window->Capacity / 4) {
        return readSomeFrom(window->File, &window->Position, offset, destination, count, got);
    }
    const int32_t read = windowFill(window, offset, count);
    if (read != SUCCESS) return read;
    std::memcpy(destination, window->Bytes + (offset - window->Start), count);
    *got = count;
    return SUCCESS;
}
