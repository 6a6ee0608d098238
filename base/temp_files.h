// SPDX-License-Identifier: GPL-2.0-or-later
// Temporary files that must not outlive the run: a signal that ends the run
// between creating one and renaming or removing it would leave it behind.
// The program's ending hook calls temp_files_remove_all().
#pragma once
#include <string>

// Notes `path` (copied; at most 4 at a time, each shorter than 4096 bytes;
// false when it cannot be noted).
bool temp_file_note(const char* path);
// Forgets it again, once it is renamed into place or removed.
void temp_file_forget(const char* path);
// The same for the file `name` in the folder open as `dirfd` (removed with
// unlinkat; the descriptor stays open while the note is held).
bool temp_file_note_at(int dirfd, const char* name);
void temp_file_forget_at(int dirfd, const char* name);
// Removes every file still noted. Async-signal-safe: the ending hook may run
// in the signal handler.
void temp_files_remove_all();

// mkostemp(templ, flags) and temp_file_note of the name it made, with the
// ending signals blocked in between: no signal finds the file made but not
// noted. The caller forgets it (TempFileNoted owns the note) once renamed or
// removed.
int temp_file_make(char* templ, int flags);
// The same in the folder open as `dirfd`: `templ` (a name ending in XXXXXX)
// becomes the name made, created O_EXCL|O_NOFOLLOW with mode 0600.
int temp_file_make_at(int dirfd, std::string& templ, int flags);

// For a program that catches no signal otherwise: each of ENDING_SIGNALS
// removes the noted files and then ends the process by that signal (status
// 128 + N for a calling shell). A signal ignored at start stays ignored.
void temp_files_remove_on_signals();

// Noted for the life of the object (the note already taken by temp_file_make
// is kept, not taken twice).
struct TempFileNoted {
    explicit TempFileNoted(const char* p) : path(p) { temp_file_note(path); }
    struct AlreadyNoted {};
    TempFileNoted(const char* p, AlreadyNoted) : path(p) {}
    ~TempFileNoted() { temp_file_forget(path); }
    TempFileNoted(const TempFileNoted&) = delete;
    TempFileNoted& operator=(const TempFileNoted&) = delete;
    const char* path;
};
