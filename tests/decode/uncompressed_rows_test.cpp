// The uncompressed reader, which hands rows on from a large window, against a
// plain reference that reads every unit row into one row buffer through a
// 16 KiB window: on random layouts and damaged strip lists both must deliver
// the same calls and the same bytes.
#include <random>

#include "decode_fixture.h"

namespace decodetest {
namespace {

// The reference: every unit row read (or passed over) into the row buffer,
// as many bytes as its strips hold, the rest left from the row before.
struct ReferenceRows {
    FileReader File;
    ReadWindow Window;
    uint8_t WindowBytes[16384];
    StripList List;
    // The cursor outlives the single row: each row goes on reading where the one before it
    // stopped, also in the middle of a strip.
    StripCursor Cursor;
    const StripGeometry* Geometry;
    bool SeveralStrips;
    bool SingleStripData;
    uint64_t Position;
    bool Reverse;
    bool Clipped;
    int64_t Top;
    int64_t Bottom;
    uint8_t* Row;
    uint64_t RowRoom;
};

// Only tiles need a jump, to the strip of this block and column. Plain strips follow each other,
// so there the cursor simply runs on.
int32_t referenceStart(void* state, uint32_t block, uint32_t column, const BlockSpan*) {
    auto* s = static_cast<ReferenceRows*>(state);
    if (s->Geometry->Tiled && s->SeveralStrips) {
        s->Cursor.Next = stripIndex(s->Geometry, block, column);
        // Cleared together with setting Next, so that what is left of the previous tile is not
        // read as part of this one.
        s->Cursor.BytesLeft = 0;
    }
    return SUCCESS;
}

int32_t referenceRow(void* state, const BlockSpan* span, uint32_t rowInBlock, uint8_t** row,
                     uint64_t* room) {
    auto* s = static_cast<ReferenceRows*>(state);
    const uint32_t rowBytes = s->Geometry->UnitRowBytes;
    const int64_t pageRow = int64_t(span->PlaneRow) + rowInBlock;
    // A unit row covers V page rows, with Top included and Bottom excluded. With Top 2 and V 2,
    // the unit row at page row 1 still reaches row 2 and is kept.
    const bool skip = s->Clipped && (pageRow + s->Geometry->V - 1 < s->Top || pageRow >= s->Bottom);
    if (s->SeveralStrips) {
        // A row may take its bytes from several strips, so a short strip is filled up from the
        // next. When nothing more comes, the tail of Row keeps its old bytes.
        uint32_t done = 0;
        while (done < rowBytes) {
            const int32_t got = readStripBytes(&s->Window, &s->List, &s->Cursor, rowBytes - done,
                                               s->Row + done, skip, rowInBlock == 0);
            if (got < 1) break;
            done += uint32_t(got);
        }
    } else if (s->SingleStripData) {
        // The position moves on for skipped rows too, or the next row read would come from the
        // wrong offset. It is compared with the file size in 64 bits before it is narrowed.
        const uint64_t at = s->Position;
        s->Position += rowBytes;
        uint32_t got = 0;
        if (!skip && at < s->File.Size)
            windowRead(&s->Window, uint32_t(at), s->Row, rowBytes, &got);
    }
    // A skipped row leaves row and room as the caller set them.
    if (skip) return SUCCESS;
    // The whole row is reversed, including bytes left from before, which flip again: a kept 0x80
    // goes out as 0x01.
    if (s->Reverse) reverseBits(s->Row, rowBytes);
    *row = s->Row;
    *room = s->RowRoom;
    return SUCCESS;
}

// The last block of a plane drops the rest of its strip, so the next plane begins with its own.
// With StoredLength 5 and blocks of 2 rows, the block at row 2 ends at 4 and changes nothing; the
// one at row 4 clears the cursor.
void referenceEnd(void* state, const BlockSpan* span) {
    auto* s = static_cast<ReferenceRows*>(state);
    const StripGeometry& g = *s->Geometry;
    if (g.Planar && !g.Tiled && span->PlaneRow + span->Rows >= g.StoredLength)
        s->Cursor.BytesLeft = 0;
}

int32_t runReference(const Bytes& data, TiffDirectory* d, BitmapDescriptor* bitmap,
                     Recorder* recorder, const ReadOptions& options) {
    OpenFile file(data);
    recorder->prepare(*bitmap);
    UnitRowReader reader;
    int32_t result = openUnitRowReader(&reader, d, bitmap, unitRowBytes(*d), recordRows, 0xC0FFEE,
                                       reinterpret_cast<uintptr_t>(recorder), options.BigEndian,
                                       options.ClampSigned);
    if (result != SUCCESS) return result;
    // Filled only after the open succeeded, since Geometry, Row and RowRoom come from the reader.
    // The window points into this same object, so it must not be copied or moved.
    ReferenceRows rows{};
    rows.File = pageReader(file.Handle, d, options.BigEndian);
    rows.Window.File = &rows.File;
    rows.Window.Position = -1;
    rows.Window.Capacity = sizeof rows.WindowBytes;
    rows.Window.Bytes = rows.WindowBytes;
    rows.List = directoryStrips(d);
    rows.Geometry = &reader.Geometry;
    rows.SeveralStrips = rows.List.Count >= 2;
    rows.Position = stripOffset(&rows.List, 0);
    // A first offset of 0 counts as no data: rows are still delivered, but nothing is read into
    // them.
    rows.SingleStripData = !rows.SeveralStrips && rows.Position != 0;
    rows.Reverse = d->FillOrder != FILL_MSB_FIRST;
    rows.Clipped = options.Clipped;
    rows.Top = options.Rectangle.Top;
    rows.Bottom = options.Rectangle.Bottom;
    rows.Row = reader.Row;
    rows.RowRoom = reader.RowRoom;
    const UnitRowSource source = {&rows, referenceStart, referenceRow, referenceEnd};
    result = walkUnitRows(&reader.Output, &source);
    closeUnitRowReader(&reader);
    return result;
}

struct Page {
    StripFile File;
    TiffDirectory Directory;
    BitmapDescriptor Bitmap;
    ReadOptions Options;
};

// A random page: depth, width (now and then rows wider than a quarter of the
// window), strips or tiles, fill order, clip, and damage to its strip list.
Page randomPage(std::mt19937& random) {
    // Gives 0 to n - 1; n must not be 0.
    auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
    const std::vector<int32_t> depths[] = {{1}, {8}, {8, 8, 8}, {4}, {16}, {8, 8, 8, 8}};
    const std::vector<int32_t>& bits = depths[pick(6)];
    const int32_t width = pick(8) == 0 ? 22000 + int32_t(pick(9000)) : 1 + int32_t(pick(700));
    const int32_t height = 1 + int32_t(pick(width > 10000 ? 12 : 90));
    // May exceed the height: a page of 1 row can get strips of 4.
    const int32_t rowsPerStrip = 1 + int32_t(pick(pick(2) ? 4 : uint32_t(height)));
    Page page;
    page.Directory = makeDirectory(width, height, bits, rowsPerStrip);
    TiffDirectory& d = page.Directory;
    const bool tiled = pick(5) == 0 && width <= 700;
    if (tiled) d.StripWidth = 16 * (1 + int32_t(pick(4)));
    const uint32_t rowBytes = unitRowBytes(d);
    // Both divisions round up: 90 rows in strips of 4 need 23 strips.
    const uint32_t units = tiled ? uint32_t((height + rowsPerStrip - 1) / rowsPerStrip) *
                                       uint32_t((width + d.StripWidth - 1) / d.StripWidth)
                                 : uint32_t((height + rowsPerStrip - 1) / rowsPerStrip);
    for (uint32_t i = 0; i < units; ++i) {
        // The last strip is stored at full length too, even where the page needs fewer rows of it.
        Bytes strip(size_t(rowBytes) * uint32_t(rowsPerStrip));
        for (uint8_t& b : strip) b = uint8_t(random());
        // Damage: short strips, and strips with a stray byte more.
        if (pick(6) == 0) strip.resize(pick(uint32_t(strip.size()) + 1));
        if (pick(10) == 0) strip.push_back(0x5A);
        page.File.add(strip);
    }
    damageStripFile(&page.File, random);
    attachStrips(&d, &page.File);
    if (pick(5) == 0) d.FillOrder = 2;
    const int32_t depth = d.BitsPerPixel == 16 ? 8 : d.BitsPerPixel;
    page.Bitmap = makeBitmap(width, height, depth);
    if (pick(4) == 0) {
        page.Options.Clipped = true;
        const int32_t top = int32_t(pick(uint32_t(height)));
        // Never empty, but the bottom may lie past the page: height 10 and top 9 give a bottom
        // from 10 to 19.
        page.Options.Rectangle = {0, top, width, top + 1 + int32_t(pick(uint32_t(height)))};
    }
    page.Options.BigEndian = pick(3) == 0;
    return page;
}

TEST(UncompressedRows, WindowRowsMatchThePerRowReference) {
    // The fixed seed gives the same sequence of random numbers on every run, so a failing page
    // number can be reproduced.
    std::mt19937 random(20261223);
    for (int i = 0; i < 400; ++i) {
        Page page = randomPage(random);
        const TiffDirectory& d = page.Directory;
        SCOPED_TRACE(testing::Message()
                     << "page " << i << ": " << d.StripWidth << "x" << d.ImageLength << " bits "
                     << d.BitsPerPixel << " rows/strip " << d.RowsPerStrip << " strips "
                     << d.StripCount << " file " << page.File.Data.size());
        // Each side gets its own directory and bitmap, so changes made by one run cannot reach the
        // other.
        TiffDirectory ours = d, theirs = d;
        BitmapDescriptor ourBitmap = page.Bitmap, theirBitmap = page.Bitmap;
        Recorder ourRows, theirRows;
        const int32_t expected =
            runReference(page.File.Data, &theirs, &theirBitmap, &theirRows, page.Options);
        ASSERT_EQ(runReader(Reader::Uncompressed, page.File.Data, &ours, &ourBitmap, &ourRows,
                            page.Options),
                  expected);
        // Must hold before the loop, which indexes both lists by the same number.
        ASSERT_EQ(ourRows.Calls.size(), theirRows.Calls.size());
        for (size_t c = 0; c < ourRows.Calls.size(); ++c) {
            EXPECT_EQ(ourRows.Calls[c].FirstRow, theirRows.Calls[c].FirstRow);
            EXPECT_EQ(ourRows.Calls[c].RowCount, theirRows.Calls[c].RowCount);
            EXPECT_EQ(ourRows.Calls[c].Flags, theirRows.Calls[c].Flags);
        }
        // Compared as one bool, so a mismatch does not print two whole images.
        ASSERT_TRUE(ourRows.Image == theirRows.Image);
    }
}

}  // namespace
}  // namespace decodetest
