#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Whole-process time of a 128 KB ROM update: KVX9306FWDL /U of a 128 KB
# 708-family image on a simulated 708 host with a 128 KB part, beside
# flashrom writing the same 128 KB image to its emulated M25P10 (dummy
# programmer). Both start from an erased (all 0xFF) chip on every run, so
# each run erases, programs and verifies all 128 KB. One hyperfine run; the
# figure to quote is the ratio.
#   sh bench/process_update_vs_flashrom.sh [BIN]   BIN holds KVX9306FWDL and kvx9306img
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
for tool in hyperfine flashrom; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "process_update_vs_flashrom: $tool missing; skipped" >&2
        exit 0
    fi
done
for prog in KVX9306FWDL kvx9306img; do
    if [ ! -x "$bin/$prog" ]; then
        echo "process_update_vs_flashrom: $bin/$prog missing" >&2
        exit 1
    fi
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

. "$here/sim708_128k.sh"

# One checked run of each before timing: both must leave the image in the chip.
cp blank.rom kvx.rom
KVX_SIM="$tmp/machine.ini" "$bin/KVX9306FWDL" /U fw.bin >kvx.out || {
    cat kvx.out >&2
    echo "process_update_vs_flashrom: KVX9306FWDL /U failed" >&2
    exit 1
}
cmp -s kvx.rom fw.bin || { echo "process_update_vs_flashrom: simulated ROM differs from the image" >&2; exit 1; }
cp blank.rom flash.rom
flashrom -p dummy:emulate=M25P10.RES,image="$tmp/flash.rom" -w fw.bin >flashrom.out 2>&1 || {
    cat flashrom.out >&2
    echo "process_update_vs_flashrom: flashrom failed" >&2
    exit 1
}
cmp -s flash.rom fw.bin || { echo "process_update_vs_flashrom: flashrom's chip differs from the image" >&2; exit 1; }
KVX_SIM="$tmp/machine.ini" KVX_SIM_TRACE="$tmp/trace.txt" "$bin/KVX9306FWDL" /U fw.bin >/dev/null
echo "simulated update: $(tail -n 1 trace.txt)"

hyperfine -N --warmup 2 --min-runs 10 --style basic --export-json "$tmp/times.json" \
    --prepare "cp $tmp/blank.rom $tmp/kvx.rom" \
    -n "KVX9306FWDL /U 128 KB (simulated 708 host)" "env KVX_SIM=$tmp/machine.ini $bin/KVX9306FWDL /U fw.bin" \
    --prepare "cp $tmp/blank.rom $tmp/flash.rom" \
    -n "flashrom -w 128 KB (dummy M25P10)" "flashrom -p dummy:emulate=M25P10.RES,image=$tmp/flash.rom -w fw.bin"

# The honest anchor: what the flash part itself needs for this update, by
# the data-sheet figures the simulator uses (lib/spirom/part_busy.h): 32
# sector erases of 4 KB at 50 ms and 131,072 bytes programmed at 1.4 ms per
# 256. Most of flashrom's time above is its dummy programmer's modelled
# delays, so each update's time is also given as a ratio to this.
anchor_us=$(awk 'BEGIN { printf "%d", 32 * 50000 + 131072 * 1400 / 256 }')
cp blank.rom kvx.rom
rm -f trace2.txt
KVX_SIM="$tmp/machine.ini" KVX_SIM_TRACE="$tmp/trace2.txt" "$bin/kvx9306" update --yes --no-backup --force fw.bin \
    >/dev/null 2>&1 || true
vt() { sed -n 's/.*vtime_us=\([0-9]*\).*/\1/p' "$1" | tail -n 1; }
u_us=$(vt trace.txt)
k_us=$(vt trace2.txt)
f_s=$(jq -r '.results[1].mean' "$tmp/times.json" 2>/dev/null || echo "")
echo "the flash's own busy time (erase and programming): $(awk -v a="$anchor_us" 'BEGIN { printf "%.3f", a / 1e6 }') s"
echo "ratio to it, KVX9306FWDL /U virtual time: $(awk -v v="$u_us" -v a="$anchor_us" 'BEGIN { printf "%.2f", v / a }')"
[ -z "$k_us" ] || echo "ratio to it, kvx9306 update --no-backup virtual time: $(awk -v v="$k_us" -v a="$anchor_us" 'BEGIN { printf "%.2f", v / a }')"
[ -z "$f_s" ] || echo "ratio to it, flashrom -w wall time: $(awk -v v="$f_s" -v a="$anchor_us" 'BEGIN { printf "%.2f", v * 1e6 / a }')"
