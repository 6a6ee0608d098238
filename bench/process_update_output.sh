#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# What output as it happens costs: KVX9306FWDL /U of a 128 KB image on the
# simulated 708 host (as process_update_vs_flashrom.sh), its stdout a pipe,
# against the same sources built with stdout left to stdio's buffering (the
# one fflush in console_write removed). One hyperfine run, plain and with
# /V /V (which prints a line per step); the figures to quote are the ratios.
#   sh bench/process_update_output.sh BIN BUFFERED_BIN
set -eu

bin="$(cd "${1:?BIN}" && pwd)"
if [ -z "${2:-}" ]; then
    echo "process_update_output: no BUFFERED_BIN (a build without the flush) given; skipped" >&2
    exit 0
fi
buffered="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v hyperfine >/dev/null 2>&1; then
    echo "process_update_output: hyperfine missing; skipped" >&2
    exit 0
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
. "$here/sim708_128k.sh"

for verbose in "" "/V /V"; do
    hyperfine -N --warmup 2 --min-runs 15 --style basic --output=pipe \
        --prepare "cp $tmp/blank.rom $tmp/kvx.rom" \
        -n "as it happens $verbose" "env KVX_SIM=$tmp/machine.ini $bin/KVX9306FWDL $verbose /U fw.bin" \
        --prepare "cp $tmp/blank.rom $tmp/kvx.rom" \
        -n "buffered $verbose" "env KVX_SIM=$tmp/machine.ini $buffered/KVX9306FWDL $verbose /U fw.bin"
    KVX_SIM="$tmp/machine.ini" strace -f -e trace=write -o "$tmp/st" "$bin/KVX9306FWDL" $verbose /U fw.bin | cat >/dev/null
    echo "writes to stdout ($verbose): $(grep -c '^[0-9]* *write(1,' "$tmp/st")"
done
