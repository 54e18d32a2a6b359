// The per-thread block of strip state and the library's attach and detach.
#pragma once

#include <cstdint>

// State of the one strip the calling thread is reading or writing. Every user
// sets the fields it needs before use; nothing carries over between requests.
struct ThreadState {
    int32_t FileHandle;
    uint8_t* Buffer;
    uint32_t BufferSize;
    uint32_t ByteCount;  // reading: bytes of Buffer not yet used; writing: bytes written
    int32_t StripMode;   // strips of the page; 1 streams the single strip through Buffer
    uint32_t RunLength;
    uint32_t BitOffset;
    uint8_t* OutByte;
    uint32_t FaxOptions;
    uint8_t* ConvertBuffer;
};

// The calling thread's block, created on first use; null when it cannot be
// allocated (callers answer ERROR_NO_MEMORY: there is no shared fallback block,
// so two threads never work on one block).
ThreadState* getThreadState();
