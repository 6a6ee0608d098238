#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# After ctest: lists every test case that skipped, with its reason, so that
# a skip is never mistaken for a pass (ctest counts a program whose cases
# skipped as passed).
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    / Skipped$/ { reason = ""; inskip = 1; next }
    inskip && /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
        name = $4
        printf "skipped: %s: %s\n", name, reason
        inskip = 0; n++; next
    }
    inskip { reason = (reason == "" ? $0 : reason " " $0); next }
    END { if (n) printf "%d test case(s) skipped, see above\n", n }
' "$log"
