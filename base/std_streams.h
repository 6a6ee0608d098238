// SPDX-License-Identifier: GPL-2.0-or-later
// Our own programs end non-zero, as coreutils do, when their standard output
// cannot be written (a full disk, a closed descriptor): output that is lost
// must not look like success.
#pragma once
#include <string>
#include <string_view>

// Called first in main: notes whether descriptors 0, 1 and 2 are closed and
// puts /dev/null on each closed one, so that no file the run opens later
// (a lock, a ROM, a backup) takes its number and receives the output.
void std_streams_guard();

// fwrite of `text` to stdout, keeping the reason of a failure for
// stdout_written.
void stdout_write(std::string_view text);

// Flushes stdout, keeping the reason of its first failure for
// stdout_written (use it in place of fflush(stdout)).
void stdout_flush();

// Flushes stdout; false when it was closed at start or any write to it
// failed, with `why` the reason.
bool stdout_written(std::string& why);

// For the end of main: when stdout_written fails prints
// "PROGRAM: cannot write the standard output: WHY" on stderr and returns
// `code`, or 1 when `code` is 0; otherwise returns `code`.
int stdout_finish(const char* program, int code);
