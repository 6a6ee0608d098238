// SPDX-License-Identifier: GPL-2.0-or-later
// Backup files: written whole under a temporary name, synced, then linked
// into place under a name that no earlier file holds.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace companion {

// The time now in UTC, as backup names and the journal carry it
// (20261230T101500Z), or in another strftime `format`.
std::string utc_stamp(const char* format = "%Y%m%dT%H%M%SZ");

// kvx9306-0000_03_00.0-190218_01_02_03-20261230T063000Z.bin in `dir`; `version`
// may be "unknown". Never replaces a file: a taken name gets -2, -3, ...
// Returns the absolute path, or an empty string with `error` set.
std::string write_backup(const std::string& dir, const std::string& device, const std::string& version,
                         std::span<const uint8_t> bytes, std::string& error);

// True when `dir` is a folder this run can create files in.
bool usable_folder(const std::string& dir, std::string& error);
// The same for a backup folder, which may also be missing but creatable.
bool usable_backup_folder(const std::string& dir, std::string& error);

// Creates `dir` and its missing parents, each with mode 0700 (backups are
// the whole firmware of a controller); a folder that exists is kept as it is.
bool make_backup_folder(const std::string& dir, std::string& error);

}  // namespace companion
