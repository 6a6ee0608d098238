// SPDX-License-Identifier: GPL-2.0-or-later
// A host as fwupd names it: instance IDs and GUIDs from its configuration
// header (what fwupd reads from sysfs), and fwupd's device flags.
#pragma once
#include <string>
#include <vector>

#include "lib/cabinet/device_ids.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

devids::PciIdentity pci_identity(const Target& t);
// Fills h.instance_ids and h.fwupd_flags.
void add_fwupd_identity(HostResult& h);
std::vector<devids::InstanceId> fwupd_instance_ids(const Target& t);

// fwupd's device ID: the SHA-1 (40 hex digits) of the physical ID fwupd
// gives a PCI function, "PCI_SLOT_NAME=0000:BB:DD.F". Stable for a
// controller in its slot: the same across runs, reboots and firmware updates;
// a card moved to another slot is a new device, as for fwupd.
std::string fwupd_device_id(const Target& t);
// The device's name as fwupd shows it.
std::string fwupd_device_name(const Target& t);

// fwupd's protocol ID for these controllers' flash.
inline constexpr const char* kFwupdProtocol = "org.kvx9306.spi-rom";
inline constexpr const char* kFwupdVendorId = "PCI:0x1E4C";

}  // namespace companion
