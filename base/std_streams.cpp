// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
bool g_stdout_closed = false;
int g_stdout_errno = 0;  // of the first failed flush
}  // namespace

void std_streams_guard() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) g_stdout_closed = true;
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void stdout_write(std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && g_stdout_errno == 0)
        g_stdout_errno = errno != 0 ? errno : EIO;
}

void stdout_flush() {
    errno = 0;
    if (std::fflush(stdout) != 0 && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
}

bool stdout_written(std::string& why) {
    if (g_stdout_closed) {
        why = std::strerror(EBADF);
        return false;
    }
    stdout_flush();
    if (g_stdout_errno != 0) {
        why = std::strerror(g_stdout_errno);
        return false;
    }
    if (std::ferror(stdout) != 0) {
        why = "write error";
        return false;
    }
    return true;
}

int stdout_finish(const char* program, int code) {
    std::string why;
    if (stdout_written(why)) return code;
    std::fprintf(stderr, "%s: cannot write the standard output: %s\n", program, why.c_str());
    return code != 0 ? code : 1;
}
