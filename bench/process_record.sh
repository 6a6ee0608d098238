#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# What recording costs (KVX_RECORD): kvx9306 update --full of a 128 KB image
# on a 128 KB part through linux-sysfs on a mounted sysfs twin, without and
# with a record, the record's size (and that of a default differential
# update), and the same run replayed in-process.
#   sh bench/process_record.sh [BIN]   BIN holds kvx9306, kvx9306img, kvx9306sim
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
if ! command -v hyperfine >/dev/null 2>&1; then
    echo "process_record: hyperfine missing; skipped" >&2
    exit 0
fi
for prog in kvx9306 kvx9306img kvx9306sim; do
    [ -x "$bin/$prog" ] || { echo "process_record: $bin/$prog missing; skipped" >&2; exit 0; }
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

"$bin/kvx9306img" build --family 607 --version 190218010203 --code-size 4096 --pad 131072 -o fw.bin >/dev/null
cat >machine.ini <<'INI'
[pci 03:00.0]
vendor = 0x1e4c
device = 0x6070
flash_id = c2 20 11      ; 128 KB part
flash_size = 128K
rom = twin.rom
INI
mkdir sys
"$bin/kvx9306sim" mount machine.ini sys 2>twin.err &
twin_pid=$!
i=0
while [ "$(stat -c %d sys)" = "$(stat -c %d .)" ]; do
    i=$((i + 1))
    [ $i -lt 200 ] || { cat twin.err >&2; echo "process_record: the twin did not mount" >&2; exit 0; }
    sleep 0.05
done

export KVX_LOCK_FILE="$tmp/run.lock" KVX_RUN_DIR="$tmp/run" KVX_STATE_DIR="$tmp/state" KVX_ALLOW_TEST_IMAGE=1
update="$bin/kvx9306 update fw.bin --yes --full --no-backup"
# A record is a new file each run.
hyperfine -N --style basic --warmup 1 --runs 5 --prepare "rm -f $tmp/run.rec" \
    -n "update --full 128 KB, twin" "env KVX_SYSFS_PATH=$tmp/sys $update" \
    -n "update --full 128 KB, twin, KVX_RECORD" "env KVX_SYSFS_PATH=$tmp/sys KVX_RECORD=$tmp/run.rec $update"
echo "record of update --full 128 KB: $(stat -c %s run.rec) bytes"
# The default update (differential, with its backup) to another version.
"$bin/kvx9306img" build --family 607 --version 190218010204 --code-size 4096 --pad 131072 -o fw2.bin >/dev/null
env KVX_SYSFS_PATH="$tmp/sys" KVX_RECORD="$tmp/diff.rec" "$bin/kvx9306" update fw2.bin --yes >/dev/null
echo "record of the default update 128 KB: $(stat -c %s diff.rec) bytes"
hyperfine -N --style basic --runs 5 -n "the same, replayed in-process" "$bin/kvx9306sim replay $tmp/run.rec"
