#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# One host, the default `kvx9306 update` (differential, with its backup) of
# a sub-system ID change (SSID 0x0042 -> 0x0043 of a customised 64 KB image)
# on a 607 host with a 128 KB part of 4 KB sectors, flash_timing = typical,
# against its floor, all from the run's trace (KVX_SIM_TRACE_TIME=1):
#   floor = one read of the part at the protocol's access floor (the part's
#           8-byte read requests x 40 port accesses x 1 us)
#         + the bus scan (the time of the run's first request)
#         + the write window (first request that changes the flash to the
#           last programming request, as process_diff_update.sh takes it)
#         + 100 ms after each status write (the margin)
#   sh bench/process_one_host_floor.sh [BIN]   BIN holds kvx9306 and kvx9306img
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
for prog in kvx9306 kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "process_one_host_floor: $bin/$prog missing" >&2; exit 1; }
done
command -v openssl >/dev/null 2>&1 || { echo "process_one_host_floor: openssl missing" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
head -c 65000 /dev/zero | openssl enc -aes-128-ctr -nosalt -K 01000000000000000000000000000000 \
    -iv 00000000000000000000000000000000 | head -c 65000 >code
"$bin/kvx9306img" build --family 607 --version 190218010203 --code code --pad 65536 -o fw.bin >/dev/null
printf '[Cust]\nSVID = 1e4c\nSSID = 0x0042\n' >ssid42.cfg
printf '[Cust]\nSVID = 1e4c\nSSID = 0x0043\n' >ssid43.cfg
cat >machine.ini <<INI
[pci 03:00.0]
vendor = 0x1e4c
device = 0x6070
flash_id = c2 20 11
flash_size = 128K
rom = host.rom
flash_timing = typical
INI
export KVX_SIM="$tmp/machine.ini" KVX_STATE_DIR="$tmp/state" KVX_BACKUP_DIR="$tmp/backups"
head -c 131072 /dev/zero | tr '\0' '\377' >host.rom
"$bin/kvx9306" update fw.bin --yes --no-backup --full --config ssid42.cfg >/dev/null
KVX_SIM_TRACE="$tmp/trace" KVX_SIM_TRACE_TIME=1 "$bin/kvx9306" update fw.bin --yes --config ssid43.cfg >/dev/null
"$bin/kvx9306" verify fw.bin --config ssid43.cfg >/dev/null 2>&1 || true

awk '
    /^stats / { for (i = 1; i <= NF; i++) if ($i ~ /^vtime_us=/) { sub("vtime_us=", "", $i); total = $i } next }
    {
        n++
        t = $NF; sub("t_us=", "", t)
        if (n == 1) scan = t
        if ($2 == "READ_MEMORY" && $3 == "space=0x10") reads++
        if ($2 == "SPI_WRITE_STATUS") writes++
        if ($2 == "ERASE_SPI_SECTOR" || $2 == "START" || $2 == "START_DELAY" || $2 == "LOOP" || $2 == "END") {
            if (!w0) w0 = t
            w1 = t
        }
    }
    END {
        part = 131072 / 8
        floor = part * 40 + scan + (w1 - w0) + writes * 100000
        printf "flash_timing = typical: ROM read requests %d (the part is %d), status writes %d\n", reads, part, writes
        printf "one read at the access floor %.3f s, bus scan %.3f s, write window %.3f s, margins %.3f s\n",
            part * 40 / 1e6, scan / 1e6, (w1 - w0) / 1e6, writes * 0.1
        printf "run %.3f s, floor %.3f s, ratio %.3f\n", total / 1e6, floor / 1e6, total / floor
        if (total / floor > 1.15) { print "process_one_host_floor: more than 1.15 x the floor" > "/dev/stderr"; exit 1 }
    }' trace
