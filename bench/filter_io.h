// The filter's side of the benchmark, through the kernel's host API only.
#ifndef BENCH_FILTER_IO_H
#define BENCH_FILTER_IO_H

#include <cstdint>
#include <string>

#include "pictures.h"
#include "tiffilter/kernel.h"

namespace bench {

// Loads page 1 with kernelLoadPage. With `expected`, compares the bitmap with
// it and puts what differs into `difference`. Returns the filter's result.
int32_t loadWithFilter(const KernelFilter* filter, const std::string& path, const Picture* expected,
                       std::string* difference);

// A kernel bitmap holding a picture: red-first colour, grey levels, a
// palette (bilevel: 0 white, 1 black). Returns false when out of memory.
bool makeBitmap(const Picture& picture, BitmapDescriptor& bitmap);

// Saves a bitmap with kernelSavePage in a format (FORMAT_...).
int32_t saveWithFilter(const KernelFilter* filter, const std::string& path,
                       BitmapDescriptor& bitmap, int32_t format);

// "" when the rows are equal; for bilevel pictures rows that are all
// inverted also count as equal (0 may mean black or white).
std::string compareRows(const Picture& expected, const uint8_t* rows, size_t stride);

}  // namespace bench

#endif
