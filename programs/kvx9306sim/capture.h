// SPDX-License-Identifier: GPL-2.0-or-later
// A rehearsal twin of the real machine: its configuration headers and,
// for each supported controller, its running state and whole ROM, written
// as a machine file and ROM files.
#pragma once
#include <string>
#include <vector>

namespace twin {

// Reads the machine through linux-sysfs (KVX_SYSFS_PATH, default
// /sys/bus/pci) into DIR; `devices` ("BB:DD.F" each; none for all) picks
// functions. Returns the exit status.
int capture_main(const std::string& dir, const std::vector<std::string>& devices);

}  // namespace twin
