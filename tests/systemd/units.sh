#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The metrics service and timer: systemd-analyze finds nothing wrong with
# them, and the service's own command line, run as systemd would run it
# against a simulated machine, writes the textfile node_exporter reads.
#   units.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "SKIP: systemd-analyze not installed (systemd)"; exit 77; }
[ -x "$build/bin/kvx9306" ] || { echo "SKIP: kvx9306 is not built"; exit 77; }
[ -x "$build/bin/kvx9306img" ] || { echo "SKIP: kvx9306img is not built (it makes the resume check's image)"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# The programs' variables the caller exported (a fleet admin's KVX_RUN_DIR,
# KVX_STATE_DIR ...) are not this test's: its runs keep to $tmp.
for v in $(env | sed -n 's/^\(KVX_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$v"; done
export KVX_RUN_DIR="$tmp/run"

# The service as built, pointed at this build's program.
sed "s|^ExecStart=[^ ]*/kvx9306 |ExecStart=$build/bin/kvx9306 |" "$build/systemd/kvx9306-metrics.service" \
    >"$tmp/kvx9306-metrics.service"
cp "$src/contrib/systemd/kvx9306-metrics.timer" "$tmp/"
(cd "$tmp" && systemd-analyze verify --man=no ./kvx9306-metrics.service ./kvx9306-metrics.timer) ||
    fail "systemd-analyze verify"
grep -q '^OnUnitActiveSec=15min$' "$tmp/kvx9306-metrics.timer" || fail "the timer does not run every 15 minutes"
grep -q '^WantedBy=timers.target$' "$tmp/kvx9306-metrics.timer" || fail "the timer is not for timers.target"

# ExecStart with the unit's own environment, as systemd expands it.
mkdir "$tmp/textfile"
cat >"$tmp/machine.ini" <<'INI'
[pci 03:00.0]
vendor = 0x1e4c
device = 0x6070
fw_version = 19 02 18 01 02 03
INI
exec_start=$(sed -n 's/^ExecStart=//p' "$tmp/kvx9306-metrics.service")
dir=$(sed -n 's/^Environment=KVX9306_TEXTFILE_DIR=//p' "$tmp/kvx9306-metrics.service")
[ "$dir" = /var/lib/prometheus/node-exporter ] || fail "the textfile folder is $dir, not node_exporter's"
cmd=$(printf '%s\n' "$exec_start" | sed "s|\${KVX9306_TEXTFILE_DIR}|$tmp/textfile|; s|\$KVX9306_METRICS_ARGS||")
# shellcheck disable=SC2086
KVX_SIM="$tmp/machine.ini" $cmd || fail "the service's command failed: $cmd"
grep -q '^kvx9306_controller_up{device="0000:03:00.0"} 1$' "$tmp/textfile/kvx9306.prom" ||
    fail "the service wrote no controller"
# The resume service: oneshot, after the local file systems, its command
# finishing an update a power cut left in the journal.
sed "s|^ExecStart=[^ ]*/kvx9306 |ExecStart=$build/bin/kvx9306 |" "$build/systemd/kvx9306-resume.service" \
    >"$tmp/kvx9306-resume.service"
(cd "$tmp" && systemd-analyze verify --man=no ./kvx9306-resume.service) || fail "systemd-analyze verify (resume)"
grep -q '^Type=oneshot$' "$tmp/kvx9306-resume.service" || fail "the resume service is not oneshot"
grep -q '^After=local-fs.target$' "$tmp/kvx9306-resume.service" || fail "the resume service does not wait for local-fs"
resume=$(sed -n 's/^ExecStart=//p' "$tmp/kvx9306-resume.service")
[ "$resume" = "$build/bin/kvx9306 resume --yes" ] || fail "the resume service runs $resume"
"$build/bin/kvx9306img" build --family 607 --version 190218010204 --code-size 0x1000 -o "$tmp/fw.bin" >/dev/null
printf 'flash_id = c2 20 11\nflash_size = 128K\nrom = cut.rom\nfault_powercut = 300\n' >>"$tmp/machine.ini"
KVX_SIM="$tmp/machine.ini" "$build/bin/kvx9306" update "$tmp/fw.bin" --yes --no-backup --full >/dev/null 2>&1 &&
    fail "the cut update did not end at the cut"
sed -i '/^fault_powercut/d' "$tmp/machine.ini"
# shellcheck disable=SC2086
out=$(KVX_SIM="$tmp/machine.ini" $resume) || fail "the resume service's command failed: $resume"
printf '%s\n' "$out" | grep -q '^0000:03:00.0: resumed' || fail "the resume service finished nothing: $out"
out=$(KVX_SIM="$tmp/machine.ini" $resume) || fail "a second resume failed"
[ "$out" = "nothing to resume" ] || fail "a second resume said: $out"
echo "PASS: systemd units"
