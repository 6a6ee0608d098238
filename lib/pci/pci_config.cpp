// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/pci/pci_config.h"

#include "platform/platform.h"

uint32_t pci_config_address(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    return 0x80000000u | ((bus & 0xFF) << 16) | ((device & 0x1F) << 11) | ((function & 0x07) << 8) | (reg & 0xFF);
}

uint8_t pci_read_config_byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(bus, device, function, reg & 0xFC));
    return plat_in8(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)));
}

uint16_t pci_read_config_word(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(bus, device, function, reg & 0xFC));
    return plat_in16(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)));
}

uint32_t pci_read_config_dword(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(bus, device, function, reg));
    return plat_in32(PORT_CONFIG_DATA);
}

void pci_write_config_byte(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(bus, device, function, reg & 0xFC));
    plat_out8(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)), static_cast<uint8_t>(value));
}

void pci_write_config_dword(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint32_t value) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(bus, device, function, reg));
    plat_out32(PORT_CONFIG_DATA, value);
}
