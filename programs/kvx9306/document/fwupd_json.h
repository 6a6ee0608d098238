// SPDX-License-Identifier: GPL-2.0-or-later
// fwupd's own JSON shapes: the devices of `fwupdmgr get-devices --json`
// (fwupd 2.0 and later) and the LVFS history report, built from the hosts
// and the history kvx9306 keeps.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/document/report.h"
#include "programs/kvx9306/state/history.h"

namespace companion {

// {"Devices":[...]}: one device per host (add_fwupd_identity done), its
// UpdateState and UpdateError from the host's last history entry. `now`:
// when the hosts were found (Created).
nlohmann::ordered_json fwupd_devices(const std::vector<HostResult>& hosts, const std::vector<HistoryEntry>& history,
                                     int64_t now);

// The history's entries as `kvx9306 history --json` lists them.
nlohmann::ordered_json history_json(const std::vector<HistoryEntry>& history);

// The LVFS history report of the entries written from a cabinet (update
// and resume); `metadata` is the machine's (distribution, kernel, tool).
nlohmann::ordered_json lvfs_report(const std::vector<HistoryEntry>& history, const std::string& machine_id,
                                   const nlohmann::ordered_json& metadata);

}  // namespace companion
