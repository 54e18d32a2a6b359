// Saves a small bitmap into an arbitrary existing file: header check, the walk
// to the page to link after, page replacement over hostile chains. The first
// input byte chooses the placement, the format and the depth; the rest is the
// existing file. After each input every kernel block must be back, every
// handle closed, and a save that failed must have left the old bytes alone.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr int32_t WIDTH = 9;
constexpr int32_t HEIGHT = 5;

int32_t start(BitmapDescriptor* bitmap, BitmapDescriptor* rows, int32_t bitsPerPixel, uint32_t*,
              uint8_t** rowBuffer, int32_t, uintptr_t, uintptr_t, ConversionInfo* info) {
    rows->Width = bitmap->Width;
    rows->Height = bitmap->Height;
    rows->BitsPerPixel = bitsPerPixel;
    rows->BytesPerLine = uint32_t((bitmap->Width * bitsPerPixel + 31) / 32 * 4);
    rows->XResolution = 72;
    rows->YResolution = 72;
    *rowBuffer = static_cast<uint8_t*>(kernelAlloc(rows->BytesPerLine));
    if (!*rowBuffer) return ERROR_NO_MEMORY;
    for (int i = 0; i < 256; ++i) info->Palette[i] = PaletteEntry{uint8_t(i), uint8_t(i), 0, 0};
    return 1;
}

int32_t row(BitmapDescriptor*, BitmapDescriptor* rows, uint8_t* rowBuffer, int32_t index, int32_t,
            uint32_t, uintptr_t, uintptr_t, ConversionInfo*) {
    for (uint32_t i = 0; i < rows->BytesPerLine; ++i) rowBuffer[i] = uint8_t(index * 31 + i * 7);
    return 1;
}

int32_t end(BitmapDescriptor*, BitmapDescriptor*, uint32_t*, uint8_t** rowBuffer, ConversionInfo*) {
    kernelFree(*rowBuffer);
    *rowBuffer = nullptr;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz::attachOnce()) std::abort();
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    data += 1;
    size -= 1;

    static const fuzz::MemoryFile memory("save_fuzzer");
    memory.fill(data, size);

    static const int32_t formats[] = {FORMAT_TIFF, FORMAT_TIFF_LZW, FORMAT_TIFF_PACKBITS,
                                      FORMAT_TIFF_CMYK};
    static const int32_t depths[] = {1, 8, 16, 24};
    static const uint32_t placements[] = {0, FOPT_INSERT_PAGE, FOPT_REPLACE_PAGE,
                                          FOPT_INSERT_PAGE | FOPT_REPLACE_PAGE};

    BitmapDescriptor bitmap{};
    bitmap.Width = WIDTH;
    bitmap.Height = HEIGHT;
    bitmap.BitsPerPixel = 24;
    std::vector<uint8_t> comments(COMMENT_TABLE_SLOTS * (sizeof(void*) + 4), 0);
    SaveRequest request{};
    request.FileName = memory.path();
    request.Bitmap = &bitmap;
    request.Format = formats[choice & 3];
    request.BitsPerPixel = request.Format == FORMAT_TIFF_CMYK ? 24 : depths[(choice >> 2) & 3];
    request.Options.Flags = placements[(choice >> 4) & 3];
    request.Options.PageNumber = (choice >> 6) + 1;  // 1 to 4
    request.StartCallback = start;
    request.RowCallback = row;
    request.EndCallback = end;
    request.Comments = reinterpret_cast<CommentTable*>(comments.data());
    const bool newFile = request.Options.PageNumber == 1 && request.Options.Flags == 0;

    const fuzz::KernelBalance balance;
    const int32_t result = fltSave(&request);
    balance.check("fltSave");

    if (result != SUCCESS && !newFile && size > 0) {
        // The old bytes must be exactly as they were.
        std::vector<uint8_t> after(size);
        if (lseek(memory.fd(), 0, SEEK_SET) != 0) std::abort();
        if (read(memory.fd(), after.data(), size) != ssize_t(size)) std::abort();
        if (std::memcmp(after.data(), data, size) != 0) std::abort();
    }
    return 0;
}
