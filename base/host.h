// SPDX-License-Identifier: GPL-2.0-or-later
// One controller the routines act on: its PCI address and its family.
#pragma once
#include <cstdint>

// `family` is the DeviceType: 0 (607 family), 1 (708 family), 0xFF for an
// unsupported device or one whose type has not been queried yet. The host
// table hands hosts out with 0xFF; the host loop fills it in from
// interctl_get_chip_type.
struct KvxHost {
    int32_t bus = 0;
    int32_t device = 0;
    int32_t function = 0;
    uint8_t family = 0xFF;
    bool operator==(const KvxHost&) const = default;
};

// The same host, of `family`.
constexpr KvxHost with_family(KvxHost host, uint8_t family) {
    host.family = family;
    return host;
}
