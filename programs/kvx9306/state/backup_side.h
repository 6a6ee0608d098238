// SPDX-License-Identifier: GPL-2.0-or-later
// The side file of a backup (BACKUP.json): what the backup was taken of,
// so that `restore` writes it back to the device it came from and refuses
// one that cannot hold it.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "programs/kvx9306/document/report.h"

namespace companion {

struct BackupSide {
    std::string backup;  // the backup file
    std::string device;  // 0000:BB:DD.F
    uint16_t vendor = 0, device_id = 0;
    uint8_t family = 0;
    std::array<uint8_t, 3> flash_id{};
    std::string part;
    uint32_t part_size = 0;
    std::string version;  // the running firmware version when it was taken, or "unknown"
    std::string sha256;
    std::string time;  // UTC
};

std::string side_file_of(const std::string& backup);

// Saves `rom`, the whole part of host `h` as read, as its backup in `dir`
// with its side file (write_backup), and sets `h.backup`. False with `error`.
bool save_backup_files(HostResult& h, const std::string& dir, std::span<const uint8_t> rom, std::string& error);

// Reads the side file of `backup` and the backup itself, checked against
// the side file's size and SHA-256. False with `why` naming the file.
bool read_backup_side(const std::string& backup, BackupSide& side, std::vector<uint8_t>& bytes, std::string& why);

}  // namespace companion
