// The table: one row per case, speeds of both sides, the time ratio and
// whether the case reaches its target.
#include <cstdio>
#include <string>

#include "bench.h"

namespace bench {
namespace {

// Speed in decimal megabytes per second: 36,000,000 bytes in 0.05 s gives "720". A side that
// failed or was not run has a time of -1 and shows as "n/a".
std::string speed(double bytes, double seconds) {
    char text[32];
    if (seconds <= 0) return "n/a";
    std::snprintf(text, sizeof text, "%.0f", bytes / seconds / 1e6);
    return text;
}

// "ok" or "MISS" against the target, "" when there is nothing to judge.
std::string verdict(const Result& r, const Target& goal) {
    // Without a time of our own the row counts as neither met nor missed.
    if (r.OursSeconds <= 0) return "";
    const double oursMBs = r.Bytes / r.OursSeconds / 1e6;
    bool ok = true, judged = false;
    // A limit of 0 means there is none. Without a peer time the ratio is passed over, and the
    // limits below can still decide the verdict.
    if (goal.MaxRatio > 0 && r.PeerSeconds > 0) {
        judged = true;
        ok = ok && r.OursSeconds / r.PeerSeconds <= goal.MaxRatio;
    }
    // A floor still at -1, because no memcpy speed was given, is passed over here.
    if (goal.MinOursMBs > 0) {
        judged = true;
        ok = ok && oursMBs >= goal.MinOursMBs;
    }
    if (goal.MaxSizeRatio > 0 && r.SizeRatio > 0) {
        judged = true;
        ok = ok && r.SizeRatio <= goal.MaxSizeRatio;
    }
    return judged ? (ok ? "ok" : "MISS") : "";
}

}  // namespace

void printReport(const Context& context, const std::vector<Result>& results, double memcpyMBs) {
    if (memcpyMBs > 0)
        std::printf("memcpy of a %s page buffer: %.0f MB/s\n",
                    context.Quick ? "small" : "4000x3000 RGB", memcpyMBs);
    // These column widths are repeated in the row format below; change both together.
    std::printf("%-26s %9s %9s %7s %6s  %-18s %s\n", "case", "ours MB/s", "tiff MB/s", "ratio",
                "size", "target", "");
    int met = 0, missed = 0;
    for (const Result& r : results) {
        Target goal = r.Goal;
        // Save cases arrive with their -1 already replaced by runSaveCases. With memcpy at 10000
        // MB/s the floor becomes 4500, and its text replaces the whole target text.
        if (goal.MinOursMBs < 0 && memcpyMBs > 0) {  // uncompressed: within 10% of half memcpy
            goal.MinOursMBs = 0.9 * memcpyMBs / 2;
            char text[32];
            std::snprintf(text, sizeof text, ">=%.0f MB/s", goal.MinOursMBs);
            goal.Text = text;
        }
        char ratio[16] = "n/a", size[16] = "";
        if (r.OursSeconds > 0 && r.PeerSeconds > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", r.OursSeconds / r.PeerSeconds);
        if (r.SizeRatio > 0) std::snprintf(size, sizeof size, "%.3f", r.SizeRatio);
        const std::string judged = verdict(r, goal);
        met += judged == "ok";
        missed += judged == "MISS";
        // A note such as "failed" takes the place of the speed.
        const std::string ours = r.OursNote.empty() ? speed(r.Bytes, r.OursSeconds) : r.OursNote;
        std::printf("%-26s %9s %9s %7s %6s  %-18s %-4s %s\n", r.Name.c_str(), ours.c_str(),
                    speed(r.Bytes, r.PeerSeconds).c_str(), ratio, size, goal.Text.c_str(),
                    judged.c_str(), r.Note.c_str());
    }
    std::printf(
        "ratio: our time / libtiff's (below 1: we are faster); size: our file / "
        "libtiff's; %d targets met, %d missed\n",
        met, missed);
    for (const std::string& note : context.Notes) std::printf("%s\n", note.c_str());
    // A save whose pixels differ still has a timed row above and may count as met; the mismatch is
    // listed here.
    for (const std::string& failure : context.Failures) std::printf("FAILED %s\n", failure.c_str());
}

}  // namespace bench
