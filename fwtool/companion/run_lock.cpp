#include "fwtool/companion/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace companion {

namespace {
constexpr const char* kDefaultLock = "/run/lock/kvx9306fwdl.lock";
}

LockResult take_run_lock(std::string& error) {
    // The simulated machine is locked through its machine file, a real
    // machine through the lock file (KVX_LOCK_FILE names another).
    const char* sim = std::getenv("KVX_SIM");
    const char* named = std::getenv("KVX_LOCK_FILE");
    std::string path = sim && *sim ? sim : named && *named ? named : kDefaultLock;
    int flags = sim && *sim ? O_RDONLY : O_RDWR | O_CREAT;
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot open the lock " + path + ": " + std::strerror(errno);
        return LockResult::failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            error = "another run holds the lock " + path;
            return LockResult::held;
        }
        error = "cannot lock " + path + ": " + std::strerror(err);
        return LockResult::failed;
    }
    return LockResult::taken;  // fd stays open: the lock lasts the run
}

}  // namespace companion
