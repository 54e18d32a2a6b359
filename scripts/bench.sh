#!/usr/bin/env bash
# Builds the benchmark in release mode (build-bench/) and runs it: every case
# loaded or saved by the filter and by libtiff in turn, printed as one table of
# time ratios against their targets. Installs missing Debian packages first
# (scripts/deps.sh). Arguments go to the benchmark: --quick (small pages, one
# round), --rounds N (default 7), --only TEXT (cases whose name contains TEXT),
# --ours-only (skip libtiff's side).
#
#   bash scripts/bench.sh --profile TEXT
# profiles the filter alone on the cases matching TEXT (perf, cpu-clock) and
# prints its top functions; the percentages count our libraries, libc and the
# OS kernel, not the making of the input.
#
# Environment: JOBS (default nproc) parallel build jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
build="$root/build-bench"

bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTIFFILTER_BENCH=ON -DTIFFILTER_TESTS=OFF >/dev/null
cmake --build "$build" -j "$JOBS" --target tiffilter_bench

if [[ ${1:-} != --profile ]]; then
    exec "$build/bin/tiffilter_bench" "$@"
fi
[[ $# -eq 2 ]] || { echo "usage: bench.sh --profile TEXT" >&2; exit 2; }
data="$build/profile.data"
perf record -q -e cpu-clock -F 4000 -o "$data" \
    "$build/bin/tiffilter_bench" --only "$2" --ours-only --rounds 15
perf report -i "$data" --stdio --no-children --sort dso,sym --percentage relative \
    --percent-limit 1 --dsos 'libtiffilter.so.0.1.0,libimgkernel.so.0.1.0,libfaxcodec.so.0.1.0,libc.so.6,[kernel.kallsyms]' \
    2>/dev/null | grep -v '^#' | grep -v '^$'
