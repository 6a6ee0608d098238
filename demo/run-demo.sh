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
sh "$top/scripts/install-deps.sh" build programs || exit 1

mkdir -p "$BUILD" || exit 1
log="$BUILD/build.log"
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
exit 0
