// SPDX-License-Identifier: GPL-2.0-or-later
// PCI configuration access through configuration mechanism #1.
// Each accessor is exactly one address write and one data access.
#pragma once
#include <cstdint>

// Configuration byte 0x92: the low byte of the PCI Express link status
// (bits 3-0 the speed, bits 7-4 the width).
constexpr uint32_t LINK_STATUS_REG = 0x92;

uint32_t pci_config_address(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);

uint8_t pci_read_config_byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
uint16_t pci_read_config_word(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
uint32_t pci_read_config_dword(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg);
void pci_write_config_byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value);
void pci_write_config_dword(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value);
