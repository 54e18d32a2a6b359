/*
 * Times callables on a steady clock and reduces each one's samples to a median. The work happens
 * in alternateAll, which warms up every side before the timed rounds; alternate, median and
 * memcpyBandwidth are successively narrower uses of it.
 */
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bench {
namespace {

// Sorts its own copy. An even count yields the upper middle value: 1, 2, 3, 4 gives 3.
double middle(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double timed(const Run& run, const Run& prepare, bool& ok) {
    if (prepare) prepare();
    const double start = now();
    ok = run();
    return now() - start;
}

}  // namespace

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<double> alternateAll(int rounds, const std::vector<Run>& sides, const Run& prepare) {
    const size_t n = sides.size();
    std::vector<bool> ok(n);
    for (size_t i = 0; i < n; ++i) {
        if (prepare) prepare();
        ok[i] = sides[i]();
    }
    std::vector<std::vector<double>> times(n);
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < n; ++i) {
            if (!ok[i]) continue;
            bool done = false;
            const double t = timed(sides[i], prepare, done);
            // A failure here also discards the side's earlier samples, as its median stays -1.
            ok[i] = done;
            if (done) times[i].push_back(t);
        }
    }
    std::vector<double> medians(n, -1);
    for (size_t i = 0; i < n; ++i)
        if (ok[i]) medians[i] = middle(times[i]);
    return medians;
}

Pair alternate(int rounds, const Run& ours, const Run& peer, const Run& prepare) {
    const std::vector<double> m = alternateAll(rounds, {ours, peer}, prepare);
    return Pair{m[0], m[1]};
}

double median(int rounds, const Run& run, const Run& prepare) {
    return alternate(
               rounds, run, [] { return false; }, prepare)
        .Ours;
}

double memcpyBandwidth(size_t bytes, int rounds) {
    std::vector<unsigned char> from(bytes, 1), to(bytes, 2);
    const double t = median(rounds, [&] {
        std::memcpy(to.data(), from.data(), bytes);
        return to[bytes / 2] == 1;
    });
    // A failed run's -1 or a zero time becomes 0; 4,000,000 bytes in 0.001 s give 4000.
    return t > 0 ? double(bytes) / t / 1e6 : 0;
}

}  // namespace bench
