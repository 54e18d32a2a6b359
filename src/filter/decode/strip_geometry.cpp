// Strip geometry shared by the strip readers: blocks, tile columns, unit rows,
// the strip list, row delivery and the tile-row assembly.
#include <cstring>

#include "common/page_rules.h"
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "tiffilter/kernel_services.h"

namespace {

// Just below INT32_MAX, so a size that passes this limit fits both a signed and an unsigned 32-bit
// field.
constexpr uint64_t LARGEST_BLOCK = 0x7FFFFF00u;

// Rounds up in 64 bits, so the added divisor - 1 cannot wrap for 32-bit inputs: 100 rows in blocks
// of 32 give 131 / 32 = 4. The divisor must not be zero; computeStripGeometry rules that out
// before each call.
uint32_t ceilDivide(uint64_t value, uint64_t divisor) {
    return static_cast<uint32_t>((value + divisor - 1) / divisor);
}

bool validSubsampling(int32_t value) {
    return value == 1 || value == 2 || value == 4;
}

}  // namespace

int32_t computeStripGeometry(const TiffDirectory* directory, const BitmapDescriptor* bitmap,
                             uint32_t fileRowBytes, StripGeometry* geometry) {
    // Fields not reached before an early return stay zero; an empty bitmap relies on this for its
    // block count.
    std::memset(geometry, 0, sizeof(*geometry));
    StripGeometry& g = *geometry;
    g.Ycc = directory->PhotometricInterpretation == PHOTO_YCBCR;
    if (g.Ycc && directory->TotalBits != 24) return ERROR_FEATURE_NOT_SUPPORTED;
    if (g.Ycc && (!validSubsampling(directory->YCbCrSubsamplingH) ||
                  !validSubsampling(directory->YCbCrSubsamplingV))) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    // Checked before the casts to unsigned below, where a negative size would turn into a huge
    // one, and before StripWidth becomes a divisor.
    if (directory->StripWidth <= 0 || bitmap->Width < 0 || bitmap->Height < 0) {
        return ERROR_FEATURE_NOT_SUPPORTED;
    }
    g.Width = static_cast<uint32_t>(bitmap->Width);
    g.Height = static_cast<uint32_t>(bitmap->Height);
    g.BytesPerLine = bitmap->BytesPerLine;
    g.StripWidth = static_cast<uint32_t>(directory->StripWidth);
    // A strip wider than the bitmap also counts as a tile; it then makes a single column whose
    // rows copyTileRow cuts at the bitmap row's end.
    g.Tiled = directory->StripWidth != bitmap->Width;
    g.Planar = directory->PlanarConfiguration == PLANAR_SEPARATE;
    g.H = g.Ycc ? static_cast<uint32_t>(directory->YCbCrSubsamplingH) : 1;
    g.V = g.Ycc ? static_cast<uint32_t>(directory->YCbCrSubsamplingV) : 1;
    g.UnitRowBytes = fileRowBytes;
    if (g.Planar) {
        // One plane's row holds one sample per pixel of the strip or tile.
        const int32_t bits = directory->BitsPerSample[0] > 0 ? directory->BitsPerSample[0] : 0;
        const uint64_t bytes = packedRowBytes(g.StripWidth, bits);
        if (bytes > LARGEST_BLOCK) return ERROR_FEATURE_NOT_SUPPORTED;
        g.UnitRowBytes = static_cast<uint32_t>(bytes);
    }

    const uint32_t rowsPerStrip = static_cast<uint32_t>(directory->RowsPerStrip);
    if (g.Tiled) {
        if (directory->RowsPerStrip <= 0) return ERROR_FEATURE_NOT_SUPPORTED;
        g.RowsPerBlock = rowsPerStrip;
        // For a bitmap 600 pixels wide and tiles of 256 this gives 3 columns, the last one only
        // partly inside the bitmap.
        g.TileColumns = ceilDivide(g.Width, g.StripWidth);
    } else {
        // A negative RowsPerStrip has become a very large unsigned value here, so the minimum
        // picks Height and the page is one strip. Zero gets the same meaning on the next line.
        g.RowsPerBlock = rowsPerStrip < g.Height ? rowsPerStrip : g.Height;
        if (g.RowsPerBlock == 0) g.RowsPerBlock = g.Height;
        g.TileColumns = 1;
    }
    // Must come before the divisions by RowsPerBlock.
    if (g.RowsPerBlock == 0) return SUCCESS;  // an empty bitmap: no blocks

    if (g.Planar) {
        g.StoredLength =
            directory->StoredLength > 0 ? static_cast<uint32_t>(directory->StoredLength) : 0;
        // Each plane starts a new block, so blocks are counted per plane: 100 stored rows in
        // strips of 32 make 4 blocks, and three planes make 12, where 300 rows run together would
        // make 10.
        g.BlocksPerPlane = ceilDivide(g.StoredLength, g.RowsPerBlock);
        const uint64_t planes = directory->BitsPerSampleCount > 0
                                    ? static_cast<uint64_t>(directory->BitsPerSampleCount)
                                    : 0;
        const uint64_t blocks = static_cast<uint64_t>(g.BlocksPerPlane) * planes;
        g.Blocks = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
    } else {
        g.Blocks = ceilDivide(g.Height, g.RowsPerBlock);
    }
    // Where a tile's row lands in the bitmap row: at the bitmap's own depth, so
    // 48- and 64-bit tiles (reduced to 24 and 32 bits) and tiles of one plane
    // line up with the columns before them.
    const uint64_t tileRowBytes =
        packedRowBytes(g.StripWidth, bitmap->BitsPerPixel > 0 ? bitmap->BitsPerPixel : 0);
    g.TileRowBytes = tileRowBytes > LARGEST_BLOCK ? static_cast<uint32_t>(LARGEST_BLOCK)
                                                  : static_cast<uint32_t>(tileRowBytes);
    g.TileBufferRows = g.Tiled ? (g.RowsPerBlock < g.Height ? g.RowsPerBlock : g.Height) : 0;
    return SUCCESS;
}

int32_t describePageWalk(const TiffDirectory* directory, const BitmapDescriptor* target,
                         PageWalk* walk) {
    StripGeometry g;
    // The row size passed as 0 reaches only UnitRowBytes, which is not used here; tiling and block
    // counts do not depend on it.
    const int32_t result = computeStripGeometry(directory, target, 0, &g);
    if (result != SUCCESS) return result;
    walk->Tiled = g.Tiled;
    walk->TileColumns = g.TileColumns;
    walk->Strips = static_cast<uint64_t>(g.Blocks) * g.TileColumns;
    return SUCCESS;
}

// Planar example with 100 stored rows per plane, 32 rows per block and Height 300: block 7 is
// plane 1, plane row 96, so it holds 100 - 96 = 4 rows and starts at bitmap row 196.
bool describeBlock(const StripGeometry* geometry, uint32_t block, BlockSpan* span) {
    const StripGeometry& g = *geometry;
    uint64_t first;
    uint64_t rows;
    uint64_t planeRow;
    if (g.Planar) {
        // A page without stored rows has no blocks per plane, and the division below would be by
        // zero.
        if (g.BlocksPerPlane == 0) return false;
        const uint64_t plane = block / g.BlocksPerPlane;
        // The remainder is below BlocksPerPlane, so planeRow stays below StoredLength and the
        // subtraction that follows cannot wrap.
        planeRow = static_cast<uint64_t>(block % g.BlocksPerPlane) * g.RowsPerBlock;
        // The last strip of a plane ends the plane, however short it is.
        const uint64_t left = g.StoredLength - planeRow;
        rows = left < g.RowsPerBlock ? left : g.RowsPerBlock;
        first = plane * g.StoredLength + planeRow;
    } else {
        first = static_cast<uint64_t>(block) * g.RowsPerBlock;
        planeRow = first;
        rows = g.RowsPerBlock;
    }
    // Has to precede the clamp, whose Height - first would wrap for a block starting past the end.
    if (first >= g.Height || rows == 0) return false;
    if (rows > g.Height - first) rows = g.Height - first;
    span->FirstRow = static_cast<uint32_t>(first);
    span->Rows = static_cast<uint32_t>(rows);
    span->PlaneRow = static_cast<uint32_t>(planeRow);
    return true;
}

int32_t stripIndex(const StripGeometry* geometry, uint32_t block, uint32_t column) {
    const uint64_t index = static_cast<uint64_t>(block) * geometry->TileColumns + column;
    // INT32_MAX can stand for "beyond the list" because stripOffset refuses an index not below
    // Count, itself an int32_t.
    return index < INT32_MAX ? static_cast<int32_t>(index) : INT32_MAX;
}

// Only the pointers are taken over, so the list is usable no longer than the directory's arrays.
StripList directoryStrips(const TiffDirectory* directory) {
    StripList list;
    list.Offsets = directory->StripOffsets;
    list.Counts = directory->StripByteCounts;
    list.Count = directory->StripCount;
    list.FileSize = directory->FileSize;
    return list;
}

uint32_t stripOffset(const StripList* list, int64_t index) {
    if (!list->Offsets || index < 0 || index >= list->Count) return 0;
    const uint32_t offset = list->Offsets[index];
    return offset < list->FileSize ? offset : 0;
}

uint32_t clampedStripBytes(const StripList* list, int64_t index) {
    const uint32_t offset = stripOffset(list, index);
    if (offset == 0 || !list->Counts) return 0;
    const uint32_t count = list->Counts[index];
    // stripOffset returned a nonzero offset below FileSize, so this cannot wrap. With a file of
    // 1000 bytes, offset 900 and count 300, the strip is cut to 100 bytes.
    const uint32_t room = list->FileSize - offset;
    return count < room ? count : room;
}

uint32_t largestClampedStrip(const StripList* list) {
    uint32_t largest = 0;
    for (int32_t i = 0; i < list->Count; ++i) {
        const uint32_t bytes = clampedStripBytes(list, i);
        if (bytes > largest) largest = bytes;
    }
    return largest;
}

uint8_t* allocateZeroed(uint64_t size) {
    // Tested on the 64-bit size, before the cast for kernelAlloc could drop its high bits.
    if (size == 0 || size > LARGEST_BLOCK) return nullptr;
    auto* block = static_cast<uint8_t*>(kernelAlloc(static_cast<uint32_t>(size)));
    if (block) std::memset(block, 0, static_cast<size_t>(size));
    return block;
}

int32_t deliverRows(uintptr_t contextValue, BitmapDescriptor* bitmap, FltRowCallback callback,
                    uint8_t* rows, uint32_t firstRow, uint32_t rowCount, uintptr_t userValue,
                    uint32_t kind) {
    uint32_t flags = ROW_BASE | kind;
    if (firstRow == 0) flags |= ROW_FIRST;
    // Summed in 64 bits so a large firstRow cannot wrap. One delivery that covers the whole bitmap
    // carries both ROW_FIRST and ROW_LAST.
    if (static_cast<uint64_t>(firstRow) + rowCount >= static_cast<uint64_t>(bitmap->Height)) {
        flags |= ROW_LAST;
    }
    return callback(contextValue, bitmap, rows, flags, static_cast<int32_t>(firstRow),
                    static_cast<int32_t>(rowCount), userValue);
}

void copyTileRow(const StripGeometry* geometry, uint8_t* tileBuffer, uint32_t row, uint32_t column,
                 const uint8_t* source, uint64_t sourceBytes) {
    const StripGeometry& g = *geometry;
    if (row >= g.TileBufferRows) return;
    const uint64_t offset = static_cast<uint64_t>(column) * g.TileRowBytes;
    if (offset >= g.BytesPerLine) return;
    // With BytesPerLine 1800 and TileRowBytes 768, column 2 starts at 1536 and keeps 264 bytes.
    // When the source is shorter still, the rest of the tile's row in the buffer stays as it was.
    uint64_t length = g.BytesPerLine - offset;
    if (length > g.TileRowBytes) length = g.TileRowBytes;
    if (length > sourceBytes) length = sourceBytes;
    std::memcpy(tileBuffer + static_cast<uint64_t>(row) * g.BytesPerLine + offset, source,
                static_cast<size_t>(length));
}

uint32_t takeStripBytes(const StripList* list, StripCursor* cursor, uint32_t wanted,
                        bool blockStart, uint32_t* at) {
    // BytesLeft must be 0 before the first call so that strip Next is loaded. At a block start a
    // single leftover byte is dropped if more is wanted, otherwise the new block's rows would
    // begin one byte early; a request for just that byte still gets it.
    if (cursor->BytesLeft == 0 ||
        (blockStart && cursor->BytesLeft <= 1 && wanted > cursor->BytesLeft)) {
        const uint32_t offset = stripOffset(list, cursor->Next);
        // The cursor is left unchanged here, so a repeated call gives the same answer.
        if (offset == 0) return 0;
        cursor->BytesLeft = clampedStripBytes(list, cursor->Next);
        cursor->Position = offset;
        ++cursor->Next;
    }
    // The strip lies inside the file (clampedStripBytes): Position never
    // passes its size.
    const uint32_t n = wanted < cursor->BytesLeft ? wanted : cursor->BytesLeft;
    *at = cursor->Position;
    cursor->BytesLeft -= n;
    cursor->Position += n;
    return n;
}

int32_t readStripBytes(ReadWindow* file, const StripList* list, StripCursor* cursor,
                       uint32_t wanted, uint8_t* destination, bool skip, bool blockStart) {
    uint32_t at = 0;
    // The cursor moves before the file is read, so it has passed these bytes even when the read
    // then fails.
    const uint32_t n = takeStripBytes(list, cursor, wanted, blockStart, &at);
    if (n == 0 || skip) return static_cast<int32_t>(n);
    uint32_t got = 0;
    const int32_t read = windowRead(file, at, destination, n, &got);
    // The clamped strip lies within FileSize, so fewer bytes than asked for count as a failure,
    // not as the end of the data.
    return read == SUCCESS && got == n ? static_cast<int32_t>(n) : -1;
}
