// SPDX-License-Identifier: GPL-2.0-or-later
// The asynchronous signals whose default action ends the process: the ones
// a program catches to end tidily (removing its temporary files, binding
// drivers again) and then ends by, so that a calling shell sees the signal.
// Synchronous ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) are not here:
// they cannot be deferred.
#pragma once
#include <signal.h>

constexpr int ENDING_SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

// Points each ending signal to `handler`, which runs with all of them
// blocked; one ignored at the start stays ignored (nohup, a parent's choice).
inline void catch_ending_signals(void (*handler)(int)) {
    for (int signo : ENDING_SIGNALS) {
        struct sigaction old {};
        if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        for (int other : ENDING_SIGNALS) sigaddset(&sa.sa_mask, other);
        sa.sa_flags = SA_RESTART;
        sigaction(signo, &sa, nullptr);
    }
}
