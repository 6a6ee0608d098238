// SPDX-License-Identifier: GPL-2.0-or-later
// The document a signal's ending prints. A signal that ends a run (outside a
// ROM change, so at once or when the mailbox transaction under way is over)
// ends it in the signal handler or on whichever thread ends that
// transaction. Building JSON there is not async-signal-safe, so the
// document is rendered beforehand, each time a host is done, and the ending
// hook only write()s it, with the signal's name put in. Deferring every
// signal to safe points instead would need every long wait (the lock, a
// FIFO, a mailbox wait, a backup's fsync) to be cut short by hand; this way
// a run ends as promptly as it did before, wherever it waits.
#pragma once
#include <signal.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "programs/kvx9306/document/report.h"

namespace companion {

// Registers the ending hook. With `json`, a signal's ending prints the last
// document shown (nothing before the first); without, one stderr line
// "kvx9306: interrupted by SIGNAL".
void signal_document_enable(bool json);

// `r` is what a signal's ending would print: its hosts, with every host
// still `pending` shown as skipped ("not written: the run was interrupted by
// SIGNAL"), its errors and the error "interrupted by SIGNAL". Copies what it
// needs; callers on several threads serialise through SignalView.
void signal_document_show(const Report& r);

// The program prints its own ending now. For the life of the object the
// run's signals are blocked in this thread and a signal's ending prints
// nothing; the ending the program prints names a signal already caught
// (noted_signal()). When the object ends, such a signal ends the run.
class FinalOutput {
public:
    FinalOutput();
    ~FinalOutput();
    FinalOutput(const FinalOutput&) = delete;
    FinalOutput& operator=(const FinalOutput&) = delete;
    // Adds "interrupted by SIGNAL" to `r` for a signal caught and not yet
    // named there.
    void name_signal(Report& r) const;

private:
    int signo_ = 0;
    bool blocked_ = false;
    sigset_t old_mask_;
};

// Hosts worked on by several threads: `base` as it stands, with host i
// replaced (i < base.hosts.size()) or added in order (beyond it) once a
// worker shows it. Each show renders the document anew.
class SignalView {
public:
    SignalView(const Report& base, size_t slots);
    void show(size_t i, const HostResult& h, const std::vector<ErrorEntry>& errors = {});
    // A ROM is being changed: the document says `changed` from the next show on.
    void mark_changed();

private:
    std::mutex lock_;
    Report base_;
    std::vector<std::optional<HostResult>> hosts_;
    std::vector<std::vector<ErrorEntry>> errors_;
};

}  // namespace companion
