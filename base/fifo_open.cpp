// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/fifo_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr long kPipeFsMagic = 0x50495045;  // the kernel's anonymous pipes

long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

}  // namespace

int open_fifo_bounded(const char* path, int flags, mode_t mode, int wait_ms) {
    const long deadline = now_ms() + wait_ms;
    const bool writer = (flags & O_ACCMODE) == O_WRONLY;
    int fd;
    // Never blocking in open: a writer of a FIFO without reader gets ENXIO
    // and tries again; a reader returns at once and waits below.
    while ((fd = ::open(path, flags | O_NONBLOCK, mode)) < 0) {
        if (errno == EINTR) continue;
        if (!writer || errno != ENXIO) return -1;
        if (now_ms() >= deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        ::usleep(20000);
    }
    struct stat st {};
    struct statfs fs {};
    if (!writer && (flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
        ::fstatfs(fd, &fs) == 0 && fs.f_type != kPipeFsMagic) {
        // Data, or a writer that came and went, ends the wait.
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            const long left = deadline - now_ms();
            int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) break;
            ::close(fd);
            errno = n == 0 ? ETIMEDOUT : errno;
            return -1;
        }
    }
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
