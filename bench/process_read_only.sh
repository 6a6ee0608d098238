#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The read-only paths beside the peers they are measured by, whole
# processes, one hyperfine run each, every program pinned (taskset):
#  1. `kvx9306 list --json` through a sysfs twin of the demo machine beside
#     `lspci -n -mm` on the same twin; the twin's server and both programs
#     on CPU $CPU (one CPU: no cross-CPU wake-ups, see the README's twin
#     section). Goal: at most 1.5 times lspci.
#  2. `KVX9306FWDL /L 0` on this machine's own bus (linux-sysfs) beside
#     `lspci -n -d 1e4c:`, on CPU $CPU. Goal: at most 1.2 times lspci.
# Ratios of the medians (the machine is shared; the means are shown too).
# Exit status 1 when a ratio misses its goal.
#   sh bench/process_read_only.sh [BIN]   BIN holds kvx9306, kvx9306sim, KVX9306FWDL
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
cpu="${CPU:-2}"
for tool in hyperfine lspci taskset; do
    command -v "$tool" >/dev/null 2>&1 || { echo "process_read_only: $tool missing; skipped" >&2; exit 0; }
done
tmp="$(mktemp -d)"
twin_pid=""
cleanup() {
    [ -n "$twin_pid" ] && kill -TERM "$twin_pid" 2>/dev/null && wait "$twin_pid" 2>/dev/null
    fusermount3 -u -z "$tmp/twin" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"
# The programs' own lock, records and state, not the machine's.
mkdir -m 0700 run
export KVX_LOCK_FILE="$tmp/lock" KVX_RUN_DIR="$tmp/run" KVX_STATE_DIR="$tmp/state"
status=0

# ratio CSV GOAL: the median of row 2 over row 1, and whether it meets GOAL.
ratio() {
    awk -F, -v goal="$2" 'NR == 2 { l = $4; lm = $2 } NR == 3 { k = $4; km = $2 }
        END { r = k / l
              printf "medians %.2f ms (peer) %.2f ms (ours); means %.2f / %.2f ms; ratio of the medians %.2f (goal %s): %s\n",
                     l * 1000, k * 1000, lm * 1000, km * 1000, r, goal, r <= goal ? "met" : "missed"
              exit r <= goal ? 0 : 1 }' "$1"
}

if [ -x "$bin/kvx9306" ] && [ -x "$bin/kvx9306sim" ] && [ -e /dev/fuse ]; then
    cp "$here/../demo/machine.ini" machine.ini
    mkdir twin
    "$bin/kvx9306sim" mount --cpu "$cpu" machine.ini twin >mount.log 2>&1 &
    twin_pid=$!
    for _ in $(seq 50); do [ -d twin/devices ] && break; sleep 0.1; done
    if [ -d twin/devices ]; then
        echo "-- kvx9306 list --json beside lspci -n -mm, through a twin of the demo machine (all on CPU $cpu)"
        KVX_SYSFS_PATH="$tmp/twin" "$bin/kvx9306" list --json >/dev/null ||
            { echo "process_read_only: kvx9306 list failed on the twin" >&2; exit 1; }
        KVX_SYSFS_PATH="$tmp/twin" hyperfine -N --warmup 10 --min-runs 150 --style basic --export-csv list.csv \
            -n "lspci -n -mm" "taskset -c $cpu lspci -n -mm -A linux-sysfs -O sysfs.path=$tmp/twin" \
            -n "kvx9306 list --json" "taskset -c $cpu $bin/kvx9306 list --json"
        ratio list.csv 1.5 || status=1
        echo
    else
        echo "process_read_only: the twin did not mount ($(cat mount.log)); list skipped" >&2
    fi
    kill -TERM "$twin_pid" 2>/dev/null && wait "$twin_pid" 2>/dev/null || true
    twin_pid=""
else
    echo "process_read_only: no kvx9306, kvx9306sim or /dev/fuse; list skipped" >&2
fi

if [ -d /sys/bus/pci/devices ]; then
    echo "-- KVX9306FWDL /L 0 beside lspci -n -d 1e4c:, this machine's bus (on CPU $cpu)"
    # -i: on a bus with controllers /L 0 ends with the count's status.
    hyperfine -N -i --warmup 10 --min-runs 200 --style basic --export-csv scan.csv \
        -n "lspci -n -d 1e4c:" "taskset -c $cpu lspci -n -d 1e4c:" \
        -n "KVX9306FWDL /L 0" "taskset -c $cpu $bin/KVX9306FWDL /L 0"
    ratio scan.csv 1.2 || status=1
fi
exit $status
