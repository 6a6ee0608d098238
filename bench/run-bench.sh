#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmarks: every bench_* program of the bench build, then whole-process
# timings with hyperfine. Figures are ratios within one run.
#   sh bench/run-bench.sh --install   installs the tools (as root)
#   sh bench/run-bench.sh BUILD       runs BUILD/bin/bench_* and hyperfine
set -eu

install_tools() {
    sh "$(dirname "$0")/../scripts/install-deps.sh" bench
}

if [ "${1:-}" = "--install" ]; then
    install_tools
    exit 0
fi

build="${1:-build-bench}"
bin="$build/bin"
here="$(cd "$(dirname "$0")" && pwd)"
install_tools

# Every figure is taken on the CPUs of BENCH_CPUS (default 2,3), so that a
# run does not depend on where the scheduler puts it; the twin's server
# takes the first of them, its client the others.
cpus="${BENCH_CPUS:-2,3}"
if [ "${KVX_BENCH_PINNED:-}" != "$cpus" ]; then
    command -v taskset >/dev/null 2>&1 || { echo "run-bench: taskset (util-linux) missing: cannot pin" >&2; exit 1; }
    KVX_BENCH_PINNED="$cpus" exec taskset -c "$cpus" sh "$0" "$@"
fi
echo "run-bench: every benchmark pinned to CPUs $cpus (BENCH_CPUS)"
first_cpu="${cpus%%[,-]*}"

status=0
for b in "$bin"/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_color=false || status=1
    echo
done

# Whole processes: the host scan of KVX9306FWDL (/L 0 scans the full host
# table) through linux-sysfs and on a simulated copy of this bus, beside
# lspci -n on the same bus.
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The scans take their own run lock and records, not the machine's: another
# program holding the machine's lock for a moment must not fail a timing
# (/L 0 changes nothing).
mkdir -m 0700 "$tmp/run"
export KVX_LOCK_FILE="$tmp/lock" KVX_RUN_DIR="$tmp/run"
machine="$tmp/machine.ini"
echo "# copy of this machine's PCI bus" >"$machine"
for d in /sys/bus/pci/devices/0000:*; do
    [ -e "$d/vendor" ] || continue
    name="$(basename "$d")"
    printf '[pci %s]\nvendor = %s\ndevice = %s\n' "${name#0000:}" "$(cat "$d/vendor")" "$(cat "$d/device")" >>"$machine"
done
grep -q '^\[pci' "$machine" || printf '[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x0d57\n' >>"$machine"

if command -v hyperfine >/dev/null 2>&1 && command -v lspci >/dev/null 2>&1; then
    echo "== whole processes (hyperfine): full host scan beside lspci -n"
    hyperfine -N --warmup 5 --min-runs 50 --style basic \
        -n "lspci -n" "lspci -n" \
        -n "KVX9306FWDL /L 0 (linux-sysfs)" "$bin/KVX9306FWDL /L 0" \
        -n "KVX9306FWDL /L 0 (simulated)" "env KVX_SIM=$machine $bin/KVX9306FWDL /L 0" || status=1
    unset KVX_LOCK_FILE KVX_RUN_DIR
    echo
else
    echo "run-bench: hyperfine or lspci missing; whole-process timings skipped" >&2
fi

# Further whole-process timings of other areas: bench/process_*.sh BIN.
for s in "$here"/process_*.sh; do
    [ -f "$s" ] || continue
    echo "== $(basename "$s")"
    case "$(basename "$s")" in
        # Needs a second build without the flush: BUFFERED_BIN names its bin folder.
        process_update_output.sh) sh "$s" "$bin" "${BUFFERED_BIN:-}" || status=1 ;;
        # CPU: the scripts that pin to one CPU take the first of BENCH_CPUS.
        *) CPU="$first_cpu" sh "$s" "$bin" || status=1 ;;
    esac
    echo
done
# A jig of 1 to 10 hosts, one after the other and at once, in-process
# (the twin's wall-clock figures: sh bench/parallel_hosts.sh BIN).
echo "== parallel_hosts.sh"
SIM_CPUS="$cpus" TWIN_CPU="$first_cpu" CLIENT_CPUS="$cpus" IDLE=1 sh "$here/parallel_hosts.sh" "$bin" "1 2 5 10" "" || status=1
# The same with every part's busy times drawn between typical and maximum.
SIM_CPUS="$cpus" TIMING=spread IDLE=1 sh "$here/parallel_hosts.sh" "$bin" "10" "" || status=1
# Every cut point of kvx9306 update, each followed by resume (long: tens
# of minutes over half the machine's cores; here on BENCH_CPUS, so longer);
# needs the tests built in BUILD.
echo "== cut_points.sh"
if [ -x "$build/bin/e2e_test_cut_points" ]; then
    sh "$here/cut_points.sh" "$build" || status=1
else
    echo "skipped: $build/bin/e2e_test_cut_points is not built (configure BUILD with the tests)"
fi
exit $status
