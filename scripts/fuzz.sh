#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer and runs each
# for FUZZ_RUNS inputs (make fuzz). Usage: fuzz.sh BUILD_DIR [TARGET...]
# FUZZ_RUNS (default 1000000) inputs per target; FUZZ_JOBS (default 1)
# processes per target; the corpus grows in BUILD_DIR/corpus/NAME from the
# seeds in tests/fuzz/seeds/NAME; a finding is left in BUILD_DIR/findings/.
set -eu
build=${1:?usage: fuzz.sh BUILD_DIR [TARGET...]}
shift
mkdir -p "$build"
build=$(cd "$build" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${FUZZ_RUNS:-1000000}
jobs=${FUZZ_JOBS:-1}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
    echo "fuzz.sh: clang++ (clang-14) and libfuzzer-14-dev are needed: make deps installs them" >&2
    exit 1
fi
cmake -S "$top/tests/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-4}"
if [ $# -eq 0 ]; then
    set -- $(cd "$build/bin" && ls fuzz_* | sed 's/^fuzz_//')
fi
mkdir -p "$build/findings"
status=0
for name in "$@"; do
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    seeds="$top/tests/fuzz/seeds/$name"
    [ -d "$seeds" ] || seeds=
    log="$build/fuzz_$name.log"
    echo "fuzz_$name: $runs inputs ($jobs at once), log in $log"
    if [ "$jobs" -gt 1 ]; then
        # Each job runs its share of the inputs on the shared corpus; libFuzzer
        # writes each job's log (fuzz-N.log) in the current folder.
        (cd "$build" && "$build/bin/fuzz_$name" -runs=$((runs / jobs)) -jobs="$jobs" -workers="$jobs" \
            -artifact_prefix="$build/findings/$name-" -print_final_stats=1 "$corpus" $seeds >"$log" 2>&1) ||
            status=1
        cat "$build"/fuzz-*.log >>"$log" 2>/dev/null && rm -f "$build"/fuzz-*.log
    else
        "$build/bin/fuzz_$name" -runs="$runs" -artifact_prefix="$build/findings/$name-" -print_final_stats=1 \
            "$corpus" $seeds >"$log" 2>&1 || status=1
    fi
    grep -h "stat::number_of_executed_units" "$log" | awk -v n="fuzz_$name" '{s += $2} END {print n ": " s " inputs run"}'
    if ls "$build/findings/$name-"* >/dev/null 2>&1; then
        echo "fuzz_$name: FINDING, see $build/findings/ and $log" >&2
        status=1
    fi
done
exit $status
