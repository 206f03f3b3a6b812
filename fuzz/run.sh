#!/bin/sh
# Runs each fuzz target for a fixed time, from our seeds plus the public JSON and YAML corpora in
# tests/data. Any crash, leak, time-out or broken property fails.
# Usage: fuzz/run.sh [seconds per target] [target...]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_CORPUS_DIR (default fuzz/corpus): what
# the fuzzers learn is kept there, outside the build directories, so `make clean` keeps it.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD_DIR:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
data=$root/tests/data
learned=${FUZZ_CORPUS_DIR:-$root/fuzz/corpus}
case "$learned" in /*) ;; *) learned="$root/$learned" ;; esac
targets=${*:-fuzz_definitions fuzz_body_reader fuzz_query fuzz_router fuzz_connection fuzz_simple_request}

# The public corpora each target reads as extra seeds; they are only read, never written.
extraSeeds() {
    case "$1" in
        fuzz_definitions) echo "$data/yaml-test-suite" ;;
        fuzz_body_reader) echo "$data/json-test-suite/test_parsing" ;;
        fuzz_simple_request) echo "$root/fuzz/seeds/fuzz_connection" ;;
    esac
}

# Stack traces of a report name functions and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi

failed=""
passed=0
for target in $targets; do
    binary="$build/$target"
    if [ ! -x "$binary" ]; then
        echo "fuzz: $binary is missing; build it with 'make fuzz'" >&2
        exit 2
    fi
    corpus="$learned/$target"
    artifacts="$build/artifacts"
    mkdir -p "$corpus" "$artifacts"
    dirs="$corpus $root/fuzz/seeds/$target"
    extra=$(extraSeeds "$target")
    if [ -n "$extra" ]; then
        if [ -d "$extra" ]; then
            dirs="$dirs $extra"
        else
            echo "fuzz: $extra not found; $target runs from our seeds only" >&2
        fi
    fi
    log="$build/$target.log"
    # shellcheck disable=SC2086 # the seed folders are separate arguments
    if "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" $dirs >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "fuzz: $target: ${runs:-?} inputs in ${seconds}s, no failure"
        passed=$((passed + 1))
    else
        echo "fuzz: $target FAILED; the end of $log:" >&2
        tail -n 60 "$log" >&2
        ls "$artifacts"/"$target"-* 2>/dev/null | sed 's/^/fuzz: input kept at /' >&2 || true
        failed="$failed $target"
    fi
done

set -- $failed
echo "fuzz: $passed passed, $# failed"
if [ $# -gt 0 ]; then
    echo "fuzz: failed:$failed" >&2
    exit 1
fi
