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
