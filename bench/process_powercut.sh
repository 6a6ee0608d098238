#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# What an interrupted update costs: cuts the power (fault_powercut) at many
# requests of a whole /U on the simulated machine, and for each cut tells
#   - where in the update it fell: start (identify, unprotect), erase,
#     program, compare (section 1), copy erase/program/compare (the second
#     copy), protect, reset;
#   - what the controller would boot from the ROM the cut left: the old
#     image, the new one, or neither (a valid image of its family at offset 0,
#     read back with /D as the running version);
#   - whether a second /U without the fault ends with PASS!! and the exact ROM.
# Two shapes: a 64 KB image on a 128 KB part (607 family, with its second
# copy) and a 128 KB image on a 708-family host (no copy). Ends with one
# summary line per shape.
#   sh bench/process_powercut.sh [BIN] [CUTS]   BIN holds KVX9306FWDL and kvx9306img;
#                                               CUTS evenly spread cut points per shape (60)
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
spread="${2:-60}"
for prog in KVX9306FWDL kvx9306img; do
    if [ ! -x "$bin/$prog" ]; then
        echo "process_powercut: $bin/$prog missing" >&2
        exit 1
    fi
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

img() { "$bin/kvx9306img" build "$@" >/dev/null; }
# Code bodies that fill their section, so the new image is whole only when
# the last bytes of its section are programmed.
img --family 607 --version 180101000001 --code-size 65400 --pad 0x10000 -o old607.bin
img --family 607 --version 190218010203 --code-size 65400 --pad 0x10000 -o new607.bin
img --family 708 --version 190101500001 --code-size 131000 --pad 0x20000 -o old708.bin
img --family 708 --version 200115500102 --code-size 131000 --pad 0x20000 -o new708.bin
cat old607.bin old607.bin >old607.rom
cat new607.bin new607.bin >want607.rom
cp old708.bin old708.rom
cp new708.bin want708.rom

machine() {  # DEVICE [EXTRA]
    printf '[pci 03:00.0]\nvendor = 0x1e4c\ndevice = %s\nflash_id = c2 20 11\nflash_size = 128K\nrom = part.rom\n%s\n' \
        "$1" "${2:-}"
}

# The phase of each request of a reference trace, one per line: N PHASE.
phases() {  # TRACE IMAGE_SIZE
    # Addresses are 8 lower-case hex digits: as strings they compare as numbers.
    awk -v size="$(printf 'addr=0x%08x' "$2")" '
        /^stats / { next }
        {
            n++
            if ($2 == "ERASE_SPI_SECTOR") { copy = $5 >= size; phase = copy ? "copy-erase" : "erase"; erased = 1 }
            else if (!erased) phase = "start"
            else if ($2 == "START" || $2 == "START_DELAY" || $2 == "LOOP" || $2 == "END")
                phase = copy ? "copy-program" : "program"
            else if ($2 == "READ_MEMORY" && $3 == "space=0x10") phase = copy ? "copy-compare" : "compare"
            else if ($2 == "WRITE_MEMORY") phase = "reset"
            else phase = "protect"
            print n, phase, $2
        }' "$1"
}

version_of() {  # the running version /D shows, or "none"
    KVX_SIM=plain.ini "$bin/KVX9306FWDL" /D | sed -n 's/^FW Version : \([0-9a-f_]*\).*/\1/p' | head -n 1
}

run_shape() {  # NAME DEVICE OLD_ROM IMAGE WANT_ROM OLD_VERSION NEW_VERSION
    name="$1" device="$2" old="$3" image="$4" want="$5" vold="$6" vnew="$7"
    size=$(wc -c <"$image")
    machine "$device" >plain.ini
    cp "$old" part.rom
    rm -f ref.txt
    KVX_SIM=plain.ini KVX_SIM_TRACE=ref.txt "$bin/KVX9306FWDL" /U "$image" >/dev/null
    phases ref.txt "$size" >phases.txt
    total=$(wc -l <phases.txt)

    # Every request around an erase and around a change of phase, the first
    # and the last, and an even spread.
    {
        awk '{ if ($2 != last && NR > 1) { print NR - 1; print NR; print NR + 1 } last = $2 }
             $3 == "ERASE_SPI_SECTOR" { print NR - 1; print NR; print NR + 1; print NR + 2 }' phases.txt
        echo 1
        echo "$total"
        i=0
        while [ "$i" -lt "$spread" ]; do
            echo $((1 + i * (total - 1) / (spread - 1)))
            i=$((i + 1))
        done
    } | awk -v t="$total" '$1 >= 1 && $1 <= t' | sort -n -u >cuts.txt

    echo "== $name: $total requests"
    printf '%7s  %-17s %-13s %-8s %s\n' cut request phase boots recovered
    tried=0 recovered=0 boot_old=0 boot_new=0 boot_none=0
    while read -r n; do
        cp "$old" part.rom
        machine "$device" "fault_powercut = $n" >cut.ini
        set +e
        KVX_SIM=cut.ini "$bin/KVX9306FWDL" /U "$image" >/dev/null 2>&1
        cut_status=$?
        set -e
        v=$(version_of)
        case "$v" in
            "$vnew") boots=new; boot_new=$((boot_new + 1)) ;;
            "$vold") boots=old; boot_old=$((boot_old + 1)) ;;
            *) boots=neither; boot_none=$((boot_none + 1)) ;;
        esac
        out=$(KVX_SIM=plain.ini "$bin/KVX9306FWDL" /U "$image" 2>&1) && again=0 || again=$?
        if [ "$cut_status" = 137 ] && [ "$again" = 0 ] && printf '%s' "$out" | tail -n 1 | grep -q 'PASS!!$' &&
            cmp -s part.rom "$want"; then
            ok=yes
            recovered=$((recovered + 1))
        else
            ok="NO (cut run $cut_status, second run $again)"
        fi
        set -- $(sed -n "${n}p" phases.txt)
        printf '%7d  %-17s %-13s %-8s %s\n' "$n" "$3" "$2" "$boots" "$ok"
        echo "$2 $boots" >>boots.txt
        tried=$((tried + 1))
    done <cuts.txt
    # Per phase, in the order of the update: how many cuts boot what.
    awk '!($1 in seen) { seen[$1] = ++k; name[k] = $1 }
         { count[$1]++; b[$1 " " $2]++ }
         END { for (i = 1; i <= k; i++) { p = name[i]
                 printf "  %-13s %3d cuts: old %d, new %d, neither %d\n", p, count[p], b[p " old"], b[p " new"], b[p " neither"] } }' boots.txt
    rm -f boots.txt
    echo "$name: cut points tried $tried, recovered $recovered, bootable after the cut $((boot_old + boot_new))" \
        "(old $boot_old, new $boot_new, neither $boot_none)"
    echo
    [ "$recovered" = "$tried" ]
}

status=0
run_shape "64 KB image, 128 KB part (607, second copy)" 0x6070 old607.rom new607.bin want607.rom \
    180101_00_00_01 190218_01_02_03 || status=1
run_shape "128 KB image, 708-family host" 0x7080 old708.rom new708.bin want708.rom \
    190101_50_00_01 200115_50_01_02 || status=1
exit $status
