// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

RunLockPlace run_lock_place() {
    const char* sim = std::getenv("KVX_SIM");
    if (sim != nullptr && sim[0] != '\0') return {sim, true};
    const char* file = std::getenv("KVX_LOCK_FILE");
    if (file != nullptr && file[0] != '\0') return {file, false};
    return {RUN_LOCK_DEFAULT_PATH, false};
}

RunLockResult run_lock_take(const RunLockPlace& place) {
    RunLockResult r;
    const std::string& path = place.path;
    r.path = path;
    // flock needs no write access: a lock file or machine file that this
    // user may only read still locks.
    int fd = -1;
    if (!place.machine_file) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && place.machine_file) {
        r.status = RunLockStatus::TAKEN;
        return r;
    }
    if (fd < 0) {
        r.message = "cannot open the lock file " + path + ": " + std::strerror(errno) +
                    "; without it one run cannot keep others away";
        return r;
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
