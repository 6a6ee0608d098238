// SPDX-License-Identifier: GPL-2.0-or-later
// The journal of the writes under way: before the first erase on a host,
// an entry (JSON) is made durable in STATE/journal/, with, for an update, the
// image as the ROM is to hold it (a restore names its backup, already a
// durable file); the entry goes once the host's write is verified. A run
// cut off (power cut, SIGKILL) leaves the entry, by which `resume` finishes
// the update or the restore, or puts the backup back. Entries are written
// whole through a temporary file renamed into place, so a cut leaves the old
// or the new one; a new image never replaces the one the old entry names.
// The folders are opened once and used by descriptor (state_subfolder).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/owned_folder.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

enum class JournalAction { update, restore };

struct JournalEntry {
    JournalAction action = JournalAction::update;
    std::string file;    // the entry's own path
    std::string device;  // 0000:BB:DD.F
    uint8_t bus = 0, dev = 0, fn = 0;
    uint16_t vendor = 0, device_id = 0;
    uint8_t family = 0;
    std::array<uint8_t, 3> flash_id{};
    std::string part;
    uint32_t part_size = 0;
    std::string image_path, image_sha256, image_version;  // empty for a restore
    uint32_t image_size = 0;
    std::optional<std::string> backup_path, backup_sha256;
    std::vector<Range> erase, write;
    std::string started;  // UTC, 20261230T101500Z
    // The journal folder it was read from, where its image is read too.
    std::shared_ptr<const OwnedFolder> folder;
    std::string image_name;
};

std::string journal_folder(const std::string& state_dir);

// Makes the entry for `h` (its flash identified, plan made) durable: the
// image copy, then the entry, each synced with its folder. False with `error`.
bool journal_begin(const std::string& state_dir, const HostResult& h, std::span<const uint8_t> image,
                   const std::array<uint8_t, 6>& version, std::string& error);
// The same for a restore of `h` from the backup `backup` (an absolute path,
// with the SHA-256 of its side file): the entry names the backup, which
// resume writes.
bool journal_begin_restore(const std::string& state_dir, const HostResult& h, const std::string& backup,
                           const std::string& sha256, std::string& error);
// Removes a host's entry and image copy (after its verified write).
bool journal_end(const std::string& state_dir, const std::string& device, std::string& error);

struct JournalProblem {
    std::string file, reason;
};
struct JournalScan {
    std::vector<JournalEntry> entries;   // by device
    std::vector<JournalProblem> bad;     // entries that do not parse
    std::string refused;  // why the folder is not read (another user may change it), "" when read
};
JournalScan journal_scan(const std::string& state_dir);
const JournalEntry* journal_find(const JournalScan& scan, const std::string& device);

// What the entry was doing: "update to 190301_01_02_04", "restore from BACKUP".
std::string journal_work(const JournalEntry& e);

// The journaled image or backup, checked against its size and SHA-256.
bool journal_image(const JournalEntry& e, std::vector<uint8_t>& bytes, std::string& why);
bool journal_backup(const JournalEntry& e, std::vector<uint8_t>& bytes, std::string& why);

// The exact commands that finish or undo a journaled host's update.
std::string resume_command(const std::string& device, const std::string& state_option);
std::string resume_restore_command(const std::string& device, const std::string& state_option);
std::string restore_command(const std::string& backup, const std::string& device);

// Reads a whole file (bounded); false with `why`.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& why, size_t limit);

}  // namespace companion
