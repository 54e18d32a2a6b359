#!/usr/bin/env bash
# Builds the benchmark in release mode (build-bench/) and runs it: every case
# loaded or saved by the filter and by libtiff in turn, printed as one table of
# time ratios against their targets. Installs missing Debian packages first
# (scripts/deps.sh). Arguments go to the benchmark: --quick (small pages, one
# round), --rounds N (default 7), --only TEXT (cases whose name contains TEXT).
#
# Environment: JOBS (default nproc) parallel build jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=${JOBS:-$(nproc)}

bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTIFFILTER_BENCH=ON -DTIFFILTER_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j "$JOBS" --target tiffilter_bench
exec "$root/build-bench/bin/tiffilter_bench" "$@"
