#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# make deb: builds the Debian package from a copy of the source tree in
# OUT/src, so that dpkg-buildpackage's files (obj-*, debian/kvx9306, the
# .deb beside the tree) all stay in OUT and the checkout stays clean.
# Usage: scripts/build-deb.sh OUT [JOBS]
set -e
out=${1:?usage: build-deb.sh OUT [JOBS]}
jobs=${2:-2}
top=$(cd "$(dirname "$0")/.." && pwd)

sh "$top/scripts/install-deps.sh" build deb

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/src" "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir "$out/src"
# The tree without build folders and version-control data.
(cd "$top" && tar -cf - --exclude='./build*' --exclude='./.git' --exclude='./obj-*' .) | (cd "$out/src" && tar -xf -)
log="$out/build.log"
if ! (cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs noautodbgsym ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "dpkg-buildpackage failed; the full log is in $log" >&2
    exit 1
fi
rm -rf "$out/src"
for deb in "$out"/*.deb; do echo "built $deb (log: $log)"; done
