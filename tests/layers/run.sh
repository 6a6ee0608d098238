#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The layer check on the tree itself, then on a small tree whose includes
# run back up the order, which it must refuse, naming each one.
# Usage: run.sh SOURCE_DIR
set -u
top=$1
sh "$top/scripts/check-layers.sh" "$top" || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-layers.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/base" "$work/sim" "$work/platform" "$work/lib/pci" "$work/lib/spirom" \
    "$work/programs/pcimatch" "$work/programs/kvx9306" "$work/tests"
cp "$top/scripts/check-layers.sh" "$work/scripts/"
printf '#include "base/status.h"\n#include "platform/drivers.h"\n' >"$work/base/run_signals.cpp"
printf '#include "lib/spirom/part_busy.h"\n' >"$work/sim/controller.cpp"
printf '#include "sim/machine.h"\n' >"$work/platform/backend_sim.cpp"
printf '#include "sim/machine.h"\n' >"$work/platform/drivers.cpp"
printf '#include "lib/pci/pci_config.h"\n#include "base/status.h"\n' >"$work/lib/spirom/ok.cpp"
printf '#include "programs/kvx9306/json_text.h"\n' >"$work/programs/pcimatch/main.cpp"
printf '#include "sim/machine.h"\n' >"$work/programs/kvx9306/main.cpp"
printf '#include "sim/machine.h"\n' >"$work/tests/anything.cpp"
out=$(sh "$work/scripts/check-layers.sh" "$work")
status=$?
expected='base/run_signals.cpp:2: includes platform/drivers.h, but base may include only: nothing of ours
platform/drivers.cpp:1: includes sim/machine.h, but platform may include only: base
programs/kvx9306/main.cpp:1: includes sim/machine.h, but programs/kvx9306 may include only: base platform lib/pci lib/image lib/interctl lib/spirom lib/hostio lib/cabinet
programs/pcimatch/main.cpp:1: includes programs/kvx9306/json_text.h, but programs/pcimatch may include only: base platform lib/pci lib/image lib/interctl lib/spirom lib/hostio lib/cabinet
sim/controller.cpp:1: includes lib/spirom/part_busy.h, but sim may include only: base'
if [ "$status" != 1 ] || [ "$out" != "$expected" ]; then
    echo "the check let includes against the order pass, or named them wrongly (status $status):"
    echo "$out"
    echo "expected:"
    echo "$expected"
    exit 1
fi
echo "layers: the tree in order; includes against it refused"
