// The row collector: stores delivered rows into a kernel bitmap (the plane
// bitmap of a separate-plane page, the temporary bitmap of transform mode).
#include "filter/load/load.h"
#include "tiffilter/kernel_services.h"

int32_t collectRows(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                    int32_t firstRow, int32_t rowCount, uintptr_t) {
    if (flags & ROW_RUNS) {
        ThreadState* thread = getThreadState();
        if (!thread || !thread->ConvertBuffer) return 0;
        if (firstRow < 0 || rowCount < 0 || firstRow >= bitmap->Height ||
            rowCount > bitmap->Height - firstRow) {
            return 0;
        }
        return kernelPutRunRows(bitmap, thread->ConvertBuffer, rows, firstRow, rowCount) >= 1 ? 1
                                                                                              : 0;
    }
    if (flags & ROW_TARGET) {
        return kernelLendRows(bitmap, firstRow, rowCount, reinterpret_cast<RowTarget*>(rows)) >= 1
                   ? 1
                   : 0;
    }
    if (flags & ROW_SPAN) {
        return kernelPutRowSpan(bitmap, reinterpret_cast<const RowSpan*>(rows), firstRow,
                                rowCount) >= 1
                   ? 1
                   : 0;
    }
    // Rows outside the bitmap have nowhere to go: they are dropped, and rows
    // reaching past its last row are cut there.
    if (firstRow < 0 || rowCount <= 0 || firstRow >= bitmap->Height) return 1;
    const int64_t room = static_cast<int64_t>(bitmap->Height) - firstRow;
    const int64_t count = rowCount < room ? rowCount : room;
    const uint64_t bytes = static_cast<uint64_t>(count) * bitmap->BytesPerLine;
    if (bytes > UINT32_MAX) return 0;
    return kernelPutRows(bitmap, rows, firstRow, static_cast<uint32_t>(bytes)) >= 1 ? 1 : 0;
}
