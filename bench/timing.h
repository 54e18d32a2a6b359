// Alternating timing: ours and libtiff run in turn, round after round, so a
// change in machine load touches both; the median of each side is kept.
#ifndef BENCH_TIMING_H
#define BENCH_TIMING_H

#include <cstddef>
#include <functional>
#include <vector>

namespace bench {

using Run = std::function<bool()>;

struct Pair {
    double Ours = -1;  // median seconds; -1 when that side failed
    double Peer = -1;
};

// One warm-up call of each side, then `rounds` alternating timed calls. A side
// that fails once is not called again. `prepare`, when given, runs untimed
// before every call of either side.
Pair alternate(int rounds, const Run& ours, const Run& peer, const Run& prepare = {});

// The same for any number of sides, called in turn in every round: the median
// seconds of each, -1 for a side that failed.
std::vector<double> alternateAll(int rounds, const std::vector<Run>& sides,
                                 const Run& prepare = {});

// Median seconds of `rounds` calls, after one warm-up; -1 when a call fails.
double median(int rounds, const Run& run, const Run& prepare = {});

double now();

// memcpy bandwidth between two page-sized buffers, MB/s of bytes copied.
double memcpyBandwidth(size_t bytes, int rounds);

}  // namespace bench

#endif
