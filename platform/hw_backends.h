// SPDX-License-Identifier: GPL-2.0-or-later
// Hooks into the hardware back ends for tests and benchmarks: the sysfs
// back end on another device folder (a fake tree), and its system-call counts.
#pragma once
#include <cstdint>
#include <string>

#include "platform/platform.h"

// The sysfs back end over `devices_dir` instead of /sys/bus/pci/devices.
const PlatformOps* backend_sysfs_start_at(const char* program, const char* devices_dir);

// The kernel's sysfs PCI folder.
constexpr const char* SYSFS_PCI_DEFAULT = "/sys/bus/pci";
// The sysfs PCI folder the sysfs back end starts on: KVX_SYSFS_PATH or
// SYSFS_PCI_DEFAULT (pciutils' sysfs.path).
std::string sysfs_path();

// The sysfs PCI folder in use (the devices folder's parent): /sys/bus/pci
// or KVX_SYSFS_PATH. Its drivers/ folder binds and unbinds.
std::string sysfs_root();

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
