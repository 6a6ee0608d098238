// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/private_dir.h"
#include "base/owned_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A symbolic link of this user or root to a folder is that folder (the
// user's own choice of place); one of another user is refused as planted.
// `st` becomes the target's; "" or what is wrong.
std::string placed_link_target(const std::string& path, struct stat& st) {
    if (!S_ISLNK(st.st_mode)) return "";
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

}  // namespace

bool private_dir_ensure(const std::string& path, std::string& message) {
    OwnedFolder folder;
    return folder_open(path, FolderRule::private_, FolderMake{true, false, 0700}, folder, message) ==
           FolderFound::opened;
}

bool owned_dir_ensure(const std::string& path, std::string& message) {
    OwnedFolder folder;
    return folder_open(path, FolderRule::owned, FolderMake{true, false, 0755}, folder, message) == FolderFound::opened;
}

OwnedDir owned_dir_check(const std::string& path, std::string& message) {
    OwnedFolder folder;
    std::string why;
    switch (folder_open(path, FolderRule::owned, FolderMake{}, folder, why)) {
        case FolderFound::opened: return OwnedDir::usable;
        case FolderFound::missing: return OwnedDir::missing;
        case FolderFound::refused: break;
    }
    message = why;
    return OwnedDir::refused;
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
    message = placed_link_target(path, st);
    if (message.empty()) message = folder_fault(path, st, FolderRule::placed);
    return message.empty() ? OwnedDir::usable : OwnedDir::refused;
}
