#!/usr/bin/env bash
# Builds and tests everything: a plain build with warnings as errors, an
# address and undefined-behaviour sanitizer build, a thread sanitizer build of
# the threaded tests, and a short run of every libFuzzer harness. Installs missing Debian packages first (scripts/deps.sh).
# Exits non-zero when any step fails; prints a summary at the end, counting
# skipped tests apart from passed ones and naming them.
#
# Every peer tool is installed first, so a test that finds one missing fails
# (TIFFILTER_REQUIRE_PEERS=1) instead of skipping. The real-world corpus tests
# run whenever ../shared/corpus is there.
#
# Environment: FUZZ_SECONDS (default 30) per fuzzer; JOBS (default nproc).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
started=$(date +%s)

declare -a step_names=() step_results=() step_times=()
tests_passed=0
tests_failed=0
tests_skipped=0
declare -a skipped_names=()
failures=0
export TIFFILTER_REQUIRE_PEERS=1

# Runs one step, logging its time and result. Usage: step NAME COMMAND...
step() {
    local name=$1 begin rc
    shift
    echo
    echo "==== $name"
    begin=$(date +%s)
    "$@"
    rc=$?
    step_names+=("$name")
    step_times+=("$(($(date +%s) - begin))s")
    if ((rc == 0)); then
        step_results+=("ok")
    else
        step_results+=("FAILED ($rc)")
        failures=$((failures + 1))
    fi
    return $rc
}

skip() {
    step_names+=("$1")
    step_times+=("-")
    step_results+=("skipped: $2")
    failures=$((failures + 1))
}

configure() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja "$@"
}

build() { cmake --build "$1" -j "$JOBS" "${@:2}"; }

# Runs ctest and adds its counts to the totals. A test ctest did not run
# (skipped by its own report, or not run at all) counts as skipped, by name.
run_ctest() {
    local dir=$1 log rc
    log="$dir/ctest.log"
    ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    local line total failed name
    local -a skipped=()
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [[ -n $line ]]; then
        failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
        total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
        # "The following tests did not run:" then one "  N - name (Skipped)" a line.
        mapfile -t skipped < <(sed -n '/^The following tests did not run:/,/^[^[:space:]]/p' "$log" |
            sed -nE 's/^[[:space:]]+[0-9]+ - (.*) \([^)]*\)$/\1/p')
        for name in "${skipped[@]}"; do skipped_names+=("$(basename "$dir"): $name"); done
        tests_skipped=$((tests_skipped + ${#skipped[@]}))
        tests_failed=$((tests_failed + failed))
        tests_passed=$((tests_passed + total - failed - ${#skipped[@]}))
    elif ((rc != 0)); then
        tests_failed=$((tests_failed + 1))
    fi
    if ((rc == 0)) && [[ -z $line ]]; then
        echo "ctest ran no test in $dir"
        return 1
    fi
    return $rc
}

# ---- dependencies --------------------------------------------------------------

step "dependencies" bash "$root/scripts/deps.sh" || {
    echo "test.sh: cannot continue without the packages above" >&2
    exit 1
}

extra=()
[[ -f $root/bench/CMakeLists.txt ]] && extra+=(-DTIFFILTER_BENCH=ON)

# ---- plain build -----------------------------------------------------------------
# RelWithDebInfo: optimised like a release, with line numbers in any failure,
# and without GCC's -O3-only false warnings that -Werror would turn into errors.

if step "plain: configure" configure "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTIFFILTER_WERROR=ON "${extra[@]}" &&
    step "plain: build" build "$root/build"; then
    step "plain: ctest" run_ctest "$root/build"
else
    skip "plain: ctest" "build failed"
fi

# ---- sanitizer build ---------------------------------------------------------------

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
if CC=clang CXX=clang++ step "sanitize: configure" configure "$root/build-asan" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIFFILTER_SANITIZE=ON &&
    step "sanitize: build" build "$root/build-asan"; then
    step "sanitize: ctest" run_ctest "$root/build-asan"
else
    skip "sanitize: ctest" "build failed"
fi

# ---- thread sanitizer --------------------------------------------------------------
# Only the tests that run many threads at once: concurrency, handles and the
# library lifecycle. Each binary counts as one test.

run_tsan_tests() {
    local name failed=0
    for name in robustness_tests interface_tests; do
        if TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$root/build-tsan/bin/$name" \
            >"$root/build-tsan/$name.log" 2>&1; then
            echo "tsan $name: ok"
            tests_passed=$((tests_passed + 1))
        else
            echo "tsan $name: FAILED; last lines of build-tsan/$name.log:"
            tail -n 60 "$root/build-tsan/$name.log"
            tests_failed=$((tests_failed + 1))
            failed=1
        fi
    done
    return $failed
}

if CC=clang CXX=clang++ step "tsan: configure" configure "$root/build-tsan" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIFFILTER_TSAN=ON &&
    step "tsan: build" build "$root/build-tsan" --target robustness_tests interface_tests tiffilter; then
    step "tsan: threaded tests" run_tsan_tests
else
    skip "tsan: threaded tests" "build failed"
fi

# ---- fuzzers -------------------------------------------------------------------------

fuzz_dir="$root/build-fuzz"
mapfile -t fuzzers < <(find "$root/fuzz" -maxdepth 1 -name '*_fuzzer.cpp' -printf '%f\n' |
    sed 's/\.cpp$//' | sort)

# Runs every fuzzer for FUZZ_SECONDS, JOBS at a time, each on its own copy of
# the seeds. A crash, leak, timeout or sanitizer report makes it fail.
run_fuzzers() {
    local seeds="$fuzz_dir/seeds" logs="$fuzz_dir/logs" artifacts="$fuzz_dir/artifacts"
    rm -rf "$seeds" "$logs" "$fuzz_dir/corpus"
    mkdir -p "$logs" "$artifacts"
    bash "$root/scripts/make_fuzz_seeds.sh" "$seeds" || return 1
    local -A pids=()
    local name failed=0
    for name in "${fuzzers[@]}"; do
        while (($(jobs -rp | wc -l) >= JOBS)); do wait -n; done
        mkdir -p "$fuzz_dir/corpus/$name"
        "$fuzz_dir/bin/$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
            -dict="$root/fuzz/tiff.dict" \
            -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
            "$fuzz_dir/corpus/$name" "$seeds" >"$logs/$name.log" 2>&1 &
        pids[$name]=$!
    done
    for name in "${fuzzers[@]}"; do
        if wait "${pids[$name]}" && ! grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:' \
            "$logs/$name.log"; then
            echo "fuzz $name: ok ($(grep -E '^stat::number_of_executed_units' "$logs/$name.log" |
                awk '{print $2}') runs)"
            tests_passed=$((tests_passed + 1))
        else
            echo "fuzz $name: FAILED; last lines of $logs/$name.log:"
            tail -n 40 "$logs/$name.log"
            tests_failed=$((tests_failed + 1))
            failed=1
        fi
    done
    ls "$artifacts"/* >/dev/null 2>&1 && echo "fuzz artifacts: $artifacts"
    return $failed
}

if ((${#fuzzers[@]} == 0)); then
    skip "fuzz" "no fuzz/*_fuzzer.cpp"
elif CC=clang CXX=clang++ step "fuzz: configure" configure "$fuzz_dir" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIFFILTER_FUZZ=ON -DTIFFILTER_TESTS=OFF &&
    step "fuzz: build" build "$fuzz_dir" --target "${fuzzers[@]}"; then
    step "fuzz: ${#fuzzers[@]} fuzzers x ${FUZZ_SECONDS}s" run_fuzzers
else
    skip "fuzz: run" "build failed"
fi

# ---- summary ---------------------------------------------------------------------------

echo
echo "==== summary"
for i in "${!step_names[@]}"; do
    printf '  %-32s %-8s %s\n' "${step_names[$i]}" "${step_times[$i]}" "${step_results[$i]}"
done
echo "  total time: $(($(date +%s) - started))s"
if ((failures > 0)); then
    echo "test.sh: $failures step(s) failed"
fi
if ((tests_skipped > 0)); then
    echo "skipped tests:"
    printf '  %s\n' "${skipped_names[@]}"
fi
echo "total: $tests_passed passed, $tests_failed failed, $tests_skipped skipped"
((failures == 0))
