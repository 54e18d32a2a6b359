// What every group of benchmark cases shares: the run's settings, the
// pictures, and the results the table is printed from.
#ifndef BENCH_BENCH_H
#define BENCH_BENCH_H

#include <map>
#include <string>
#include <vector>

#include "pictures.h"
#include "tiffilter/kernel.h"

namespace bench {

enum class Kind { Photo, Noisy, Flat, Palette, Grey, Page };

// Time ours / libtiff that a case should reach, or a floor for our speed.
struct Target {
    double MaxRatio = 0;      // 0: none
    double MinOursMBs = 0;    // 0: none
    double MaxSizeRatio = 0;  // 0: none
    std::string Text;
};

struct Result {
    std::string Name;
    double Bytes = 0;         // pixel bytes one run handles
    double OursSeconds = -1;  // median; < 0 when our side did not run
    double PeerSeconds = -1;
    std::string OursNote;   // why our side did not run
    double SizeRatio = -1;  // saves: our file's size / libtiff's
    Target Goal;
    std::string Note;  // more figures, shown after the row
};

struct Context {
    KernelFilter* Filter = nullptr;
    std::string Dir;        // scratch directory of this run
    std::string BinaryDir;  // build tree, for tiffkit
    std::string SelfPath;   // this program, for measurements in a fresh process
    bool Quick = false;
    int Rounds = 7;
    std::string Only;                   // run only cases whose name contains this
    bool OursOnly = false;              // skip libtiff's side, for profiling the filter
    std::vector<std::string> Failures;  // wrong pixels, failed runs
    std::vector<std::string> Notes;     // figures that are not a timed pair

    bool selected(const std::string& name) const {
        return Only.empty() || name.find(Only) != std::string::npos;
    }
    // The picture of a kind at this run's size, made once.
    const Picture& picture(Kind kind);

  private:
    std::map<Kind, Picture> pictures_;
};

// A case's name as part of a file name: spaces become dashes.
inline std::string fileStem(std::string caseName) {
    for (char& c : caseName)
        if (c == ' ') c = '-';
    return caseName;
}

void runLoadCases(Context& context, std::vector<Result>& results);
void runSaveCases(Context& context, std::vector<Result>& results);
// Whole-program and whole-machine figures: tools, memory, threads.
void runSystemCases(Context& context, std::vector<Result>& results);
// `--peak-load ours|libtiff FILE`, run in a fresh process by runSystemCases.
int peakLoad(const std::string& side, const std::string& path, KernelFilter* filter);
// `--measure OUTPUT PROGRAM ARGS...`: runs the program, its standard output to
// OUTPUT ("" discards it), and prints its seconds and peak resident KB.
int measure(const std::string& output, const std::vector<std::string>& args);

// Prints the table of results and the notes; memcpy's bandwidth sets the
// floor of uncompressed loads.
void printReport(const Context& context, const std::vector<Result>& results, double memcpyMBs);

}  // namespace bench

#endif
