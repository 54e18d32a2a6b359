// Loading whole pages: the filter through the kernel's host API, and libtiff
// reading the same files strip by strip. Each pair runs on one file in one
// run, so their times compare directly.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

namespace {

// At this size an RGB page is 2048 * 2048 * 3 = 12,582,912 bytes and a grey one a third of that.
constexpr uint32_t WIDTH = 2048;
constexpr uint32_t HEIGHT = 2048;

// One input file. Name ends up in both the file name and the benchmark names, so it must be unique
// and free of slashes.
struct Sample {
    const char* Name;
    uint16_t Compression;
    uint16_t Predictor;
    uint16_t Samples;
};

const Sample SAMPLES[] = {
    {"rgb-none", COMPRESSION_NONE, 1, 3}, {"rgb-packbits", COMPRESSION_PACKBITS, 1, 3},
    {"rgb-lzw", COMPRESSION_LZW, 1, 3},   {"rgb-lzw-predictor", COMPRESSION_LZW, 2, 3},
    {"grey-lzw", COMPRESSION_LZW, 1, 1},
};

// The process id keeps two runs at the same time from overwriting each other's files.
std::string samplePath(const Sample& sample) {
    return std::string("/tmp/tiffilter-bench-") + std::to_string(getpid()) + "-" + sample.Name +
           ".tif";
}

// A picture with smooth areas and noise, so both runs and literals occur.
uint8_t pixelValue(uint32_t x, uint32_t y, uint32_t channel) {
    // The shift keeps the top four bits of the mixed value, so the noise lies in 0..15. The
    // unsigned products wrap by design.
    uint32_t noise = (x * 2654435761u ^ y * 40503u ^ channel * 977u) >> 28;
    // Squares of 256 pixels cycle through three textures along x and y. This one is a ramp that
    // holds each value for 8 pixels. At the right edge it can pass 255 and wrap: (2047 + 80) / 8 =
    // 265 becomes 9.
    if ((x / 256 + y / 256) % 3 == 0) return uint8_t((x + channel * 40) / 8);
    if ((x / 256 + y / 256) % 3 == 1) return uint8_t(y / 8 + noise);
    // A fine XOR pattern of 0..63 on a base per channel; the largest value is 120 + 63 = 183, so
    // it does not wrap.
    return uint8_t(channel * 60 + ((x ^ y) & 0x3F));
}

bool writeSample(const Sample& sample, const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, WIDTH);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, HEIGHT);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, sample.Samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 sample.Samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, sample.Compression);
    // Set after the compression, since the predictor tag belongs to the LZW codec and PackBits or
    // plain files have none.
    if (sample.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, sample.Predictor);
    // 16 rows per strip split the 2048 rows into 128 strips.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(size_t(WIDTH) * sample.Samples);
    for (uint32_t y = 0; y < HEIGHT; ++y) {
        for (uint32_t x = 0; x < WIDTH; ++x)
            for (uint32_t c = 0; c < sample.Samples; ++c)
                row[size_t(x) * sample.Samples + c] = pixelValue(x, y, c);
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return false;
        }
    }
    TIFFClose(tif);
    return true;
}

// Opened by main before the benchmarks run and closed after them; the benchmark functions just
// borrow it.
KernelFilter* gFilter = nullptr;

// Times a load together with the freeing of its bitmap. The descriptor is new in each iteration,
// so no state carries over from the last page.
void loadWithFilter(benchmark::State& state, std::string path, int64_t samples) {
    KernelLoadOptions options{};
    options.PageNumber = 1;
    for (auto _ : state) {
        BitmapDescriptor bitmap{};
        ImageInfo info{};
        if (kernelLoadPage(gFilter, path.c_str(), &options, &bitmap, &info) != SUCCESS) {
            // SkipWithError does not leave the loop by itself, so the break is needed.
            state.SkipWithError("the filter did not load the page");
            break;
        }
        benchmark::DoNotOptimize(kernelBitmapRow(&bitmap, 0));
        kernelFreeImage(&bitmap);
    }
    // Counts decoded pixel bytes, not file bytes, so compressed and plain files share one scale.
    // The cast comes first to keep the product in 64 bits.
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT * samples);
}

// Opening, allocating, decoding and closing are all inside the timed loop, as the filter also
// starts from a path. The vector's zero fill is timed too.
void loadWithLibtiff(benchmark::State& state, std::string path, int64_t samples) {
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        if (!tif) {
            state.SkipWithError("libtiff did not open the file");
            break;
        }
        // One full strip size per strip: 128 * (16 * 2048 * 3) is the whole RGB page.
        std::vector<uint8_t> pixels(size_t(TIFFStripSize(tif)) * TIFFNumberOfStrips(tif));
        tmsize_t stripSize = TIFFStripSize(tif);
        // A size of -1 asks libtiff for the whole decoded strip.
        for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
            TIFFReadEncodedStrip(tif, s, pixels.data() + size_t(s) * size_t(stripSize), -1);
        benchmark::DoNotOptimize(pixels.data());
        TIFFClose(tif);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * WIDTH * HEIGHT * samples);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    gFilter = kernelOpenFilter(BENCH_BINARY_DIR "/lib/libtiffilter.so");
    if (!gFilter) {
        std::fprintf(stderr, "cannot open the filter\n");
        return 1;
    }
    // Silences warnings only; libtiff's errors still reach standard error.
    TIFFSetWarningHandler(nullptr);
    std::vector<std::string> paths;
    for (const Sample& sample : SAMPLES) {
        std::string path = samplePath(sample);
        if (!writeSample(sample, path)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        paths.push_back(path);
        // Registering runs nothing yet. The path and sample count are stored with the benchmark,
        // and the two sides of a file are registered next to each other.
        benchmark::RegisterBenchmark((std::string("load/") + sample.Name + "/tiffilter").c_str(),
                                     loadWithFilter, path, int64_t(sample.Samples))
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("load/") + sample.Name + "/libtiff").c_str(),
                                     loadWithLibtiff, path, int64_t(sample.Samples))
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The files can go only now, because the benchmarks reopen them in every iteration.
    for (const std::string& path : paths) std::remove(path.c_str());
    kernelCloseFilter(gFilter);
    return 0;
}
