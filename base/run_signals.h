// SPDX-License-Identifier: GPL-2.0-or-later
// Signals during a run. Every asynchronous signal whose default action ends
// the process (run_signals_list()) is caught for the whole run and acted on
// only where the controllers are left whole:
//  - outside a mailbox transaction and outside a ROM change: at once;
//  - inside a mailbox transaction (its first request half to the release of
//    its last reply): when that transaction ends, which its own time limit
//    bounds;
//  - inside a ROM change (run_signals_hold .. run_signals_unhold): the
//    change is finished, the program starts no further host and ends itself
//    with run_signals_end_run().
// Acting means: the ending hooks run, the kernel drivers unbound for the run
// are bound again, the signal's default action is restored and the signal is
// raised again, so that a calling shell sees death by that signal.
// Synchronous signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) keep their
// default action: they cannot be deferred.
#pragma once
#include <cstddef>
#include <span>

// The signals caught.
std::span<const int> run_signals_list();

// Installs the handlers. A signal that was ignored when the program started
// (nohup, a background job) stays ignored.
void run_signals_install();

// A host's ROM change begins (its first write-protection change) ...
// A signal pending from a transaction that has just ended is acted on here,
// before the change begins.
void run_signals_hold();
// ... and has ended (reset and re-protection done). A signal held meanwhile
// stays pending: the caller starts no further host and ends the run with
// run_signals_end_run().
void run_signals_unhold();

// Holds signals for the life of the object.
struct RunSignalsHeld {
    RunSignalsHeld() { run_signals_hold(); }
    ~RunSignalsHeld() { run_signals_unhold(); }
    RunSignalsHeld(const RunSignalsHeld&) = delete;
    RunSignalsHeld& operator=(const RunSignalsHeld&) = delete;
};

// A mailbox transaction begins (before its first request half is written)
// and ends (after its last reply is released, or when it fails). Nested
// pairs count as one; each thread keeps its own nesting. A signal pending
// when the outermost one ends is acted on there, unless a ROM change holds it.
void run_signals_transaction_begin();
void run_signals_transaction_end();

struct RunSignalsTransaction {
    RunSignalsTransaction() { run_signals_transaction_begin(); }
    ~RunSignalsTransaction() { run_signals_transaction_end(); }
    RunSignalsTransaction(const RunSignalsTransaction&) = delete;
    RunSignalsTransaction& operator=(const RunSignalsTransaction&) = delete;
};

// For a program that must finish its own work after a signal (the
// station's records): from here on a caught signal only waits, wherever it
// comes; no mailbox transaction's end acts on it and a ROM change begins
// as it would without it. The program looks at run_signals_pending(),
// starts no further write, and ends the run with run_signals_end_run().
void run_signals_defer();
bool run_signals_deferred();

// The first signal caught so far, 0 when none.
int run_signals_pending();
// Whether that signal was held by a ROM change (the program ends itself).
bool run_signals_held_by_change();

// "SIGINT" and so on, for the stderr line.
const char* run_signal_name(int signo);

// Called, in order of registration, just before a signal ends the run. In
// the signal handler itself (`in_handler` true) only async-signal-safe work
// may be done; otherwise stdio may be used (stdout is flushed after the
// hooks). At most 8 hooks.
using RunSignalsHook = void (*)(int signo, bool in_handler);
void run_signals_on_end(RunSignalsHook hook);

// What the layers above hold for the run and give back before a signal ends
// it, after the hooks (the kernel drivers unbound for the run): registered by
// its owner before it takes anything, kept across run_signals_reset(). One only;
// it must be async-signal-safe.
using RunSignalsRelease = void (*)();
void run_signals_on_release(RunSignalsRelease release);

// Ends the run by the pending signal, if any: hooks, stdout and stderr
// flushed, the release (drivers bound again), default action restored, signal raised.
// Returns only when no signal is pending.
void run_signals_end_run();

// Back to the start state: handlers left in place, nothing held, no hooks (tests).
void run_signals_reset();
