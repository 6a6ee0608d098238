// SPDX-License-Identifier: GPL-2.0-or-later
// fwupd's names for a controller: its instance IDs, the GUIDs derived from
// them, and the device flags in fwupd's vocabulary. Shared by kvx9306 (which
// shows them and matches cabinets against them) and kvx9306img (which writes
// them into a cabinet's metainfo).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace devids {

struct PciIdentity {
    uint16_t vendor = 0, device = 0;
    uint16_t subsystem_vendor = 0, subsystem = 0;
    uint8_t revision = 0;
};

struct InstanceId {
    std::string id;    // PCI\VEN_1E4C&DEV_7080
    std::string guid;  // 644c526d-51c8-5c49-8dc0-cd1402411f18
};

// UUID version 5 (SHA-1) of `text` in the DNS namespace, lower case, as
// fwupd derives a GUID from an instance ID.
std::string guid_from_instance_id(const std::string& text);

// The instance IDs fwupd gives a PCI function, most general first:
// VEN&DEV, VEN&DEV&REV, and with both sub-IDs non-zero VEN&DEV&SUBSYS and
// VEN&DEV&SUBSYS&REV. SUBSYS is the sub-vendor ID followed by the sub-system ID.
std::vector<InstanceId> pci_instance_ids(const PciIdentity& p);

// True when `text` has the form of a GUID (8-4-4-4-12 hex digits).
bool looks_like_guid(const std::string& text);

}  // namespace devids
