// Bitmaps whose pixel memory is taken without clearing it. A load writes
// nearly every row itself, so clearing the whole block first only costs time;
// instead a ledger (its address in KernelWords4[0] and [1]) marks the rows not
// yet written, and those are cleared when a kernel service first reads or
// partly writes them, or when the load ends. Of rows written in spans from
// the left (a tiled page), only what no span reached is cleared. No stale
// memory is ever seen, and a damaged page whose rows never arrive still shows
// them as zero.
#pragma once

#include <cstdint>

#include "tiffilter/kernel.h"

namespace kernel_bitmap {

// Takes pixel memory for the bitmap's geometry (as kernelAllocBitmap) with
// every row pending. Without memory for the ledger, the block is cleared at
// once instead. Returns a kernel result code.
int32_t allocatePendingBitmap(BitmapDescriptor* bitmap, int32_t memoryKind);

// Clears the pending rows among `count` rows from `first` (clipped to the bitmap).
void settleRows(const BitmapDescriptor* bitmap, int32_t first, int32_t count);
// The rows will be overwritten whole: they stop being pending, uncleared.
void markRowsWritten(const BitmapDescriptor* bitmap, int32_t first, int32_t count);
// Bytes [firstByte, firstByte + byteCount) of the rows will be written. A
// pending row written from its start onwards, span after span, stays pending
// with the bytes written so far remembered, so only what no span reaches is
// ever cleared; a span past a gap settles the row first.
void markSpanWritten(const BitmapDescriptor* bitmap, int32_t first, int32_t count,
                     uint32_t firstByte, uint32_t byteCount);
// Clears every pending row and drops the ledger.
void settleBitmap(BitmapDescriptor* bitmap);
// Drops the ledger without clearing (the pixel memory is going away).
void dropPendingRows(BitmapDescriptor* bitmap);

}  // namespace kernel_bitmap
