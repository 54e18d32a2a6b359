// Whole programs and the whole process: tiffkit against the netpbm tools,
// peak memory of one load, and eight threads loading eight files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "bench.h"
#include "filter_io.h"
#include "libtiff_io.h"
#include "tiffilter/filter.h"
#include "timing.h"

extern char** environ;

namespace bench {
namespace {

struct ProgramRun {
    double Seconds = -1;
    long PeakKb = 0;
};

// Runs a program, its standard output into `output` (or discarded), and
// measures its wall time and peak resident size.
ProgramRun runProgram(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProgramRun run;
    const double start = now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        struct rusage usage {};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            run.Seconds = now() - start;
            run.PeakKb = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Runs a program through `--measure` in a fresh copy of this one. A child's
// peak resident size starts from its parent's (Linux carries it over exec),
// so the program must be the child of a small process to measure its own.
ProgramRun measureProgram(const Context& context, const std::vector<std::string>& args,
                          const std::string& output) {
    std::vector<std::string> helper = {context.SelfPath, "--measure", output};
    helper.insert(helper.end(), args.begin(), args.end());
    const std::string report = context.Dir + "/measure.txt";
    ProgramRun run;
    if (runProgram(helper, report).Seconds >= 0) {
        if (FILE* f = std::fopen(report.c_str(), "r")) {
            if (std::fscanf(f, "%lf %ld", &run.Seconds, &run.PeakKb) != 2) run.Seconds = -1;
            std::fclose(f);
        }
    }
    std::remove(report.c_str());
    return run;
}

bool onPath(const std::string& program) {
    return runProgram({"sh", "-c", "command -v " + program}, "").Seconds >= 0;
}

// This process's own peak resident size (VmHWM), which starts afresh at exec.
long peakResidentKb() {
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
        std::fclose(f);
    }
    return kb;
}

bool writePpm(const std::string& path, const Picture& picture) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%u %u\n255\n", picture.Width, picture.Height);
    const bool ok =
        std::fwrite(picture.Pixels.data(), 1, picture.Pixels.size(), f) == picture.Pixels.size();
    return std::fclose(f) == 0 && ok;
}

// Times two programs alternately; the peak sizes are the largest seen.
void comparePrograms(Context& context, std::vector<Result>& results, const std::string& name,
                     double bytes, const std::vector<std::string>& ours,
                     const std::string& oursOutput, const std::vector<std::string>& peer,
                     const std::string& peerOutput) {
    long oursKb = 0, peerKb = 0;
    auto side = [&context](const std::vector<std::string>& args, const std::string& output,
                           long& kb) {
        return [&context, &args, &output, &kb] {
            const ProgramRun run = measureProgram(context, args, output);
            kb = std::max(kb, run.PeakKb);
            return run.Seconds >= 0;
        };
    };
    const Pair times =
        alternate(context.Rounds, side(ours, oursOutput, oursKb), side(peer, peerOutput, peerKb));
    Result result;
    result.Name = name;
    result.Bytes = bytes;
    result.OursSeconds = times.Ours;
    result.PeerSeconds = times.Peer;
    if (times.Ours < 0) result.OursNote = "failed";
    result.Note =
        "peak RSS " + std::to_string(oursKb / 1024) + " / " + std::to_string(peerKb / 1024) + " MB";
    results.push_back(result);
    if (times.Ours < 0) context.Failures.push_back(name + ": tiffkit failed");
}

void toolCases(Context& context, std::vector<Result>& results) {
    if (!context.selected("tool")) return;
    if (!onPath("tifftopnm") || !onPath("pnmtotiff")) {
        context.Notes.push_back("tools: tifftopnm or pnmtotiff missing (netpbm), skipped");
        return;
    }
    const Picture& photo = context.picture(Kind::Photo);
    const std::string tif = context.Dir + "/tool-photo.tif", ppm = context.Dir + "/tool-photo.ppm";
    if (!writeTiff(tif, photo, Layout{COMPRESSION_LZW}) || !writePpm(ppm, photo)) {
        context.Failures.push_back("tools: cannot write the inputs");
        return;
    }
    const std::string tiffkit = context.BinaryDir + "/bin/tiffkit";
    const std::string outPnm = context.Dir + "/tool-out.pnm",
                      outTif = context.Dir + "/tool-out.tif";
    comparePrograms(context, results, "tool lzw tif->pnm", double(photo.Pixels.size()),
                    {tiffkit, "convert", tif, outPnm}, "", {"tifftopnm", tif}, outPnm);
    comparePrograms(context, results, "tool pnm->lzw tif", double(photo.Pixels.size()),
                    {tiffkit, "convert", ppm, outTif, "--format", "lzw"}, "",
                    {"pnmtotiff", "-lzw", "-truecolor", ppm}, outTif);
    for (const std::string& p : {tif, ppm, outPnm, outTif}) std::remove(p.c_str());
}

void memoryCase(Context& context) {
    if (!context.selected("memory")) return;
    const Picture& photo = context.picture(Kind::Photo);
    const struct {
        const char* Name;
        Layout Storage;
    } layouts[] = {{"strips", Layout{COMPRESSION_LZW}},
                   {"256x256 tiles", Layout{COMPRESSION_LZW, 1, 0, 256}}};
    for (const auto& layout : layouts) {
        const std::string tif = context.Dir + "/memory-photo.tif";
        if (!writeTiff(tif, photo, layout.Storage)) return;
        // libtiff maps the file it reads, and mapped pages count as resident.
        std::string line = std::string("memory: one photo lzw load (") + layout.Name +
                           ") beyond its " + std::to_string(photo.Pixels.size() >> 20) +
                           " MB of pixels:";
        for (const char* side : {"ours", "libtiff"}) {
            const std::string out = context.Dir + "/memory.txt";
            const ProgramRun run = runProgram({context.SelfPath, "--peak-load", side, tif}, out);
            long residentKb = 0, allocatedKb = -1;
            bool read = false;
            if (FILE* f = std::fopen(out.c_str(), "r")) {
                read = std::fscanf(f, "%ld %ld", &residentKb, &allocatedKb) == 2;
                std::fclose(f);
            }
            std::remove(out.c_str());
            line += std::string(" ") + side + " ";
            if (run.Seconds < 0 || !read)
                line += "failed";
            else if (allocatedKb >= 0)
                line += "peak kernel allocation " + std::to_string(allocatedKb) +
                        " KB, RSS growth " + std::to_string(residentKb) + " KB;";
            else
                line += "RSS growth " + std::to_string(residentKb) + " KB";
        }
        context.Notes.push_back(line);
        std::remove(tif.c_str());
    }
}

void threadCase(Context& context) {
    if (!context.selected("threads")) return;
    const Picture& shape = context.picture(Kind::Photo);
    constexpr int FILES = 8;
    std::vector<std::string> paths;
    std::vector<std::thread> writers;
    bool written[FILES] = {};
    for (int i = 0; i < FILES; ++i) {
        paths.push_back(context.Dir + "/thread-" + std::to_string(i) + ".tif");
        writers.emplace_back([&, i] {
            written[i] = writeTiff(paths[size_t(i)],
                                   photoPicture(shape.Width, shape.Height, uint32_t(20 + i)),
                                   Layout{COMPRESSION_LZW});
        });
    }
    for (std::thread& t : writers) t.join();
    for (bool ok : written)
        if (!ok) return;

    // Loads every file, `threads` at a time; false when any load failed.
    auto loadAll = [&](bool ours, int threads) {
        bool ok[FILES];
        auto one = [&](int i) {
            ok[i] =
                ours ? loadWithFilter(context.Filter, paths[size_t(i)], nullptr, nullptr) == SUCCESS
                     : readAllBlocks(paths[size_t(i)]) > 0;
        };
        if (threads == 1) {
            for (int i = 0; i < FILES; ++i) one(i);
        } else {
            std::vector<std::thread> workers;
            for (int i = 0; i < FILES; ++i) workers.emplace_back(one, i);
            for (std::thread& t : workers) t.join();
        }
        for (bool b : ok)
            if (!b) return false;
        return true;
    };
    const int rounds = context.Rounds < 3 ? context.Rounds : 3;
    const Pair one = alternate(
        rounds, [&] { return loadAll(true, 1); }, [&] { return loadAll(false, 1); });
    const Pair eight = alternate(
        rounds, [&] { return loadAll(true, FILES); }, [&] { return loadAll(false, FILES); });
    char line[256];
    std::snprintf(line, sizeof line,
                  "threads: 8 photo lzw files, 1 thread / 8 threads: ours %.0f / %.0f ms "
                  "(x%.1f), libtiff %.0f / %.0f ms (x%.1f)",
                  one.Ours * 1e3, eight.Ours * 1e3, one.Ours / eight.Ours, one.Peer * 1e3,
                  eight.Peer * 1e3, one.Peer / eight.Peer);
    context.Notes.push_back(line);
    if (one.Ours < 0 || eight.Ours < 0) context.Failures.push_back("threads: a load failed");
    for (const std::string& p : paths) std::remove(p.c_str());
}

}  // namespace

void runSystemCases(Context& context, std::vector<Result>& results) {
    toolCases(context, results);
    memoryCase(context);
    threadCase(context);
}

int measure(const std::string& output, const std::vector<std::string>& args) {
    const ProgramRun run = runProgram(args, output);
    if (run.Seconds < 0) return 1;
    std::printf("%.6f %ld\n", run.Seconds, run.PeakKb);
    return 0;
}

// Entry of `--peak-load ours|libtiff FILE`: prints how far the peak resident
// size grew during one load beyond the pixel buffer, and for our side how far
// the kernel's live allocations peaked beyond the bitmap (else -1), in KB.
int peakLoad(const std::string& side, const std::string& path, KernelFilter* filter) {
    const long before = peakResidentKb();
    long after = 0;
    long pixelsKb = 0;
    long allocatedKb = -1;
    if (side == "ours") {
        KernelLoadOptions options{};
        options.PageNumber = 1;
        BitmapDescriptor bitmap{};
        const int64_t liveBefore = kernelTestLiveBytes();
        kernelTestRestartPeakBytes();
        if (kernelLoadPage(filter, path.c_str(), &options, &bitmap, nullptr) != SUCCESS) return 1;
        const int64_t bitmapBytes = int64_t(bitmap.BytesPerLine) * bitmap.Height;
        pixelsKb = long(bitmapBytes / 1024);
        allocatedKb = long((kernelTestPeakBytes() - liveBefore - bitmapBytes) / 1024);
        after = peakResidentKb();
        kernelFreeImage(&bitmap);
    } else {
        const int64_t bytes = readAllBlocks(path);
        if (bytes <= 0) return 1;
        pixelsKb = long(bytes / 1024);
        after = peakResidentKb();  // a high-water mark: the freed buffer still counts
    }
    std::printf("%ld %ld\n", after - before - pixelsKb, allocatedKb);
    return 0;
}

}  // namespace bench
