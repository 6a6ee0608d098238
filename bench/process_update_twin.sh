#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Whole-process time of a 64 KB update, /U of a 64 KB 607-family image on a
# 64 KB part, in-process on the simulated machine (virtual time: nothing
# sleeps) and through linux-sysfs on a mounted sysfs twin of the same
# machine (real time: every configuration access crosses the kernel and the
# part's busy times are waited out). Each run starts from an erased part.
#   sh bench/process_update_twin.sh [BIN]   BIN holds KVX9306FWDL, kvx9306img, kvx9306sim
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
if ! command -v hyperfine >/dev/null 2>&1; then
    echo "process_update_twin: hyperfine missing; skipped" >&2
    exit 0
fi
for prog in KVX9306FWDL kvx9306img kvx9306sim; do
    [ -x "$bin/$prog" ] || { echo "process_update_twin: $bin/$prog missing; skipped" >&2; exit 0; }
done

tmp="$(mktemp -d)"
twin_pid=""
cleanup() {
    [ -n "$twin_pid" ] && kill -TERM "$twin_pid" 2>/dev/null && wait "$twin_pid" 2>/dev/null
    fusermount3 -u -z "$tmp/sys" >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT
cd "$tmp"

"$bin/kvx9306img" build --family 607 --version 190218010203 --code-size 4096 --pad 65536 -o fw.bin >/dev/null
head -c 65536 /dev/zero | tr '\0' '\377' >blank.rom
cat >machine.ini <<'INI'
[pci 03:00.0]
vendor = 0x1e4c
device = 0x6070
flash_id = c2 20 10      ; 64 KB part
flash_size = 64K
rom = kvx.rom
INI
sed 's/kvx.rom/twin.rom/' machine.ini >twin.ini
cp blank.rom kvx.rom
cp blank.rom twin.rom
mkdir sys
"$bin/kvx9306sim" mount twin.ini sys 2>twin.err &
twin_pid=$!
i=0
while [ "$(stat -c %d sys)" = "$(stat -c %d .)" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || { cat twin.err >&2; echo "process_update_twin: the twin did not mount" >&2; exit 0; }
    sleep 0.05
done

# The twin is a real back end: its runs keep their lock, records and state
# (journal, last updates) here, not among the machine's own.
export KVX_LOCK_FILE="$tmp/run.lock" KVX_RUN_DIR="$tmp/run" KVX_STATE_DIR="$tmp/state"
# The image is a test image: the twin is a real back end to the programs.
export KVX_ALLOW_TEST_IMAGE=1
hyperfine -N --style basic --warmup 1 --runs 10 --prepare "cp $tmp/blank.rom $tmp/kvx.rom" \
    -n "KVX9306FWDL /U 64 KB, in-process" "env KVX_SIM=$tmp/machine.ini $bin/KVX9306FWDL /U fw.bin"
# The twin's ROM is written when the twin ends; its flash then holds the
# image, so every run erases and programs the same 64 KB.
hyperfine -N --style basic --runs 3 \
    -n "KVX9306FWDL /U 64 KB, linux-sysfs on a twin" "env KVX_SYSFS_PATH=$tmp/sys $bin/KVX9306FWDL /U fw.bin"
