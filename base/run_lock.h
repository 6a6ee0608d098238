// SPDX-License-Identifier: GPL-2.0-or-later
// One run at a time per machine: an exclusive flock held from start-up to
// the end of the run. Every front end that drives controllers takes the
// same lock, each mapping "held" to its own exit status.
#pragma once
#include <string>

// The lock of root's runs on the real back ends, unless KVX_LOCK_FILE names
// another file. It lives in the root-only folder, so no other user can plant
// a link there or hold the lock.
constexpr const char* RUN_LOCK_DEFAULT_PATH = "/run/kvx9306/lock";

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
    std::string path;           // "": no lock at all
    bool machine_file = false;  // the simulated machine's own file, never created
    std::string private_dir;    // a folder made sure of first (private_dir_ensure), "" for none
};

// The file this run locks, from the environment: the machine file named by
// KVX_SIM, else run_lock_place_real().
RunLockPlace run_lock_place();

// The lock of the real back ends: KVX_LOCK_FILE, else for root
// RUN_LOCK_DEFAULT_PATH in its private folder, else none (a user other than
// root can write no configuration space, so its runs cannot collide).
RunLockPlace run_lock_place_real();

// Takes an exclusive flock on the file without waiting (TAKEN at once when
// the place names none). An empty KVX_LOCK_FILE or KVX_RUN_DIR is refused
// first (FAILED, kvx_env_none_empty). A missing lock file is created (mode 0600); one that
// is a symbolic link, not a regular file or another user's is refused
// (FAILED), as is a private folder that is not private; a machine file that cannot be opened is left to
// the simulated machine to report (TAKEN, nothing locked, since nothing can
// run). The descriptor stays open (close-on-exec) until the process ends,
// which releases the lock however the run ends.
RunLockResult run_lock_take(const RunLockPlace& place);

// run_lock_take(run_lock_place()); on HELD or FAILED prints the one line
// "PROGRAM: MESSAGE" on stderr.
RunLockResult run_lock_take_for(const char* program);
