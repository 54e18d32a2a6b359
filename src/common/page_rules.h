// Rules of page and row geometry that the kernel and the filter both apply:
// which depths a bitmap may have, how long a stored and a padded row is, the
// largest block either allocates, and how many bytes a page may claim for the
// file that holds it. Self-contained (no header of the filter or the kernel),
// so both libraries include it without depending on each other's internals.
#pragma once

#include <cstdint>

// Largest pixel or row block: rows are addressed with 32-bit byte counts.
constexpr uint64_t MAX_BLOCK_BYTES = 0x7fffffffu;

// Depths a bitmap can have: 1 to 8 bits (palette or grey), 12 and 16 bits
// (grey), 24 and 32 bits (colour).
constexpr bool acceptedDepth(int32_t bits) {
    return (bits >= 1 && bits <= 8) || bits == 12 || bits == 16 || bits == 24 || bits == 32;
}

// A row padded to a multiple of 4 bytes, as bitmaps store it; 64 bits so no
// width overflows it.
constexpr uint64_t alignedRowBytes(int64_t width, int32_t bits) {
    return ((uint64_t(width) * uint32_t(bits) + 31) / 32) * 4;
}

// The bytes that hold `width` pixels, without padding.
constexpr uint64_t packedRowBytes(int64_t width, int32_t bits) {
    return (uint64_t(width) * uint32_t(bits) + 7) / 8;
}

// ---- What a file can back -------------------------------------------------------

// How a page is coded, for the bytes one file byte may become.
enum PageCoding {
    PAGE_UNCOMPRESSED,  // the page's bytes must be in the file (a cut file still loads)
    PAGE_COMPRESSED,    // PackBits, LZW: well above what either coding reaches
    PAGE_CCITT,         // two-dimensional fax coding spends a bit or two on a blank row
};

constexpr uint64_t PAGE_ALLOWANCE_FLOOR = 4u * 1024u * 1024u;

constexpr uint64_t pageRatio(PageCoding coding) {
    return coding == PAGE_UNCOMPRESSED ? 16 : coding == PAGE_CCITT ? 65536 : 4096;
}

// The most bytes a page of this coding may claim from a file of `fileSize`
// bytes: the filter refuses a page declaring more before allocating for it,
// and the host API makes no bitmap larger than this for it.
constexpr uint64_t pageAllowance(uint64_t fileSize, PageCoding coding) {
    return fileSize * pageRatio(coding) + PAGE_ALLOWANCE_FLOOR;
}
