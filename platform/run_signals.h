// SPDX-License-Identifier: GPL-2.0-or-later
// Signals during a run. SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE that
// arrive while a host's ROM is being changed are held until that change is
// complete; outside such a window they end the run at once as usual, after
// the kernel drivers unbound for the run are bound again.
#pragma once

// Installs the handlers. A signal that was ignored when the program started
// (nohup, a background job) stays ignored.
void run_signals_install();

// A host's ROM change begins (its first write-protection change) ...
void run_signals_hold();
// ... and has ended (reset and re-protection done). A signal held meanwhile
// stays pending: the caller starts no further host and ends the run.
void run_signals_unhold();

// Holds signals for the life of the object.
struct RunSignalsHeld {
    RunSignalsHeld() { run_signals_hold(); }
    ~RunSignalsHeld() { run_signals_unhold(); }
    RunSignalsHeld(const RunSignalsHeld&) = delete;
    RunSignalsHeld& operator=(const RunSignalsHeld&) = delete;
};

// The first signal held so far, 0 when none. The run then ends with
// 128 + that number.
int run_signals_pending();

// "SIGINT" and so on, for the stderr line.
const char* run_signal_name(int signo);

// Back to the start state: handlers left in place, nothing held (tests).
void run_signals_reset();
