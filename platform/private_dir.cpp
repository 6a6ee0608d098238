// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// What is wrong with a folder that lstat found, "" when nothing is.
std::string folder_fault(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "the folder " + path + " is a symbolic link; remove it so that a run can make the folder itself";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder; remove it so that a run can make the folder itself";
    if (st.st_uid != ::geteuid())
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(::geteuid()) + "); remove it or give it to this user with mode 0700";
    if ((st.st_mode & 077) != 0)
        return "the folder " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users in; only its owner may use it (chmod 0700 " + path + ")";
    return "";
}

}  // namespace

bool private_dir_ensure(const std::string& path, std::string& message) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            message = "cannot examine the folder " + path + ": " + std::strerror(errno);
            return false;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            message = "cannot make the folder " + path + ": " + std::strerror(errno);
            return false;
        }
        // Another run may have made it at the same time: judge what is there.
        if (::lstat(path.c_str(), &st) != 0) {
            message = "cannot examine the folder " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    message = folder_fault(path, st);
    return message.empty();
}

int private_file_open(const std::string& path, int flags, unsigned mode, std::string& message) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        int err = errno;
        message = (err == ELOOP ? std::string("a symbolic link, which is not followed here")
                                              : std::string(std::strerror(err)));
        errno = err;
        return -1;
    }
    struct stat st {};
    std::string fault;
    if (::fstat(fd, &st) != 0) fault = std::strerror(errno);
    else if (!S_ISREG(st.st_mode)) fault = "not a regular file";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        fault = "it belongs to user " + std::to_string(st.st_uid) + ", neither this user (" +
                std::to_string(::geteuid()) + ") nor root";
    if (!fault.empty()) {
        ::close(fd);
        message = fault;
        errno = EPERM;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}
