// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/run_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/ending_signals.h"

namespace {

constexpr auto& kSignals = ENDING_SIGNALS;
constexpr int kMaxHooks = 8;

// Lock-free atomics: the handler and every thread read them without locks.
struct RunSignals {
    std::atomic<int> pending{0};
    std::atomic<int> held_by_change{0};  // the pending signal waits for the end of the run
    std::atomic<int> deferred{0};        // every signal waits for the end of the run
    std::atomic<int> changes{0};         // ROM changes under way
    std::atomic<int> transactions{0};    // mailbox transactions under way, all threads
    std::atomic<int> ending{0};          // one ending only
    std::atomic<long> ending_thread{0};  // the thread that ends the run
    RunSignalsHook hooks[kMaxHooks] = {};
    std::atomic<int> hook_count{0};
};
RunSignals g_signals;
std::atomic<RunSignalsRelease> g_release{nullptr};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

thread_local int t_depth = 0;

long this_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

[[noreturn]] void die(int signo, bool in_handler) {
    // No second signal cuts the hooks short: caught ones wait from here.
    sigset_t caught;
    sigemptyset(&caught);
    for (int s : kSignals) sigaddset(&caught, s);
    pthread_sigmask(SIG_BLOCK, &caught, nullptr);
    const long me = this_thread_id();
    if (g_signals.ending.exchange(1) != 0 && g_signals.ending_thread.load() != me) {
        // Another thread is ending the run (its hooks may be printing or
        // rebinding drivers): the run ends when it raises the signal.
        for (;;) {
            const timespec second{1, 0};
            ::nanosleep(&second, nullptr);
        }
    }
    if (g_signals.ending_thread.exchange(me) == 0) {
        const int n = g_signals.hook_count.load();
        for (int i = 0; i < n; ++i) g_signals.hooks[i](signo, in_handler);
        if (!in_handler) {
            std::fflush(stdout);
            std::fflush(stderr);
        }
        if (RunSignalsRelease release = g_release.load()) release();
    }
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    ::raise(signo);
    // Blocked here (and in the handler until it returns): the unblocking
    // delivers it at once.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + signo);
}

void on_signal(int signo) {
    int expected = 0;
    g_signals.pending.compare_exchange_strong(expected, signo);
    const int first = g_signals.pending.load();
    if (g_signals.deferred.load()) return;
    if (g_signals.changes.load() > 0) {
        g_signals.held_by_change.store(1);
        return;
    }
    if (g_signals.held_by_change.load()) return;
    // A transaction under way ends first; its end acts on the signal.
    if (g_signals.transactions.load() > 0) return;
    die(first, true);
}

// Acts on a pending signal that no ROM change holds, once no other thread
// is inside a transaction (none begins meanwhile: they see it pending).
void act_if_due() {
    const int signo = g_signals.pending.load();
    if (signo == 0 || g_signals.deferred.load() || g_signals.held_by_change.load() || g_signals.changes.load() > 0)
        return;
    while (g_signals.transactions.load() > 0) ::usleep(100);
    die(signo, false);
}

}  // namespace

std::span<const int> run_signals_list() { return kSignals; }

void run_signals_install() { catch_ending_signals(on_signal); }

void run_signals_hold() {
    g_signals.changes.fetch_add(1);
    if (g_signals.deferred.load()) return;
    if (g_signals.pending.load() != 0 && !g_signals.held_by_change.load()) {
        if (t_depth > 0) {
            // Inside this thread's own transaction: the change holds it.
            g_signals.held_by_change.store(1);
            return;
        }
        // Caught before the change began: it does not begin.
        g_signals.changes.fetch_sub(1);
        act_if_due();
    }
}

void run_signals_unhold() {
    if (g_signals.changes.load() > 0) g_signals.changes.fetch_sub(1);
}

void run_signals_transaction_begin() {
    if (t_depth++ > 0) return;
    g_signals.transactions.fetch_add(1);
    if (g_signals.pending.load() != 0 && !g_signals.deferred.load() && !g_signals.held_by_change.load() &&
        g_signals.changes.load() == 0) {
        g_signals.transactions.fetch_sub(1);
        t_depth = 0;
        act_if_due();
    }
}

void run_signals_transaction_end() {
    if (t_depth == 0 || --t_depth > 0) return;
    g_signals.transactions.fetch_sub(1);
    act_if_due();
}

void run_signals_defer() { g_signals.deferred.store(1); }
bool run_signals_deferred() { return g_signals.deferred.load() != 0; }

int run_signals_pending() { return g_signals.pending.load(); }

bool run_signals_held_by_change() { return g_signals.held_by_change.load() != 0; }

const char* run_signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGPIPE: return "SIGPIPE";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        default: return "a signal";
    }
}

void run_signals_on_end(RunSignalsHook hook) {
    const int n = g_signals.hook_count.load();
    if (n >= kMaxHooks || hook == nullptr) return;
    g_signals.hooks[n] = hook;
    g_signals.hook_count.store(n + 1);
}

void run_signals_end_run() {
    const int signo = g_signals.pending.load();
    if (signo == 0) return;
    while (g_signals.transactions.load() > 0) ::usleep(100);
    die(signo, false);
}

void run_signals_on_release(RunSignalsRelease release) { g_release.store(release); }

void run_signals_reset() {
    g_signals.pending = 0;
    g_signals.held_by_change = 0;
    g_signals.deferred = 0;
    g_signals.changes = 0;
    g_signals.transactions = 0;
    g_signals.ending = 0;
    g_signals.ending_thread = 0;
    g_signals.hook_count = 0;
    t_depth = 0;
}
