// SPDX-License-Identifier: GPL-2.0-or-later
// PCI configuration access through configuration mechanism #1.
// Each accessor is exactly one address write and one data access.
#pragma once
#include <cstdint>

#include "base/host.h"
#include "platform/platform.h"

// Configuration byte 0x92: the low byte of the PCI Express link status
// (bits 3-0 the speed, bits 7-4 the width).
constexpr uint32_t LINK_STATUS_REG = 0x92;

// The function of a host.
constexpr PciAddr pci_addr(const KvxHost& host) {
    return {static_cast<uint32_t>(host.bus), static_cast<uint32_t>(host.device), static_cast<uint32_t>(host.function)};
}

uint32_t pci_config_address(const PciAddr& at, uint32_t reg);

uint8_t pci_read_config_byte(const PciAddr& at, uint32_t reg);
uint16_t pci_read_config_word(const PciAddr& at, uint32_t reg);
uint32_t pci_read_config_dword(const PciAddr& at, uint32_t reg);
void pci_write_config_byte(const PciAddr& at, uint32_t reg, uint32_t value);
void pci_write_config_dword(const PciAddr& at, uint32_t reg, uint32_t value);

// The device ID (configuration word 2) of a host.
uint16_t host_read_device_id(const KvxHost& host);
