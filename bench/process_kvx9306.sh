#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# kvx9306 against the programs it is measured by, whole processes, one
# hyperfine run each; the figures to quote are the ratios.
#  1. `kvx9306 list --json` on this machine's real bus (linux-sysfs) beside
#     `lspci -n`: wall time.
#  2. A 128 KB update on the simulated 708 host of process_update_vs_flashrom.sh,
#     from an erased chip every run: CPU time (user + system) of
#     `kvx9306 update --yes --full --no-backup` beside `KVX9306FWDL /U` (the
#     same work: without --full kvx9306 first reads the part to plan its
#     differential write), and `kvx9306 update --yes` beside the same work
#     done with KVX9306FWDL: two dumps (/A, the backup read twice, which the
#     plan shares) and /U.
#   sh bench/process_kvx9306.sh [BIN]   BIN holds kvx9306, KVX9306FWDL and kvx9306img
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v hyperfine >/dev/null 2>&1; then
    echo "process_kvx9306: hyperfine missing; skipped" >&2
    exit 0
fi
for prog in kvx9306 KVX9306FWDL kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "process_kvx9306: $bin/$prog missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# CPU milliseconds (user + system, mean) of each row of a hyperfine CSV export.
cpu_ms() { awk -F, 'NR > 1 { printf "%s %.3f\n", NR - 1, ($5 + $6) * 1000 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

if command -v lspci >/dev/null 2>&1; then
    echo "-- list --json on the real bus beside lspci -n (wall time)"
    hyperfine -N --warmup 5 --min-runs 100 --style basic --export-csv list.csv \
        -n "lspci -n" "lspci -n" \
        -n "kvx9306 list --json" "$bin/kvx9306 list --json"
    awk -F, 'NR == 2 { l = $2 } NR == 3 { k = $2 } END { printf "ratio kvx9306/lspci (wall): %.3f\n", k / l }' list.csv
    echo
fi

. "$here/sim708_128k.sh"
mkdir bk
sim="env KVX_SIM=$tmp/machine.ini"
cp blank.rom kvx.rom
$sim "$bin/kvx9306" update --yes --backup-dir bk fw.bin >/dev/null
cmp -s kvx.rom fw.bin || { echo "process_kvx9306: kvx9306 update left another ROM" >&2; exit 1; }

echo "-- 128 KB update on a simulated 708 host, from an erased chip (CPU time)"
hyperfine -N --warmup 3 --min-runs 30 --style basic --export-csv update.csv \
    --prepare "cp $tmp/blank.rom $tmp/kvx.rom" -n "KVX9306FWDL /U" "$sim $bin/KVX9306FWDL /U fw.bin" \
    --prepare "sh -c 'cp $tmp/blank.rom $tmp/kvx.rom; rm -f $tmp/bk/*'" \
    -n "kvx9306 update --yes" "$sim $bin/kvx9306 update --yes --backup-dir bk fw.bin" \
    --prepare "cp $tmp/blank.rom $tmp/kvx.rom" \
    -n "kvx9306 update --yes --full --no-backup" "$sim $bin/kvx9306 update --yes --full --no-backup fw.bin" \
    --prepare "cp $tmp/blank.rom $tmp/kvx.rom" -n "KVX9306FWDL /A" "$sim $bin/KVX9306FWDL /A"
cpu_ms update.csv >cpu.txt
u=$(awk '$1 == 1 { print $2 }' cpu.txt)
k=$(awk '$1 == 2 { print $2 }' cpu.txt)
n=$(awk '$1 == 3 { print $2 }' cpu.txt)
a=$(awk '$1 == 4 { print $2 }' cpu.txt)
same=$(awk -v u="$u" -v a="$a" 'BEGIN { printf "%.3f", 2 * a + u }')
echo "CPU ms: /U $u, kvx9306 update $k, kvx9306 update --full --no-backup $n, /A $a"
echo "ratio kvx9306 update --full --no-backup / /U, the same work: $(ratio "$n" "$u")"
echo "ratio kvx9306 update / (2 x /A + /U), the same work: $(ratio "$k" "$same")"
echo "ratio kvx9306 update / /U alone (adds the backup, read twice): $(ratio "$k" "$u")"
