// Fixtures of the strip reader tests: raw files of strips, a hand-made page
// record, a bitmap descriptor, a row callback that records what it is handed,
// and a small LZW encoder that writes standard and old-style streams.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../support/fault_sweep.h"
#include "../support/temp_files.h"
#include "filter/decode/decode.h"
#include "filter/decode/strip_internal.h"
#include "filter/interface/thread_state.h"
#include "filter/load/load.h"
#include "filter/pixels/pixels.h"
#include "tiffilter/kernel.h"

namespace decodetest {

using Bytes = std::vector<uint8_t>;

// A file of strips laid one after another after an 8-byte header gap.
struct StripFile {
    Bytes Data = Bytes(8, 0);
    std::vector<uint32_t> Offsets;  // then 0
    std::vector<uint32_t> Counts;   // then 0

    void add(const Bytes& strip) {
        Offsets.push_back(static_cast<uint32_t>(Data.size()));
        Counts.push_back(static_cast<uint32_t>(strip.size()));
        Data.insert(Data.end(), strip.begin(), strip.end());
    }
    // Terminators, as the directory parser leaves the lists.
    void finish() {
        Offsets.push_back(0);
        Counts.push_back(0);
    }
};

// The page record of one test: fields a reader reads, with the strip lists of
// a StripFile. Everything the parser would default is set here.
inline TiffDirectory makeDirectory(int32_t width, int32_t length,
                                   std::vector<int32_t> bitsPerSample, int32_t rowsPerStrip) {
    TiffDirectory d;
    std::memset(&d, 0, sizeof d);
    d.ImageWidth = width;
    d.ImageLength = length;
    d.StoredWidth = width;
    d.StoredLength = length;
    d.StripWidth = width;
    d.RowsPerStrip = rowsPerStrip;
    d.PlanarConfiguration = 1;
    d.FillOrder = 1;
    d.Predictor = 1;
    d.PhotometricInterpretation = 1;
    d.Compression = 1;
    d.BitsPerSampleCount = static_cast<int32_t>(bitsPerSample.size());
    d.SamplesPerPixel = d.BitsPerSampleCount;
    d.TotalBits = 0;
    for (size_t i = 0; i < bitsPerSample.size(); ++i) {
        d.BitsPerSample[i] = bitsPerSample[i];
        d.TotalBits += bitsPerSample[i];
    }
    d.BitsPerPixel = d.TotalBits;
    d.YCbCrSubsamplingH = 2;
    d.YCbCrSubsamplingV = 2;
    d.DirFlags = DIR_NO_COLORMAP;
    return d;
}

// Damage to a file of strips, each by chance: its list misses the last
// strips, strips out of order with one past the end of the file, the file
// cut short.
inline void damageStripFile(StripFile* file, std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    if (pick(6) == 0 && file->Offsets.size() > 1) {
        const size_t keep = 1 + pick(uint32_t(file->Offsets.size()) - 1);
        file->Offsets.resize(keep);
        file->Counts.resize(keep);
    }
    if (pick(6) == 0 && !file->Offsets.empty()) {
        std::swap(file->Offsets.front(), file->Offsets.back());
        file->Offsets[pick(uint32_t(file->Offsets.size()))] = 0x7FFFFF00;
    }
    if (pick(5) == 0) file->Data.resize(8 + pick(uint32_t(file->Data.size()) - 7));
}

inline void attachStrips(TiffDirectory* d, StripFile* file) {
    file->finish();
    d->StripOffsets = file->Offsets.data();
    d->StripByteCounts = file->Counts.data();
    d->StripCount = static_cast<int32_t>(file->Offsets.size() - 1);
    d->FileSize = static_cast<uint32_t>(file->Data.size());
}

// Makes `d` a YCbCr page with the usual luma weights and a reference range
// of 0..255 around a chroma of 128, its conversion tables built.
inline void makeYcc(TiffDirectory* d) {
    d->PhotometricInterpretation = 6;
    d->LumaRed = 299;
    d->LumaGreen = 587;
    d->LumaBlue = 114;
    const uint32_t rbw[6] = {0, 255, 128, 255, 128, 255};
    std::memcpy(d->ReferenceBlackWhite, rbw, sizeof rbw);
    buildYccTables(d);
}

inline BitmapDescriptor makeBitmap(int32_t width, int32_t height, int32_t bitsPerPixel) {
    BitmapDescriptor b;
    std::memset(&b, 0, sizeof b);
    b.Width = width;
    b.Height = height;
    b.BitsPerPixel = bitsPerPixel;
    b.BytesPerLine = static_cast<uint32_t>(((int64_t(width) * bitsPerPixel + 31) / 32) * 4);
    return b;
}

inline uint32_t unitRowBytes(const TiffDirectory& d) {
    return static_cast<uint32_t>((uint64_t(d.TotalBits) * uint64_t(d.StripWidth) + 7) / 8);
}

// One call of the row callback.
struct Delivery {
    uint32_t Flags;
    int32_t FirstRow;
    int32_t RowCount;
};

// Records deliveries and assembles the rows into an image of the bitmap's
// shape. `StopAfter` > 0 makes the callback answer 0 on that call.
struct Recorder {
    std::vector<Delivery> Calls;
    Bytes Image;
    int32_t StopAfter = 0;
    bool OutOfOrder = false;

    void prepare(const BitmapDescriptor& bitmap) {
        Image.assign(size_t(bitmap.BytesPerLine) * size_t(bitmap.Height), 0xEE);
    }
    Bytes row(const BitmapDescriptor& bitmap, int32_t y, size_t bytes) const {
        const auto* start = Image.data() + size_t(y) * bitmap.BytesPerLine;
        return Bytes(start, start + bytes);
    }
    // The calls as they would be had every row come on its own (strip readers
    // gather short rows into one call): ROW_FIRST stays with row 0, ROW_LAST
    // goes to the last row of its call.
    std::vector<Delivery> rowByRow() const {
        std::vector<Delivery> rows;
        for (const Delivery& call : Calls) {
            for (int32_t i = 0; i < call.RowCount; ++i) {
                uint32_t flags = call.Flags & ~(ROW_FIRST | ROW_LAST);
                if (i == 0) flags |= call.Flags & ROW_FIRST;
                if (i == call.RowCount - 1) flags |= call.Flags & ROW_LAST;
                rows.push_back({flags, call.FirstRow + i, 1});
            }
        }
        return rows;
    }
};

inline int32_t recordRows(uintptr_t contextValue, BitmapDescriptor* bitmap, uint8_t* rows,
                          uint32_t flags, int32_t firstRow, int32_t rowCount, uintptr_t userValue) {
    auto* recorder = reinterpret_cast<Recorder*>(userValue);
    EXPECT_EQ(contextValue, uintptr_t(0xC0FFEE));
    if (!recorder->Calls.empty()) {
        const Delivery& last = recorder->Calls.back();
        if (firstRow < last.FirstRow + last.RowCount) recorder->OutOfOrder = true;
    }
    recorder->Calls.push_back({flags, firstRow, rowCount});
    if (recorder->Image.empty()) recorder->prepare(*bitmap);
    for (int32_t i = 0; i < rowCount; ++i) {
        const int32_t y = firstRow + i;
        if (y < 0 || y >= bitmap->Height) {
            ADD_FAILURE() << "row " << y << " outside the bitmap";
            continue;
        }
        std::memcpy(recorder->Image.data() + size_t(y) * bitmap->BytesPerLine,
                    rows + size_t(i) * bitmap->BytesPerLine, bitmap->BytesPerLine);
    }
    if (recorder->StopAfter > 0 && int32_t(recorder->Calls.size()) == recorder->StopAfter) return 0;
    return 1;
}

// An open kernel file of the given bytes; closed on destruction.
struct OpenFile {
    int32_t Handle = -1;
    explicit OpenFile(const Bytes& data) {
        const std::string path = testfiles::uniquePath("strips", ".bin");
        EXPECT_TRUE(testfiles::writeFile(path, data));
        Handle = kernelOpenFile(path.c_str(), KERNEL_O_RDONLY | KERNEL_O_BINARY, KERNEL_S_IREAD);
        EXPECT_GE(Handle, 0);
    }
    ~OpenFile() {
        if (Handle >= 0) kernelCloseFile(Handle);
    }
};

// Which reader a test drives, with the arguments the load driver would pass.
enum class Reader { Uncompressed, PackBits, Lzw, ModifiedHuffman };

struct ReadOptions {
    bool BigEndian = false;
    bool Clipped = false;
    ClipRectangle Rectangle = {0, 0, 0, 0};
    bool ClampSigned = false;
};

// Runs the uncompressed, PackBits, LZW or modified Huffman reader over the
// page of `d` in an open file into `target` through `callback`, as the load
// driver calls it.
inline int32_t callStripReader(Reader reader, int32_t file, TiffDirectory* d,
                               BitmapDescriptor* target, FltRowCallback callback,
                               uintptr_t userValue, uint32_t rowBytes, const ReadOptions& o) {
    switch (reader) {
        case Reader::Uncompressed:
            return readUncompressedStrips(file, 0, target, callback, d, rowBytes, d->StripOffsets,
                                          d->StripByteCounts, userValue, o.BigEndian, o.Clipped,
                                          &o.Rectangle, o.ClampSigned);
        case Reader::PackBits:
            return readPackBitsStrips(file, 0, target, callback, d, rowBytes, userValue,
                                      o.ClampSigned, o.BigEndian);
        case Reader::ModifiedHuffman:
            return readModifiedHuffmanStrips(file, 0, target, callback, d, rowBytes, 0, userValue);
        default:
            return readLzwStrips(file, 0, target, callback, d, rowBytes, 0, userValue,
                                 o.ClampSigned, o.BigEndian);
    }
}

inline int32_t runReader(Reader reader, const Bytes& data, TiffDirectory* d,
                         BitmapDescriptor* bitmap, Recorder* recorder,
                         const ReadOptions& options = {}) {
    OpenFile file(data);
    const uint32_t rowBytes =
        d->PhotometricInterpretation == 6
            ? uint32_t((d->StripWidth + d->YCbCrSubsamplingH - 1) / d->YCbCrSubsamplingH *
                       (d->YCbCrSubsamplingH * d->YCbCrSubsamplingV + 2))
            : unitRowBytes(*d);
    recorder->prepare(*bitmap);
    const uintptr_t user = reinterpret_cast<uintptr_t>(recorder);
    switch (reader) {
        case Reader::Uncompressed:
            return readUncompressedStrips(file.Handle, 0xC0FFEE, bitmap, recordRows, d, rowBytes,
                                          d->StripOffsets, d->StripByteCounts, user,
                                          options.BigEndian, options.Clipped, &options.Rectangle,
                                          options.ClampSigned);
        case Reader::PackBits:
            return readPackBitsStrips(file.Handle, 0xC0FFEE, bitmap, recordRows, d, rowBytes, user,
                                      options.ClampSigned, options.BigEndian);
        case Reader::Lzw:
        case Reader::ModifiedHuffman: {
            uint32_t largest = 0;
            for (int32_t i = 0; i < d->StripCount; ++i) {
                if (d->StripByteCounts[i] > largest) largest = d->StripByteCounts[i];
            }
            if (reader == Reader::ModifiedHuffman) {
                return readModifiedHuffmanStrips(file.Handle, 0xC0FFEE, bitmap, recordRows, d,
                                                 rowBytes, largest, user);
            }
            return readLzwStrips(file.Handle, 0xC0FFEE, bitmap, recordRows, d, rowBytes, largest,
                                 user, options.ClampSigned, options.BigEndian);
        }
    }
    return 0;
}

// ---- PackBits encoding (literal runs and repeats, as writers make them) -------

inline Bytes packBits(const Bytes& data) {
    Bytes out;
    size_t i = 0;
    while (i < data.size()) {
        size_t run = 1;
        while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(257 - run));
            out.push_back(data[i]);
            i += run;
            continue;
        }
        size_t start = i;
        size_t length = 0;
        while (i < data.size() && length < 128 &&
               !(i + 1 < data.size() && data[i + 1] == data[i])) {
            ++i;
            ++length;
        }
        if (length == 0) {  // a pair follows: take one byte as a literal
            ++i;
            length = 1;
        }
        out.push_back(uint8_t(length - 1));
        out.insert(out.end(), data.begin() + long(start), data.begin() + long(start + length));
    }
    return out;
}

// PackBits of a strip, each row packed on its own as TIFF 6.0 asks.
inline Bytes packBitsRows(const Bytes& data, size_t rowBytes) {
    Bytes out;
    for (size_t start = 0; start < data.size(); start += rowBytes) {
        const size_t end = std::min(data.size(), start + rowBytes);
        const Bytes packed = packBits(Bytes(data.begin() + long(start), data.begin() + long(end)));
        out.insert(out.end(), packed.begin(), packed.end());
    }
    return out;
}

// Appends runs that decode to exactly `bytes` bytes, literals and repeats
// of random lengths.
inline void appendRunsOf(Bytes* stream, uint32_t bytes, std::mt19937& random) {
    while (bytes > 0) {
        const uint32_t count = std::min<uint32_t>(bytes, 1 + random() % 128);
        if (count > 1 && random() % 2) {
            stream->push_back(uint8_t(257 - count));
            stream->push_back(uint8_t(random()));
        } else {
            stream->push_back(uint8_t(count - 1));
            for (uint32_t i = 0; i < count; ++i) stream->push_back(uint8_t(random()));
        }
        bytes -= count;
    }
}

// Packed rows of `rowBytes` in which every header byte (literals, repeats,
// no operation) starts at every place of a row: row header * rowBytes + lead
// is runs of `lead` bytes, a run of that header (cut where it overruns the
// row) and runs filling the rest.
inline std::vector<Bytes> rowsWithEveryHeader(uint32_t rowBytes, std::mt19937& random) {
    std::vector<Bytes> rows;
    for (uint32_t header = 0; header < 256; ++header) {
        for (uint32_t lead = 0; lead < rowBytes; ++lead) {
            Bytes row;
            appendRunsOf(&row, lead, random);
            row.push_back(uint8_t(header));
            const uint32_t count = header < 128 ? header + 1 : header > 128 ? 257 - header : 0;
            const uint32_t data = header < 128 ? count : header > 128 ? 1 : 0;
            for (uint32_t i = 0; i < data; ++i) row.push_back(uint8_t(random()));
            if (lead + count < rowBytes) appendRunsOf(&row, rowBytes - lead - count, random);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// ---- LZW encoding ---------------------------------------------------------------

// Stream styles: TIFF 6.0 (most significant bit first, width switched one code
// early) and old-style (least significant bit first, no early switch).
struct LzwStyle {
    bool MsbFirst = true;
    bool EarlyChange = true;
    int32_t ClearAt = 4094;     // entries at which a Clear is sent; 0: never
    int32_t CodesWhenFull = 0;  // codes still sent at ClearAt entries before the Clear
    bool LeadingClear = true;
    bool EndCode = true;
};

class BitWriter {
  public:
    explicit BitWriter(bool msbFirst) : msbFirst_(msbFirst) {}
    void put(uint32_t value, uint32_t width) {
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t bit = (value >> (width - 1 - i)) & 1;  // value's MSB first
            putBit(msbFirst_ ? bit : (value >> i) & 1);
        }
    }
    void putBit(uint32_t bit) {
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= uint8_t(msbFirst_ ? 0x80 >> used_ : 1 << used_);
        used_ = (used_ + 1) % 8;
    }
    Bytes take() { return bytes_; }

  private:
    bool msbFirst_;
    uint32_t used_ = 0;
    Bytes bytes_;
};

// Encodes `data`; the code widths follow the reading rule of TIFF readers:
// a code is as wide as the table the reader holds when it reads it, at most
// 12 bits. A full table (4096 codes) takes no more entries, as in compress(1).
inline Bytes lzwEncode(const Bytes& data, const LzwStyle& style = {}) {
    BitWriter writer(style.MsbFirst);
    // Table: (prefix code, byte) -> code.
    std::vector<std::vector<std::pair<uint8_t, int32_t>>> children(4096);
    int32_t freeCode = 258;
    // The reader's side: entries it holds and its width.
    int32_t readerNext = 258;
    uint32_t width = 9;
    bool afterClear = true;
    int32_t codesWhenFull = 0;
    const int32_t offset = style.EarlyChange ? 2 : 1;
    auto maxCode = [&](uint32_t w) { return int32_t((1u << w) - uint32_t(offset)); };
    auto emit = [&](int32_t code) {
        writer.put(uint32_t(code), width);
        if (code == 256) {
            width = 9;
            readerNext = 258;
            afterClear = true;
            return;
        }
        if (afterClear) {
            afterClear = false;
            return;
        }
        if (readerNext < 4096) {
            ++readerNext;
            if (readerNext > maxCode(width) && width < 12) ++width;
        }
    };
    auto clearTable = [&]() {
        for (auto& list : children) list.clear();
        freeCode = 258;
        codesWhenFull = 0;
    };
    if (style.LeadingClear) emit(256);
    if (!style.LeadingClear) afterClear = true;
    int32_t current = -1;
    for (uint8_t byte : data) {
        if (current < 0) {
            current = byte;
            continue;
        }
        int32_t found = -1;
        for (auto& child : children[size_t(current)]) {
            if (child.first == byte) found = child.second;
        }
        if (found >= 0) {
            current = found;
            continue;
        }
        emit(current);
        if (freeCode < 4096) children[size_t(current)].push_back({byte, freeCode++});
        current = byte;
        if (style.ClearAt > 0 && freeCode >= style.ClearAt &&
            codesWhenFull++ >= style.CodesWhenFull) {
            emit(current);
            current = -1;
            emit(256);
            clearTable();
        }
    }
    if (current >= 0) emit(current);
    if (style.EndCode) emit(257);
    return writer.take();
}

// Bytes 0..n-1 of a varied but compressible pattern.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes out(n);
    uint32_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = uint8_t((i / 7) % 5 == 0 ? (state >> 16) & 0xFF : (i * 3) & 0x3F);
    }
    return out;
}

// The data of one strip or tile of `bytes` bytes for a reader's random page:
// a pattern, zeros or noise, coded for the reader (PackBits rows of
// `rowBytes`), then by chance cut short, with a bit flipped or a stray byte
// more.
inline Bytes randomCodedBlock(Reader kind, size_t bytes, uint32_t rowBytes, uint32_t seed,
                              std::mt19937& random) {
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    Bytes block = pick(2) ? pattern(bytes, seed) : Bytes(bytes);
    if (!block.empty() && pick(2)) {
        for (uint8_t& b : block) b = uint8_t(random());
    }
    if (kind == Reader::Lzw) block = lzwEncode(block);
    if (kind == Reader::PackBits) block = packBitsRows(block, rowBytes);
    if (pick(6) == 0) block.resize(pick(uint32_t(block.size()) + 1));
    if (pick(6) == 0 && !block.empty())
        block[pick(uint32_t(block.size()))] ^= uint8_t(1 << pick(8));
    if (pick(10) == 0) block.push_back(0x5A);
    return block;
}

// faults::failEachInTurn for the allocations, reads and seeks of one reader over the
// page of `d`, each run into a fresh bitmap of `bitmap`'s shape. A failed
// allocation must give one of `allocResults`; failed reads and seeks leave
// what was not read and succeed.
inline void failEachReaderStep(Reader reader, const Bytes& data, TiffDirectory* d,
                               const BitmapDescriptor& bitmap,
                               const std::vector<int32_t>& allocResults = {ERROR_NO_MEMORY}) {
    ASSERT_NE(getThreadState(), nullptr);  // the thread's block is made before counting
    auto operation = [&]() {
        BitmapDescriptor target = bitmap;
        Recorder recorder;
        return runReader(reader, data, d, &target, &recorder);
    };
    faults::failEachInTurn(KERNEL_FAULT_ALLOC, operation, allocResults);
    // Every read and seek of a reader is one of pixel data: its failure ends the load.
    faults::failEachInTurn(KERNEL_FAULT_READ, operation, {ERROR_FILE_READ});
    faults::failEachInTurn(KERNEL_FAULT_SEEK, operation, {ERROR_FILE_SEEK});
}

}  // namespace decodetest
