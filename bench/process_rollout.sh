#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The roll-out playbook (contrib/ansible) at fleet size, whole runs of
# ansible-playbook, one hyperfine run: one simulated machine alone beside
# 50 machines (one machine file each, local connection, as the Ansible
# tests run them; forks 25; batches 1, 25, 24; one faulty card, up to 10 %
# of a batch may fail). Each run starts from fresh machines (--prepare).
# Goal: the 50 machines in at most 4 times the one machine's time.
# 25 forks need more than two CPUs: the runs take the CPUs of ROLLOUT_CPUS
# (default: every CPU of the machine), not BENCH_CPUS.
# Exit status 1 when the ratio misses its goal.
#   sh bench/process_rollout.sh [BIN]   BIN holds kvx9306 and kvx9306img
set -eu

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
contrib="$(cd "$here/../contrib/ansible" && pwd)"
for tool in hyperfine taskset ansible-playbook; do
    command -v "$tool" >/dev/null 2>&1 || { echo "process_rollout: $tool missing; skipped" >&2; exit 0; }
done
[ -x "$bin/kvx9306" ] && [ -x "$bin/kvx9306img" ] || { echo "process_rollout: kvx9306 or kvx9306img not built; skipped" >&2; exit 0; }
cpus="${ROLLOUT_CPUS:-0-$(($(nproc --all) - 1))}"
runs="${ROLLOUT_RUNS:-5}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# Ansible as the tests set it up: nothing from the user's configuration.
unset ANSIBLE_CONFIG
export ANSIBLE_HOME="$tmp/.ansible" ANSIBLE_LOCAL_TEMP="$tmp/.ansible/tmp" ANSIBLE_REMOTE_TEMP="$tmp/.ansible/tmp"
mkdir -p "$tmp/collections/ansible_collections/kvx"
ln -s "$contrib" "$tmp/collections/ansible_collections/kvx/kvx9306"
export ANSIBLE_COLLECTIONS_PATH="$tmp/collections"
export ANSIBLE_PIPELINING=1 ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_DEPRECATION_WARNINGS=0 ANSIBLE_FORCE_COLOR=0

"$bin/kvx9306img" build --family 708 --version 210708700100 -o old708.bin >/dev/null
"$bin/kvx9306img" build --family 708 --version 210708700200 -o new708.bin >/dev/null
# The machines as the Ansible tests make them (machine DIR [EXTRA]).
. "$here/../tests/ansible/machine.sh"

# fleet DIR N FAULTY: N machines in DIR (two 708-family controllers, one
# holding the old image, and a 607-family one), FAULTY's 02:00.0 corrupting
# what it programs; DIR/inventory.
fleet() {
    mkdir -p "$1"
    {
        echo "[kvx9306_fleet]"
        i=1
        while [ "$i" -le "$2" ]; do
            m="$1/m$i"
            extra=""
            [ "$i" = "$3" ] && extra="fault_corrupt_program = 100000"
            machine "$m" "$extra"
            echo "m$i kvx9306_environment='{\"KVX_SIM\": \"$tmp/$m/machine.ini\"}'" \
                "kvx9306_image_dir=$tmp/$m/images kvx9306_backup_dir=$tmp/$m/backups"
            i=$((i + 1))
        done
        echo "[kvx9306_fleet:vars]"
        echo "ansible_connection=local"
        echo "ansible_python_interpreter={{ ansible_playbook_python }}"
        echo "kvx9306_binary=$bin/kvx9306"
        echo "kvx9306_expected_hosts=3"
        echo "kvx9306_become=false"
    } >"$1.inventory"
    cp -a "$1" "$1.fresh"
}
fleet one 1 0
fleet fifty 50 17

play="ansible-playbook kvx.kvx9306.rollout -e firmware_image=$tmp/new708.bin"
one="$play -i one.inventory"
# 10 %: m17's failure (1 of 25) does not stop the roll-out.
printf 'kvx9306_serial: [1, "50%%"]\nkvx9306_max_fail_percentage: 10\n' >fifty.yml
fifty="$play -i fifty.inventory -f 25 -e @$tmp/fifty.yml"
# A trial run of each, checked: one machine updated, and 49 of the 50 with m17 failed
# (its faulty controller rolled back to its backup, as the roll-out does by default).
$one >one.txt 2>&1 || { cat one.txt; echo "process_rollout: the one-machine roll-out failed" >&2; exit 1; }
$fifty >fifty.txt 2>&1 && { cat fifty.txt; echo "process_rollout: the 50-machine roll-out passed with a faulty card" >&2; exit 1; }
[ "$(grep -c ': skipped 1, updated 2"' fifty.txt)" = 49 ] && grep -q '"m17: rolled_back 1, skipped 1, updated 1"' fifty.txt ||
    { cat fifty.txt; echo "process_rollout: the 50-machine roll-out did not update 49 and fail m17" >&2; exit 1; }

echo "-- rollout.yml: 1 machine alone beside 50 machines (forks 25, batches 1, 25, 24), on CPUs $cpus, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The 50-machine run ends 2 (m17 failed): -i.
taskset -c "$cpus" hyperfine -N -i --runs "$runs" --style basic --export-csv rollout.csv \
    --prepare "sh -c 'rm -rf $tmp/one $tmp/fifty && cp -a $tmp/one.fresh $tmp/one && cp -a $tmp/fifty.fresh $tmp/fifty'" \
    -n "1 machine" "$one" \
    -n "50 machines" "$fifty"
awk -F, 'NR == 2 { o = $4; om = $2 } NR == 3 { f = $4; fm = $2 }
    END { r = f / o
          printf "medians %.2f s (1 machine) %.2f s (50 machines); means %.2f / %.2f s; ratio of the medians %.2f (goal 4): %s\n",
                 o, f, om, fm, r, r <= 4 ? "met" : "missed"
          exit r <= 4 ? 0 : 1 }' rollout.csv
