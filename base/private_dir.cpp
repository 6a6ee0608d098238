// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/private_dir.h"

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

// Who may use a folder: only its owner (private); everyone may read it and
// only its owner, this user or root, may change it (owned); or it belongs to
// this user or root, whatever its mode (placed: something is put at it).
enum class FolderRule { private_, owned, placed };

// What is wrong with a folder that lstat found, "" when nothing is.
std::string folder_fault(const std::string& path, const struct stat& st, FolderRule rule) {
    if (S_ISLNK(st.st_mode))
        return "the folder " + path + " is a symbolic link; remove it so that a run can make the folder itself";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder; remove it so that a run can make the folder itself";
    const uid_t me = ::geteuid();
    if (rule == FolderRule::private_ && st.st_uid != me)
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(me) + "); remove it or give it to this user with mode 0700";
    if (rule != FolderRule::private_ && st.st_uid != me && st.st_uid != 0)
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", neither this user (" +
               std::to_string(me) + ") nor root; remove it or give it to this user";
    if (rule == FolderRule::private_ && (st.st_mode & 077) != 0)
        return "the folder " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users in; only its owner may use it (chmod 0700 " + path + ")";
    if (rule == FolderRule::owned && (st.st_mode & 022) != 0)
        return "the folder " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users change what is in it; only its owner may write it (chmod go-w " + path +
               ")";
    return "";
}

// A symbolic link of this user or root to an owned folder is that folder (the
// user's own choice of place); one of another user is refused as planted.
// `st` becomes the target's; "" or what is wrong.
std::string owned_link_target(const std::string& path, struct stat& st, FolderRule rule) {
    if (rule == FolderRule::private_ || !S_ISLNK(st.st_mode)) return "";
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return "the folder " + path + " is a symbolic link of user " + std::to_string(st.st_uid) +
               ", neither this user (" + std::to_string(me) + ") nor root; remove it so that a run can make the "
               "folder itself";
    if (::stat(path.c_str(), &st) != 0)
        return "the folder " + path + " is a symbolic link to nothing usable (" + std::strerror(errno) +
               "); remove it or make its target";
    if (!S_ISDIR(st.st_mode)) return path + " is a symbolic link to something that is not a folder";
    return "";
}

bool folder_ensure(const std::string& path, mode_t mode, FolderRule rule, std::string& message) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            message = "cannot examine the folder " + path + ": " + std::strerror(errno);
            return false;
        }
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            message = "cannot make the folder " + path + ": " + std::strerror(errno);
            return false;
        }
        // Another run may have made it at the same time: judge what is there.
        if (::lstat(path.c_str(), &st) != 0) {
            message = "cannot examine the folder " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    message = owned_link_target(path, st, rule);
    if (message.empty()) message = folder_fault(path, st, rule);
    return message.empty();
}

}  // namespace

bool private_dir_ensure(const std::string& path, std::string& message) {
    return folder_ensure(path, 0700, FolderRule::private_, message);
}

bool owned_dir_ensure(const std::string& path, std::string& message) {
    return folder_ensure(path, 0755, FolderRule::owned, message);
}

OwnedDir owned_dir_check(const std::string& path, std::string& message) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return OwnedDir::missing;
        message = "cannot examine the folder " + path + ": " + std::strerror(errno);
        return OwnedDir::refused;
    }
    message = owned_link_target(path, st, FolderRule::owned);
    if (message.empty()) message = folder_fault(path, st, FolderRule::owned);
    return message.empty() ? OwnedDir::usable : OwnedDir::refused;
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

OwnedDir placed_dir_check(const std::string& path, std::string& message) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        message = path + ": " + std::strerror(errno);
        return errno == ENOENT ? OwnedDir::missing : OwnedDir::refused;
    }
    message = owned_link_target(path, st, FolderRule::placed);
    if (message.empty()) message = folder_fault(path, st, FolderRule::placed);
    return message.empty() ? OwnedDir::usable : OwnedDir::refused;
}
