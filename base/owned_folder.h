// SPDX-License-Identifier: GPL-2.0-or-later
// A folder we own, opened once. It is found from / one name at a time, each
// folder on the way opened relative to the one before it and judged by its
// descriptor: no folder above it may be changed by another user (owned by
// this user or root, writable by nobody else unless sticky, like /tmp), and
// no symbolic link is followed but one of this user or root. The folder
// itself is judged by its rule, then kept open: every file in it is made,
// read, renamed and removed relative to that descriptor, so nobody can put
// another folder in its place, or in the place of one above it, between the
// check and the use.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What a folder itself must be, besides its parents.
enum class FolderRule {
    private_,  // this user's, mode 0700, never a symbolic link (the run folder)
    owned,     // this user's or root's, writable by nobody else (the state folder)
    placed,    // this user's or root's, whatever its mode (something is put at it)
    any,       // whoever's and whatever its mode: only its parents count (a backup folder)
};

class OwnedFolder {
public:
    OwnedFolder() = default;
    ~OwnedFolder();
    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) noexcept;
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The path as it was given (for messages and for people); never used to
    // reach the folder again.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    friend struct OwnedFolderAccess;
    int fd_ = -1;
    std::string path_;
    // The folders above it that this open made: synced with it once, so the
    // new folder itself survives a power cut with the first file put in it.
    mutable std::vector<int> unsynced_parents_;
};

enum class FolderFound { opened, missing, refused };

struct FolderMake {
    bool make = false;     // make the folder when it is missing
    bool parents = false;  // ... and its missing parents
    unsigned mode = 0755;  // for each folder made (the umask applies)
};

// Opens the folder `path` (relative: to the current folder) by `rule`.
// `missing`: it (or a parent) is not there and was not to be made, `message`
// "PATH: No such file or directory". `refused`: `message` is one line for
// stderr (without program name or line end) that names the folder, what is
// wrong and what to do.
FolderFound folder_open(const std::string& path, FolderRule rule, const FolderMake& make, OwnedFolder& out,
                        std::string& message);
// The folder `name` (one name, no slash) in `parent`, by `rule`; its path is
// parent's path/name.
FolderFound folder_open_in(const OwnedFolder& parent, const std::string& name, FolderRule rule,
                           const FolderMake& make, OwnedFolder& out, std::string& message);

// What is wrong with a folder by its own rule, "" when nothing is (for a
// caller that looks at a folder without opening it).
std::string folder_fault(const std::string& path, const struct stat& st, FolderRule rule);

// What is wrong with `above`, a folder above `path`, "" when nothing is:
// another user who may rename in it could put another folder in the place
// of the one below.
std::string folder_above_fault(const std::string& above, const std::string& path, const struct stat& st);

// The files in it. Names are single names in the folder; files are never
// followed through a symbolic link.

// The names in the folder, sorted, without "." and "..".
std::vector<std::string> folder_names(const OwnedFolder& f);
// Whether `name` is there (anything, a link included).
bool folder_has(const OwnedFolder& f, const std::string& name);
// Reads the regular file `name` (no link, FIFO or device; never blocks),
// at most `limit` bytes. False with `why` naming the file.
bool folder_read(const OwnedFolder& f, const std::string& name, std::vector<uint8_t>& bytes, size_t limit,
                 std::string& why);
// Writes `name` whole: a temporary .NAME.XXXXXX, synced, renamed over `name`,
// the folder synced. A reader sees the old file or the new one; nothing is
// left behind on a failure or a signal that ends the run.
bool folder_write(const OwnedFolder& f, const std::string& name, std::span<const uint8_t> bytes, unsigned mode,
                  std::string& error);
// Removes `name`; a file that is not there is no error.
bool folder_remove(const OwnedFolder& f, const std::string& name, std::string& error);
// fsync of the folder (and of the parents this open made).
bool folder_sync(const OwnedFolder& f);

// A file written under a temporary name, put in place after: removed when
// the object ends unless placed, and by a signal that ends the run meanwhile.
class FolderTemp {
public:
    FolderTemp() = default;
    ~FolderTemp();
    FolderTemp(const FolderTemp&) = delete;
    FolderTemp& operator=(const FolderTemp&) = delete;
    const std::string& name() const { return name_; }

private:
    friend struct OwnedFolderAccess;
    const OwnedFolder* folder_ = nullptr;
    std::string name_;  // empty once placed or removed
};
// Writes `bytes` to a new .PREFIXXXXXXX in `f` with `mode`, synced.
bool folder_temp_write(const OwnedFolder& f, const std::string& prefix, std::span<const uint8_t> bytes,
                       unsigned mode, FolderTemp& t, std::string& error);
// Gives it the name `name` unless a file holds that name (false, `err`
// EEXIST); the temporary file is then kept for another name. On a file
// system without hard links (vfat, exFAT) a rename that does not replace,
// or else the bytes written again under `name` created exclusively.
bool folder_place_new(FolderTemp& t, const std::string& name, std::span<const uint8_t> bytes, int& err);
// Renames it over `name`.
bool folder_place(FolderTemp& t, const std::string& name, int& err);

// A file already in place that is not yet to stay: a signal that ends the
// run meanwhile removes it; so does the object's end unless kept.
class FolderProvisional {
public:
    FolderProvisional(const OwnedFolder& f, std::string name);
    ~FolderProvisional();
    FolderProvisional(const FolderProvisional&) = delete;
    FolderProvisional& operator=(const FolderProvisional&) = delete;
    void keep();

private:
    const OwnedFolder& folder_;
    std::string name_;
    bool kept_ = false;
};
