// tiffilter_bench: the filter beside libtiff on the same files and pixels, in
// one run, printed as one table of ratios.
//
//   tiffilter_bench [--quick] [--rounds N] [--only TEXT] [--ours-only] [--filter PATH]
//
// --only runs the cases whose name contains TEXT; --ours-only skips libtiff's
// side, so that a profile of the run shows the filter alone.
// --quick uses small pages and one round: a smoke run that checks every case
// still works (pixels included), not a measurement. Exit status 1 when a case
// produced wrong pixels or failed where it should work.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench.h"
#include "libtiff_io.h"
#include "timing.h"

namespace bench {

const Picture& Context::picture(Kind kind) {
    auto found = pictures_.find(kind);
    if (found != pictures_.end()) return found->second;
    const uint32_t width = Quick ? 400 : 4000, height = Quick ? 300 : 3000;
    const uint32_t pageWidth = Quick ? 248 : 2480, pageHeight = Quick ? 351 : 3508;
    Picture p;
    switch (kind) {
        case Kind::Photo:
            p = photoPicture(width, height, 1);
            break;
        case Kind::Noisy:
            p = noisyPicture(width, height, 2);
            break;
        case Kind::Flat:
            p = flatPicture(width, height);
            break;
        case Kind::Palette:
            p = palettePicture(width, height);
            break;
        case Kind::Grey:
            p = greyPicture(width, height);
            break;
        case Kind::Page:
            p = documentPage(pageWidth, pageHeight);
            break;
    }
    return pictures_.emplace(kind, std::move(p)).first->second;
}

}  // namespace bench

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tiffilter_bench [--quick] [--rounds N] [--only TEXT] [--ours-only]\n"
                 "                       [--filter PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Context context;
    context.BinaryDir = BENCH_BINARY_DIR;
    context.SelfPath = std::filesystem::canonical("/proc/self/exe").string();
    std::string filterPath = context.BinaryDir + "/lib/libtiffilter.so";
    std::string peakSide, peakFile;
    bool roundsGiven = false;
    if (argc > 3 && std::strcmp(argv[1], "--measure") == 0)
        return bench::measure(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--quick") {
            context.Quick = true;
        } else if (arg == "--rounds" && more) {
            context.Rounds = std::atoi(argv[++i]);
            roundsGiven = true;
            if (context.Rounds < 1) return usage();
        } else if (arg == "--ours-only") {
            context.OursOnly = true;
        } else if (arg == "--only" && more) {
            context.Only = argv[++i];
        } else if (arg == "--filter" && more) {
            filterPath = argv[++i];
        } else if (arg == "--peak-load" && i + 2 < argc) {
            peakSide = argv[++i];
            peakFile = argv[++i];
        } else {
            return usage();
        }
    }
    if (context.Quick && !roundsGiven) context.Rounds = 1;

    // Page buffers come from the heap and are reused warm, by the filter and
    // libtiff alike. Left alone, glibc maps buffers above 32 MB afresh on each
    // allocation (page faults on every page) but recycles smaller ones, and
    // pages of different sizes would not compare.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    bench::quietLibtiff();
    context.Filter = kernelOpenFilter(filterPath.c_str());
    if (!context.Filter) {
        std::fprintf(stderr, "tiffilter_bench: cannot open the filter %s\n", filterPath.c_str());
        return 1;
    }
    if (!peakSide.empty()) {
        const int status = bench::peakLoad(peakSide, peakFile, context.Filter);
        kernelCloseFilter(context.Filter);
        return status;
    }

    char dir[] = "/tmp/tiffilter-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("tiffilter_bench: mkdtemp");
        return 1;
    }
    context.Dir = dir;
    std::vector<bench::Result> results;
    // Not while profiling the filter alone: its copies would show in the profile.
    const double memcpyMBs =
        context.OursOnly ? 0
                         : bench::memcpyBandwidth(context.picture(bench::Kind::Photo).Pixels.size(),
                                                  context.Quick ? 3 : 21);
    bench::runLoadCases(context, results);
    bench::runSaveCases(context, results);
    bench::runSystemCases(context, results);
    bench::printReport(context, results, memcpyMBs);
    std::filesystem::remove_all(context.Dir);
    kernelCloseFilter(context.Filter);
    return context.Failures.empty() ? 0 : 1;
}
