// Whole programs and the whole process: tiffkit against the netpbm tools,
// peak memory of one load, and eight threads loading eight files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

// Work that needs nothing but a core, sized to a few tens of milliseconds:
// a chain of dependent multiplies (one result every few cycles, the core
// mostly idle) and six independent ALU operations a step (the core near its
// issue width, as our LZW decoder is). Their scaling on 8 threads shows what
// the machine gives: a core shared at the host's level shows in the second.
uint64_t dependentMultiplies(uint64_t steps, uint64_t seed) {
    uint64_t x = seed | 1;
    for (uint64_t k = 0; k < steps; ++k) x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

uint64_t independentAluOps(uint64_t steps, uint64_t seed) {
    uint64_t a = seed, b = 2, c = 3, d = 4, e = 5, f = 6;
    for (uint64_t k = 0; k < steps; ++k) {
        a += k;
        b ^= a;
        c += b >> 3;
        d ^= c << 1;
        e += d;
        f ^= e >> 2;
        // Keeps the six operations as written: no vectorising, no folding.
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e), "+r"(f));
    }
    return a ^ b ^ c ^ d ^ e ^ f;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double middleOf(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One kind of work run 8 times, one after another on one thread and at once
// on 8 threads, within the same round; what each run took in wall time and
// in CPU time per job.
struct ThreadSide {
    ThreadSide(const char* name, std::function<bool(int)> job) : Name(name), Job(std::move(job)) {}

    const char* Name;
    std::function<bool(int)> Job;  // job i of 8; false when it failed
    std::vector<double> One, Eight, Ratio, OneCpu, EightCpu;
    bool Ok = true;

    // Runs the 8 jobs on `threads` threads (1 or 8); wall seconds, or -1.
    double run(int threads, std::vector<double>& cpu) {
        constexpr int JOBS = 8;
        bool ok[JOBS] = {};
        double seconds[JOBS] = {};
        auto one = [&](int i) {
            const double start = threadSeconds();
            ok[i] = Job(i);
            seconds[i] = threadSeconds() - start;
        };
        const double start = now();
        if (threads == 1) {
            for (int i = 0; i < JOBS; ++i) one(i);
        } else {
            std::vector<std::thread> workers;
            for (int i = 0; i < JOBS; ++i) workers.emplace_back(one, i);
            for (std::thread& t : workers) t.join();
        }
        const double wall = now() - start;
        for (int i = 0; i < JOBS; ++i) {
            if (!ok[i]) return -1;
            cpu.push_back(seconds[i]);
        }
        return wall;
    }

    // One round: the single thread, then the 8 threads straight after, so
    // that both see the machine in the same state.
    void round(bool timed) {
        if (!Ok) return;
        std::vector<double> oneCpu, eightCpu;
        const double one = run(1, oneCpu), eight = run(8, eightCpu);
        Ok = one > 0 && eight > 0;
        if (!Ok || !timed) return;
        One.push_back(one);
        Eight.push_back(eight);
        Ratio.push_back(one / eight);
        OneCpu.insert(OneCpu.end(), oneCpu.begin(), oneCpu.end());
        EightCpu.insert(EightCpu.end(), eightCpu.begin(), eightCpu.end());
    }
    double ratio() const { return Ok ? middleOf(Ratio) : -1; }
};

// Eight different LZW photo files loaded one after another, then on 8
// threads at once, by us and by libtiff; beside them what the machine itself
// gives on 8 threads for work of two kinds that needs only a core, and for
// memset of a bitmap-sized buffer. Each round runs every side at 1 and at 8
// threads in turn; a side's ratio is the median of its rounds' ratios.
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

    // Compute jobs about as long as a load of a full-size page (~80 ms here).
    const uint64_t steps = context.Quick ? 640000 : 64000000;
    const size_t bitmapBytes = shape.Pixels.size();
    std::vector<uint64_t> sinks(FILES);
    std::vector<ThreadSide> sides = {
        {"ours",
         [&](int i) {
             return loadWithFilter(context.Filter, paths[size_t(i)], nullptr, nullptr) == SUCCESS;
         }},
        {"libtiff", [&](int i) { return readAllBlocks(paths[size_t(i)]) > 0; }},
        {"dependent multiplies",
         [&](int i) {
             sinks[size_t(i)] = dependentMultiplies(steps, uint64_t(i));
             return true;
         }},
        {"independent ALU ops",
         [&](int i) {
             sinks[size_t(i)] = independentAluOps(steps + steps / 4, uint64_t(i));
             return true;
         }},
        // From the heap, as each load takes its bitmap.
        {"memset",
         [&](int i) {
             std::unique_ptr<uint8_t[]> buffer(new uint8_t[bitmapBytes]);
             std::memset(buffer.get(), i, bitmapBytes);
             sinks[size_t(i)] = buffer[bitmapBytes / 2];
             return true;
         }},
    };
    if (context.OursOnly) sides.erase(sides.begin() + 1, sides.end());
    const int rounds = context.Rounds < 9 ? context.Rounds : 9;
    for (int r = -1; r < rounds; ++r)
        for (ThreadSide& side : sides) side.round(r >= 0);

    const ThreadSide& ours = sides[0];
    auto pair = [](const ThreadSide& side) {
        char text[160];
        std::snprintf(text, sizeof text, "%s %.0f / %.0f ms (x%.1f)", side.Name,
                      middleOf(side.One) * 1e3, middleOf(side.Eight) * 1e3, side.ratio());
        return std::string(side.Ok ? text : std::string(side.Name) + " failed");
    };
    std::string line = "threads: 8 photo lzw files, 1 thread / 8 threads: " + pair(ours);
    if (sides.size() > 1) line += ", " + pair(sides[1]);
    context.Notes.push_back(line);
    // CPU time per job at 1 and at 8 threads: what grows when the 8 run at once.
    auto cpu = [](const ThreadSide& side) {
        char text[120];
        std::snprintf(text, sizeof text, "%s %.1f / %.1f", side.Name, middleOf(side.OneCpu) * 1e3,
                      middleOf(side.EightCpu) * 1e3);
        return std::string(text);
    };
    if (sides.size() > 2) {
        line = "threads: this machine on 8 threads:";
        for (size_t i = 2; i < sides.size(); ++i) {
            char text[80];
            std::snprintf(text, sizeof text, "%s %s x%.1f", i > 2 ? "," : "", sides[i].Name,
                          sides[i].ratio());
            line += text;
            if (sides[i].Name == std::string("memset")) {
                std::snprintf(text, sizeof text, " (%.1f MB)", double(bitmapBytes) / (1 << 20));
                line += text;
            }
        }
        context.Notes.push_back(line);
    }
    line = "threads: CPU ms per job, 1 thread / 8 threads:";
    for (size_t i = 0; i < sides.size(); ++i) line += (i ? ", " : " ") + cpu(sides[i]);
    context.Notes.push_back(line);
    if (!ours.Ok) context.Failures.push_back("threads: a load failed");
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
