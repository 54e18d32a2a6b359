// Feeds arbitrary bytes to faxDecode in each mode and bit order: the input is
// the file, cut into up to three strips or tiles by its first bytes; pages are at most
// 2000 x 64 so an input runs fast. After each input every kernel block must be
// back, and every delivered row must cover exactly the page width. Each page
// is also decoded into a kernel bitmap twice, once through lent rows and once
// through run-length rows, which must give the same bytes.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz_support.h"
#include "tiffilter/fax.h"

namespace {

struct Check {
    int32_t Width;
    int32_t Height;
    int32_t NextRow;
};

int32_t checkRows(uintptr_t, BitmapDescriptor*, uint8_t* rows, uint32_t flags, int32_t firstRow,
                  int32_t rowCount, uintptr_t user) {
    auto* c = reinterpret_cast<Check*>(user);
    if (!(flags & ROW_RUNS) || firstRow != c->NextRow || firstRow + rowCount > c->Height)
        std::abort();
    const uint8_t* p = rows;
    for (int32_t r = 0; r < rowCount; ++r) {
        uint32_t n;
        std::memcpy(&n, p, 4);
        p += 4;
        uint64_t total = 0;
        for (uint32_t k = 0; k < n; ++k, p += 2) {
            uint16_t run;
            std::memcpy(&run, p, 2);
            total += run;
        }
        if (total != uint64_t(c->Width)) std::abort();
    }
    c->NextRow += rowCount;
    return 1;
}

// A host's row store: lends rows when `Lends` is set, stores bit rows and
// expands run-length rows; rows come in order.
struct Store {
    BitmapDescriptor* Bitmap;
    bool Lends;
    int32_t NextRow;
    uint8_t* Scratch;
};

int32_t storeRows(uintptr_t, BitmapDescriptor* bitmap, uint8_t* rows, uint32_t flags,
                  int32_t firstRow, int32_t rowCount, uintptr_t user) {
    auto* s = reinterpret_cast<Store*>(user);
    if (flags & ROW_TARGET) {
        if (!s->Lends || firstRow != s->NextRow) std::abort();
        return kernelLendRows(bitmap, firstRow, rowCount, reinterpret_cast<RowTarget*>(rows));
    }
    if (firstRow != s->NextRow || firstRow + rowCount > bitmap->Height) std::abort();
    s->NextRow += rowCount;
    if (flags & ROW_RUNS) return kernelPutRunRows(bitmap, s->Scratch, rows, firstRow, rowCount);
    if (!s->Lends) std::abort();
    return kernelPutRows(bitmap, rows, firstRow, uint32_t(rowCount) * bitmap->BytesPerLine);
}

// Decodes into `bitmap` through `store`; the result.
int32_t decodeInto(int32_t file, const FaxDecodeFormat& format, const FaxStripTable& table,
                   BitmapDescriptor* bitmap, bool lends, uint8_t* scratch) {
    FaxDecodeFormat f = format;
    if (lends) f.Flags |= 64;
    Store store{bitmap, lends, 0, scratch};
    LoadRequest request{};
    const int32_t result = faxDecode(&request, file, &f, &table, 0, bitmap, storeRows, 1,
                                     reinterpret_cast<uintptr_t>(&store));
    if (result == SUCCESS && store.NextRow != bitmap->Height) std::abort();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::attachOnce()) std::abort();
    if (size < 4) return 0;
    static const fuzz::MemoryFile memory("fax_decode_fuzzer");
    memory.fill(data, size);
    const int32_t width = 1 + (data[0] | (data[1] & 0x07) << 8) % 2000;
    const int32_t height = 1 + data[2] % 64;
    const int32_t strips = 1 + data[3] % 3;
    const uint32_t length = uint32_t(size);
    uint32_t offsets[3], counts[3];
    for (int32_t k = 0; k < strips; ++k) {
        offsets[k] = length * uint32_t(k) / uint32_t(strips);
        counts[k] = length / uint32_t(strips) + uint32_t(k == 0 ? 7 : 0);  // may pass the end
    }
    const fuzz::KernelBalance balance;
    const int32_t file = kernelOpenFile(memory.path(), KERNEL_O_BINARY, KERNEL_S_IREAD);
    if (file < 0) std::abort();
    for (int32_t mode : {FAX_MODE_G3_1D, FAX_MODE_G3_2D, FAX_MODE_G4}) {
        for (int32_t flags : {1, 1 | 4 | 8}) {
            FaxDecodeFormat format{mode, width, height, 1, 200, 200, 0, flags};
            // Bit 7 of the fourth byte: a tiled page, the strips being the tiles of one
            // tile row.
            const bool tiled = (data[3] & 0x80) != 0;
            FaxStripTable table{tiled ? 1 + width / 3 : width,
                                tiled ? height : (height + strips - 1) / strips, offsets, counts,
                                strips};
            BitmapDescriptor bitmap{};
            bitmap.Width = width;
            bitmap.Height = height;
            bitmap.BitsPerPixel = 1;
            Check check{width, height, 0};
            LoadRequest request{};
            const int32_t result = faxDecode(&request, file, &format, &table, 0, &bitmap, checkRows,
                                             1, reinterpret_cast<uintptr_t>(&check));
            if (result != SUCCESS || check.NextRow != height) std::abort();
            BitmapDescriptor runs{}, lent{};
            if (kernelNewImage(&runs, width, height, 1) != SUCCESS ||
                kernelNewImage(&lent, width, height, 1) != SUCCESS)
                std::abort();
            kernelAccessBitmap(&runs);
            kernelAccessBitmap(&lent);
            auto* scratch = static_cast<uint8_t*>(kernelAlloc(runs.BytesPerLine));
            if (!scratch || decodeInto(file, format, table, &runs, false, scratch) != SUCCESS ||
                decodeInto(file, format, table, &lent, true, scratch) != SUCCESS ||
                std::memcmp(kernelBitmapRow(&runs, 0), kernelBitmapRow(&lent, 0),
                            size_t(runs.BytesPerLine) * size_t(height)) != 0)
                std::abort();
            kernelFree(scratch);
            kernelFreeImage(&runs);
            kernelFreeImage(&lent);
        }
    }
    kernelCloseFile(file);
    balance.check("faxDecode");
    return 0;
}
