// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/device/fwupd_identity.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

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

std::vector<devids::InstanceId> fwupd_instance_ids(const Target& t) {
    return devids::pci_instance_ids(pci_identity(t));
}

std::string fwupd_device_id(const Target& t) {
    const std::string physical = "PCI_SLOT_NAME=" + device_name(t);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(physical.data(), physical.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
    std::string out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

std::string fwupd_device_name(const Target& t) {
    return std::string("KVX9306 USB 3.1 host controller (") + family_name(t.family) + " family)";
}

void add_fwupd_identity(HostResult& h) {
    h.instance_ids = fwupd_instance_ids(h.target);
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
