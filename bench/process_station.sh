#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A ten-slot jig on the simulated machine (607-family cards, 128 KB parts,
# a 64 KB image): the virtual time of `kvx9306 station --jobs 10` against
# `kvx9306 update --jobs 10` followed by `kvx9306 verify --jobs 10` of the
# same image from the same erased parts, each from the trace's stats line
# (the default bus, first come first served). Goal: the station within
# 1.1 x the two commands. Also the station with one card failing for good
# (fault_corrupt_program), which is tried twice.
#   sh bench/process_station.sh [BIN]
set -eu
bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
for prog in kvx9306 kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "process_station: $bin/$prog missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
"$bin/kvx9306img" build --family 607 --version 190301010204 --pad 65536 -o fw.bin >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' >blank.rom
# machine.ini with ten cards on buses 0x10..0x19; $1: extra lines of the fifth
machine() {
    : >machine.ini
    k=0
    while [ "$k" -lt 10 ]; do
        printf '[pci %02x:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 11\nflash_size = 128K\nrom = rom-%d.rom\n' \
            $((16 + k)) "$k" >>machine.ini
        [ "$k" != 4 ] || printf '%s\n' "$1" >>machine.ini
        k=$((k + 1))
    done
}
fresh() { rm -rf state rec trace* && for k in 0 1 2 3 4 5 6 7 8 9; do cp blank.rom "rom-$k.rom"; done; }
vtime() { tail -1 "$1" | sed -n 's/.*vtime_us=\([0-9]*\).*/\1/p'; }
run() {
    out=$1
    shift
    KVX_SIM="$tmp/machine.ini" KVX_SIM_TRACE="$tmp/$out" KVX_STATE_DIR="$tmp/state" \
        "$bin/kvx9306" "$@" </dev/null >/dev/null 2>&1 || true
}

machine ""
fresh
run trace.update update --yes --jobs 10 --backup-dir . fw.bin
run trace.verify verify --jobs 10 fw.bin
upd=$(vtime trace.update)
ver=$(vtime trace.verify)
fresh
run trace.station station fw.bin --jobs 10 --slots 10 --no-screen --records "$tmp/rec"
st=$(vtime trace.station)
ls rec/*_PASS.json | wc -l | grep -qx 10 || { echo "process_station: not ten PASS records" >&2; exit 1; }
machine "fault_corrupt_program = 100000"
fresh
run trace.fail station fw.bin --jobs 10 --slots 10 --no-screen --records "$tmp/rec"
fail=$(vtime trace.fail)
awk -v u="$upd" -v v="$ver" -v s="$st" -v f="$fail" 'BEGIN {
    printf "%-46s %9s\n", "ten slots, virtual time", "s"
    printf "%-46s %9.3f\n", "update --jobs 10", u / 1e6
    printf "%-46s %9.3f\n", "verify --jobs 10", v / 1e6
    printf "%-46s %9.3f\n", "update + verify", (u + v) / 1e6
    printf "%-46s %9.3f\n", "station --jobs 10", s / 1e6
    printf "%-46s %9.3f\n", "station, one card failing (two attempts)", f / 1e6
    printf "station / (update + verify) = %.3f (goal: at most 1.1)\n", s / (u + v)
    exit s / (u + v) > 1.1 }' || { echo "process_station: the station took more than 1.1 x" >&2; exit 1; }
