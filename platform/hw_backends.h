// SPDX-License-Identifier: GPL-2.0-or-later
// Hooks into the hardware back ends for tests and benchmarks only: the sysfs
// back end on another device folder (a fake tree), and its system-call counts.
// What production code needs of the sysfs folder is in platform/sysfs_folder.h.
#pragma once
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/sysfs_folder.h"

// The sysfs back end over `devices_dir` instead of /sys/bus/pci/devices.
const PlatformOps* backend_sysfs_start_at(const char* program, const char* devices_dir);

struct SysfsCounts {
    uint32_t functions = 0;  // present functions listed
    uint64_t listings = 0;   // readdir passes over the devices folder
    uint64_t opens = 0;      // open() calls on config files
    uint64_t reads = 0;      // pread() calls
    uint64_t writes = 0;     // pwrite() calls
    uint64_t failures_reported = 0;
};
SysfsCounts sysfs_counts();

// Closes the config files and forgets the listing (start state).
void sysfs_reset();
