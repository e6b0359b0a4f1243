#!/usr/bin/env bash
# Installs what the build needs, builds zelk and runs every test: the optimised build,
# playback of its files in headless Chromium, the sanitizer build (unit and kernel tests, a
# subset of the streams), the thread-sanitizer build (thread tests) and the fuzzer.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

deps=$(bash scripts/install-deps.sh) || { echo "test: installing dependencies failed" >&2; exit 1; }
prefix=$(tail -n 1 <<<"$deps")
chromium=$(sed -n 's/^chromium=//p' <<<"$deps")
[ -d "$prefix/lib" ] || { echo "test: dependency prefix '$prefix' is missing" >&2; exit 1; }
export ZELK_DEPS_PREFIX="$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

total_pass=0
total_fail=0
total_skip=0
failed_stages=()

# ctest with its summary kept, so the totals can be added up at the end. ctest counts a
# skipped test among the passed ones; it lists each as "(Skipped)", so they are taken apart.
run_ctest() {
    local stage=$1
    shift
    local log
    log=$(mktemp)
    ctest "$@" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    local skipped
    skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)' "$log")
    rm -f "$log"
    if [ -n "$line" ]; then
        local failed all
        failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
        all=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
        total_pass=$((total_pass + all - failed - skipped))
        total_fail=$((total_fail + failed))
        total_skip=$((total_skip + skipped))
    fi
    if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
        failed_stages+=("$stage")
    fi
}

build() {
    local stage=$1 dir=$2
    shift 2
    local targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    if ! cmake -S "$root" -B "$dir" -G Ninja -DZELK_DEPS_PREFIX="$prefix" "$@" >/dev/null ||
       ! ninja -C "$dir" -j "$jobs" "${targets[@]}"; then
        echo "test: the $stage build failed" >&2
        failed_stages+=("$stage build")
        return 1
    fi
}

# zelk's MP4 and Matroska files played in headless Chromium, checked against what was
# encoded, after the optimised build's tests. The driver prints one line per case and a
# summary line with the counts; it skips when there is no Chromium.
browser_limit=150
run_browser() {
    local log rc line p f s
    log=$(mktemp)
    timeout --kill-after=10 "$browser_limit" python3 tests/browser/browser_playback.py \
        --zelk build/release/zelk --ffmpeg "$prefix/bin/ffmpeg" \
        --artefacts build/release/browser-artefacts --chromium-dir "$chromium" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo "test: the browser stage took longer than $browser_limit s and was stopped" >&2
    fi
    line=$(grep -E '^browser: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped$' "$log" | tail -n 1)
    rm -f "$log"
    if [ -n "$line" ]; then
        read -r p f s <<<"$(sed -E 's/^browser: ([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$/\1 \2 \3/' <<<"$line")"
        total_pass=$((total_pass + p))
        total_fail=$((total_fail + f))
        total_skip=$((total_skip + s))
    fi
    if { [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; } || [ -z "$line" ]; then
        [ -n "$line" ] || total_fail=$((total_fail + 1))
        failed_stages+=("browser")
    fi
}

# Optimised build: every test.
if build release build/release -- -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
    run_ctest release --test-dir build/release
    run_browser
fi

# Address and undefined-behaviour sanitizers (with float-cast-overflow, which CMake adds to
# the undefined group): the unit tests, the kernel tests, whose buffers end where a kernel's
# reads must stop, and a short subset of the conformance streams, chosen by name.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
[ -f tests/lsan.supp ] || export LSAN_OPTIONS="print_suppressions=0"
sanitized_streams='^RdStreamSubset\.'
if build sanitize build/sanitize unit_tests kernels_tests test_conformance -- -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZELK_SANITIZE=address,undefined; then
    run_ctest sanitize --test-dir build/sanitize -L '^(unit|kernels)$'
    run_ctest sanitize-streams --test-dir build/sanitize -R "$sanitized_streams"
fi

# Thread sanitizer: the tests of the queues, pools, row waits and run slots, the worker pool, the threaded
# input, the lookahead's cost workers and preparation pool, and the streams coded with frame
# threads, sliced threads and the lookahead thread.
thread_tests='^(ThreadPool|FrameQueue|FramePool|RowProgress|RunSlots|ThreadInput|Cases/CostJobs|CostJobsPrepare|SlicedThreadsStream|FrameThreadsStream|FrameThreadsReconfigure)'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
if build thread build/thread test_common test_ratecontrol test_frontend test_conformance -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=thread; then
    run_ctest thread --test-dir build/thread -R "$thread_tests"
fi
unset TSAN_OPTIONS

# The fuzz targets under libFuzzer, each for a bounded time from its seed corpus: the
# key/value parser and every reader of outside input.
fuzz_targets=(param y4m raw timecode qpfile filter cqm stats stats_encode mbtree encode)
if build fuzz build/fuzz "${fuzz_targets[@]/%/_fuzz}" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
        -DCMAKE_CXX_COMPILER=clang++ -DZELK_FUZZ=ON; then
    for t in "${fuzz_targets[@]}"; do
        corpus=$(mktemp -d)
        [ -d "tests/fuzz/corpus/$t" ] && cp tests/fuzz/corpus/"$t"/* "$corpus"/
        if build/fuzz/tests/fuzz/${t}_fuzz -max_total_time=20 -close_fd_mask=2 -artifact_prefix="$corpus/" "$corpus"; then
            echo "test: ${t}_fuzz found nothing"
            total_pass=$((total_pass + 1))
        else
            echo "test: ${t}_fuzz failed" >&2
            total_fail=$((total_fail + 1))
            failed_stages+=("fuzz $t")
        fi
        rm -rf "$corpus"
    done
fi
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

echo
echo "test: $total_pass passed, $total_fail failed, $total_skip skipped"
if [ ${#failed_stages[@]} -gt 0 ]; then
    echo "test: failed: ${failed_stages[*]}" >&2
    exit 1
fi
exit 0
