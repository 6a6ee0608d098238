// SPDX-License-Identifier: GPL-2.0-or-later
// The history of the writes kvx9306 made (update, resume, restore,
// rollback), kept in STATE/history.json with fwupd's history columns, for
// `kvx9306 history`, `kvx9306 report` and list --format fwupd. Bounded: the
// newest kHistoryMax entries are kept, the oldest dropped.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "programs/kvx9306/document/report.h"

namespace companion {

inline constexpr size_t kHistoryMax = 1000;
// A history file larger than this is refused rather than read.
inline constexpr size_t kHistoryMaxBytes = 4 << 20;

enum class HistoryKind : uint8_t { update, resume, restore, rollback };
const char* history_kind_name(HistoryKind k);

// fwupd's FwupdUpdateState numbers.
inline constexpr int kUpdateStateSuccess = 2, kUpdateStateFailed = 3;

struct HistoryEntry {
    std::string kind;       // update, resume, restore, rollback
    std::string device;     // 0000:BB:DD.F
    std::string device_id;  // fwupd's device ID (fwupd_device_id)
    int update_state = 0;
    std::string update_error;
    std::string filename;      // the cabinet, image or backup written
    std::string display_name;  // the device's name
    std::string plugin = "kvx9306";
    int64_t device_created = 0, device_modified = 0;  // seconds since the epoch
    std::string checksum;         // SHA-1 of the file (fwupd's checksum column)
    std::string checksum_sha256;  // SHA-256 of the file
    std::string version_old, version_new;
    std::string checksum_device;  // SHA-256 of the image as the ROM holds it now
    int64_t install_duration = 0;  // seconds
    std::vector<std::string> guids;  // the device's GUIDs, most general first
    bool cabinet = false;            // the file is a firmware cabinet
};

// Appends the write of `h` from `file` (its bytes as written: `payload`).
// An entry that cannot be kept is said on stderr; the run's result stands.
void history_append(const std::string& state_dir, HistoryKind kind, const HostResult& h, const std::string& file,
                    std::span<const uint8_t> payload);

// The entries, oldest first. False with `why` when the file is there but
// cannot be read; a missing file is an empty history.
bool history_read(const std::string& state_dir, std::vector<HistoryEntry>& out, std::string& why);

}  // namespace companion
