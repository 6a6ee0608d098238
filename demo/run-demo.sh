#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# make demo: builds the programs quietly (the full log goes to a file) and
# tours them on the bundled simulated machine, in a temporary folder so the
# checkout stays clean. Needs only a C++ compiler and CMake; as root it
# installs them and the optional programs' libraries with apt-get when they
# are missing.
BUILD=build
JOBS=$(nproc 2>/dev/null || echo 2)
while [ $# -gt 0 ]; do
    case $1 in
        --build) BUILD=$2; shift 2 ;;
        --jobs) JOBS=$2; shift 2 ;;
        *) BUILD=$1; shift ;;
    esac
done
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 1

# The compiler and CMake, and the libraries of kvx9306 and kvx9306sim (as
# root, installed when missing; otherwise the programs they need are left
# out and the build's summary says so).
mkdir -p "$BUILD" || exit 1
log="$BUILD/build.log"
# Said first: what follows may take minutes.
echo "building the programs in $BUILD (full log: $log)"
# The twin's tour needs lspci and setpci (pciutils) besides the libraries.
sh "$top/scripts/install-deps.sh" build programs demo || exit 1

type=-DCMAKE_BUILD_TYPE=Release
[ -f "$BUILD/CMakeCache.txt" ] && type=""   # a configured folder keeps its build type
if ! { cmake -S . -B "$BUILD" $type &&
       cmake --build "$BUILD" -j "$JOBS" --target programs; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "build failed; the full log is in $log" >&2
    exit 1
fi
bin=$(cd "$BUILD/bin" && pwd) || exit 1
built=""
for p in KVX9306FWDL pcimatch kvx9306img kvx9306sim kvx9306; do
    [ -x "$bin/$p" ] && built="$built $p"
done
# What the configure left out, and the packages that bring it in.
left=$(sed -n '1s/^.*; left out: /; left out: /p' "$BUILD/kvx-summary.txt" 2>/dev/null)
echo "built$built in $BUILD/bin (full log: $log)$left"
# Every step works on images kvx9306img builds.
if [ ! -x "$bin/kvx9306img" ]; then
    echo "kvx9306img was not built (libcli11-dev missing; make deps installs it): the tour needs its images" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp "$top/demo/machine.ini" "$work/"
cd "$work" || exit 1
export KVX_SIM="$work/machine.ini"
unset KVX_SIM_TRACE KVX_PCI_ACCESS

step() {
    printf '\n===== %s\n$ %s\n' "$1" "$2"
    shift
    sh -c "$1"
    printf '[exit status %d]\n' $?
}

step "pcimatch lists the 0x6070 controllers (its status is the number found)" "'$bin/pcimatch' 6070 1e4c"
step "pcimatch checks their sub-IDs: a match" "'$bin/pcimatch' 6070 1e4c 0001 1e4c"
step "pcimatch checks their sub-IDs: a mismatch" "'$bin/pcimatch' 6072 1e4c 1234 5678"
step "usage text" "'$bin/KVX9306FWDL' /?"
step "/L with the right host count" "'$bin/KVX9306FWDL' /L 3"
step "/L with a wrong count" "'$bin/KVX9306FWDL' /L 2"
step "/P forcing one host, with /E" "'$bin/KVX9306FWDL' /P 3:0:0 /E"
step "/D shows link, running version and IDs" "'$bin/KVX9306FWDL' /D"
step "/B shows register bytes" "'$bin/KVX9306FWDL' /B"
step "/E shows the link byte" "'$bin/KVX9306FWDL' /E"
step "an image for the 607 family, built with kvx9306img" \
     "'$bin/kvx9306img' build --family 607 --version 190218010204 --code-size 0x8000 --pad 0x10000 -o fw607.bin && '$bin/kvx9306img' info fw607.bin"
printf '[Custom]\nSVID = 0x1E4C\nSSID = 0x9306\nNEWFILE = 1\nFWVERSION1 = 190218\nFWVERSION2 = 010204\nCheckSVID = 1E4C\nCheckSSID = 9306\n' > 9306FW.CFG
step "the configuration file" "cat 9306FW.CFG"
step "/U updates every 607-family host with the new IDs; the 708-family host, last, is skipped (status -10, 246)" "'$bin/KVX9306FWDL' /U fw607.bin"
step "the customised image was saved" "ls -l 9306fw.new"
step "/D again: new version and IDs" "'$bin/KVX9306FWDL' /D"
step "/T checks version and IDs against 9306FW.CFG, first 607 host" "'$bin/KVX9306FWDL' /P 1:0:0 /T"
step "/T on the second 607 host" "'$bin/KVX9306FWDL' /P 2:0:0 /T"
step "/T on all hosts: the 708-family host was not updated" "'$bin/KVX9306FWDL' /T"
step "pcimatch sees the new IDs" "'$bin/pcimatch' 6070 1e4c 9306 1e4c"
step "a 128 KB image for the 708 family (chip version 0x53 takes version byte 3 = 0x70)" \
     "'$bin/kvx9306img' build --family 708 --version 210708700200 --code-size 0x10000 --pad 0x20000 -o fw708.bin"
step "/U with it: the 607-family hosts are skipped, the 708-family host is updated" "'$bin/KVX9306FWDL' /U fw708.bin"
step "/C verifies every ROM" "'$bin/KVX9306FWDL' /C"
step "/A dumps every ROM" "'$bin/KVX9306FWDL' /A && ls -l ' De'*"
step "/F blanks every ROM" "'$bin/KVX9306FWDL' /F"
step "/C after blanking fails" "'$bin/KVX9306FWDL' /C"

# kvx9306, the companion for scripts and fleets, on the same machine.
if [ -x "$bin/kvx9306" ]; then
    if command -v jq >/dev/null 2>&1; then pretty="jq ."
    elif command -v python3 >/dev/null 2>&1; then pretty="python3 -m json.tool"
    else pretty=cat; fi
    step "kvx9306 list: every controller, its firmware, link, flash part and driver" "'$bin/kvx9306' list 2>&1"
    step "kvx9306 backup: each whole part, read twice (the missing folder is made, mode 0700)" \
         "'$bin/kvx9306' backup --output backups 2>&1 && ls backups"
    step "kvx9306 update --dry-run: the plan, nothing written" "'$bin/kvx9306' update fw607.bin --dry-run 2>&1"
    step "kvx9306 update: a backup of each host first, then the 607-family hosts; the 708 one is skipped" \
         "'$bin/kvx9306' update fw607.bin --yes --backup-dir backups 2>&1"
    step "kvx9306 verify: the 607-family ROMs hold the image" "'$bin/kvx9306' verify fw607.bin 2>&1"
    step "kvx9306 --json: one JSON document for programs (through $pretty)" \
         "'$bin/kvx9306' --json -d 03:00.0 list | $pretty"
    # A remote's folder: two releases a family, the newer 708 one requiring
    # a version that host does not run (where the build has cabinets).
    mkdir -p mirror
    if "$bin/kvx9306img" cab fw607.bin -o mirror/fw607.cab >/dev/null 2>&1; then
        "$bin/kvx9306img" build --family 607 --version 190218010203 -o fw607-old.bin >/dev/null
        "$bin/kvx9306img" build --family 708 --version 210708700300 --code-size 0x10000 --pad 0x20000 -o fw708-next.bin >/dev/null
        "$bin/kvx9306img" cab fw607-old.bin -o mirror/fw607-old.cab >/dev/null
        "$bin/kvx9306img" cab fw708.bin -o mirror/fw708.cab >/dev/null
        "$bin/kvx9306img" cab fw708-next.bin -o mirror/fw708-next.cab --requires-version '>= 210708_70_02_05' >/dev/null
        step "kvx9306img metadata: the folder of four cabinets as a firmware remote serves it" \
             "'$bin/kvx9306img' metadata mirror -o mirror/firmware.xml.gz && cat mirror/PULP_MANIFEST"
        step "kvx9306 list --metadata: the release each host would take, and why the others not" \
             "'$bin/kvx9306' list --metadata mirror 2>&1"
        step "kvx9306 update --metadata: each host its newest release that fits" \
             "'$bin/kvx9306' update --metadata mirror --yes --backup-dir backups 2>&1"
        cp mirror/firmware.xml.gz.jcat stale.jcat
        "$bin/kvx9306img" metadata mirror -o mirror/firmware.xml.gz --base-uri https://fw.example.com >/dev/null
        cp stale.jcat mirror/firmware.xml.gz.jcat
        step "a mirror half synced (its .jcat of the metadata before): refused, nothing touched (status 2)" \
             "'$bin/kvx9306' update --metadata mirror --yes 2>&1"
    fi
else
    printf '\n===== kvx9306 was not built (nlohmann-json3-dev and libcli11-dev missing; make deps installs them): its tour is skipped\n'
fi

# The sysfs twin: the same machine through the kernel and the unmodified
# linux-sysfs back end, judged by lspci.
why=""
if [ ! -x "$bin/kvx9306sim" ]; then why="kvx9306sim was not built (libfuse3-dev missing; make deps installs it)"
elif [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then why="/dev/fuse is not usable here (no FUSE in this container or for this user)"
elif ! command -v fusermount3 >/dev/null 2>&1; then why="fusermount3 is not installed (Debian package fuse3)"
elif ! command -v lspci >/dev/null 2>&1; then why="lspci is not installed (Debian package pciutils)"
fi
if [ -z "$why" ]; then
    mkdir twin
    "$bin/kvx9306sim" mount machine.ini twin 2>twin.err &
    twin_pid=$!
    i=0
    while [ "$(stat -c %d twin)" = "$(stat -c %d .)" ]; do
        i=$((i + 1))
        if [ $i -gt 100 ] || ! kill -0 "$twin_pid" 2>/dev/null; then
            why="the twin could not be mounted: $(head -n 1 twin.err)"
            break
        fi
        sleep 0.05
    done
fi
if [ -z "$why" ]; then
    real="env -u KVX_SIM KVX_SYSFS_PATH=$work/twin KVX_LOCK_FILE=$work/run.lock"
    step "kvx9306sim mount serves the machine as a sysfs PCI folder (its stderr)" "cat twin.err"
    step "lspci reads the twin through the kernel" "lspci -n -A linux-sysfs -O sysfs.path=$work/twin"
    step "lspci -v: class, sub-IDs and the kernel driver of the first controller" \
         "lspci -n -v -s 01:00.0 -A linux-sysfs -O sysfs.path=$work/twin 2>/dev/null"
    step "KVX9306FWDL /D through linux-sysfs on the twin: the same output as in-process" "$real '$bin/KVX9306FWDL' /D"
    [ -x "$bin/kvx9306" ] && step "kvx9306 list through linux-sysfs: the bound driver shows" "$real '$bin/kvx9306' list 2>&1"
    kill -INT "$twin_pid"
    wait "$twin_pid"
else
    [ -d twin ] && { kill "$twin_pid" 2>/dev/null; wait "$twin_pid" 2>/dev/null; }
    printf '\n===== the sysfs twin is skipped: %s\n' "$why"
fi

printf '\nThat was the tour of KVX9306FWDL, pcimatch, kvx9306img, kvx9306 and kvx9306sim; their man pages: man -l %s/man/kvx9306.8 (and the others there).\n' "$(cd "$top/$BUILD" 2>/dev/null && pwd || echo "$BUILD")"
exit 0
