// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/state/backup_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/temp_files.h"

namespace companion {

std::string utc_stamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

namespace {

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

namespace {

// Gives the written temporary file `tmp` the name `path` unless that name is
// taken (false, err EEXIST). `moved` says whether `tmp` is gone.
bool place_backup(const std::string& tmp, const std::string& path, std::span<const uint8_t> bytes, bool& moved,
                  int& err) {
    moved = false;
    if (::link(tmp.c_str(), path.c_str()) == 0) return true;
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return false;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        moved = true;
        return true;
    }
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        err = errno;
        return false;
    }
    const TempFileNoted noted(path.c_str());  // half written, it is no backup
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        if (err == 0 || err == EEXIST) err = EIO;
        return false;
    }
    return true;
}

}  // namespace

std::string write_backup(const std::string& dir, const std::string& device, const std::string& version,
                         std::span<const uint8_t> bytes, std::string& error) {
    if (!make_backup_folder(dir, error)) return {};
    std::string folder = absolute(dir);
    std::string safe_device = device;
    for (char& c : safe_device)
        if (c == ':') c = '_';
    std::string base = folder + "/kvx9306-" + safe_device + "-" + version + "-" + utc_stamp();

    std::string tmp = folder + "/.kvx9306-backup-XXXXXX";
    int fd = temp_file_make(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + folder + ": " + std::strerror(errno);
        return {};
    }
    // A signal that ends the run removes it.
    const TempFileNoted noted(tmp.c_str(), TempFileNoted::AlreadyNoted{});
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        error = "cannot write the backup in " + folder + ": " + std::strerror(err);
        return {};
    }
    // link() fails on a name that exists, so no earlier backup is ever
    // replaced. File systems without hard links (vfat, exFAT on a USB stick)
    // refuse it: a rename that refuses to replace, or else the bytes written
    // again under the final name created exclusively, keep that promise.
    std::string path;
    bool moved = false;  // the temporary file is gone: renamed to `path`
    for (int n = 1; n < 1000; ++n) {
        path = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
        if (place_backup(tmp, path, bytes, moved, err)) break;
        if (err != EEXIST) {
            if (!moved) ::unlink(tmp.c_str());
            error = "cannot name the backup " + path + ": " + std::strerror(err);
            return {};
        }
        path.clear();
    }
    if (!moved) ::unlink(tmp.c_str());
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
