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

}  // namespace companion
