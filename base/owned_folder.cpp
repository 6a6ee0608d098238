// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/owned_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/temp_files.h"

struct OwnedFolderAccess {
    static int& fd(OwnedFolder& f) { return f.fd_; }
    static std::string& path(OwnedFolder& f) { return f.path_; }
    static std::vector<int>& unsynced(const OwnedFolder& f) { return f.unsynced_parents_; }
    static const OwnedFolder*& folder(FolderTemp& t) { return t.folder_; }
    static std::string& name(FolderTemp& t) { return t.name_; }
};

namespace {

constexpr int kMaxLinks = 40;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool ours(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string me() { return std::to_string(::geteuid()); }

}  // namespace

std::string folder_above_fault(const std::string& above, const std::string& path, const struct stat& st) {
    if (!ours(st.st_uid))
        return "the folder " + above + " above " + path + " belongs to user " + std::to_string(st.st_uid) +
               ", neither this user (" + me() + ") nor root, who could put another folder in its place; use a "
               "folder whose parents belong to this user or root";
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "the folder " + above + " above " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users put another folder in its place; only its owner may write it (chmod "
               "go-w " + above + ", or chmod +t " + above + " for a shared one)";
    return "";
}

namespace {

std::string joined(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir == "/") return "/" + name;
    return dir + "/" + name;
}

std::string dirname_of(const std::string& dir) {
    const size_t slash = dir.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : dir.substr(0, slash);
}

void split_into(const std::string& path, std::deque<std::string>& names) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) names.push_front(*it);
}

// The walk from the folder open as `start` (already judged as a parent,
// shown as `start_text`) through `names` to the folder asked for, shown as `path`.
FolderFound walk(int start, std::string start_text, std::deque<std::string> names, const std::string& path,
                 FolderRule rule, const FolderMake& make, OwnedFolder& out, std::string& message) {
    Fd cur(start);
    std::string cur_text = std::move(start_text);
    struct stat st {};
    if (::fstat(cur.fd, &st) != 0) {
        message = "cannot examine the folder " + cur_text + ": " + std::strerror(errno);
        return FolderFound::refused;
    }
    if (std::string fault = folder_above_fault(cur_text, path, st); !fault.empty()) {
        message = fault;
        return FolderFound::refused;
    }
    std::vector<int> made;  // parents of the folders made here
    auto drop_made = [&] {
        for (int fd : made) ::close(fd);
        made.clear();
    };
    int links = 0;
    bool through_link = false;  // the asked-for name is a link being followed
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const bool last = names.empty();
        std::string text = name == ".." ? dirname_of(cur_text) : joined(cur_text, name);
        struct stat lst {};
        if (name != ".." && ::fstatat(cur.fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                message = "cannot examine the folder " + text + ": " + std::strerror(errno);
                drop_made();
                return FolderFound::refused;
            }
            if (through_link) {
                message = "the folder " + path + " is a symbolic link to nothing usable (" + std::strerror(ENOENT) +
                          "); remove it or make its target";
                drop_made();
                return FolderFound::refused;
            }
            if (!make.make || (!last && !make.parents)) {
                message = path + ": " + std::strerror(ENOENT);
                drop_made();
                return FolderFound::missing;
            }
            if (::mkdirat(cur.fd, name.c_str(), make.mode) != 0 && errno != EEXIST) {
                message = "cannot make the folder " + text + ": " + std::strerror(errno);
                drop_made();
                return FolderFound::refused;
            }
            // Another run may have made it at the same time: judge what is there.
            if (int parent = ::openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); parent >= 0)
                made.push_back(parent);
            if (::fstatat(cur.fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
                message = "cannot examine the folder " + text + ": " + std::strerror(errno);
                drop_made();
                return FolderFound::refused;
            }
        }
        if (name != ".." && S_ISLNK(lst.st_mode)) {
            if (last && !through_link && rule == FolderRule::private_) {
                message = "the folder " + path + " is a symbolic link; remove it so that a run can make the folder itself";
                drop_made();
                return FolderFound::refused;
            }
            if (!ours(lst.st_uid)) {
                message = last && !through_link
                              ? "the folder " + path + " is a symbolic link of user " + std::to_string(lst.st_uid) +
                                    ", neither this user (" + me() +
                                    ") nor root; remove it so that a run can make the folder itself"
                              : text + " on the way to " + path + " is a symbolic link of user " +
                                    std::to_string(lst.st_uid) + ", neither this user (" + me() +
                                    ") nor root, who could point it elsewhere; use a path without it";
                drop_made();
                return FolderFound::refused;
            }
            if (++links > kMaxLinks) {
                message = "cannot examine the folder " + path + ": " + std::strerror(ELOOP);
                drop_made();
                return FolderFound::refused;
            }
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(cur.fd, name.c_str(), target, sizeof target - 1);
            if (n <= 0) {
                message = "cannot examine the folder " + text + ": " + std::strerror(n < 0 ? errno : ENOENT);
                drop_made();
                return FolderFound::refused;
            }
            target[n] = '\0';
            if (last) through_link = true;
            split_into(target, names);
            if (target[0] == '/') {
                cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                cur_text = "/";
                if (cur.fd < 0 || ::fstat(cur.fd, &st) != 0) {
                    message = "cannot examine the folder /: " + std::string(std::strerror(errno));
                    drop_made();
                    return FolderFound::refused;
                }
                if (std::string fault = folder_above_fault("/", path, st); !fault.empty()) {
                    message = fault;
                    drop_made();
                    return FolderFound::refused;
                }
            }
            continue;
        }
        if (name != ".." && !S_ISDIR(lst.st_mode)) {
            if (through_link) message = path + " is a symbolic link to something that is not a folder";
            else if (last) message = path + " is not a folder; remove it so that a run can make the folder itself";
            else message = "cannot examine the folder " + path + ": " + text + " is not a folder";
            drop_made();
            return FolderFound::refused;
        }
        Fd child(::openat(cur.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.fd < 0 || ::fstat(child.fd, &st) != 0) {
            message = "cannot examine the folder " + text + ": " + std::strerror(errno);
            drop_made();
            return FolderFound::refused;
        }
        if (name != ".." && (st.st_ino != lst.st_ino || st.st_dev != lst.st_dev)) {
            message = "the folder " + text + " changed while it was opened; run again";
            drop_made();
            return FolderFound::refused;
        }
        cur.reset(child.release());
        cur_text = std::move(text);
        if (!names.empty()) {
            if (std::string fault = folder_above_fault(cur_text, path, st); !fault.empty()) {
                message = fault;
                drop_made();
                return FolderFound::refused;
            }
        }
    }
    if (std::string fault = folder_fault(path, st, rule); !fault.empty()) {
        message = fault;
        drop_made();
        return FolderFound::refused;
    }
    int fd = ::openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        message = "cannot open the folder " + path + ": " + std::strerror(errno);
        drop_made();
        return FolderFound::refused;
    }
    out = OwnedFolder();
    OwnedFolderAccess::fd(out) = fd;
    OwnedFolderAccess::path(out) = path;
    OwnedFolderAccess::unsynced(out) = std::move(made);
    return FolderFound::opened;
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

OwnedFolder::~OwnedFolder() {
    if (fd_ >= 0) ::close(fd_);
    for (int fd : unsynced_parents_) ::close(fd);
}

OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), unsynced_parents_(std::move(other.unsynced_parents_)) {
    other.fd_ = -1;
    other.unsynced_parents_.clear();
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        for (int fd : unsynced_parents_) ::close(fd);
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        unsynced_parents_ = std::move(other.unsynced_parents_);
        other.fd_ = -1;
        other.unsynced_parents_.clear();
    }
    return *this;
}

std::string folder_fault(const std::string& path, const struct stat& st, FolderRule rule) {
    if (S_ISLNK(st.st_mode))
        return "the folder " + path + " is a symbolic link; remove it so that a run can make the folder itself";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder; remove it so that a run can make the folder itself";
    if (rule == FolderRule::any) return "";
    const uid_t uid = ::geteuid();
    if (rule == FolderRule::private_ && st.st_uid != uid)
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               me() + "); remove it or give it to this user with mode 0700";
    if (rule != FolderRule::private_ && !ours(st.st_uid))
        return "the folder " + path + " belongs to user " + std::to_string(st.st_uid) + ", neither this user (" +
               me() + ") nor root; remove it or give it to this user";
    if (rule == FolderRule::private_ && (st.st_mode & 077) != 0)
        return "the folder " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users in; only its owner may use it (chmod 0700 " + path + ")";
    if (rule == FolderRule::owned && (st.st_mode & 022) != 0)
        return "the folder " + path + " has mode " + octal_mode(st.st_mode) +
               ", which lets other users change what is in it; only its owner may write it (chmod go-w " + path +
               ")";
    return "";
}

FolderFound folder_open(const std::string& path, FolderRule rule, const FolderMake& make, OwnedFolder& out,
                        std::string& message) {
    if (path.empty()) {
        message = "an empty folder name";
        return FolderFound::refused;
    }
    std::string full = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            message = "cannot examine the folder " + path + ": " + std::strerror(errno);
            return FolderFound::refused;
        }
        full = std::string(cwd) + "/" + path;
    }
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        message = "cannot examine the folder /: " + std::string(std::strerror(errno));
        return FolderFound::refused;
    }
    std::deque<std::string> names;
    split_into(full, names);
    return walk(root, "/", std::move(names), path, rule, make, out, message);
}

FolderFound folder_open_in(const OwnedFolder& parent, const std::string& name, FolderRule rule,
                           const FolderMake& make, OwnedFolder& out, std::string& message) {
    int start = ::fcntl(parent.fd(), F_DUPFD_CLOEXEC, 0);
    if (start < 0) {
        message = "cannot examine the folder " + parent.path() + ": " + std::strerror(errno);
        return FolderFound::refused;
    }
    return walk(start, parent.path(), std::deque<std::string>{name}, parent.file(name), rule, make, out, message);
}

std::vector<std::string> folder_names(const OwnedFolder& f) {
    std::vector<std::string> names;
    int fd = ::openat(f.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool folder_has(const OwnedFolder& f, const std::string& name) {
    struct stat st {};
    return ::fstatat(f.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool folder_read(const OwnedFolder& f, const std::string& name, std::vector<uint8_t>& bytes, size_t limit,
                 std::string& why) {
    bytes.clear();
    const std::string path = f.file(name);
    Fd fd(::openat(f.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (fd.fd < 0) {
        why = path + ": " + (errno == ELOOP ? std::string("a symbolic link, which is not followed here")
                                            : std::string(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + ": not a regular file";
        return false;
    }
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > limit) {
            why = path + ": larger than " + std::to_string(limit) + " bytes";
            return false;
        }
    }
    return true;
}

bool folder_sync(const OwnedFolder& f) {
    bool ok = ::fsync(f.fd()) == 0;
    std::vector<int>& parents = OwnedFolderAccess::unsynced(f);
    for (int fd : parents) {
        ok = ::fsync(fd) == 0 && ok;
        ::close(fd);
    }
    parents.clear();
    return ok;
}

bool folder_remove(const OwnedFolder& f, const std::string& name, std::string& error) {
    if (::unlinkat(f.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
        error = f.file(name) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

FolderTemp::~FolderTemp() {
    if (folder_ == nullptr || name_.empty()) return;
    ::unlinkat(folder_->fd(), name_.c_str(), 0);
    temp_file_forget_at(folder_->fd(), name_.c_str());
}

namespace {

// 0, or the errno of what failed; `made` says whether the file was created.
int temp_write(const OwnedFolder& f, const std::string& prefix, std::span<const uint8_t> bytes, unsigned mode,
               FolderTemp& t, bool& made) {
    std::string name = "." + prefix + "XXXXXX";
    made = false;
    int fd = temp_file_make_at(f.fd(), name, 0);
    if (fd < 0) return errno;
    made = true;
    OwnedFolderAccess::folder(t) = &f;
    OwnedFolderAccess::name(t) = name;
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    return ok ? 0 : (err == 0 ? EIO : err);  // on a failure the temporary file goes with `t`
}

}  // namespace

bool folder_temp_write(const OwnedFolder& f, const std::string& prefix, std::span<const uint8_t> bytes,
                       unsigned mode, FolderTemp& t, std::string& error) {
    bool made = false;
    const int err = temp_write(f, prefix, bytes, mode, t, made);
    if (err == 0) return true;
    error = std::string(made ? "cannot write in " : "cannot create a file in ") + f.path() + ": " + std::strerror(err);
    return false;
}

namespace {

void placed(FolderTemp& t) {
    std::string& name = OwnedFolderAccess::name(t);
    temp_file_forget_at(OwnedFolderAccess::folder(t)->fd(), name.c_str());
    name.clear();
}

}  // namespace

bool folder_place(FolderTemp& t, const std::string& name, int& err) {
    const OwnedFolder* f = OwnedFolderAccess::folder(t);
    if (::renameat(f->fd(), t.name().c_str(), f->fd(), name.c_str()) != 0) {
        err = errno;
        return false;
    }
    placed(t);
    return true;
}

bool folder_place_new(FolderTemp& t, const std::string& name, std::span<const uint8_t> bytes, int& err) {
    const OwnedFolder* f = OwnedFolderAccess::folder(t);
    const int dir = f->fd();
    // linkat fails on a name that exists, so no file is ever replaced.
    if (::linkat(dir, t.name().c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(dir, t.name().c_str(), 0);
        placed(t);
        return true;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return false;
    if (::renameat2(dir, t.name().c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed(t);
        return true;
    }
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return false;
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        err = errno;
        return false;
    }
    FolderProvisional half(*f, name);  // half written, it is not the file
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    err = errno;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        if (err == 0 || err == EEXIST) err = EIO;
        return false;
    }
    half.keep();
    return true;
}

bool folder_write(const OwnedFolder& f, const std::string& name, std::span<const uint8_t> bytes, unsigned mode,
                  std::string& error) {
    FolderTemp t;
    bool made = false;
    int err = temp_write(f, name + ".", bytes, mode, t, made);
    if (err != 0) {
        error = (made ? f.file(name) : f.path()) + ": " + std::strerror(err);
        return false;
    }
    if (!folder_place(t, name, err)) {
        error = f.file(name) + ": " + std::strerror(err);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    (void)folder_sync(f);
    return true;
}

FolderProvisional::FolderProvisional(const OwnedFolder& f, std::string name) : folder_(f), name_(std::move(name)) {
    temp_file_note_at(folder_.fd(), name_.c_str());
}

FolderProvisional::~FolderProvisional() {
    temp_file_forget_at(folder_.fd(), name_.c_str());
    if (!kept_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
}

void FolderProvisional::keep() { kept_ = true; }
