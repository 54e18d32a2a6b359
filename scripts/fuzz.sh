#!/usr/bin/env bash
# Runs a fuzzing campaign: builds the libFuzzer harnesses (clang, address and
# undefined-behaviour sanitizers), makes the seeds, and runs every harness for
# SECONDS (default 1200), JOBS harnesses at a time (default: all cores). The
# corpora grow across campaigns in FUZZ_CORPUS (default ~/.cache/tiffilter-fuzz),
# outside the repository. Every crash, leak or timeout is minimised into
# tests/regressions/fuzz_HARNESS_HASH.tif, which the regression test replays.
# Prints executions and coverage features per harness; exits non-zero when any
# harness found something.
#
# Usage: scripts/fuzz.sh [SECONDS]       e.g. JOBS=4 scripts/fuzz.sh 60
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-1200}
JOBS=${JOBS:-$(nproc)}
corpus_root=${FUZZ_CORPUS:-$HOME/.cache/tiffilter-fuzz}
build="$root/build-fuzz"
run_dir="$corpus_root/run-$(date +%Y%m%d-%H%M%S)"
regressions="$root/tests/regressions"

mapfile -t fuzzers < <(find "$root/fuzz" -maxdepth 1 -name '*_fuzzer.cpp' -printf '%f\n' |
    sed 's/\.cpp$//' | sort)
((${#fuzzers[@]} > 0)) || { echo "fuzz.sh: no fuzz/*_fuzzer.cpp" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTIFFILTER_FUZZ=ON -DTIFFILTER_TESTS=OFF >/dev/null || exit 1
cmake --build "$build" -j "$JOBS" --target "${fuzzers[@]}" || exit 1

mkdir -p "$run_dir/logs" "$run_dir/artifacts"
bash "$root/scripts/make_fuzz_seeds.sh" "$run_dir/seeds" || exit 1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One harness: fuzz until the time is up, starting again after a finding so
# the time is spent in full; each finding is kept in the artifacts.
run_one() {
    local name=$1 end=$(($(date +%s) + seconds)) left round=0
    mkdir -p "$corpus_root/$name"
    while left=$((end - $(date +%s))) && ((left > 0)); do
        round=$((round + 1))
        "$build/bin/$name" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 \
            -dict="$root/fuzz/tiff.dict" -print_final_stats=1 \
            -artifact_prefix="$run_dir/artifacts/$name-" \
            "$corpus_root/$name" "$run_dir/seeds" >"$run_dir/logs/$name.$round.log" 2>&1
    done
}

echo "fuzz.sh: ${#fuzzers[@]} harnesses x ${seconds}s, $JOBS at a time; logs in $run_dir"
for name in "${fuzzers[@]}"; do
    while (($(jobs -rp | wc -l) >= JOBS)); do wait -n; done
    run_one "$name" &
done
wait

# Executions summed over the rounds; features of the last round.
found=0
printf '%-24s %12s %10s %8s\n' harness executions features findings
for name in "${fuzzers[@]}"; do
    execs=$(cat "$run_dir/logs/$name".*.log 2>/dev/null |
        awk '/^stat::number_of_executed_units/ {s += $2} END {print s + 0}')
    last=$(ls -v "$run_dir/logs/$name".*.log 2>/dev/null | tail -1)
    features=$(grep -oE ' ft: [0-9]+' "$last" 2>/dev/null | tail -1 | awk '{print $2}')
    findings=$(find "$run_dir/artifacts" -name "$name-*" | wc -l)
    printf '%-24s %12s %10s %8s\n' "$name" "$execs" "${features:-?}" "$findings"
done

# Each finding, minimised, becomes a regression file.
for artifact in "$run_dir"/artifacts/*; do
    [[ -f $artifact ]] || continue
    found=$((found + 1))
    base=$(basename "$artifact")
    name=${base%%-*}
    minimised="$run_dir/artifacts/min-$base"
    "$build/bin/$name" -minimize_crash=1 -max_total_time=60 -runs=100000 \
        -exact_artifact_path="$minimised" "$artifact" >/dev/null 2>&1 ||
        true
    [[ -s $minimised ]] || cp "$artifact" "$minimised"
    target="$regressions/fuzz_${name%_fuzzer}_$(sha1sum "$minimised" | cut -c1-10).tif"
    cp "$minimised" "$target"
    echo "finding of $name ($base): $target"
done
if ((found > 0)); then
    echo "fuzz.sh: $found finding(s); describe each in tests/regressions/README.md" \
        "and fix it at its source"
    exit 1
fi
echo "fuzz.sh: no findings"
