// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a file that may be a FIFO without hanging for ever: open(2) of a
// FIFO waits until the other end is opened too, which may never happen.
#pragma once
#include <sys/types.h>

constexpr int FIFO_WAIT_MS = 10000;

// open(2) of `path` with `flags` (and `mode` for O_CREAT) that, when `path`
// is a named FIFO, waits at most `wait_ms` for its other end: a reader for a
// writer to open it (and write or close), a writer for a reader to open it.
// Anything else opens as open(2) does. On time-out returns -1 with errno
// ETIMEDOUT. The descriptor is returned blocking unless `flags` asks for
// O_NONBLOCK. A pipe (standard input from a shell) always has its writer and
// is never waited on.
int open_fifo_bounded(const char* path, int flags, mode_t mode = 0, int wait_ms = FIFO_WAIT_MS);

// The reason of a time-out of open_fifo_bounded, for messages.
constexpr const char* FIFO_TIMEOUT_TEXT = "a FIFO that nothing opened at its other end within 10 seconds";
