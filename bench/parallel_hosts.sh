#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# A jig of N simulated 708 hosts (128 KB parts), each written with the same
# 128 KB image by `kvx9306 update --yes --full --no-backup`, one host after
# the other (--jobs 1) against several at once (the default: the first host
# alone, then all others at once; and --jobs N: all at once from the
# first), in one run:
#  - in-process: the virtual time of the trace's stats line, the port
#    accesses per host, and the model's floor: the larger of the slowest
#    host's own chain (each host's run alone) and the bus time of all hosts'
#    accesses together (the --jobs N run's port accesses, its one bus scan
#    included, x 1 us) plus the head that no schedule hides: the first
#    host's time alone from its first mailbox request to its first
#    programming request. The bus books contended slots in virtual-time
#    order (KVX_SIM_BUS=ordered), so the figures repeat from run to run;
#    these runs are pinned to CPUs $SIM_CPUS (default: $CLIENT_CPUS).
#    TIMING=typical (default) or spread (each host's part draws its busy
#    times from seed K, host K's own) picks the parts' flash_timing;
#    IDLE=1 also prints where the --jobs N run of the largest count left
#    the bus idle (stretches of 5 ms or more with no request on any host);
#  - through a sysfs twin of the same machine (real time): wall-clock of
#    serial, default and --jobs N; the twin is pinned to CPU $TWIN_CPU
#    (default 2; a set such as 2-5 lets its threads spread) and kvx9306 to
#    CPUs $CLIENT_CPUS (default 3-7).
#   sh bench/parallel_hosts.sh [BIN] [COUNTS] [TWIN_COUNTS]
#   BIN holds kvx9306, kvx9306img, kvx9306sim; COUNTS default "1 2 5 10";
#   TWIN_COUNTS default "1 2 5 10" (empty: no twin runs)
set -eu
all10=""

bin="${1:-build/bin}"
bin="$(cd "$bin" && pwd)"
counts="${2:-1 2 5 10}"
twin_counts="${3-1 2 5 10}"
twin_cpu="${TWIN_CPU:-2}"
client_cpus="${CLIENT_CPUS:-3-7}"
sim_cpus="${SIM_CPUS:-$client_cpus}"
for prog in kvx9306 kvx9306img; do
    [ -x "$bin/$prog" ] || { echo "parallel_hosts: $bin/$prog missing" >&2; exit 1; }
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
"$bin/kvx9306img" build --family 708 --version 200115500102 --code-size 131000 --pad 131072 -o fw.bin >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' >blank.rom

# machine.ini with N hosts on buses 0x10.., ROMs rom-K.rom; ONLY=K: host K alone
timing="${TIMING:-typical}"
host_ini() {
    printf '[pci %02x:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nflash_id = c2 20 11\nflash_size = 128K\nrom = rom-%d.rom\nflash_timing = %s\n' \
        $((15 + $1)) "$1" "$timing"
    [ "$timing" != spread ] || printf 'flash_timing_seed = %d\n' "$1"
}
machine() {
    : >machine.ini
    rm -f rom-*.rom
    k=1
    while [ "$k" -le "$1" ]; do
        host_ini "$k" >>machine.ini
        cp blank.rom "rom-$k.rom"
        k=$((k + 1))
    done
}
fresh() { for f in rom-*.rom; do cp blank.rom "$f"; done; }
check() { for f in rom-*.rom; do cmp -s "$f" fw.bin || { echo "parallel_hosts: $f is not the image" >&2; exit 1; }; done; }
stat_of() { tail -1 trace | sed -n "s/.*$1=\([0-9]*\).*/\1/p"; }

# One in-process run: prints "VTIME_US PORTS"
sim_run() {
    fresh
    rm -f trace
    KVX_SIM="$tmp/machine.ini" KVX_SIM_TRACE="$tmp/trace" KVX_SIM_TRACE_TIME=1 KVX_SIM_BUS=ordered taskset -c "$sim_cpus" \
        "$bin/kvx9306" update --yes --full --no-backup "$@" fw.bin >/dev/null
    check
    echo "$(stat_of vtime_us) $(stat_of ports)"
}
# The longest of hosts 1 .. N each alone; sets chain_us (and head_us, host 1's
# first mailbox request to its first programming request).
chains() {
    chain_us=0
    k=1
    while [ "$k" -le "$1" ]; do
        if [ "$k" = 1 ] || [ "$timing" = spread ]; then
            host_ini "$k" | sed "s/rom-$k.rom/rom-1.rom/" >machine.ini
            rm -f rom-*.rom
            cp blank.rom rom-1.rom
            set -- "$1" $(sim_run --jobs 1)
            [ "$2" -le "$chain_us" ] || chain_us=$2
            [ "$k" != 1 ] || head_us=$(awk '/t_us=/ { t = $NF; sub("t_us=", "", t); if (first == "") first = t; if ($2 == "LOOP") { print t - first; exit } }' trace)
        fi
        k=$((k + 1))
    done
}
# Stretches of 5 ms or more in which no host made a request, from the trace.
idle_table() {
    sed -n 's/^\([0-9a-f:.]*\) \([A-Z_]*\) .*t_us=\([0-9]*\)$/\3 \2/p' trace | sort -n | awk '
        { if (have && $1 - t >= 5000) { printf "   %9.3f %9.3f %7.3f  after %s, before %s\n", t / 1e6, $1 / 1e6, ($1 - t) / 1e6, what, $2; idle += $1 - t }
          t = $1; what = $2; have = 1 }
        END { printf "   idle in all: %.3f s\n", idle / 1e6 }'
}

echo "-- in-process, virtual time (s), flash_timing = $timing, bus ordered in virtual time, pinned to CPUs $sim_cpus"
echo "   floor = max(chain: the slowest host alone, bus: the --jobs N run's port accesses x 1 us + head)"
printf '%-6s %8s %8s %8s %7s %7s %7s %7s %10s %10s %10s %18s\n' hosts serial default jobs-N chain head bus floor default/fl jobs-N/fl canary+ ports/host
for n in $counts; do
    chains "$n"
    machine "$n"
    set -- $(sim_run --jobs 1); s_us=$1; s_ports=$2
    set -- $(sim_run); d_us=$1
    # The canary's own time and the floor of the rest: the run after the
    # canary is the rest's --jobs N run.
    # (the canary's last request before another host's first status write)
    c_us=$(awk '/t_us=/ { t = $NF; sub("t_us=", "", t); if (first == "") first = $1
        if ($1 == first) last = t; else if ($2 == "SPI_WRITE_STATUS") { print last; exit } }' trace)
    set -- $(sim_run --jobs "$n"); a_us=$1; a_ports=$2
    [ "$n" != "${counts##* }" ] || [ -z "${IDLE:-}" ] || cp trace idle.trace
    r=$(awk -v n="$n" -v s="$s_us" -v d="$d_us" -v a="$a_us" -v one="$chain_us" -v h="$head_us" -v p="$a_ports" -v sp="$s_ports" -v c="${c_us:-0}" 'BEGIN {
        fl = one > p + h ? one : p + h
        # the rest after the canary: its bus share (n - 1 of n hosts) and head
        rest = (n > 1) ? ((one > p * (n - 1) / n + h) ? one : p * (n - 1) / n + h) : 0
        cf = n > 1 ? d / (c + rest) : d / fl
        printf "%-6d %8.2f %8.2f %8.2f %7.2f %7.2f %7.2f %7.2f %10.3f %10.3f %10.3f %9d/%d\n", n, s / 1e6, d / 1e6, a / 1e6,
            one / 1e6, h / 1e6, p / 1e6, fl / 1e6, d / fl, a / fl, cf, p / n, sp / n }')
    echo "$r"
    [ "$n" != 10 ] || all10=$(echo "$r" | awk '{ print $10 }')
done
echo "   ports/host: the --jobs N run's / the serial run's, each over the hosts"
echo "   canary+: the default run over the canary's own time (to its last request) plus the floor of the rest"
echo "   (the rest's floor: the larger of the chain and (n - 1) / n of the bus term plus the head)"
if [ -n "${IDLE:-}" ]; then
    echo "-- where the --jobs ${counts##* } run left the bus idle (s): from, to, length"
    mv idle.trace trace
    idle_table
fi

# The goal: ten hosts at once within 1.1 x the floor on typical timing,
# 1.2 x on spread (said now, the exit status after the twin's runs).
goal=0
limit=1.1
[ "$timing" != spread ] || limit=1.2
if [ -n "${all10:-}" ] && awk -v r="$all10" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    echo "parallel_hosts: ten hosts at once took $all10 x the floor, more than the goal of $limit" >&2
    goal=1
fi
[ -n "$twin_counts" ] || exit $goal
if ! command -v kvx9306sim >/dev/null 2>&1 && [ ! -x "$bin/kvx9306sim" ]; then
    echo "parallel_hosts: kvx9306sim missing; no twin runs" >&2
    exit $goal
fi
echo
echo "-- through the sysfs twin (twin on CPU $twin_cpu, kvx9306 on CPUs $client_cpus), wall-clock (s)"
printf '%-6s %10s %10s %10s %14s\n' hosts serial default jobs-N serial/jobs-N
# The twin is a real back end: its runs keep their lock, records and state
# (journal, last updates) here, not among the machine's own.
export KVX_LOCK_FILE="$tmp/run.lock" KVX_RUN_DIR="$tmp/run" KVX_STATE_DIR="$tmp/state"
# One run through a freshly mounted twin over erased parts (the twin keeps
# its flash for as long as it runs): sets wall_s to its wall-clock seconds.
twin_run() {
    fresh
    mkdir -p sys
    # One CPU: mount --cpu pins the server; a set of CPUs: taskset alone.
    case "$twin_cpu" in
        *[!0-9]*) taskset -c "$twin_cpu" "$bin/kvx9306sim" mount machine.ini sys 2>twin.err & ;;
        *) "$bin/kvx9306sim" mount --cpu "$twin_cpu" machine.ini sys 2>twin.err & ;;
    esac
    twin_pid=$!
    i=0
    while [ "$(stat -c %d sys)" = "$(stat -c %d .)" ]; do
        i=$((i + 1))
        [ $i -lt 200 ] || { cat twin.err >&2; echo "parallel_hosts: the twin did not mount" >&2; exit 1; }
        sleep 0.05
    done
    t0=$(date +%s.%N)
    KVX_SYSFS_PATH="$tmp/sys" taskset -c "$client_cpus" "$bin/kvx9306" update --yes --full --no-backup \
        --allow-test-image "$@" fw.bin >/dev/null
    t1=$(date +%s.%N)
    kill -TERM "$twin_pid"
    wait "$twin_pid" 2>/dev/null || true
    twin_pid=""
    check
    wall_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}
for n in $twin_counts; do
    machine "$n"
    twin_run --jobs 1; s=$wall_s
    twin_run; d=$wall_s
    twin_run --jobs "$n"; p=$wall_s
    awk -v n="$n" -v s="$s" -v d="$d" -v p="$p" 'BEGIN { printf "%-6d %10.2f %10.2f %10.2f %14.2f\n", n, s, d, p, s / p }'
done
exit $goal
