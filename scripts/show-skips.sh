#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# After ctest: lists the test cases that skipped, grouped by reason with a
# count, so that a skip is never mistaken for a pass. Both kinds are read
# from ctest's log: a GoogleTest case that called GTEST_SKIP (its reason is
# the text after "Skipped"), and a whole test that exited with its skip
# status (its reason is its "SKIP:" line).
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
    / Testing: / { name = $3; reason = ""; inreason = 0; skipped = 0; skipline = 0; next }
    /: Skipped$/ { inreason = 1; next }
    inreason && /^\[  SKIPPED \]/ { inreason = 0; next }
    inreason { reason = (reason == "" ? $0 : reason " " $0); next }
    # ctest logs a skip status as "Test Passed."; the SKIP: line tells it.
    /^SKIP: / && reason == "" { reason = substr($0, 7); skipline = 1 }
    /^Test Passed\./ && skipline { skipped = 1 }
    /^Skip regular expression found in output/ || /^Test Skipped/ || /Skipped \(SKIP_RETURN_CODE/ { skipped = 1 }
    /" end time: / {
        if (skipped) {
            if (reason == "") reason = "(no reason given)"
            if (!(reason in count)) order[n++] = reason
            count[reason]++
            program = name; sub(/\..*/, "", program)
            if (index(" " programs[reason] " ", " " program " ") == 0)
                programs[reason] = programs[reason] (programs[reason] == "" ? "" : " ") program
            total++
        }
        skipped = 0; skipline = 0; name = ""
    }
    END {
        for (i = 0; i < n; i++) {
            r = order[i]
            printf "skipped %d case%s: %s [%s]\n", count[r], count[r] == 1 ? "" : "s", r, programs[r]
        }
        if (total) printf "%d test case(s) skipped, see above\n", total
    }
' "$log"
