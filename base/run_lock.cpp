// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/run_lock.h"
#include "base/environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/private_dir.h"

RunLockPlace run_lock_place() {
    if (const char* sim = kvx_env(KvxVar::sim)) return {sim, true, ""};
    return run_lock_place_real();
}

RunLockPlace run_lock_place_real() {
    if (const char* file = kvx_env(KvxVar::lock_file)) return {file, false, ""};
    if (::geteuid() != 0) return {"", false, ""};
    return {RUN_LOCK_DEFAULT_PATH, false, PRIVATE_DIR_DEFAULT_PATH};
}

RunLockResult run_lock_take(const RunLockPlace& place) {
    RunLockResult r;
    const std::string& path = place.path;
    r.path = path;
    // Before any lock: every run that drives controllers comes through here.
    if (!kvx_env_none_empty(r.message)) return r;
    if (path.empty()) {
        r.status = RunLockStatus::TAKEN;
        return r;
    }
    const std::string keep_away = "; without it one run cannot keep others away";
    if (!place.private_dir.empty() && !private_dir_ensure(place.private_dir, r.message)) {
        r.message += keep_away;
        return r;
    }
    int fd = -1;
    if (place.machine_file) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            r.status = RunLockStatus::TAKEN;
            return r;
        }
    } else {
        // flock needs no write access: a lock file this user may only read still locks.
        std::string why;
        fd = private_file_open(path, O_RDWR | O_CREAT, 0600, why);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = private_file_open(path, O_RDONLY, 0, why);
        if (fd < 0) {
            r.message = "cannot open the lock file " + path + ": " + why + keep_away;
            return r;
        }
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            r.status = RunLockStatus::HELD;
            r.message = "another run holds the lock on " + path + "; one run at a time drives the controllers";
        } else {
            r.message = "cannot lock " + path + ": " + std::strerror(err);
        }
        return r;
    }
    r.status = RunLockStatus::TAKEN;
    return r;  // fd stays open on purpose: the lock lasts as long as the process
}

RunLockResult run_lock_take_for(const char* program) {
    RunLockResult r = run_lock_take(run_lock_place());
    if (r.status != RunLockStatus::TAKEN) std::fprintf(stderr, "%s: %s\n", program, r.message.c_str());
    return r;
}
