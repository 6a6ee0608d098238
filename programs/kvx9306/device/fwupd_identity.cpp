// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/device/fwupd_identity.h"

#include <array>

#include "lib/hostio/hostio.h"

namespace companion {

devids::PciIdentity pci_identity(const Target& t) {
    const std::array<uint8_t, 0x40> c = hostio::read_config_header(t);
    const auto word = [&](size_t at) { return static_cast<uint16_t>(c[at] | c[at + 1] << 8); };
    devids::PciIdentity p;
    p.vendor = word(0x00);
    p.device = word(0x02);
    p.revision = c[0x08];
    p.subsystem_vendor = word(0x2C);
    p.subsystem = word(0x2E);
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
