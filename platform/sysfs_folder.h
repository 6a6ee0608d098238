// SPDX-License-Identifier: GPL-2.0-or-later
// The sysfs PCI folder the linux-sysfs back end works on, and where its
// drivers are bound and unbound.
#pragma once
#include <string>

// The kernel's sysfs PCI folder.
constexpr const char* SYSFS_PCI_DEFAULT = "/sys/bus/pci";
// The sysfs PCI folder the sysfs back end starts on: KVX_SYSFS_PATH or
// SYSFS_PCI_DEFAULT (pciutils' sysfs.path).
std::string sysfs_path();

// The sysfs PCI folder in use (the devices folder's parent): /sys/bus/pci
// or KVX_SYSFS_PATH. Its drivers/ folder binds and unbinds.
std::string sysfs_root();
