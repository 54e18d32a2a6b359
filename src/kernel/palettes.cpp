// Palette objects. A palette is one kernelAlloc block: a small header with the
// entry count, then the entries. The handle a caller keeps (a descriptor's
// Palette) is the block's address.
#include <cstring>

#include "tiffilter/kernel.h"

namespace {

constexpr uint32_t PALETTE_MAGIC = 0x4c41504bu;  // "KPAL"
constexpr int32_t MAX_PALETTE_ENTRIES = 256;

struct PaletteBlock {
    uint32_t Magic;
    int32_t Count;
    PaletteEntry Entries[1];  // Count entries
};

PaletteBlock* blockOf(uintptr_t palette) {
    auto* block = reinterpret_cast<PaletteBlock*>(palette);
    if (!block || block->Magic != PALETTE_MAGIC) return nullptr;
    return block;
}

}  // namespace

extern "C" {

// Copies `count` entries (1 to 256) into a new palette; 0 when the entries are
// missing, the count is out of range or memory runs out.
uintptr_t kernelCreatePalette(const PaletteEntry* entries, int32_t count) {
    if (!entries || count < 1 || count > MAX_PALETTE_ENTRIES) return 0;
    size_t bytes = offsetof(PaletteBlock, Entries) + size_t(count) * sizeof(PaletteEntry);
    auto* block = static_cast<PaletteBlock*>(kernelAlloc(uint32_t(bytes)));
    if (!block) return 0;
    block->Magic = PALETTE_MAGIC;
    block->Count = count;
    std::memcpy(block->Entries, entries, size_t(count) * sizeof(PaletteEntry));
    return reinterpret_cast<uintptr_t>(block);
}

// The entries of a palette and their number; null (and a count of 0) for a
// handle that is no palette.
const PaletteEntry* kernelPaletteEntries(uintptr_t palette, int32_t* count) {
    PaletteBlock* block = blockOf(palette);
    if (count) *count = block ? block->Count : 0;
    return block ? block->Entries : nullptr;
}

void kernelFreePalette(uintptr_t palette) {
    PaletteBlock* block = blockOf(palette);
    if (!block) return;
    block->Magic = 0;
    kernelFree(block);
}

}  // extern "C"
