// SPDX-License-Identifier: GPL-2.0-or-later
// The sysfs twin: a simulated machine served as a sysfs PCI folder through
// FUSE, so programs that read sysfs drive it through the kernel.
#pragma once
#include <string>

#include "platform/replay.h"

namespace twin {

// Serves MACHINE at DIR until SIGINT or SIGTERM, then unmounts and ends the
// simulated run. Returns the program's exit status.
int mount_main(const std::string& machine_file, const std::string& dir, int cpu = -1);

// Serves a record read from `path` at DIR in the same way, each config file
// access answered as recorded, until SIGINT or SIGTERM.
int replay_mount_main(Record record, const std::string& path, const std::string& dir);

}  // namespace twin
