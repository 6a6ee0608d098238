// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace companion {

namespace {

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string absolute(const std::string& dir) {
    char real[PATH_MAX];
    if (::realpath(dir.c_str(), real) != nullptr) return real;
    return dir;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The nearest folder of `dir` (itself or a parent) that exists, or "" when
// a part of the path exists but is no folder, or cannot be looked at.
std::string existing_ancestor(const std::string& dir, std::string& error) {
    std::string path = dir;
    for (;;) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return path;
            error = path + ": not a folder";
            return {};
        }
        if (errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return {};
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

}  // namespace

bool make_backup_folder(const std::string& dir, std::string& error) {
    std::string built;
    size_t at = 0;
    while (at <= dir.size()) {
        size_t slash = dir.find('/', at);
        if (slash == std::string::npos) slash = dir.size();
        built = dir.substr(0, slash);
        at = slash + 1;
        if (built.empty()) continue;  // the root of an absolute path
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            error = built + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": not a folder";
        return false;
    }
    return true;
}

bool usable_backup_folder(const std::string& dir, std::string& error) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return usable_folder(dir, error);
    // Made (mode 0700) when the first backup is written: its nearest
    // existing parent must take the new folder.
    const std::string parent = existing_ancestor(dir, error);
    if (parent.empty()) return false;
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
        error = dir + ": cannot be created in " + parent + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool usable_folder(const std::string& dir, std::string& error) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": not a folder";
        return false;
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string write_backup(const std::string& dir, const std::string& device, const std::string& version,
                         std::span<const uint8_t> bytes, std::string& error) {
    if (!make_backup_folder(dir, error)) return {};
    std::string folder = absolute(dir);
    std::string safe_device = device;
    for (char& c : safe_device)
        if (c == ':') c = '_';
    std::string base = folder + "/kvx9306-" + safe_device + "-" + version + "-" + utc_stamp();

    std::string tmp = folder + "/.kvx9306-backup-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + std::strerror(errno);
        return {};
    }
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        error = "cannot write the backup in " + folder + ": " + std::strerror(err);
        return {};
    }
    ::chmod(tmp.c_str(), 0644);
    // link() fails on a name that exists, so no earlier backup is ever replaced.
    std::string path;
    for (int n = 1; n < 1000; ++n) {
        path = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
        if (::link(tmp.c_str(), path.c_str()) == 0) break;
        if (errno != EEXIST) {
            err = errno;
            ::unlink(tmp.c_str());
            error = "cannot name the backup " + path + ": " + std::strerror(err);
            return {};
        }
        path.clear();
    }
    ::unlink(tmp.c_str());
    if (path.empty()) {
        error = "no free backup name in " + folder;
        return {};
    }
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return path;
}

}  // namespace companion
