// SPDX-License-Identifier: GPL-2.0-or-later
// The sysfs twin: a simulated machine served as a sysfs PCI folder through
// FUSE, so programs that read sysfs drive it through the kernel.
#pragma once
#include <string>

namespace twin {

// Serves MACHINE at DIR until SIGINT or SIGTERM, then unmounts and ends the
// simulated run. Returns the program's exit status.
int mount_main(const std::string& machine_file, const std::string& dir, int cpu = -1);

}  // namespace twin
