// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/pci/pci_config.h"

#include "platform/platform.h"

uint32_t pci_config_address(const PciAddr& at, uint32_t reg) {
    return 0x80000000u | ((at.bus & 0xFF) << 16) | ((at.device & 0x1F) << 11) | ((at.function & 0x07) << 8) | (reg & 0xFF);
}

uint8_t pci_read_config_byte(const PciAddr& at, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(at, reg & 0xFC));
    return plat_in8(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)));
}

uint16_t pci_read_config_word(const PciAddr& at, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(at, reg & 0xFC));
    return plat_in16(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)));
}

uint32_t pci_read_config_dword(const PciAddr& at, uint32_t reg) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(at, reg));
    return plat_in32(PORT_CONFIG_DATA);
}

void pci_write_config_byte(const PciAddr& at, uint32_t reg, uint32_t value) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(at, reg & 0xFC));
    plat_out8(static_cast<uint16_t>(PORT_CONFIG_DATA + (reg & 3)), static_cast<uint8_t>(value));
}

void pci_write_config_dword(const PciAddr& at, uint32_t reg, uint32_t value) {
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address(at, reg));
    plat_out32(PORT_CONFIG_DATA, value);
}

uint16_t host_read_device_id(const KvxHost& host) { return pci_read_config_word(pci_addr(host), 2); }
