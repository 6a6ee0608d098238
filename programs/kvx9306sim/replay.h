// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim replay: a record checked whole, then served.
#pragma once
#include <string>
#include <vector>

namespace twin {

// Without `mount_dir`: runs `command` (empty: the recorded program and
// arguments) with KVX_SIM naming the record and returns its exit status.
// With it: serves the record there until SIGINT or SIGTERM. A bad record is
// refused with its reason and status 2 before anything is served.
int replay_main(const std::string& record, const std::string& mount_dir, bool cut,
                const std::vector<std::string>& command);

}  // namespace twin
