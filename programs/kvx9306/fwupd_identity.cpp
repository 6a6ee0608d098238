// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/fwupd_identity.h"

namespace companion {

devids::PciIdentity pci_identity(const Target& t) {
    const auto cfg = hostio::read_config_header(t);
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(cfg[at] | cfg[at + 1] << 8); };
    devids::PciIdentity p;
    p.vendor = u16(0x00);
    p.device = u16(0x02);
    p.revision = cfg[0x08];
    p.subsystem_vendor = u16(0x2C);
    p.subsystem = u16(0x2E);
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
