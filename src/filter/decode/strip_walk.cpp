// The one walk over a page that every strip reader shares: blocks (a strip,
// or a row of tiles), the tile columns of each block and the unit rows of
// each strip or tile. A reader only says how a strip or tile starts and how a
// unit row is had; converting, delivering and assembling tiles is done here.
#include "filter/decode/strip_internal.h"

int32_t walkUnitRows(RowOutput* output, const UnitRowSource* source) {
    const StripGeometry& g = *output->Geometry;
    int32_t result = SUCCESS;
    for (uint32_t k = 0; k < g.Blocks && result == SUCCESS; ++k) {
        BlockSpan span;
        if (!describeBlock(&g, k, &span)) break;
        const bool lends = output->Lending || (output->LendingTiles && source->ReadsTiles);
        if (lends && source->ReadRows && source->TakesRows(source->State, k, &span)) {
            bool lent = false;
            result = writeLentBlock(output, source, k, &span, &lent);
            if (lent) {
                if (result == SUCCESS && source->EndBlock) source->EndBlock(source->State, &span);
                continue;
            }
        }
        for (uint32_t c = 0; c < g.TileColumns && result == SUCCESS; ++c) {
            result = source->StartTile(source->State, k, c, &span);
            for (uint32_t r = 0; r < span.Rows && result == SUCCESS; r += g.V) {
                uint8_t* row = nullptr;
                uint64_t room = 0;
                result = source->NextRow(source->State, &span, r, &row, &room);
                if (result == SUCCESS && row) result = emitUnitRow(output, row, room, &span, r, c);
            }
            if (result == SUCCESS) result = flushTileRows(output);
        }
        if (result == SUCCESS && g.Tiled) result = emitTileBlock(output, &span);
        if (result == SUCCESS && source->EndBlock) source->EndBlock(source->State, &span);
    }
    return result;
}

FileReader pageReader(int32_t file, const TiffDirectory* directory, bool bigEndian) {
    return FileReader{file, directory->FileSize, bigEndian ? TIFF_BIG_ENDIAN : TIFF_LITTLE_ENDIAN};
}
