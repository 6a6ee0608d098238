#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian packages, judged by the Debian tools: make deb builds kvx9306
# and kvx9306-cabinet, lintian finds no error in either, kvx9306 depends on
# none of the cabinet libraries and, installed alone, refuses a cabinet
# naming kvx9306-cabinet; with both installed the programs work with their
# man pages and completion, and dpkg -r and dpkg --purge leave every path
# the packages hold exactly as it was before. Needs root and
# dpkg-buildpackage, lintian.
# Usage: tests/deb/roundtrip.sh [BUILD] [JOBS]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
jobs=${2:-2}
cd "$top"
pkg=kvx9306
cabpkg=kvx9306-cabinet

fail() { echo "deb roundtrip: FAILED: $*" >&2; exit 1; }
skip() { echo "deb roundtrip: SKIPPED: $*"; exit 0; }
[ "$(id -u)" = 0 ] || skip "installing a package needs root"
for tool in dpkg-buildpackage dh lintian dpkg; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
for p in "$pkg" "$cabpkg"; do
    case $(dpkg-query -W -f '${Status}' "$p" 2>/dev/null || true) in
    *installed*|*config-files*) skip "package $p is already on this system; not touching it" ;;
    esac
done

# The package's version is the release the programs print.
deb_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
cmake_version=$(sed -n 's/^project(kvx9306 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$deb_version" = "$cmake_version" ] ||
    fail "debian/changelog says $deb_version, CMakeLists.txt says $cmake_version"

make --no-print-directory deb BUILD="$build" JOBS="$jobs" >/dev/null
deb=$(ls "$build"/deb/${pkg}_*.deb)
[ -f "$deb" ] || fail "no .deb in $build/deb"
cabdeb=$(ls "$build"/deb/${cabpkg}_*.deb)
[ -f "$cabdeb" ] || fail "no $cabpkg .deb in $build/deb"

for d in "$deb" "$cabdeb"; do
    echo "== lintian $d"
    lintian --fail-on error --tag-display-limit 0 "$d" 2>&1 | grep -v 'running with root privileges' || true
    lintian --fail-on error "$d" >/dev/null 2>&1 || fail "lintian reports errors in $d"
done
# kvx9306 itself needs none of the cabinet libraries; it recommends them.
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
*libglib*|*libgcab*|*libjcat*|*libxml2*) fail "$pkg depends on a cabinet library: $depends" ;;
esac
dpkg-deb -f "$deb" Recommends | grep -q "$cabpkg" || fail "$pkg does not recommend $cabpkg"
dpkg-deb -c "$deb" | grep -q 'usr/lib/kvx9306' && fail "$pkg holds what $cabpkg should"

work=$(mktemp -d)
installed=no
cleanup() {
    [ "$installed" = yes ] && dpkg --purge "$cabpkg" "$pkg" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# Every path the package holds, and whether and as what it exists now.
{ dpkg-deb -c "$deb"; dpkg-deb -c "$cabdeb"; } | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u >"$work/paths"
state() {
    while read -r p; do
        if [ -L "$p" ]; then echo "$p link"
        elif [ -d "$p" ]; then echo "$p dir"
        elif [ -e "$p" ]; then echo "$p file $(cksum <"$p")"
        else echo "$p absent"; fi
    done <"$work/paths"
    ls /var/lib/dpkg/info/ | grep -E "^($pkg|$cabpkg)[.:]" || true
}
state >"$work/before"

echo "== dpkg -i $pkg alone"
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
installed=yes
cp demo/machine.ini "$work/"
# Without the cabinet package a cabinet is refused (status 2) naming it;
# images still work. The cabinet comes from the build tree's programs.
if [ -x /usr/bin/kvx9306img ]; then
    (cd "$work" && /usr/bin/kvx9306img build --family 708 --version 210708700100 --code-size 4096 -o fw.bin >/dev/null) ||
        fail "kvx9306img build without $cabpkg"
    status=0
    (cd "$work" && /usr/bin/kvx9306img cab fw.bin -o fw.cab >cab.out 2>&1) || status=$?
    [ "$status" = 2 ] && grep -q "install the package $cabpkg" "$work/cab.out" ||
        fail "kvx9306img cab without $cabpkg: status $status: $(cat "$work/cab.out")"
    [ ! -e "$work/fw.cab" ] || fail "kvx9306img cab without $cabpkg wrote fw.cab"
    case $build in /*) built=$build ;; *) built=$top/$build ;; esac
    if [ -x /usr/bin/kvx9306 ] && [ -x "$built/lib/kvx9306/kvx9306img-cabinet" ]; then
        (cd "$work" && "$built/bin/kvx9306img" cab fw.bin -o early.cab >/dev/null) || fail "$build/bin/kvx9306img cab"
        status=0
        (cd "$work" && KVX_SIM="$work/machine.ini" KVX_STATE_DIR="$work/state" /usr/bin/kvx9306 verify early.cab \
            -d 03:00.0 >cab.out 2>&1) || status=$?
        [ "$status" = 2 ] && grep -q "install the package $cabpkg" "$work/cab.out" ||
            fail "kvx9306 verify early.cab without $cabpkg: status $status: $(cat "$work/cab.out")"
    fi
fi
echo "== dpkg -i $cabpkg"
dpkg -i "$cabdeb" >/dev/null || fail "dpkg -i $cabdeb"
programs=$(dpkg -L "$pkg" | sed -n 's|^/usr/bin/||p')
[ -n "$programs" ] || fail "no program in /usr/bin"
for p in $programs; do
    [ -f "/usr/share/bash-completion/completions/$p" ] || fail "no completion for $p"
    page=$(man -w "$p" 2>/dev/null) || fail "man -w $p finds no page"
    case $page in /usr/share/man/*) ;; *) fail "man $p shows $page, not the package's" ;; esac
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $p: $warnings"
    # _completion_loader returns 124 ("retry") once it has loaded a script.
    spec=$(bash -c ". /usr/share/bash-completion/bash_completion; _completion_loader $p; complete -p $p" 2>&1) ||
        fail "bash-completion does not load the completion of $p: $spec"
done
# Each program this build has must be in the package.
for p in KVX9306FWDL pcimatch kvx9306img kvx9306sim kvx9306; do
    [ -x "$build/bin/$p" ] || continue
    case " $(echo $programs) " in *" $p "*) ;; *) fail "$p is not in the package" ;; esac
done
(cd "$work" && KVX_SIM="$work/machine.ini" /usr/bin/KVX9306FWDL /D >out.txt) || fail "KVX9306FWDL /D on the demo machine"
grep -q "Find 3 device" "$work/out.txt" || fail "KVX9306FWDL /D found no controllers"
for p in kvx9306img kvx9306sim kvx9306; do
    [ -x "/usr/bin/$p" ] || continue
    /usr/bin/$p --version | grep -q "^$p $cmake_version\b" || fail "$p --version does not say $cmake_version"
done
# The installed kvx9306 finds its cabinet plugin (loaded only for a
# cabinet): a cabinet of the demo machine's 708 image is read and verified
# against a blank ROM (status 1: it differs), not refused (status 2).
if [ -x /usr/bin/kvx9306 ] && [ -x /usr/bin/kvx9306img ]; then
    dpkg -L "$cabpkg" | grep -q '^/usr/lib/kvx9306/cabinet\.so$' || fail "no cabinet plugin in /usr/lib/kvx9306"
    dpkg -L "$cabpkg" | grep -q '^/usr/lib/kvx9306/kvx9306img-cabinet$' || fail "no kvx9306img-cabinet in /usr/lib/kvx9306"
    (cd "$work" &&
        /usr/bin/kvx9306img build --family 708 --version 210708700100 --code-size 4096 -o fw.bin >/dev/null &&
        /usr/bin/kvx9306img cab fw.bin -o fw.cab >/dev/null) || fail "kvx9306img cab"
    status=0
    (cd "$work" && KVX_SIM="$work/machine.ini" KVX_STATE_DIR="$work/state" /usr/bin/kvx9306 verify fw.cab \
        -d 03:00.0 >cab.out 2>&1) || status=$?
    [ "$status" = 1 ] || fail "kvx9306 verify fw.cab: status $status: $(cat "$work/cab.out")"
    grep -q "^cabinet fw.cab: " "$work/cab.out" || fail "kvx9306 verify fw.cab: $(cat "$work/cab.out")"
fi

echo "== dpkg -r"
dpkg -r "$cabpkg" "$pkg" >/dev/null || fail "dpkg -r"
state >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
    fail "the system is not as it was before the install"
fi
echo "== dpkg -i, dpkg --purge"
dpkg -i "$deb" "$cabdeb" >/dev/null || fail "dpkg -i both"
dpkg --purge "$cabpkg" "$pkg" >/dev/null || fail "dpkg --purge"
installed=no
state >"$work/after"
if ! diff -u "$work/before" "$work/after"; then
    fail "the system is not as it was before the install"
fi
for p in "$pkg" "$cabpkg"; do
    st=$(dpkg-query -W -f '${db:Status-Status}' "$p" 2>/dev/null || true)
    case $st in "" | not-installed) ;; *) fail "dpkg still holds $p ($st)" ;; esac
done
echo "deb roundtrip: passed ($(wc -l <"$work/paths") paths as they were)"
