// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/temp_files.h"
#include "base/ending_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kSlots = 4;
constexpr size_t kPathMax = 4096;
// A slot is claimed (busy), filled, then published (used); the signal
// handler reads only published slots.
struct Slot {
    std::atomic<bool> busy{false};
    std::atomic<bool> used{false};
    int dirfd = AT_FDCWD;
    char path[kPathMax];
};
Slot g_slots[kSlots];

}  // namespace

bool temp_file_note_at(int dirfd, const char* path) {
    if (std::strlen(path) >= kPathMax) return false;
    for (Slot& s : g_slots) {
        bool expected = false;
        if (!s.busy.compare_exchange_strong(expected, true)) continue;
        s.dirfd = dirfd;
        std::strcpy(s.path, path);
        s.used.store(true);
        return true;
    }
    return false;
}

void temp_file_forget_at(int dirfd, const char* path) {
    for (Slot& s : g_slots) {
        if (!s.used.load() || s.dirfd != dirfd || std::strcmp(s.path, path) != 0) continue;
        s.used.store(false);
        s.busy.store(false);
        return;
    }
}

bool temp_file_note(const char* path) { return temp_file_note_at(AT_FDCWD, path); }
void temp_file_forget(const char* path) { temp_file_forget_at(AT_FDCWD, path); }

void temp_files_remove_all() {
    for (Slot& s : g_slots)
        if (s.used.load()) ::unlinkat(s.dirfd, s.path, 0);
}

int temp_file_make(char* templ, int flags) {
    sigset_t ending, old;
    sigemptyset(&ending);
    for (int signo : ENDING_SIGNALS) sigaddset(&ending, signo);
    pthread_sigmask(SIG_BLOCK, &ending, &old);
    int fd = ::mkostemp(templ, flags);
    // Without a free slot the file is still removed on every ending but a signal's.
    if (fd >= 0) (void)temp_file_note(templ);
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return fd;
}

int temp_file_make_at(int dirfd, std::string& templ, int flags) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t at = templ.size() >= 6 ? templ.size() - 6 : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6] = {};
        if (::getrandom(random, sizeof random, 0) != sizeof random) return -1;
        for (size_t i = 0; i < 6 && at + i < templ.size(); ++i) templ[at + i] = kLetters[random[i] % 62];
        sigset_t ending, old;
        sigemptyset(&ending);
        for (int signo : ENDING_SIGNALS) sigaddset(&ending, signo);
        pthread_sigmask(SIG_BLOCK, &ending, &old);
        int fd = ::openat(dirfd, templ.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
        if (fd >= 0) (void)temp_file_note_at(dirfd, templ.c_str());
        const int err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = err;
        if (fd >= 0 || err != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

namespace {

void remove_and_end(int signo) {
    temp_files_remove_all();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    ::raise(signo);
    // Blocked while this handler runs: unblocking delivers it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signo);
}

}  // namespace

void temp_files_remove_on_signals() { catch_ending_signals(remove_and_end); }
