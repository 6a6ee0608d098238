// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/signal_document.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/run_signals.h"

namespace companion {

namespace {

// The document cut where the signal's name goes.
struct Rendered {
    std::vector<std::string> parts;
};

// Two markers of one length that differ in their first and last byte: where
// the two renderings differ, a marker stands. A user's path that holds a
// marker renders alike in both, so it is never taken for one.
constexpr char kMarkA[] = "@kvx9306-signal@";
constexpr char kMarkB[] = "#kvx9306-signal#";
constexpr size_t kMarkLen = sizeof kMarkA - 1;
static_assert(sizeof kMarkA == sizeof kMarkB);

enum Phase : int { live, printing, printed };

std::atomic<bool> g_json{false};
std::atomic<const Rendered*> g_doc{nullptr};
std::atomic<int> g_taken{0};          // an ending has begun: no document is freed after this
std::atomic<int> g_phase{live};
std::atomic<long> g_printing_tid{0};  // the thread printing the program's own ending
std::mutex g_publish;
static_assert(std::atomic<const Rendered*>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void write_text(int fd, const char* s) { write_all(fd, s, std::strlen(s)); }

long this_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

// The ending hook: may run in the signal handler, so it only reads what was
// rendered and write()s it.
void on_end(int signo, bool) {
    g_taken.store(1);
    // The program is printing its own ending on another thread: that one
    // is whole before the run ends.
    while (g_phase.load() == printing && g_printing_tid.load() != this_tid()) {
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    if (g_phase.load() != live) return;
    const char* name = run_signal_name(signo);
    if (!g_json.load()) {
        write_text(2, "kvx9306: interrupted by ");
        write_text(2, name);
        write_text(2, "\n");
        return;
    }
    const Rendered* d = g_doc.load();
    if (d == nullptr) return;
    for (size_t k = 0; k < d->parts.size(); ++k) {
        if (k > 0) write_text(1, name);
        write_all(1, d->parts[k].data(), d->parts[k].size());
    }
    write_text(1, "\n");
}

Report with_signal(const Report& r, const char* marker) {
    Report c = r;
    for (HostResult& h : c.hosts) {
        if (h.result != Outcome::pending) continue;
        h.result = Outcome::skipped;
        h.reason = std::string("not written: the run was interrupted by ") + marker;
    }
    c.error(std::nullopt, std::string("interrupted by ") + marker);
    return c;
}

std::unique_ptr<Rendered> render(const Report& r) {
    const std::string a = json_document(with_signal(r, kMarkA));
    const std::string b = json_document(with_signal(r, kMarkB));
    auto d = std::make_unique<Rendered>();
    if (a.size() != b.size()) {  // cannot be: the markers have one length
        d->parts.push_back(json_document(with_signal(r, "a signal")));
        return d;
    }
    size_t last = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i] || a.compare(i, kMarkLen, kMarkA) != 0) continue;
        d->parts.push_back(a.substr(last, i - last));
        last = i + kMarkLen;
        i = last - 1;
    }
    d->parts.push_back(a.substr(last));
    return d;
}

}  // namespace

void signal_document_enable(bool json) {
    g_json.store(json);
    run_signals_on_end(on_end);
}

void signal_document_show(const Report& r) {
    if (!g_json.load() || g_phase.load() != live) return;
    std::unique_ptr<Rendered> d = render(r);
    std::lock_guard<std::mutex> lock(g_publish);
    const Rendered* old = g_doc.exchange(d.release());
    // An ending that began may be reading the old one (both are seq_cst:
    // it set g_taken before it read g_doc).
    if (g_taken.load() == 0) delete old;
}

FinalOutput::FinalOutput() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : run_signals_list()) sigaddset(&set, s);
    blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_mask_) == 0;
    g_printing_tid.store(this_tid());
    g_phase.store(printing);
    sigset_t waiting;
    sigemptyset(&waiting);
    if (sigpending(&waiting) == 0)
        for (int s : run_signals_list())
            if (sigismember(&waiting, s) == 1 && sigismember(&old_mask_, s) == 0) {
                signo_ = s;
                break;
            }
    if (signo_ == 0) signo_ = run_signals_pending();
}

FinalOutput::~FinalOutput() {
    g_phase.store(printed);
    if (blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void FinalOutput::name_signal(Report& r) const {
    if (signo_ == 0) return;
    const std::string message = std::string("interrupted by ") + run_signal_name(signo_);
    for (const ErrorEntry& e : r.errors)
        if (!e.device && e.message == message) return;
    r.error(std::nullopt, message);
}

SignalView::SignalView(const Report& base, size_t slots) : base_(base), hosts_(slots), errors_(slots) {}

void SignalView::mark_changed() {
    std::lock_guard<std::mutex> lock(lock_);
    base_.changed = true;
}

void SignalView::show(size_t i, const HostResult& h, const std::vector<ErrorEntry>& errors) {
    std::lock_guard<std::mutex> lock(lock_);
    if (i >= hosts_.size()) return;
    hosts_[i] = h;
    errors_[i] = errors;
    Report r = base_;
    const size_t in_base = base_.hosts.size();
    for (size_t k = 0; k < hosts_.size(); ++k) {
        if (!hosts_[k]) continue;
        if (k < in_base)
            r.hosts[k] = *hosts_[k];
        else
            r.hosts.push_back(*hosts_[k]);
        for (const ErrorEntry& e : errors_[k]) r.errors.push_back(e);
    }
    signal_document_show(r);
}

}  // namespace companion
