// Palette construction. (Placeholder until palettes land.)
#include "filter/load/load.h"

int32_t readColorMap(int32_t, TiffDirectory*, PaletteEntry*, bool) { return ERROR_FILE_READ; }
void buildGrayPalette(TiffDirectory*, PaletteEntry*) {}
void buildCmykPalette(PaletteEntry*) {}
void convertLabPalette(PaletteEntry*, int32_t) {}
