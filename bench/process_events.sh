#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# What the progress events cost: ten simulated 708 hosts (128 KB parts),
# each written with the same 128 KB image by
# `kvx9306 update --yes --full --no-backup --jobs 10`, with and without
# `--events FILE`, in one run:
#  - the virtual time of the trace's stats line (KVX_SIM_BUS=ordered, so it
#    repeats to the microsecond) and its port accesses, each way;
#  - wall-clock and processor time of both, in pairs of alternating order;
#  - the events: lines in all, per device at most, and every line read by
#    a JSON parser (python3), per device in order.
#   sh bench/process_events.sh [BIN] [HOSTS]
set -eu

bin="$(cd "${1:-build/bin}" && pwd)"
hosts="${2:-10}"
for prog in kvx9306 kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "process_events: $bin/$prog missing" >&2; exit 1; }
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
"$bin/kvx9306img" build --family 708 --version 200115500102 --code-size 131000 --pad 131072 -o fw.bin >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' >blank.rom
: >machine.ini
k=1
while [ "$k" -le "$hosts" ]; do
    printf '[pci %02x:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nflash_id = c2 20 11\nflash_size = 128K\nrom = rom-%d.rom\n' \
        $((15 + k)) "$k" >>machine.ini
    k=$((k + 1))
done
fresh() { for k in $(seq 1 "$hosts"); do cp blank.rom "rom-$k.rom"; done; }
update="$bin/kvx9306 update fw.bin --yes --full --no-backup --jobs $hosts"

for way in plain events; do
    fresh
    extra=""
    [ "$way" = events ] && extra="--events $tmp/ev.jsonl"
    KVX_SIM="$tmp/machine.ini" KVX_SIM_BUS=ordered KVX_SIM_TRACE="$tmp/trace-$way" $update $extra >/dev/null
    echo "$way: $(grep '^stats ' "trace-$way")"
done

if command -v python3 >/dev/null 2>&1; then
    python3 - "$tmp/ev.jsonl" "$hosts" <<'PY'
import json, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
per = {}
for line in lines:
    e = json.loads(line)
    per.setdefault(e['device'], []).append(e)
ok = len(per) == int(sys.argv[2])
for device, events in per.items():
    ok = ok and events[-1].get('result') == 'updated' and all('result' not in e for e in events[:-1])
    for a, b in zip(events, events[1:]):
        ok = ok and not (a['phase'] == b['phase'] and b['percent'] < a['percent'])
print('events: %d lines, %d devices, at most %d lines a device, every line parsed, in order: %s'
      % (len(lines), len(per), max(len(v) for v in per.values()), 'yes' if ok else 'NO'))
sys.exit(0 if ok else 1)
PY
fi

# Wall-clock and processor time of both, in pairs whose order alternates
# (this machine's load drifts over a run: the pairs share it); the figures
# to quote are the ratios of the medians.
pairs="${PAIRS:-40}"
python3 - "$tmp" "$hosts" "$pairs" $update <<'PY'
import os, resource, shutil, statistics, subprocess, sys, time
tmp, hosts, pairs, cmd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
env = dict(os.environ, KVX_SIM=tmp + '/machine.ini')
env.pop('KVX_SIM_TRACE', None)
def once(extra):
    for k in range(1, hosts + 1):
        shutil.copyfile(tmp + '/blank.rom', '%s/rom-%d.rom' % (tmp, k))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(cmd + extra, env=env, cwd=tmp, stdout=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
runs = {'plain': [], 'events': []}
for i in range(pairs + 2):
    order = ['plain', 'events'] if i % 2 == 0 else ['events', 'plain']
    for way in order:
        r = once(['--events', tmp + '/ev.jsonl'] if way == 'events' else [])
        if i >= 2:  # two pairs of warm-up
            runs[way].append(r)
for way in ('plain', 'events'):
    walls = [w for w, _ in runs[way]]
    cpus = [c for _, c in runs[way]]
    print('%-6s %d runs: wall median %.1f ms (min %.1f), processor median %.1f ms'
          % (way, len(walls), 1000 * statistics.median(walls), 1000 * min(walls), 1000 * statistics.median(cpus)))
med = lambda way, i: statistics.median(r[i] for r in runs[way])
print('with --events / without: wall %.3f, processor %.3f' % (med('events', 0) / med('plain', 0), med('events', 1) / med('plain', 1)))
PY
