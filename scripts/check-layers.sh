#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The layers read bottom to top: every #include "..." of ours must name a
# folder that the including folder may use (docs/architecture.md). Prints
# each include that runs against the order and ends 1; 0 when none does.
# Usage: check-layers.sh [SOURCE_DIR]
set -eu
top="${1:-$(dirname "$0")/..}"
cd "$top"

# One row a folder: the folders its files may include, besides itself.
# programs/* may use every library; only the ones named may use sim/.
may_include() {
    case "$1" in
    base) echo "" ;;
    sim) echo "base" ;;
    platform) echo "base" ;;
    lib/pci) echo "base platform" ;;
    lib/image) echo "base" ;;
    lib/interctl) echo "base platform lib/pci" ;;
    lib/spirom) echo "base platform lib/pci lib/image lib/interctl" ;;
    lib/hostio) echo "base platform lib/pci lib/image lib/interctl lib/spirom" ;;
    lib/cabinet) echo "base platform lib/pci lib/image lib/interctl lib/spirom lib/hostio" ;;
    programs/kvx9306sim) echo "base sim platform lib/pci lib/image lib/interctl lib/spirom lib/hostio lib/cabinet" ;;
    programs/*) echo "base platform lib/pci lib/image lib/interctl lib/spirom lib/hostio lib/cabinet" ;;
    *) echo "?" ;;
    esac
}

# The one file below the programs that may reach the simulated machine: the
# platform's back end over it.
extra_allowed() {
    [ "$1" = platform/backend_sim.cpp ] && [ "$2" = sim ]
}

bad=0
checked=0
for file in $(find base sim platform lib programs -name '*.cpp' -o -name '*.h' | sort); do
    dir=$(dirname "$file")
    case "$dir" in
    programs/*/*) dir=$(echo "$dir" | cut -d/ -f1-2) ;;
    esac
    allowed=$(may_include "$dir")
    if [ "$allowed" = "?" ]; then
        echo "$file: folder $dir has no row in scripts/check-layers.sh"
        bad=1
        continue
    fi
    checked=$((checked + 1))
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | while IFS= read -r line; do
        num=${line%%:*}
        path=$(echo "$line" | sed 's/.*include[[:space:]]*"\([^"]*\)".*/\1/')
        case "$path" in
        */*) ;;
        *) continue ;;  # a header beside the file
        esac
        target=$(dirname "$path")
        case "$target" in
        programs/*/*) target=$(echo "$target" | cut -d/ -f1-2) ;;
        esac
        [ "$target" = "$dir" ] && continue
        ok=0
        for a in $allowed; do
            [ "$a" = "$target" ] && ok=1
        done
        extra_allowed "$file" "$target" && ok=1
        if [ $ok = 0 ]; then
            echo "$file:$num: includes $path, but $dir may include only: ${allowed:-nothing of ours}"
        fi
    done >>"${TMPDIR:-/tmp}/check-layers.$$"
done
if [ -s "${TMPDIR:-/tmp}/check-layers.$$" ]; then
    cat "${TMPDIR:-/tmp}/check-layers.$$"
    bad=1
fi
rm -f "${TMPDIR:-/tmp}/check-layers.$$"
[ $bad = 0 ] && echo "check-layers: $checked files, every include in order"
exit $bad
