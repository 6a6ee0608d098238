// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/state/state_dir.h"
#include "base/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/temp_files.h"

namespace companion {

std::string state_folder(const std::string& option) {
    if (!option.empty()) return option;
    if (const char* env = kvx_env(KvxVar::state_dir)) return env;
    if (const char* sim = kvx_env(KvxVar::sim)) {
        std::string machine = sim;
        size_t slash = machine.rfind('/');
        return (slash == std::string::npos ? std::string(".") : machine.substr(0, slash == 0 ? 1 : slash)) +
               "/kvx9306-state";
    }
    return "/var/lib/kvx9306";
}

FolderFound state_subfolder(const std::string& state_dir, const char* name, bool make, OwnedFolder& out,
                            std::string& message) {
    const FolderMake how{make, false, 0755};
    OwnedFolder state;
    const FolderFound found = folder_open(state_dir, FolderRule::owned, how, state, message);
    if (found != FolderFound::opened) return found;
    return folder_open_in(state, name, FolderRule::owned, how, out, message);
}

bool write_file_atomically(const std::string& dir, const std::string& name, const std::string& text,
                           std::string& error) {
    std::string tmp = dir + "/." + name + ".XXXXXX";
    int fd = temp_file_make(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // A signal that ends the run removes it.
    const TempFileNoted noted(tmp.c_str(), TempFileNoted::AlreadyNoted{});
    bool ok = ::fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        error = dir + "/" + name + ": " + std::strerror(saved);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

}  // namespace companion
