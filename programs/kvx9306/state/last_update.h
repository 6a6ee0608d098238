// SPDX-License-Identifier: GPL-2.0-or-later
// The last update kvx9306 made on each host, kept in the state folder
// (last-update/0000_BB_DD.F.json), for metrics and for people.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "programs/kvx9306/document/report.h"

namespace companion {

struct UpdateRecord {
    std::string device;  // 0000:BB:DD.F
    int64_t time = 0;    // seconds since the epoch, when the write ended
    std::string result;  // updated or failed
    std::optional<std::string> image_version, firmware_version;
    std::optional<std::string> image_sha256;    // of the image as given (a cabinet's payload)
    std::optional<std::string> cabinet_sha256;  // of the cabinet it came in
    std::map<std::string, int64_t> rollbacks;  // every rollback of the host so far, by reason
};

// Records a host that update wrote to (outcome updated, failed or
// rolled_back; a rollback adds to the count the record keeps by reason). A
// record that cannot be written is said on stderr; the update's result stands.
void record_update(const std::string& state_dir, const HostResult& h);

// Every record in `state_dir`, by device. A file that does not parse is
// named in `problems` and left out.
std::map<std::string, UpdateRecord> read_update_records(const std::string& state_dir,
                                                        std::vector<std::string>& problems);

}  // namespace companion
