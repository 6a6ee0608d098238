// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/run_signals.h"

#include <signal.h>

#include "platform/drivers.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

struct RunSignals {
    volatile sig_atomic_t holding = 0;
    volatile sig_atomic_t pending = 0;
};
RunSignals g_signals;

void on_signal(int signo) {
    if (g_signals.holding) {
        if (g_signals.pending == 0) g_signals.pending = signo;
        return;
    }
    // Outside a ROM change: the usual ending, with the drivers back first.
    drivers_release_all();
    signal(signo, SIG_DFL);
    raise(signo);  // delivered with the default action when the handler returns
}

}  // namespace

void run_signals_install() {
    for (int signo : kSignals) {
        struct sigaction old {};
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals) sigaddset(&sa.sa_mask, other);
        sa.sa_flags = SA_RESTART;
        sigaction(signo, &sa, nullptr);
    }
}

void run_signals_hold() { g_signals.holding = 1; }

void run_signals_unhold() { g_signals.holding = 0; }

int run_signals_pending() { return g_signals.pending; }

const char* run_signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGPIPE: return "SIGPIPE";
        default: return "a signal";
    }
}

void run_signals_reset() {
    g_signals.holding = 0;
    g_signals.pending = 0;
}
