#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bench {
namespace {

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

Pair alternate(int rounds, const Run& ours, const Run& peer, const Run& prepare) {
    if (prepare) prepare();
    bool oursOk = ours();
    if (prepare) prepare();
    bool peerOk = peer();
    std::vector<double> a, b;
    for (int r = 0; r < rounds && (oursOk || peerOk); ++r) {
        bool ok = false;
        if (oursOk) {
            const double t = timed(ours, prepare, ok);
            if ((oursOk = ok)) a.push_back(t);
        }
        if (peerOk) {
            const double t = timed(peer, prepare, ok);
            if ((peerOk = ok)) b.push_back(t);
        }
    }
    return Pair{oursOk ? middle(a) : -1, peerOk ? middle(b) : -1};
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
    return t > 0 ? double(bytes) / t / 1e6 : 0;
}

}  // namespace bench
