// SPDX-License-Identifier: GPL-2.0-or-later
// The folder where a root run keeps what no other user may touch: the run
// lock and the records of runs under way. Every user may write /run/lock and
// /tmp, so a file there can be a planted link or be locked by anyone; this
// folder is created by the running user with mode 0700 and refused when it
// is anything else. Each folder above it must be one no other user can
// change (base/owned_folder.h), or another folder could be put in its place.
#pragma once
#include <string>

constexpr const char* PRIVATE_DIR_DEFAULT_PATH = "/run/kvx9306";

// Makes sure `path` is a folder owned by the running user that no group or
// other user may use: creates it with mode 0700 when missing (its parent must
// exist), and refuses a symbolic link, anything but a folder, another owner
// or any group/other permission bit. Returns true when the folder may be used;
// otherwise `message` is one line for stderr (without program name or line
// end) that names the folder, what is wrong and what to do.
bool private_dir_ensure(const std::string& path, std::string& message);

// A folder whose files everyone may read but only its owner may change (the
// state kvx9306 keeps between runs: a journal entry tells a later run what
// to write to a controller). Made with mode 0755 when missing (its parent
// must exist); refused when it is not a folder, owned by neither the running
// user nor root, or writable by group or others, and when it is a symbolic
// link of another user (one of this user or root stands for its target).
// `message` as for private_dir_ensure.
bool owned_dir_ensure(const std::string& path, std::string& message);

// The same judgement without making anything: a reader of such a folder
// trusts no file in a folder that another user may change.
enum class OwnedDir { missing, usable, refused };
OwnedDir owned_dir_check(const std::string& path, std::string& message);

// A folder that something is put at (a file system mounted on it, files a
// root run makes in it): refused when it is another user's symbolic link or
// belongs to neither the running user nor root, whose owner could put a link
// in its place before it is used; its mode does not matter. `message` as
// above; for a missing folder "PATH: No such file or directory".
OwnedDir placed_dir_check(const std::string& path, std::string& message);

// Opens `path` with O_NOFOLLOW|O_CLOEXEC|O_NOCTTY plus `flags` (O_CREAT makes
// it with `mode`) and refuses anything but a regular file owned by the running
// user or root: a symbolic link, a FIFO, a device, another user's file. Never blocks
// in the open (a FIFO is refused, not waited on). Returns the descriptor, or
// -1 with `message` set to the reason (without the path; errno is the open's,
// or EPERM for a file of the wrong kind or owner).
int private_file_open(const std::string& path, int flags, unsigned mode, std::string& message);
