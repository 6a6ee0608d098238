// SPDX-License-Identifier: GPL-2.0-or-later
// Backup files: written whole under a temporary name, synced, then linked
// into place under a name that no earlier file holds, after their side file:
// a backup under its final name always has its side file.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace companion {

// The time now in UTC, as backup names and the journal carry it
// (20261230T101500Z), or in another strftime `format`.
std::string utc_stamp(const char* format = "%Y%m%dT%H%M%SZ");

// kvx9306-0000_03_00.0-190218_01_02_03-20261230T063000Z.bin in `dir` (made
// with its missing parents, mode 0700, and refused when another user could
// put another folder in the place of one above it); `version` may be
// "unknown". Never replaces a file: a taken name gets -2, -3, ... The side
// file NAME.json, `side(absolute path of NAME)`, is put in place first and
// the backup last; a failure or a signal between leaves neither.
// Returns the absolute path, or an empty string with `error` set.
std::string write_backup(const std::string& dir, const std::string& device, const std::string& version,
                         std::span<const uint8_t> bytes, const std::function<std::string(const std::string&)>& side,
                         std::string& error);

// True when `dir` is a folder this run can create files in.
bool usable_folder(const std::string& dir, std::string& error);
// The same for a backup folder, which may also be missing but creatable
// (its nearest parent that exists takes it), and no folder above which
// another user may change.
bool usable_backup_folder(const std::string& dir, std::string& error);

}  // namespace companion
