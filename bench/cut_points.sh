#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Every cut point: the power cut (fault_powercut) before every request of a
# whole `kvx9306 update` from its first erase to its end (and 64 evenly
# spread requests before it), for three shapes, each followed by
# `kvx9306 resume --yes`. Prints one line per shape: its requests, the share
# of cuts after which the ROM was bootable at once, journaled, and recovered
# by resume (which must be 100 %). Runs over half the machine's cores.
#   sh bench/cut_points.sh [BUILD]   BUILD holds bin/e2e_test_cut_points (build)
set -eu
build="${1:-build}"
test_bin="$build/bin/e2e_test_cut_points"
if [ ! -x "$test_bin" ]; then
    echo "cut_points: $test_bin missing (build the tests first)" >&2
    exit 1
fi
KVX_CUT_POINTS=all "$test_bin" --gtest_brief=1
