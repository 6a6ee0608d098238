#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# kvx9306 update in full (--full, the same requests as KVX9306FWDL /U)
# against the differential default, on the simulated machine, from the trace
# of each run (KVX_SIM_TRACE_TIME=1): mailbox requests and virtual time of
# the whole update and of the unbootable window (from the first request that
# changes the flash to the last programming request inside the copy at
# offset 0, the one the controller boots). Both with --no-backup, so the
# differential run's figures include its read of the whole part (twice).
#  (a) a 607 host, 128 KB part with 4 KB sectors (c2 20 11): an image
#      customised with SSID 0x0042 is re-customised with SSID 0x0043;
#  (b) a new version of the same size: the same code body, a new version
#      (version bytes, sums and CRCs change), on that 607 host and on a 708
#      host with the same part;
#  (c) a full rewrite: a code body of other bytes throughout.
#   sh bench/process_diff_update.sh [BIN]   BIN holds kvx9306 and kvx9306img
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
for prog in kvx9306 kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "process_diff_update: $bin/$prog missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# Code bodies of fixed pseudo-random bytes (the same in every run): AES-CTR
# of zeros under a key per body.
body() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$2"000000000000000000000000000000 -iv 00000000000000000000000000000000 | head -c "$1"; }
command -v openssl >/dev/null 2>&1 || { echo "process_diff_update: openssl missing" >&2; exit 1; }
body 65000 01 >code607a
body 65000 02 >code607b
body 131000 03 >code708a
body 131000 04 >code708b
img() { "$bin/kvx9306img" build --family "$1" --version "$2" --code "$3" --pad "$4" -o "$5" >/dev/null; }
img 607 190218010203 code607a 65536 a607.bin
img 607 200701040506 code607a 65536 b607.bin
img 607 200701040506 code607b 65536 c607.bin
img 708 200115500102 code708a 131072 a708.bin
img 708 200701500203 code708a 131072 b708.bin
img 708 200701500203 code708b 131072 c708.bin
printf '[Cust]\nSVID = 1e4c\nSSID = 0x0042\n' >ssid42.cfg
printf '[Cust]\nSVID = 1e4c\nSSID = 0x0043\n' >ssid43.cfg

machine() {  # family device
    cat >machine.ini <<INI
[pci 03:00.0]
vendor = 0x1e4c
device = $1
flash_id = c2 20 11
flash_size = 128K
rom = host.rom
INI
}

# The figures of one traced run: requests, virtual ms, window requests, window ms.
figures() {
    awk -v limit="$2" '
        function hex(s,   i, v) { v = 0; for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return v }
        /^stats / { for (i = 1; i <= NF; i++) if ($i ~ /^vtime_us=/) { sub("vtime_us=", "", $i); total = $i } next }
        {
            n++
            t = $NF; sub("t_us=", "", t)
            addr = $5; sub("addr=0x", "", addr); a = hex(addr)
            if ($2 == "ERASE_SPI_SECTOR" || $2 == "START" || $2 == "START_DELAY" || $2 == "LOOP" || $2 == "END") {
                if (!first) { first = n; t0 = t }
            }
            if (($2 == "LOOP" || $2 == "END") && a < limit) { last = n; t1 = t }
        }
        END { printf "%d %.1f %d %.1f\n", n, total / 1000, first ? last - first + 1 : 0, first ? (t1 - t0) / 1000 : 0 }
    ' "$1"
}

# One case: the ROM as before, the image and options; prints both rows.
run_case() {  # name family-device before.rom image size [options]
    name=$1 dev=$2 before=$3 image=$4 size=$5
    shift 5
    for mode in full differential; do
        machine "$dev"
        cp "$before" host.rom
        extra=""
        [ "$mode" = full ] && extra="--full"
        rm -f trace
        KVX_SIM="$tmp/machine.ini" KVX_SIM_TRACE="$tmp/trace" KVX_SIM_TRACE_TIME=1 \
            "$bin/kvx9306" update "$image" --yes --no-backup $extra "$@" >/dev/null
        cp host.rom "after-$mode.rom"
        printf '%s %s %s\n' "$name" "$mode" "$(figures trace "$size")"
    done
    cmp -s after-full.rom after-differential.rom || { echo "process_diff_update: $name: the ROMs differ" >&2; exit 1; }
}

# The ROM each case starts from: a full update with the old image.
prepare() {  # device image out.rom [options]
    dev=$1 image=$2 out=$3
    shift 3
    machine "$dev"
    head -c 131072 /dev/zero | tr '\0' '\377' >host.rom
    KVX_SIM="$tmp/machine.ini" "$bin/kvx9306" update "$image" --yes --no-backup --full "$@" >/dev/null
    cp host.rom "$out"
}
prepare 0x6070 a607.bin ssid42.rom --config ssid42.cfg
prepare 0x6070 a607.bin a607.rom
prepare 0x7080 a708.bin a708.rom

{
    run_case a-607-ssid 0x6070 ssid42.rom a607.bin 65536 --config ssid43.cfg
    run_case b-607-version 0x6070 a607.rom b607.bin 65536
    run_case c-607-rewrite 0x6070 a607.rom c607.bin 65536
    run_case b-708-version 0x7080 a708.rom b708.bin 131072
    run_case c-708-rewrite 0x7080 a708.rom c708.bin 131072
} >rows.txt

echo "case mode requests vtime_ms window_requests window_ms"
cat rows.txt
awk '$2 == "full" { r[$1] = $5; t[$1] = $6 } $2 == "differential" && $5 > 0 {
         printf "%s: window %.1fx fewer requests, %.1fx less virtual time\n", $1, r[$1] / $5, t[$1] / ($6 > 0 ? $6 : 1) }' rows.txt
