// SPDX-License-Identifier: GPL-2.0-or-later
// A sysfs twin (kvx9306sim mount) for end-to-end tests: mounted on start,
// stopped with SIGTERM and never left mounted.
#pragma once
#include <map>
#include <string>
#include <sched.h>
#include <sys/types.h>

namespace testsupport {

// Why twins cannot be mounted on this machine (no /dev/fuse, no permission
// to mount, kvx9306sim not built), or "" when they can. Tests that need a
// twin skip with this reason.
const std::string& twin_unavailable();

class Twin {
public:
    Twin() = default;
    ~Twin();
    Twin(const Twin&) = delete;
    Twin& operator=(const Twin&) = delete;

    // Mounts `machine` at `dir` (created when missing), with `env` added to
    // the twin's environment (KVX_SIM_TRACE); waits until it serves. False
    // with `error` (the twin's stderr) when it does not come up.
    // Until stop(), the test and every program it starts run on one CPU
    // with the twin: an access through the kernel then costs two switches
    // on that CPU instead of a wake-up of another, about half the time.
    bool start(const std::string& machine, const std::string& dir, const std::map<std::string, std::string>& env,
               std::string& error);
    // The same for a record served back (kvx9306sim replay RECORD --mount DIR).
    bool start_replay(const std::string& record, const std::string& dir, std::string& error);
    // SIGTERM, waits for the twin's end and makes sure nothing stays
    // mounted; returns its exit status (-1 when it was not running).
    int stop();
    // Waits (up to 10 s) for the twin to end by itself, as after a signal sent
    // by the test; then as stop().
    int wait();

    const std::string& dir() const { return dir_; }
    std::string err() const;  // what the twin wrote on stderr so far
    pid_t pid() const { return pid_; }

private:
    void unpin();
    pid_t pid_ = -1;
    bool pinned_ = false;
    bool replay_ = false;
    cpu_set_t saved_cpus_{};
    std::string dir_;
    std::string err_file_;
};

// True while `dir` is a mount point of its own.
bool is_mounted(const std::string& dir);

}  // namespace testsupport
