// SPDX-License-Identifier: GPL-2.0-or-later
// One run at a time per machine: an exclusive flock held from start-up to
// the end of the run. Every front end that drives controllers takes the
// same lock, each mapping "held" to its own exit status.
#pragma once
#include <string>

// The lock of the real back ends, unless KVX_LOCK_FILE names another file.
constexpr const char* RUN_LOCK_DEFAULT_PATH = "/run/lock/kvx9306fwdl.lock";

enum class RunLockStatus {
    TAKEN,   // this run holds the lock until it ends
    HELD,    // another run holds it; nothing may touch a device
    FAILED,  // the lock file cannot be opened or locked
};

struct RunLockResult {
    RunLockStatus status = RunLockStatus::FAILED;
    std::string path;     // the file locked (or tried)
    std::string message;  // for HELD and FAILED: one line for stderr, without program name or line end
};

struct RunLockPlace {
    std::string path;
    bool machine_file = false;  // the simulated machine's own file, never created
};

// The file this run locks, from the environment: the machine file named by
// KVX_SIM, else KVX_LOCK_FILE, else RUN_LOCK_DEFAULT_PATH.
RunLockPlace run_lock_place();

// Takes an exclusive flock on the file without waiting. A missing lock file
// is created (mode 0644); a machine file that cannot be opened is left to
// the simulated machine to report (TAKEN, nothing locked, since nothing can
// run). The descriptor stays open (close-on-exec) until the process ends,
// which releases the lock however the run ends.
RunLockResult run_lock_take(const RunLockPlace& place);

// run_lock_take(run_lock_place()); on HELD or FAILED prints the one line
// "PROGRAM: MESSAGE" on stderr.
RunLockResult run_lock_take_for(const char* program);
