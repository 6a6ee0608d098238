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

#include "base/owned_folder.h"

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

bool usable_backup_folder(const std::string& dir, std::string& error) {
    // Every folder on the way that exists is judged as a parent: one that
    // another user may change is refused.
    struct stat st{};
    if ((::stat(dir.c_str(), &st) == 0 || errno != ENOENT) && !usable_folder(dir, error)) return false;
    OwnedFolder folder;
    std::string why;
    switch (folder_open(dir, FolderRule::any, FolderMake{}, folder, why)) {
        case FolderFound::refused: error = why; return false;
        case FolderFound::opened: return true;
        case FolderFound::missing: break;
    }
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

// Where the folder open as `fd` is, for the paths the backup is named by.
std::string real_path(const OwnedFolder& f) {
    char link[64], real[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", f.fd());
    const ssize_t n = ::readlink(link, real, sizeof real - 1);
    if (n > 0 && real[0] == '/') return std::string(real, static_cast<size_t>(n));
    if (::realpath(f.path().c_str(), real) != nullptr) return real;
    return f.path();
}

std::span<const uint8_t> text_bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string write_backup(const std::string& dir, const std::string& device, const std::string& version,
                         std::span<const uint8_t> bytes, const std::function<std::string(const std::string&)>& side,
                         std::string& error) {
    OwnedFolder folder;
    if (folder_open(dir, FolderRule::any, FolderMake{true, true, 0700}, folder, error) != FolderFound::opened)
        return {};
    const std::string where = real_path(folder);
    std::string safe_device = device;
    for (char& c : safe_device)
        if (c == ':') c = '_';
    const std::string base = "kvx9306-" + safe_device + "-" + version + "-" + utc_stamp();

    // The bytes first, under a temporary name (a signal that ends the run removes it).
    FolderTemp bin;
    if (!folder_temp_write(folder, "kvx9306-backup-", bytes, 0644, bin, error)) {
        error = "cannot write the backup in " + where + ": " + error.substr(error.rfind(": ") + 2);
        return {};
    }
    // A name that neither the backup nor its side file holds; the side file
    // goes in place first, the backup last, so that a backup under its final
    // name always has its side file. The link never replaces a file; on file
    // systems without hard links (vfat, exFAT) a rename that refuses to
    // replace, or else the bytes written again under the final name created
    // exclusively, keep that promise.
    for (int n = 1; n < 1000; ++n) {
        const std::string name = base + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
        const std::string side_name = name + ".json";
        if (folder_has(folder, name) || folder_has(folder, side_name)) continue;
        const std::string text = side(where + "/" + name);
        FolderTemp side_tmp;
        if (!folder_temp_write(folder, side_name + ".", text_bytes(text), 0644, side_tmp, error)) {
            error = "the backup's side file: " + folder.file(side_name) + ": " + error.substr(error.rfind(": ") + 2);
            return {};
        }
        int err = 0;
        if (!folder_place_new(side_tmp, side_name, text_bytes(text), err)) {
            if (err == EEXIST) continue;
            error = "the backup's side file: cannot name it " + where + "/" + side_name + ": " + std::strerror(err);
            return {};
        }
        FolderProvisional side_placed(folder, side_name);  // goes unless its backup follows
        if (!folder_place_new(bin, name, bytes, err)) {
            if (err == EEXIST) continue;
            error = "cannot name the backup " + where + "/" + name + ": " + std::strerror(err);
            return {};
        }
        side_placed.keep();
        (void)folder_sync(folder);
        return where + "/" + name;
    }
    error = "no free backup name in " + where;
    return {};
}

}  // namespace companion
