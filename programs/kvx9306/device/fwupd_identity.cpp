// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/device/fwupd_identity.h"

#include "lib/pci/pci_config.h"

namespace companion {

devids::PciIdentity pci_identity(const Target& t) {
    // The three dwords of the header that name the function (IDs, revision,
    // sub-IDs); each read is a system call on linux-sysfs.
    const PciAddr at = pci_addr(t);
    const uint32_t ids = pci_read_config_dword(at, 0x00);
    const uint32_t revision = pci_read_config_dword(at, 0x08);
    const uint32_t subsys = pci_read_config_dword(at, 0x2C);
    devids::PciIdentity p;
    p.vendor = static_cast<uint16_t>(ids);
    p.device = static_cast<uint16_t>(ids >> 16);
    p.revision = static_cast<uint8_t>(revision);
    p.subsystem_vendor = static_cast<uint16_t>(subsys);
    p.subsystem = static_cast<uint16_t>(subsys >> 16);
    return p;
}

void add_fwupd_identity(HostResult& h) {
    h.instance_ids = devids::pci_instance_ids(pci_identity(h.target));
    h.fwupd_flags.clear();
    // Writing and verifying need a known flash part; an update takes a backup
    // first unless told not to, and resets the controller itself, so the new
    // firmware runs without a reboot.
    if (h.flash) {
        h.fwupd_flags.push_back("updatable");
        h.fwupd_flags.push_back("can-verify");
        h.fwupd_flags.push_back("backup-before-install");
    }
}

}  // namespace companion
