// SPDX-License-Identifier: GPL-2.0-or-later
// Temporary files that must not outlive the run: a signal that ends the run
// between creating one and renaming or removing it would leave it behind.
// The program's ending hook calls temp_files_remove_all().
#pragma once

// Notes `path` (copied; at most 4 at a time, each shorter than 4096 bytes;
// false when it cannot be noted).
bool temp_file_note(const char* path);
// Forgets it again, once it is renamed into place or removed.
void temp_file_forget(const char* path);
// Removes every file still noted. Async-signal-safe: the ending hook may run
// in the signal handler.
void temp_files_remove_all();

// Noted for the life of the object.
struct TempFileNoted {
    explicit TempFileNoted(const char* p) : path(p) { temp_file_note(path); }
    ~TempFileNoted() { temp_file_forget(path); }
    TempFileNoted(const TempFileNoted&) = delete;
    TempFileNoted& operator=(const TempFileNoted&) = delete;
    const char* path;
};
